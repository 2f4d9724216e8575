// The working copy's name-space operations: folder creation, moves and removals. Each changes rows of
// FILES at once; the operation queue carries the change to the remote side later (or at once with
// "syncMkdir", "syncRename" and "syncUnlink").
#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "core/parent_channel.h"
#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/cache_files.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "fs/working_copy.h"
#include "platform/clock.h"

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

}  // namespace

std::string read_named_stream(const std::string& path, const std::string& name) {
  char buffer[4096];
  const size_t n = read_file(path, name, buffer, sizeof buffer);
  return std::string(buffer, n);
}

int WorkingCopy::mkdir_(const std::string& path, mode_t) {
  if (connection_ != nullptr && !connection_->valid_name(base_name(path))) return -EIO;
  errno = 0;
  const int fd = database_->create_fd(path, 1);
  if (fd == -2) {
    if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_MAKE_BUCKET");
    return -EAGAIN;
  }
  if (fd == -1) return errno == EEXIST ? -EEXIST : -EACCES;
  if (fd == FilesDB::kLocalFailure) return -errno;
  if (fd < 0) return -EPERM;
  database_->release_fd(path, fd);
  return 0;
}

int WorkingCopy::rename_(const std::string& from, const std::string& to) {
  std::string source;  // the old path a synchronous move sends
  RepoObject moved;
  {
    std::lock_guard lock(database_->table_mutex("FILES"));
    const std::string new_name = base_name(to);
    auto [found, old] = database_->get_entry(from);
    auto [has_destination, destination] = database_->get_entry(to);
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
    if (has_destination && !destination.deleted && destination.isdir && has_children(*database_, to)) {
      return -ENOTEMPTY;
    }
    database_->cancel_upload(old.cache_file);
    if (has_destination) database_->cancel_upload(destination.cache_file);
    if (!connection_->valid_name(new_name)) return -ENOENT;
    const bool sync = options_.count("syncRename") != 0 && options_.at("syncRename") == "true";
    const int64_t now = platform::unix_now();

    RepoObject row = old;
    row.name = new_name;
    row.path = to;
    row.dirty = now;
    bool placeholder = false;
    bool moved_back = false;
    const bool never_sent = is_temp_id(old.id) && !(pending_move::maybe_sent(old) && !connection_->uses_root_path) &&
                            (old.operation == "write" || old.operation == "write_error" || old.operation.empty());
    if (never_sent) {
      // Nothing exists remotely yet: the pending creation simply moves.
      row.operation = "write";
      if (has_destination && !destination.deleted && !is_temp_id(destination.id) && !destination.id.empty() &&
          !destination.isdir && !pending_move::is_rename(destination.operation) &&
          destination.operation != "rename_src") {
        // Saving by rename: the new content replaces the object that held this name.
        const std::string stream = read_named_stream(database_->cache_path(from), kObjectIdStream);
        if (!is_temp_id(stream) && stream.size() > 5) {
          core::http_log()->info("here I would set object id from xattr %v", stream);
          row.id = stream;
        } else {
          row.id = destination.id;
        }
      } else if (has_destination && !destination.deleted && !destination.isdir && !connection_->uses_root_path &&
                 pending_move::maybe_remote(destination, *connection_) &&
                 !pending_move::is_rename(destination.operation) && destination.operation != "rename_src") {
        // A store that names objects by path: the object at the name is this entry's now (its upload
        // replaces the content), so a later move or deletion still takes it along.
        row.etag = pending_move::kSent;
      }
    } else if (pending_move::is_rename(old.operation)) {
      // Moved again before the first move reached the remote side: the object is still at the first
      // source, and nothing exists remotely here.
      source = pending_move::rename_source(old.operation);
      if (source.empty()) source = database_->find_rename_src(old.id).first;
      const char follow = pending_move::rename_follow(old.operation);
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
        return r != nullptr && r->operation == "rename_src" && !pending_move::sent_to(*r).empty();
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
      row.operation = moved_back ? (follow == '+' ? "write" : "") : pending_move::rename_operation(source, follow);
      if (row.operation.empty()) row.dirty = 0;
    } else {
      core::info_log()->info("Existing operation %v", old.operation);
      // Where the remote side has the object now: a folder above it may still be on its way to here.
      source = pending_move::remote_location(*database_, from);
      const bool changed = old.operation == "write" || old.operation == "write_error";
      row.operation = pending_move::rename_operation(source, changed ? '+' : ':');
      placeholder = true;
    }

    // The deletion of an object the move replaces, kept apart from the moved row (no cache file of its own).
    auto deletion_of = [now](const RepoObject& replaced) {
      RepoObject gone = replaced;
      gone.operation = "unlink";
      gone.deleted = 1;
      gone.dirty = now;
      gone.cache_file.clear();
      gone.cached_size = 0;
      return gone;
    };
    FilesDB::Transaction transaction(*database_);
    // A destination whose own move was still pending is replaced: its object, still at that move's
    // source, is deleted there instead. Where another row took that name since, the deletion goes
    // under a hidden name beside it.
    std::string replaced_at;  // where that deletion is kept
    if (has_destination && pending_move::is_rename(destination.operation)) {
      const std::string other = pending_move::rename_source(destination.operation);
      if (pending_move::maybe_remote(destination, *connection_) ||
          !pending_move::find_placeholder(*database_, other).first.empty()) {
        RepoObject gone = deletion_of(destination);
        gone.name = base_name(other);
        gone.path = other;
        replaced_at = pending_move::delete_at_source(*database_, other, gone, random_hex(8));
      }
    }

    // Id-addressed stores let two objects share a name: the object the move replaces is deleted on
    // its own (under a hidden name of its own, as the moved row takes the path), or it would stay
    // beside the moved one remotely.
    const bool replaces_object = has_destination && !destination.deleted && connection_->uses_root_path &&
                                 !destination.id.empty() && !is_temp_id(destination.id) &&
                                 destination.id != row.id && !pending_move::is_rename(destination.operation) &&
                                 destination.operation != "rename_src" && destination.operation != "unlink";

    // Deletions still pending at the destination and below it (also of objects still to be moved there
    // first) keep their rows under hidden keys: the moved rows take the names, and the queue still
    // removes those objects, before the move. So do placeholders of moves out of it still pending.
    std::vector<std::pair<std::string, RepoObject>> pending_deletions;
    std::vector<std::string> keys = database_->table("FILES").keys_with_prefix(to + "/");
    keys.insert(keys.begin(), to);
    for (const std::string& key : keys) {
      const RepoObject* r = database_->table("FILES").find(key);
      if (r == nullptr || !r->deleted) continue;
      if ((r->operation == "unlink" && pending_move::maybe_remote(*r, *connection_)) ||
          (pending_move::is_rename(r->operation) && pending_move::rename_follow(r->operation) == '-') ||
          (r->operation == "rename_src" && key != to)) {
        pending_deletions.emplace_back(key, *r);
      }
    }
    if (!pending_deletions.empty()) {
      // Below a replaced folder whose own move was pending, the objects are still under that folder's
      // old name (its deletion is already queued there).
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
    if (replaces_object) database_->put(to + ":replaced-" + destination.id, deletion_of(destination), true);
    // Stores that name objects by path: the remote move would replace the object at the name, but a
    // later move of this row before it is sent goes elsewhere and leaves that object behind. It is
    // deleted on its own, first (as a removal of the name before the move would have it).
    const bool replaces_by_path = has_destination && !destination.deleted && !destination.isdir &&
                                  !connection_->uses_root_path && pending_move::is_rename(row.operation) &&
                                  pending_move::maybe_remote(destination, *connection_) &&
                                  !pending_move::is_rename(destination.operation) &&
                                  destination.operation != "rename_src" && destination.operation != "unlink";
    if (replaces_by_path) {
      database_->put(pending_move::hidden_key(to, random_hex(8)), deletion_of(destination), true);
    }
    // The placeholder of a move still pending from `to` is kept beside the name: the queue notes in it
    // where the move is sent.
    if (has_destination && destination.operation == "rename_src" && !moved_back) {
      database_->put(pending_move::hidden_key(to, random_hex(8)), destination, true);
    }
    if (placeholder) {
      // Hidden until the move is done. Its fresh temporary id makes a file created here a new object.
      RepoObject held = old;
      held.operation = "rename_src";
      held.deleted = 1;
      held.dirty = now;
      held.id = new_temp_id();
      held.cache_file.clear();
      held.cached_size = 0;
      database_->put(from, held, true);
    } else {
      database_->remove(from);
    }
    database_->move_fd(from, to);
    // The content of a file the move replaces goes with it, once the rows no longer name it.
    std::string replaced_content;
    if (has_destination && !destination.isdir && is_cache_file_name(destination.cache_file) &&
        destination.cache_file != row.cache_file) {
      replaced_content = database_->cache_path(to);
    }
    if (moved_back) {
      // Moved back before the move was sent: nothing moves, so no placeholder is kept for it.
      for (const std::string& key : database_->table("FILES").keys_with_prefix(to + pending_move::kHidden)) {
        const RepoObject* r = database_->table("FILES").find(key);
        if (r != nullptr && r->operation == "rename_src" && pending_move::remote_path(key) == to) database_->remove(key);
      }
    }
    database_->put(to, row, true);
    if (old.isdir) database_->rename_dir(from, to);
    transaction.commit();
    if (forget_refusals) forget_refusals(from);
    if (!replaced_content.empty()) database_->unlink_file(replaced_content);
    if (!sync || !pending_move::is_rename(row.operation)) return 0;
    moved = row;
  }
  // Synchronous move: sent now, on this thread, outside the table lock.
  if (rename_now) rename_now(moved, to, moved, source);
  return 0;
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
  database_->cancel_upload(row.cache_file);
  // The content goes with the name; handles still open keep the cache file through their descriptor.
  // The row's change is committed before the file goes: a process ended between the two steps leaves the
  // file listed with its content, or gone, never listed without it (the file left over costs only space).
  const std::string content = is_cache_file_name(row.cache_file) ? database_->cache_path(path) : std::string();
  database_->detach_fd(path);
  const int result = remove_row(path, row);
  auto [kept, now] = database_->get(path);
  if (!content.empty() && (!kept || now.deleted || now.cache_file != row.cache_file)) database_->unlink_file(content);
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
  if ((row.operation == "write" || row.operation == "write_error") && !maybe_remote &&
      !database_->upload_running(row.cache_file)) {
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
