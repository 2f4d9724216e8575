// The working copy's name-space operations: folder creation, moves and removals. Each changes rows of
// FILES at once; the operation queue carries the change to the remote side later (or at once with
// "syncMkdir", "syncRename" and "syncUnlink").
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/parent_channel.h"
#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/cache_files.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "fs/working_copy.h"
#include "platform/clock.h"

using pending_move::Op;
using pending_move::is_upload;
using pending_move::op_of;

namespace {

// Virtual roots of shared drives and shared items, and the document libraries of a site.
bool protected_id(const RepoObject& row) { return row.id == "teamDrives" || row.id == "sharedWithMe"; }
bool protected_permissions(const RepoObject& row) { return row.permissions == 0700; }

// Live rows below a folder (deleted placeholders do not count).
bool has_children(FilesDB& db, const std::string& path) {
  std::lock_guard lock(db.table_mutex("FILES"));
  FileTable& table = db.table("FILES");
  const FileTable::Children* children = table.children(path == "/" ? std::string() : path);
  if (children == nullptr) return false;
  for (const auto& [child, r] : *children) {
    if (r->deleted == 0) return true;
  }
  return false;
}

// Nothing of the entry exists remotely yet: its creation is still to be sent.
bool never_sent(const RepoObject& old, const Connection& connection) {
  return is_temp_id(old.id) && !(pending_move::maybe_sent(old) && !connection.uses_root_path) &&
         (is_upload(op_of(old.operation)) || old.operation.empty());
}

// The deletion of an object a move replaces, kept apart from the moved row (no cache file of its own).
RepoObject deletion_of(const RepoObject& replaced, int64_t now) {
  RepoObject gone = replaced;
  gone.operation = "unlink";
  gone.deleted = 1;
  gone.dirty = now;
  gone.cache_file.clear();
  gone.cached_size = 0;
  return gone;
}

}  // namespace

std::string read_named_stream(const std::string& path, const std::string& name) {
  char buffer[4096];
  const size_t n = read_file(path, name, buffer, sizeof buffer);
  return std::string(buffer, n);
}

int WorkingCopy::mkdir_(const std::string& path, mode_t) {
  if (connection_ != nullptr && !connection_->valid_name(base_name(path))) return -EIO;
  errno = 0;
  const int fd = database_->cache_files().create_fd(path, 1);
  if (fd == -2) {
    if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_MAKE_BUCKET");
    return -EAGAIN;
  }
  if (fd == -1) return errno == EEXIST ? -EEXIST : -EACCES;
  if (fd == CacheFiles::kLocalFailure) return -errno;
  if (fd < 0) return -EPERM;
  database_->cache_files().release_fd(path, fd);
  return 0;
}

// One move of `rename_` while it is worked out: the rows it found, the row it writes, and what each
// step leaves for the ones after it.
struct WorkingCopy::Rename {
  Rename(const std::string& from_path, const std::string& to_path) : from(from_path), to(to_path) {}
  std::string from, to;
  RepoObject old;  // the row at `from`
  bool has_destination = false;
  RepoObject destination;  // the row at `to`, when there is one
  int64_t now = 0;
  RepoObject row;            // the moved row, written at `to`
  std::string source;        // where the remote side has the object (the old path a synchronous move sends)
  bool placeholder = false;  // a placeholder holds `from` until the move is done
  bool moved_back = false;   // back where the remote side has it: nothing moves
  std::string replaced_at;   // where the deletion of a replaced destination with a pending move is kept
};

int WorkingCopy::rename_(const std::string& from, const std::string& to) {
  Rename move(from, to);
  {
    std::lock_guard lock(database_->table_mutex("FILES"));
    if (std::optional<int> answer = check_rename(move)) return *answer;
    database_->cache_files().cancel_upload(move.old.cache_file);
    if (move.has_destination) database_->cache_files().cancel_upload(move.destination.cache_file);
    if (!connection_->valid_name(base_name(to))) return -ENOENT;
    const bool sync = options_.count("syncRename") != 0 && options_.at("syncRename") == "true";
    move.now = platform::unix_now();

    // The operation the moved row carries: a creation never sent moves along, a pending move is
    // moved again, anything else is moved remotely from where the remote side has it.
    move.row = move.old;
    move.row.name = base_name(to);
    move.row.path = to;
    move.row.dirty = move.now;
    if (never_sent(move.old, *connection_)) {
      rename_unsent(move);
    } else if (pending_move::is_rename(move.old.operation)) {
      rename_moved_again(move);
    } else {
      rename_remote(move);
    }

    FilesDB::Transaction transaction(*database_);
    delete_replaced_move(move);
    hide_pending_deletions(move);
    delete_replaced_object(move);
    keep_destination_placeholder(move);
    leave_source(move);
    database_->cache_files().move_fd(from, to);
    // The content of a file the move replaces goes with it, once the rows no longer name it.
    const std::string replaced_content = replaced_cache_path(move);
    if (move.moved_back) drop_moved_back_placeholders(move);
    database_->put(to, move.row, true);
    if (move.old.isdir) database_->rename_dir(from, to);
    transaction.commit();
    if (forget_refusals) forget_refusals(from);
    if (!replaced_content.empty()) database_->cache_files().unlink_file(replaced_content);
    if (!sync || !pending_move::is_rename(move.row.operation)) return 0;
  }
  // Synchronous move: sent now, on this thread, outside the table lock.
  if (rename_now) rename_now(move.row, to, move.row, move.source);
  return 0;
}

// REQUIRES: the FILES mutex.
std::optional<int> WorkingCopy::check_rename(Rename& move) {
  const std::string& from = move.from;
  const std::string& to = move.to;
  bool found = false;
  std::tie(found, move.old) = database_->get_entry(from);
  std::tie(move.has_destination, move.destination) = database_->get_entry(to);
  const RepoObject& old = move.old;
  core::http_log()->info("rename %v to %v", from, to);
  if (!found || old.deleted) return -ENOENT;
  if (protected_id(old)) return -EACCES;
  if (protected_permissions(old)) return -EPERM;
  if (from == to) return 0;
  // A folder cannot hold itself.
  if (old.isdir && to.size() > from.size() && to.compare(0, from.size() + 1, from + "/") == 0) return -EINVAL;
  if (connection_ == nullptr || !connection_->can_rename() ||
      (old.isdir && has_children(*database_, from) && !connection_->can_rename_folder())) {
    return -EIO;
  }
  const RepoObject& destination = move.destination;
  if (move.has_destination && !destination.deleted && destination.isdir && has_children(*database_, to)) {
    return -ENOTEMPTY;
  }
  return std::nullopt;
}

// Nothing exists remotely yet: the pending creation simply moves.
// REQUIRES: the FILES mutex.
void WorkingCopy::rename_unsent(Rename& move) {
  const RepoObject& destination = move.destination;
  const bool has_destination = move.has_destination;
  RepoObject& row = move.row;
  row.operation = "write";
  if (has_destination && !destination.deleted && !is_temp_id(destination.id) && !destination.id.empty() &&
      !destination.isdir && !pending_move::is_rename(destination.operation) &&
      op_of(destination.operation) != Op::RenameSrc) {
    // Saving by rename: the new content replaces the object that held this name.
    const std::string stream = read_named_stream(database_->cache_files().cache_path(move.from), kObjectIdStream);
    if (!is_temp_id(stream) && stream.size() > 5) {
      core::http_log()->info("here I would set object id from xattr %v", stream);
      row.id = stream;
    } else {
      row.id = destination.id;
    }
  } else if (has_destination && !destination.deleted && !destination.isdir && !connection_->uses_root_path &&
             pending_move::maybe_remote(destination, *connection_) &&
             !pending_move::is_rename(destination.operation) && op_of(destination.operation) != Op::RenameSrc) {
    // A store that names objects by path: the object at the name is this entry's now (its upload
    // replaces the content), so a later move or deletion still takes it along.
    row.etag = pending_move::kSent;
  }
}

// Moved again before the first move reached the remote side: the object is still at the first
// source, and nothing exists remotely here.
// REQUIRES: the FILES mutex.
void WorkingCopy::rename_moved_again(Rename& move) {
  const std::string& to = move.to;
  std::string& source = move.source;
  bool& moved_back = move.moved_back;
  source = pending_move::rename_source(move.old.operation);
  if (source.empty()) source = database_->find_rename_src(move.old.id).first;
  const char follow = pending_move::rename_follow(move.old.operation);
  // Back where the remote side has it (also once a pending move of a folder above is done): nothing
  // moves, unless a folder above the source leaves for elsewhere (the object goes along, and comes
  // back from there).
  moved_back = source == pending_move::move_target(*database_, to);
  if (moved_back) {
    const std::string carried = pending_move::carried_to(*database_, source);  // scans the table
    moved_back = carried.empty() || carried == to;
  }
  // Unless an unanswered call may have moved it away already: the queue looks for it and moves it back.
  auto sent_away = [&](const std::string& key) {
    const RepoObject* r = database_->table("FILES").find(key);
    return r != nullptr && op_of(r->operation) == Op::RenameSrc && !pending_move::sent_to(*r).empty();
  };
  if (moved_back && sent_away(to)) moved_back = false;
  // Or unless a folder the object lies in goes away while a new folder takes its name: the object
  // leaves it and comes back into the new one.
  if (moved_back && connection_ != nullptr &&
      !pending_move::folder_going(*database_, *connection_, source, to).empty()) {
    moved_back = false;
  }
  for (const std::string& key : database_->table("FILES").keys_with_prefix(to + pending_move::kHidden)) {
    if (moved_back && pending_move::remote_path(key) == to && sent_away(key)) moved_back = false;
  }
  RepoObject& row = move.row;
  row.operation = moved_back ? (follow == '+' ? "write" : "") : pending_move::rename_operation(source, follow);
  if (row.operation.empty()) row.dirty = 0;
}

// An object the remote side has: it moves from there, and a placeholder holds the old name meanwhile.
// REQUIRES: the FILES mutex.
void WorkingCopy::rename_remote(Rename& move) {
  core::info_log()->info("Existing operation %v", move.old.operation);
  // Where the remote side has the object now: a folder above it may still be on its way to here.
  move.source = pending_move::remote_location(*database_, move.from);
  const bool changed = is_upload(op_of(move.old.operation));
  move.row.operation = pending_move::rename_operation(move.source, changed ? '+' : ':');
  move.placeholder = true;
}

// A destination whose own move was still pending is replaced: its object, still at that move's
// source, is deleted there instead. Where another row took that name since, the deletion goes
// under a hidden name beside it.
// REQUIRES: the FILES mutex.
void WorkingCopy::delete_replaced_move(Rename& move) {
  const RepoObject& destination = move.destination;
  if (!move.has_destination || !pending_move::is_rename(destination.operation)) return;
  const std::string other = pending_move::rename_source(destination.operation);
  if (pending_move::maybe_remote(destination, *connection_) ||
      !pending_move::find_placeholder(*database_, other).first.empty()) {
    RepoObject gone = deletion_of(destination, move.now);
    gone.name = base_name(other);
    gone.path = other;
    move.replaced_at = pending_move::delete_at_source(*database_, other, gone, random_hex(8));
  }
}

// Deletions still pending at the destination and below it (also of objects still to be moved there
// first) keep their rows under hidden keys: the moved rows take the names, and the queue still
// removes those objects, before the move. So do placeholders of moves out of it still pending.
// REQUIRES: the FILES mutex.
void WorkingCopy::hide_pending_deletions(const Rename& move) {
  const std::string& to = move.to;
  std::vector<std::pair<std::string, RepoObject>> pending_deletions;
  std::vector<std::string> keys = database_->table("FILES").keys_with_prefix(to + "/");
  keys.insert(keys.begin(), to);
  for (const std::string& key : keys) {
    const RepoObject* r = database_->table("FILES").find(key);
    if (r == nullptr || !r->deleted) continue;
    if ((op_of(r->operation) == Op::Unlink && pending_move::maybe_remote(*r, *connection_)) ||
        (pending_move::is_rename(r->operation) && pending_move::rename_follow(r->operation) == '-') ||
        (op_of(r->operation) == Op::RenameSrc && key != to)) {
      pending_deletions.emplace_back(key, *r);
    }
  }
  if (pending_deletions.empty()) return;
  // Below a replaced folder whose own move was pending, the objects are still under that folder's
  // old name (its deletion is already queued there).
  const std::string& replaced_at = move.replaced_at;
  if (!replaced_at.empty() && pending_deletions.front().first == to) {
    database_->remove(to);
    pending_deletions.erase(pending_deletions.begin());
  }
  const std::string tag = random_hex(8);
  pending_move::take_deletions_away(*database_, to, pending_deletions, tag, [&](std::string_view suffix) {
    return replaced_at.empty() ? pending_move::hidden_key(to, tag, std::string(suffix))
                               : replaced_at + std::string(suffix);
  });
}

// The object the move replaces, where the remote move would not take it away: deleted on its own.
// REQUIRES: the FILES mutex.
void WorkingCopy::delete_replaced_object(const Rename& move) {
  const std::string& to = move.to;
  const RepoObject& destination = move.destination;
  const bool has_destination = move.has_destination;
  // A destination that is itself a pending move, its placeholder or a deletion is dealt with elsewhere.
  const Op destination_op = op_of(destination.operation);
  const bool plain_destination =
      destination_op != Op::Rename && destination_op != Op::RenameSrc && destination_op != Op::Unlink;
  // Id-addressed stores let two objects share a name: the object the move replaces is deleted on
  // its own (under a hidden name of its own, as the moved row takes the path), or it would stay
  // beside the moved one remotely.
  const bool replaces_object = has_destination && !destination.deleted && connection_->uses_root_path &&
                               !destination.id.empty() && !is_temp_id(destination.id) &&
                               destination.id != move.row.id && plain_destination;
  if (replaces_object) database_->put(to + ":replaced-" + destination.id, deletion_of(destination, move.now), true);
  // Stores that name objects by path: the remote move would replace the object at the name, but a
  // later move of this row before it is sent goes elsewhere and leaves that object behind. It is
  // deleted on its own, first (as a removal of the name before the move would have it).
  const bool replaces_by_path = has_destination && !destination.deleted && !destination.isdir &&
                                !connection_->uses_root_path && pending_move::is_rename(move.row.operation) &&
                                pending_move::maybe_remote(destination, *connection_) && plain_destination;
  if (replaces_by_path) {
    database_->put(pending_move::hidden_key(to, random_hex(8)), deletion_of(destination, move.now), true);
  }
}

// The placeholder of a move still pending from `to` is kept beside the name: the queue notes in it
// where the move is sent.
// REQUIRES: the FILES mutex.
void WorkingCopy::keep_destination_placeholder(const Rename& move) {
  if (move.has_destination && op_of(move.destination.operation) == Op::RenameSrc && !move.moved_back) {
    database_->put(pending_move::hidden_key(move.to, random_hex(8)), move.destination, true);
  }
}

// The source's row: a placeholder while a remote move is pending, else gone.
// REQUIRES: the FILES mutex.
void WorkingCopy::leave_source(const Rename& move) {
  if (!move.placeholder) {
    database_->remove(move.from);
    return;
  }
  // Hidden until the move is done. Its fresh temporary id makes a file created here a new object.
  RepoObject held = move.old;
  held.operation = "rename_src";
  held.deleted = 1;
  held.dirty = move.now;
  held.id = new_temp_id();
  held.cache_file.clear();
  held.cached_size = 0;
  database_->put(move.from, held, true);
}

// The cache file of a file the move replaces, to delete once the moved row is in; "" when there is none.
// REQUIRES: the FILES mutex.
std::string WorkingCopy::replaced_cache_path(const Rename& move) {
  const RepoObject& destination = move.destination;
  if (move.has_destination && !destination.isdir && is_cache_file_name(destination.cache_file) &&
      destination.cache_file != move.row.cache_file) {
    return database_->cache_files().cache_path(move.to);
  }
  return std::string();
}

// Moved back before the move was sent: nothing moves, so no placeholder is kept for it.
// REQUIRES: the FILES mutex.
void WorkingCopy::drop_moved_back_placeholders(const Rename& move) {
  const std::string& to = move.to;
  for (const std::string& key : database_->table("FILES").keys_with_prefix(to + pending_move::kHidden)) {
    const RepoObject* r = database_->table("FILES").find(key);
    if (r != nullptr && op_of(r->operation) == Op::RenameSrc && pending_move::remote_path(key) == to) {
      database_->remove(key);
    }
  }
}

int WorkingCopy::rmdir_(const std::string& path) {
  if (base_name(path) == ". ") return 0;
  std::lock_guard lock(database_->table_mutex("FILES"));
  auto [found, row] = database_->get_entry(path);
  if (!found || row.deleted) return -ENOENT;
  if (protected_permissions(row)) return -EPERM;
  if (protected_id(row)) return -EACCES;
  if (has_children(*database_, path)) return -ENOTEMPTY;
  return remove_row(path, row);
}

int WorkingCopy::unlink_(const std::string& path) {
  std::lock_guard lock(database_->table_mutex("FILES"));
  if (auto [has_parent, parent] = database_->get(parent_path(path)); has_parent && (parent.permissions & 0200) == 0) {
    return -EPERM;
  }
  auto [found, row] = database_->get_entry(path);
  if (!found || row.deleted) return -ENOENT;
  if (!row.operation.empty()) {
    core::info_log()->info("Was unlinking %v %vand there was operation: %v", path, row.name, row.operation);
  }
  if (protected_permissions(row)) return -EPERM;
  if (protected_id(row)) return -EACCES;
  database_->cache_files().cancel_upload(row.cache_file);
  // The content goes with the name; handles still open keep the cache file through their descriptor.
  // The row's change is committed before the file goes: a process ended between the two steps leaves the
  // file listed with its content, or gone, never listed without it (the file left over costs only space).
  const std::string content =
      is_cache_file_name(row.cache_file) ? database_->cache_files().cache_path(path) : std::string();
  database_->cache_files().detach_fd(path);
  const int result = remove_row(path, row);
  auto [kept, now] = database_->get(path);
  if (!content.empty() && (!kept || now.deleted || now.cache_file != row.cache_file)) {
    database_->cache_files().unlink_file(content);
  }
  return result;
}

// Objects still to be moved into the folder and deleted there are deleted where they are instead: the
// folder's deletion would not wait for their moves (nor is a folder never made remotely deleted there),
// and deletions inside them go along.
// REQUIRES: the FILES mutex.
void WorkingCopy::take_deletions_below(const std::string& path) {
  std::vector<std::pair<std::string, RepoObject>> below;
  bool moving_in = false;
  for (const std::string& key : database_->table("FILES").keys_with_prefix(path + "/")) {
    const RepoObject* r = database_->table("FILES").find(key);
    if (r == nullptr || !r->deleted) continue;
    below.emplace_back(key, *r);
    moving_in |= pending_move::is_rename(r->operation) && !pending_move::rename_source(r->operation).empty();
  }
  if (!moving_in) return;
  pending_move::take_deletions_away(*database_, path, below, random_hex(8),
                                      [&](std::string_view suffix) { return path + std::string(suffix); });
}

// REQUIRES: the FILES mutex.
int WorkingCopy::remove_row(const std::string& path, const RepoObject& row) {
  if (forget_refusals) forget_refusals(path);
  const bool maybe_remote = connection_ != nullptr ? pending_move::maybe_remote(row, *connection_) : !is_temp_id(row.id);
  if (is_upload(op_of(row.operation)) && !maybe_remote &&
      !database_->cache_files().upload_running(row.cache_file)) {
    // Never created remotely: the row is all there is. (An upload still running may create it yet:
    // then the deletion is queued behind it.) Objects still to be moved into the folder and deleted
    // there are deleted where they are.
    FilesDB::Transaction transaction(*database_);
    if (row.isdir) take_deletions_below(path);
    database_->remove(path);
    transaction.commit();
    return 0;
  }
  if (pending_move::is_rename(row.operation)) {
    const std::string source = pending_move::rename_source(row.operation);
    auto [at, held] = pending_move::find_placeholder(*database_, source);
    FilesDB::Transaction transaction(*database_);
    if (!at.empty() && at.find(pending_move::kHidden) == std::string::npos) {
      // The object never left its old path: it is deleted there.
      core::info_log()->info("[%v] Operation was %v now erasing", path, row.operation);
      held.id = row.id;
      held.operation = "unlink";
      held.deleted = 1;
      held.dirty = platform::unix_now();
      held.isdir = row.isdir;
      database_->put(at, held, true);
      database_->remove(path);
      if (row.isdir) {
        // What was below the folder never left its source remotely: deletions and placeholders of
        // moves out of it go back under the source. (The moves themselves name where the remote side
        // holds their objects already; a source under this path is an object of another folder.)
        const std::string prefix = path + "/";
        std::vector<std::pair<std::string, RepoObject>> below;
        for (const std::string& key : database_->table("FILES").keys_with_prefix(prefix)) {
          const RepoObject* r = database_->table("FILES").find(key);
          if (r != nullptr && r->deleted) below.emplace_back(key, *r);
        }
        // An object still to be moved in and then deleted is deleted where it is: the folder it was to
        // go to is deleted too.
        pending_move::take_deletions_away(*database_, path, below, random_hex(8),
                                            [&](std::string_view suffix) { return at + std::string(suffix); });
      }
    } else if (!source.empty()) {
      // A new entry took the old path: the object is moved first, then deleted.
      RepoObject gone = row;
      gone.operation = pending_move::rename_operation(source, '-');
      gone.deleted = 1;
      gone.dirty = platform::unix_now();
      database_->put(path, gone, true);
      // Its deletion does not wait for objects still to be moved into it either.
      if (row.isdir) take_deletions_below(path);
    } else {
      database_->remove(path);
    }
    transaction.commit();
    return 0;
  }
  core::info_log()->info("Unlinking %v", path);
  if (!row.isdir) return database_->unlink(path, row);
  FilesDB::Transaction transaction(*database_);
  take_deletions_below(path);
  const int result = database_->unlink(path, row);
  transaction.commit();
  return result;
}
