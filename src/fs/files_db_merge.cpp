// Merging a remote folder listing into FILES.
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/connection.h"
#include "core/helpers.h"
#include "fs/file_table.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "platform/clock.h"
#include "platform/kernel/listed_names.h"

namespace {

constexpr int32_t kReadOnly = 0555;     // a document an office lock file names
constexpr int32_t kOwnLockFile = 0444;  // a lock file made on this machine: it marks nothing
constexpr int32_t kNormalFile = 0755;
constexpr int32_t kMtimeSlack = 30;     // stores that set their own mtime on upload drift this much

bool is_lock_file(const std::string& name) { return name.rfind("~$", 0) == 0; }

// The documents lock files name: "~$" + the name minus its first two characters, or "~$" + the whole
// name (both longer than two characters and equal from the third character on).
class LockTargets {
 public:
  void add(const std::string& lock_name) { tails_.insert(lock_name.substr(2)); }
  bool empty() const { return tails_.empty(); }
  bool names(const std::string& name) const {
    if (tails_.count(name) != 0) return true;
    return name.size() > 2 && tails_.count(name.substr(2)) != 0;
  }

 private:
  std::unordered_set<std::string> tails_;  // lock names without "~$"; a name of "~$" alone gives ""
};

std::string child_path(const std::string& folder, const std::string& name) {
  if (folder.empty() && name.empty()) return std::string();  // the root's own entry
  return folder + "/" + name;
}

// Whether a listed entry stays out of FILES (said once): a name the drive cannot show, or a file whose
// size is negative, which the file system takes for a file that is not there. Every listing passes here,
// whichever backend gave it. A folder's size means nothing: a negative one becomes 0.
bool left_out_of_listing(const std::string& folder, RepoObject& e) {
  if (e.isdir != 0 && e.size < 0) e.size = 0;
  std::string why = kernel::unusable_name(folder, e.name);
  if (why.empty() && e.isdir == 0 && e.size < 0) {
    why = "has the size " + std::to_string(e.size) + " from the server";
  }
  if (why.empty()) return false;
  kernel::say_left_out(child_path(folder, e.name), why);
  return true;
}

}  // namespace

void FilesDB::merge_listing(const std::string& folder, std::vector<RepoObject> entries, const OwnChanges::Listing* asked,
                            bool save_later) {
  std::erase_if(entries, [&](RepoObject& e) { return left_out_of_listing(folder, e); });

  // Lock files first, each lookup locking for itself.
  LockTargets active;  // lock files that mark documents (not our own 0444 ones)
  LockTargets all;     // every lock file of the listing
  for (const RepoObject& e : entries) {
    if (!is_lock_file(e.name)) continue;
    all.add(e.name);
    auto [found, row] = get(child_path(folder, e.name));
    if (found && row.permissions == kOwnLockFile) continue;
    active.add(e.name);
  }
  if (!active.empty()) {
    for (RepoObject& e : entries) {
      if (active.names(e.name)) {
        e.permissions = kReadOnly;
      } else if (!e.isdir && e.permissions == 0) {
        e.permissions = kNormalFile;
      }
    }
  }

  const bool preserves_mtime = connection == nullptr || connection->preserves_mtime != 0;
  std::lock_guard<YieldingMutex> files_lock(table_mutex("FILES"));
  if (!listing_applies(folder)) return;
  // The folder at the name may not be the one the listing was asked for any more (removed, moved away,
  // made again): its entries are not this folder's.
  if (asked != nullptr && own_.replaced_since(folder, *asked)) return;
  // Objects that pending moves take away from this folder (named by their remote or their local path):
  // the listing still has them, but their names are gone here. FILES is indexed by the moves' sources.
  const std::string remote_folder = pending_move::remote_location(files_, folder);
  auto moving_away = [&](const std::string& name) {
    return files_.has_key(child_path(folder, name)) || files_.has_key(child_path(remote_folder, name));
  };
  // Names an unanswered move call of an object the drive removed or moves elsewhere may have taken it to:
  // what the listing shows there is that object.
  std::unordered_set<std::string> lost_calls_went;
  for (const auto& [key, row] : files_.waiting()) {
    if (row.deleted == 0) continue;
    for (std::string& sent : pending_move::sent_to(row)) lost_calls_went.insert(std::move(sent));
  }
  auto taken_there = [&](const std::string& name) {
    const std::string at = child_path(remote_folder, name);
    for (std::string p = at; !p.empty() && p != "/"; p = parent_path(p)) {
      if (lost_calls_went.count(p) != 0) return true;
    }
    return false;
  };
  // Whether a listed entry is the object the queue deleted (`sent`), not one another client made since.
  auto deleted_here = [&](const OwnChanges::OwnChange& sent, const RepoObject& e) {
    if (sent.isdir != e.isdir) return false;
    if (sent.isdir != 0 || (!sent.etag.empty() && sent.etag == e.etag)) return true;
    // A store that keeps its own times: what it stamped no later than the deletion was sent is the old one.
    return preserves_mtime ? sent.size == e.size && sent.mtime == e.mtime : e.mtime <= sent.sent_unix;
  };
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  {
    Transaction transaction(*this);
    for (RepoObject& e : entries) {
      const std::string path = child_path(folder, e.name);
      e.path = path;
      const RepoObject* stored = files_.find(path.empty() ? "/" : path);
      seen.insert(path);
      // Changed here since the listing was asked for: the row is newer than the entry.
      const OwnChanges::OwnStanding own = own_.own_change(path, asked);
      if (own.since_asked) continue;
      // An object whose deletion is still to be sent under a hidden name (its name went to another
      // entry that has moved on since) is not brought back by the listing.
      if (stored == nullptr && !files_.keys_with_prefix(path + pending_move::kHidden).empty()) continue;
      if (stored == nullptr && (moving_away(e.name) || (!lost_calls_went.empty() && taken_there(e.name)))) continue;
      // The store may not list a change of ours yet: a deletion is not undone, nor a row turned back. An
      // entry the drive has no row for (one made elsewhere in a folder moved here) is not hidden.
      if (const OwnChanges::OwnChange* sent = own.change) {
        if (sent->removed ? stored == nullptr && (own.below || deleted_here(*sent, e)) : stored != nullptr) continue;
      }
      if (stored != nullptr) {
        e.last_poll = stored->last_poll;
        if (stored->dirty != 0) continue;  // a local change waits for the queue: keep it as it is

        if (stored->permissions != kReadOnly && e.permissions != kReadOnly) {
          e.permissions = stored->permissions;
        } else if (!all.names(e.name) && !e.isdir) {
          e.permissions = kNormalFile;  // no lock file any more: the document is released
        }
        if (!preserves_mtime) {
          // The remote side keeps its own time, not the one given here: a folder's stands as stored
          // (some stores list folders with the current time), and a file counts as changed only when
          // its remote time passes both the stored time and the remote time of the content known here
          // (stamped in `last_poll` when this side sent it or set a time of its own). The user's time stays.
          const int64_t known = stored->isdir ? stored->mtime : std::max<int64_t>(stored->mtime, stored->last_poll);
          if ((e.isdir && stored->isdir) || e.mtime <= known + kMtimeSlack) e.mtime = stored->mtime;
        } else if (e.isdir && stored->isdir && e.mtime > stored->mtime) {
          // Stamped by the store as our own sends came in (see `OwnChanges::note_sent`): not a change.
          const int64_t* sent_there = own_.sent_into(path);
          if (sent_there != nullptr && e.mtime <= *sent_there + kMtimeSlack) e.mtime = stored->mtime;
        }
        if (e.size == stored->size && e.mtime == stored->mtime) {
          e.download_url = stored->download_url;
          e.sync_state = stored->sync_state;
          e.cache_file = stored->cache_file;
          e.cached_size = stored->cached_size;
        } else {
          e.cache_file.clear();
          e.cached_size = 0;
        }
      }
      if (stored != nullptr && *stored == e) continue;  // unchanged: a folder listed again writes nothing
      if (save_later && stored == nullptr) {
        // New to memory, and so to the file: `save_listed` writes it (no mark per row to keep meanwhile).
        put(path, e, false);
        unsaved_.erase(path);  // a child, never the root
      } else {
        put(path, e, true);
      }
    }
    transaction.commit();
  }

  if (save_later) listed_unsaved_.insert(folder);
  // Rows that vanished remotely, among them any row the file holds and memory lacks.
  read_back_folder(folder, "FILES");
  // A copy: `remove` edits the index while we walk it.
  std::vector<std::string> children;
  if (const FileTable::Children* kids = files_.children(folder)) {
    for (const auto& [path, record] : *kids) children.push_back(path);
  }
  // A row to keep: a local change waits for the queue, or one the queue sent is not listed yet.
  auto pending = [&](const std::string& path, const RepoObject& r) {
    if (r.dirty != 0) return true;
    const OwnChanges::OwnStanding own = own_.own_change(path, asked);
    return own.since_asked || (own.change != nullptr && !own.change->removed);
  };
  for (const std::string& path : children) {
    if (seen.count(path) != 0 || path == "/") continue;
    const RepoObject* r = files_.find(path);
    if (r == nullptr || r->deleted == 1 || pending(path, *r)) continue;
    if (r->isdir == 0) {
      remove(path);
      continue;
    }
    // A vanished folder takes along what it held, but for the changes still to be sent: those stay, with
    // the folders that lead to them, and the queue makes the folders again to send them.
    Transaction transaction(*this);
    if (!remove_vanished_below(path, pending)) remove(path);
    transaction.commit();
  }
}

bool FilesDB::listing_applies(const std::string& folder) const {
  // The listing tells what the remote side holds at the folder's name (where its pending moves leave it).
  // Where the folder or one above it is removed here (its deletion still to be sent, also under a hidden
  // name once another entry took the name) or moved away while the listing ran, or is still to be made
  // (the name holds the removed one until its deletion is sent), the entries are not this folder's. Nor
  // are they where no folder holds the name (asked for a name the drive no longer shows): they would be
  // rows below no folder.
  if (!folder.empty() && folder != "/" && files_.find(folder) == nullptr) return false;
  for (std::string at = folder; !at.empty() && at != "/"; at = parent_path(at)) {
    const RepoObject* here = files_.find(at);
    if (here == nullptr ? !files_.keys_with_prefix(at + pending_move::kHidden).empty()
                        : here->deleted != 0 || here->isdir == 0 || is_temp_id(here->id)) {
      return false;
    }
    // A folder moved here is listed where the remote side holds it, its move's source: the folders
    // above its new name (one still to be made, say) say nothing of that.
    if (here != nullptr && pending_move::is_rename(here->operation) &&
        !pending_move::rename_source(here->operation).empty()) {
      break;
    }
  }
  return true;
}

bool FilesDB::remove_vanished_below(const std::string& folder,
                                    const std::function<bool(const std::string&, const RepoObject&)>& keep) {
  std::lock_guard<YieldingMutex> files_lock(files_mutex_);
  std::unordered_set<std::string> leads;
  std::vector<std::string> gone;
  for (const std::string& below : files_.keys_with_prefix(folder + "/")) {
    const RepoObject* b = files_.find(below);
    if (b == nullptr || b->deleted == 1) continue;
    if (!keep(below, *b)) {
      gone.push_back(below);
      continue;
    }
    for (std::string up = parent_path(below); up.size() > folder.size() && leads.insert(up).second;) {
      up = parent_path(up);
    }
    leads.insert(folder);
  }
  Transaction transaction(*this);
  for (const std::string& g : gone) {
    if (!leads.contains(g)) remove(g);
  }
  transaction.commit();
  return leads.contains(folder);
}
