// The operation queue's operations: upload, folder creation, rename, deletion and pinned download,
// and the replacement of temporary ids.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/cache_files.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "fs/operation_queue.h"
#include "platform/clock.h"
#include "platform/shell_notify.h"

using namespace pending_move;  // NOLINT: the queue speaks this encoding throughout

namespace {


constexpr int kUploadAttempts = 10;
constexpr int kMkdirAttempts = 10;
constexpr int kRenameAttempts = 3;
constexpr int kUnlinkAttempts = 10;
constexpr int kListAttempts = 8;
constexpr int kChunkFailures = 5;        // per pinned file and pass
constexpr int64_t kChunk = 640'000;
constexpr int kRetryDelay = 20;          // seconds a failed row waits before it is taken again
constexpr int kRefusedDelay = 60;        // a pinned entry that cannot be fetched now
// A server error steps aside after one request: the row waits 5 s, doubled per failed pass, and is told
// at its 4th failure in a row (about 35 s after the first), then waits as a refused one does.
constexpr int kFailedPassDelay = 5;
constexpr int kFailedPasses = 4;
constexpr int kRefusedDoublings = 5;     // a refused request waits 20 s, doubled per refusal up to 640 s

void background_message(const std::string& text) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_BACKGROUND_MESSAGE:" + text);
}

// A failure the server answered, which a later try may well meet again: told once it persists. No reply
// at all, "try later" and a cancel are not.
bool told_when_persisting(const ConnectionResult& r) {
  return !r.ok() && r.code != RESULT_TRANSPORT && r.code != RESULT_RATE_LIMITED && r.code != RESULT_CANCELLED;
}

bool is_write(const std::string& op) { return op == "write" || op == "write_streaming" || op == "write_error"; }

// The row still carries the move that was taken from `source`; a write that came in meanwhile may
// have added an upload to it.
bool same_move(const std::string& current, const std::string& taken, const std::string& source) {
  return current == taken || (current.starts_with("rename_from") && pending_move::rename_source(current) == source);
}

// A move that is done, or needs no call: what it carried is left, an upload or a deletion.
void after_move(RepoObject& r) {
  const char follow = pending_move::rename_follow(r.operation);
  r.operation = follow == '+' ? "write" : follow == '-' ? "unlink" : "";
  if (follow == '-') r.deleted = 1;
  r.dirty = r.operation.empty() ? 0 : platform::unix_now();
}

void notify_item(const std::string& mount_path, const std::string& path) {
  const std::string full = mount_path + path;
  if (full.size() < 260) shell_notify_item(full);
}

}  // namespace

bool OperationQueue::update_row(const std::string& path, const std::function<bool(RepoObject&)>& change) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  auto [found, row] = db_.get_entry(path);
  if (!found || !change(row)) return false;
  db_.put(path, row, true);
  return true;
}

std::string OperationQueue::parent_id_of(const std::string& path, bool root_when_missing) {
  auto [found, parent] = db_.get(parent_path(path));
  if (!found) return root_when_missing ? connection_.root_id() : std::string();
  return parent.id.empty() ? connection_.root_id() : parent.id;
}

OperationQueue::Lookup OperationQueue::look_up(const std::string& folder, const std::string& folder_id,
                                               const std::string& name, bool folder_only) {
  std::vector<RepoObject> entries;
  connection_.sleep_for_rate();
  Lookup found{connection_.listdir(folder, folder_id, entries), std::nullopt};
  if (!found.listed.ok()) return found;
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const RepoObject& e) {
    return e.name == name && (!folder_only || e.isdir != 0);
  });
  if (entry != entries.end()) found.entry = *entry;
  return found;
}

OperationQueue::Lookup OperationQueue::look_up(const std::string& path) {
  return look_up(parent_path(path), parent_id_of(path, true), base_name(path));
}

void OperationQueue::update_temp_id(const std::string& old_id, const std::string& new_id, const RepoObject& object,
                                    const std::string& table) {
  if (old_id.empty() || old_id == new_id) return;
  std::lock_guard lock(db_.table_mutex(table));
  FilesDB::Transaction transaction(db_);
  std::vector<std::pair<std::string, RepoObject>> changed;
  int parents = 0;
  std::vector<std::string> folders;  // rows with the id whose entries may name it as their parent
  auto visit = [&](const std::string& path, const RepoObject& row) {
    if (row.id == old_id && row.isdir != 0) folders.push_back(path);
    if (row.id != old_id && row.parent_id != old_id) return;
    RepoObject r = row;
    if (r.id == old_id) r.id = new_id;
    if (r.parent_id == old_id) {
      r.parent_id = new_id;
      ++parents;
    }
    changed.emplace_back(path, r);
  };
  // The rows that carry the id: the object's own (its rows wait for the queue, as every row made here
  // does) and the entries of its folder. They are looked up, not searched for: an upload costs the
  // same on a drive of any size, and however many rows wait with it.
  FileTable& rows = db_.table(table);
  const FileTable::Waiting& waiting = rows.waiting();
  for (const RepoObject* row : rows.waiting_with_id(old_id)) visit(row->path, *row);
  const RepoObject* own = object.path.empty() || waiting.contains(object.path) ? nullptr : rows.find(object.path);
  if (own != nullptr) visit(object.path, *own);
  for (size_t i = 0; i < folders.size(); ++i) {
    const FileTable::Children* entries = rows.children(is_root_key(folders[i]) ? std::string() : folders[i]);
    if (entries == nullptr) continue;
    for (const auto& [path, row] : *entries) {
      if (!waiting.contains(path) && row != own) visit(path, *row);
    }
  }
  for (const auto& [path, r] : changed) {
    if (path == "/" && db_.table(table).contains("")) continue;  // one row in the file, stored under ""
    db_.put(path, r, true, table);
  }
  transaction.commit();
  core::http_log()->info("Update %v to %v rows changed: %v", old_id, new_id, parents);
}

void OperationQueue::mark_sent(const std::string& path, const RepoObject& row) {
  if (!is_temp_id(row.id) || row.etag == kSent) return;
  update_row(path, [&](RepoObject& r) {
    if (r.id != row.id) return false;
    r.etag = kSent;
    return true;
  });
}

std::pair<std::string, RepoObject> OperationQueue::placeholder_of(const std::string& source) {
  return find_placeholder(db_, source);
}

void OperationQueue::note_move_sent(const std::string& source, const std::string& target) {
  if (connection_.uses_root_path) return;  // moves go by id there, whatever the path
  const std::string key = placeholder_of(source).first;
  if (key.empty()) return;
  update_row(key, [&](RepoObject& r) {
    if (r.operation != "rename_src") return false;
    std::vector<std::string> sent = pending_move::sent_to(r);
    if (std::find(sent.begin(), sent.end(), target) != sent.end()) return false;
    sent.push_back(target);
    pending_move::set_sent_to(r, sent);
    return true;
  });
}

std::string OperationQueue::moved_to(const RepoObject& row, const std::string& besides) {
  if (connection_.uses_root_path) return {};
  // The latest call first: one sent later took the object on from an earlier name, which a new object
  // (a folder made there once the object stepped aside) may hold now.
  std::vector<std::string> sent_to = pending_move::sent_to(row);
  std::reverse(sent_to.begin(), sent_to.end());
  for (const std::string& sent : sent_to) {
    if (sent != besides && remote_exists(sent)) return sent;
  }
  // A lost call of a folder above the destination may have taken the object on from there.
  for (const std::string& sent : sent_to) {
    if (std::string at = carried_away(sent, besides); !at.empty()) return at;
  }
  return {};
}

std::string OperationQueue::lost_at(const std::string& source, const std::string& besides) {
  if (std::string moved = moved_to(placeholder_of(source).second, besides); !moved.empty()) return moved;
  return carried_away(source, besides);
}

std::string OperationQueue::carried_away(const std::string& source, const std::string& besides, int hops) {
  if (connection_.uses_root_path) return {};
  // A folder deleted since keeps, in its deletion row (its key given too), the names its own lost move
  // calls went to.
  auto sent_of = [&](const std::string& folder) {
    std::pair<std::string, std::vector<std::string>> out{"", pending_move::sent_to(placeholder_of(folder).second)};
    if (!out.second.empty()) return out;
    std::lock_guard lock(db_.table_mutex("FILES"));
    for (const auto& [key, r] : db_.table("FILES")) {
      if (r.operation == "unlink" && r.isdir != 0 && held_at(db_, key) == folder) {
        if (out.second = pending_move::sent_to(r); !out.second.empty()) {
          out.first = key;
          break;
        }
      }
    }
    return out;
  };
  for (std::string folder = parent_path(source); !folder.empty() && folder != "/"; folder = parent_path(folder)) {
    const auto [deletion, sent_to] = sent_of(folder);
    for (const std::string& sent : sent_to) {
      const std::string at = sent + source.substr(folder.size());
      if (at == besides) continue;
      if (remote_exists(at)) {
        if (!deletion.empty()) deleted_folder_found(deletion, sent);
        return at;
      }
      // The folder it went into may have been taken on by a lost call of its own (bounded: sent names
      // can lead back).
      if (std::string on = hops < 4 ? carried_away(at, besides, hops + 1) : std::string(); !on.empty()) return on;
    }
  }
  return {};
}

void OperationQueue::deleted_folder_found(const std::string& key, const std::string& at) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  FilesDB::Transaction transaction(db_);
  const std::string tag = random_hex(8);
  const std::string was = held_at(db_, key);
  std::vector<std::string> keys = db_.table("FILES").keys_with_prefix(key + "/");
  keys.insert(keys.begin(), key);
  for (const std::string& from : keys) {
    auto [found, r] = db_.get_entry(from);
    if (!found) continue;
    // Where the folder is is known now: its deletion waits on no lost call any more (still sent).
    if (from == key) pending_move::set_sent_to(r, {});
    db_.remove(from);
    db_.put(hidden_key(at, tag, from.substr(key.size())), r, true);
  }
  follow_moves(was, at);
  transaction.commit();
  core::http_log()->info("Deleted folder %v found at %v", remote_path(key), at);
}

bool OperationQueue::remote_exists(const std::string& path) {
  const Lookup found = look_up(path);
  if (found.listed.ok()) return found.entry.has_value();
  // A folder that is gone holds nothing; any other failure proves nothing.
  const std::string folder = parent_path(path);
  return !found.folder_gone() && !(folder != "/" && !remote_exists(folder));
}

bool OperationQueue::recreate_folder(const std::string& folder) {
  if (folder.empty() || folder == "/") return false;
  std::lock_guard lock(db_.table_mutex("FILES"));
  auto [found, row] = db_.get(folder);
  if (!found) {
    const int fd = db_.create_fd(folder, 1);
    if (fd > 1) db_.release_fd(folder, fd);
    return fd >= 0;
  }
  // What the folder held remotely went with it: rows with nothing to send are not shown any more.
  db_.remove_vanished_below(folder, [](const std::string&, const RepoObject& r) {
    return r.dirty != 0 || !r.operation.empty();
  });
  send_anew(folder, row);
  if (row.id.empty()) {
    // Objects named by path only (SFTP) have no id to turn temporary: the folder gets one, so that what
    // goes into it waits for its creation.
    update_row(folder, [](RepoObject& r) {
      if (!r.id.empty()) return false;
      r.id = new_temp_id();
      return true;
    });
  }
  return true;
}

void OperationQueue::send_anew(const std::string& path, const RepoObject& row) {
  update_temp_id(row.id, new_temp_id(), row, "FILES");
  RepoObject current = db_.get_entry(path).second;
  current.operation = "write";
  current.dirty = platform::unix_now();
  // A folder is made, not uploaded: the size a listing gave it (SFTP lists one) goes.
  if (current.isdir != 0) current.size = 0;
  db_.put(path, current, true);
}

int OperationQueue::note_refusal(const std::string& key, const ConnectionResult& result, const char* what,
                                 const char* how) {
  const std::string path = remote_path(key);
  int refusals = 0;
  {
    std::lock_guard lock(in_progress_mutex_);
    refusals = refused_[key]++;
    failed_passes_.erase(key);
  }
  const int delay = kRetryDelay << std::min(refusals, kRefusedDoublings);
  core::http_log()->info("%v of %v %v (%v); tried again in %v s", what, path, how, describe_failure(result), delay);
  // Told once per spell of refusals, in the line's own form (the controlling application takes it
  // apart): the path, and why where the server said so (" - server full", " - locked", ...). The office
  // programs' lock files ("~$") are refused often and say nothing.
  if (refusals == 0 && (result.code == RESULT_LOCKED || path.find("~$") == std::string::npos)) {
    background_message(path + refusal_suffix(result));
  }
  return delay;
}

int OperationQueue::note_failure(const std::string& key, const ConnectionResult& result, const char* what) {
  // One row's server errors are not the pace of the rest of the queue.
  connection_.reset_sleep();
  {
    std::lock_guard lock(in_progress_mutex_);
    if (refused_.count(key) == 0) {
      const int failed = ++failed_passes_[key];
      if (failed < kFailedPasses) {
        const int delay = kFailedPassDelay << (failed - 1);
        core::http_log()->info("%v of %v failed (%v); tried again in %v s", what, remote_path(key),
                               describe_failure(result), delay);
        return delay;
      }
    }
  }
  return note_refusal(key, result, what, "keeps failing");
}

bool OperationQueue::in_spell(const std::string& key) {
  std::lock_guard lock(in_progress_mutex_);
  return refused_.count(key) != 0;
}

void OperationQueue::clear_refusal(const std::string& key) {
  std::lock_guard lock(in_progress_mutex_);
  refused_.erase(key);
  failed_passes_.erase(key);
}

void OperationQueue::forget_refusals(const std::string& key) {
  std::lock_guard lock(in_progress_mutex_);
  auto at_or_below = [&](const auto& entry) { return entry.first == key || entry.first.starts_with(key + "/"); };
  std::erase_if(refused_, at_or_below);
  std::erase_if(failed_passes_, at_or_below);
}

bool OperationQueue::waits_on_refusal(const std::string& path) {
  std::lock_guard lock(in_progress_mutex_);
  if (refused_.empty()) return false;
  for (std::string at = path; !at.empty() && at != "/"; at = parent_path(at)) {
    if (refused_.count(at) != 0) return true;
  }
  return false;
}

// ---- Upload

// A file whose content is not all local (a cache file lost, or cut short by a crash of an older version)
// can never be sent: sending it would cut the remote file short. It must not hold the queue for ever
// either: an object the remote side has keeps the remote content (the local change is lost), a file that
// never reached the remote side is dropped. Said once, in the log. Decided under the FILES mutex, where a
// row never names more bytes than its file holds (writes and growing truncations change the file first,
// shrinking ones the row).
bool OperationQueue::content_lost(const std::string& path, const std::shared_ptr<CacheFD>& handle) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  auto [present, current] = db_.get_entry(path);
  if (!present || !is_write(current.operation) || current.isdir || is_inline_content(current.cache_file)) return false;
  int64_t local = 0;
  if (handle) {
    local = handle->file_size();
  } else if (!current.cache_file.empty() || current.size == 0) {
    return false;  // not opened now: an upload attempt says so and is tried again
  }
  if (local >= current.size) return false;
  if (maybe_remote(current, connection_)) {
    core::http_log()->error("Content of %v is lost (%v of %v bytes local): the local change is dropped, the remote "
                      "copy stays",
                      path, local, current.size);
    current.operation.clear();
    current.dirty = 0;
    current.cached_size = 0;
    if (current.etag == kSent) current.etag.clear();
    db_.put(path, current, true);
  } else {
    core::http_log()->error("Content of %v is lost (%v of %v bytes local): the file never reached the remote side "
                      "and is dropped",
                      path, local, current.size);
    const std::string content = db_.cache_path(path);
    db_.remove(path);
    if (!content.empty()) db_.unlink_file(content);
  }
  return true;
}

// The name is taken remotely by a file: the next attempt overwrites it.
bool OperationQueue::upload_name_taken(const std::string& path, RepoObject& row, const Lookup& found) {
  if (!found.entry || found.entry->isdir) return false;
  update_temp_id(row.id, found.entry->id, row, "FILES");
  row.id = found.entry->id;
  core::http_log()->info("Uploading error %v", path);
  return true;
}

// The folder is there: the file itself is gone remotely, so it is sent as a new one.
void OperationQueue::upload_object_gone(const std::string& path, RepoObject& row) {
  const std::string fresh = new_temp_id();
  update_temp_id(row.id, fresh, row, "FILES");
  row.id = fresh;
  core::http_log()->info("Uploading error %v", path);
}

int OperationQueue::op_process_upload(RepoObject row, std::string path) {
  const std::string parent = parent_path(path);
  std::string parent_id = parent_id_of(path, true);
  if (is_temp_id(parent_id)) {
    // The folder is created first; the file follows at a later pass.
    update_row(path, [](RepoObject& r) {
      if (!is_write(r.operation)) return false;
      r.dirty = platform::unix_now() + 1;
      return true;
    });
    return 0;
  }

  send_icon(path, 3);
  bool cancel = false;
  const std::string cache_name = row.cache_file;
  db_.set_pending(cache_name, &cancel);
  struct Unregister {
    FilesDB& db;
    const std::string& name;
    ~Unregister() { db.clear_pending(name); }
  } unregister{db_, cache_name};

  ConnectionResult result;
  uint64_t generation = 0;
  std::shared_ptr<CacheFD> handle;
  int fd = -1;
  const int attempts = in_spell(path) ? 1 : kUploadAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    connection_.sleep_for_rate();
    // Deleted, moved away or refused meanwhile: nothing left to send from here.
    auto [present, current] = db_.get_entry(path);
    if (!present || !is_write(current.operation) || cancel) return 0;
    if (attempt > 0) row = current;

    fd = db_.open_fd(path, false);
    handle = fd > 0 ? db_.find_fd(fd) : db_.find_fd_by_path(path);
    if (content_lost(path, handle)) {
      if (fd > 0) db_.release_fd(path, fd);
      return 0;
    }
    if (handle) {
      const bool tail = row.size > connection_.max_cache_filesize();
      generation = handle->generation();
      handle->set_bytes_present(row.size);
      handle->set_mtime(row.mtime);
      handle->set_uploading(0);
      handle->set_position(0);
      if (tail) handle->attach_tail();
      mark_sent(path, row);
      result = connection_.upload(path, row.id, parent_id, handle, &cancel);
      if (tail) handle->detach_tail();
    } else {
      core::http_log()->info("file doesn't exist for upload");
      result = ConnectionResultError(600);
    }
    if (result.ok()) break;
    if (fd > 0) db_.release_fd(path, fd);
    fd = -1;
    handle.reset();

    core::http_log()->info("Was not a success");
    core::http_log()->info("%v", result.code);
    if (result.code == RESULT_CANCELLED) return 0;
    // A listing of the folder tells what the answer may not: that the folder is gone (SFTP answers every
    // failure alike, WebDAV a conflict), or that the name is taken by a file.
    if (result.code == RESULT_CONFLICT || result.code == RESULT_NOT_FOUND ||
        (result.code == RESULT_FAILURE && attempt == 0 && parent != "/")) {
      const Lookup found = look_up(parent, parent_id, row.name);
      // The folder is gone: the file waits behind its creation.
      if (found.folder_gone() && (recreate_folder(parent) || result.code == RESULT_NOT_FOUND)) return 0;
      if (result.code == RESULT_CONFLICT && upload_name_taken(path, row, found)) continue;
      if (result.code == RESULT_NOT_FOUND) {
        upload_object_gone(path, row);
        continue;
      }
    }
    if (result.refused() || result.code == RESULT_CONFLICT) {
      // A refusal may be lifted (a lock released, a permission granted): the file is tried again
      // after a pause that doubles with each refusal, and a local write tries it at once.
      const int delay = note_refusal(path, result, "Upload");
      update_row(path, [&](RepoObject& r) {
        if (r.operation == "write") r.operation = "write_error";
        r.dirty = platform::unix_now() + delay;
        return true;
      });
      return 0;
    }
    // A server error: the file steps aside and the rest of the queue goes on (below). No reply at all
    // or "try later" would meet every file alike: tried again here, at a slower pace.
    if (told_when_persisting(result)) break;
    update_row(path, [](RepoObject& r) {
      r.dirty = platform::unix_now() + kRetryDelay;
      return true;
    });
    connection_.back_off(static_cast<unsigned>(attempt));
    if (attempt == 2) connection_.bump_sleep_baseline();
    core::http_log()->info("Uploading error %v", path);
  }
  if (told_when_persisting(result)) {
    // Tried again a little later, told once it keeps failing. Until it is told, it still counts as
    // waiting to be sent: the status must not say "Up to date" meanwhile.
    const int delay = note_failure(path, result, "Upload");
    const bool told = in_spell(path);
    update_row(path, [&](RepoObject& r) {
      if (!is_write(r.operation)) return false;
      if (told && r.operation == "write") r.operation = "write_error";
      r.dirty = platform::unix_now() + delay;
      return true;
    });
    return -1;
  }
  if (!result.ok()) return -1;

  update_temp_id(row.id, result.object.id, row, "FILES");
  {
    std::lock_guard lock(db_.table_mutex("FILES"));
    auto [present, current] = db_.get_entry(path);
    if (present && is_write(current.operation)) {
      // Clean only when no write reached the file while it was sent.
      if (current.dirty == row.dirty && handle->generation() == generation) {
        current.dirty = 0;
        current.operation.clear();
      } else if (current.operation == "write_error" || current.operation == "write_streaming") {
        current.operation = "write";
      }
      current.id = result.object.id;
      if (current.etag == kSent) current.etag = result.object.etag;
      if (!connection_.preserves_mtime && !current.isdir) {
        // The remote side stamps the content with its own time, at the latest now: a listing that
        // shows it is no change (the row keeps the user's time).
        current.last_poll = std::max<int64_t>(platform::unix_now(), result.object.mtime);
      }
      if (!result.object.parent_id.empty()) current.parent_id = result.object.parent_id;
      // Sent: kept so even when the local disk cannot take the row now, or the file would go again.
      db_.put_done(path, current);
      db_.note_sent(path);
    }
  }
  if (fd > 0) db_.release_fd(path, fd);
  connection_.settle_sleep();
  clear_refusal(path);
  send_icon(path, 1);
  return 0;
}

// ---- Folder creation

int OperationQueue::op_process_mkdir(RepoObject row, std::string path) {
  const std::string parent = parent_path(path);
  const std::string parent_id = parent_id_of(path, true);
  if (is_temp_id(parent_id)) {
    update_row(path, [](RepoObject& r) {
      if (r.operation != "write" && r.operation != "write_error") return false;
      r.dirty = platform::unix_now() + 1;
      return true;
    });
    return 0;
  }
  // An object still at this path waits to move into the new folder: it steps aside first.
  if (!step_aside(path)) {
    update_row(path, [](RepoObject& r) {
      if (r.operation != "write" && r.operation != "write_error") return false;
      r.dirty = platform::unix_now() + kRetryDelay;
      return true;
    });
    return -1;
  }
  ConnectionResult result;
  const int attempts = in_spell(path) ? 1 : kMkdirAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    connection_.sleep_for_rate();
    bool cancel = false;
    db_.set_pending(row.cache_file, &cancel);
    mark_sent(path, row);
    result =
        connection_.mkdir(row.name.empty() ? base_name(path) : row.name, connection_.uses_root_path ? parent_id : parent,
                          row.mtime);
    db_.clear_pending(row.cache_file);
    // A store that answers a plain failure for a folder that exists (or whose first answer was lost, the
    // folder made all the same) must not have it created again for ever: a folder there is taken. Nor
    // need a failure or a conflict say that the folder to hold it is gone (SFTP answers every failure
    // alike, WebDAV a conflict). A listing of that folder tells both.
    Lookup found{ConnectionResult(RESULT_FAILURE), std::nullopt};
    if (!result.ok() && result.code != RESULT_FORBIDDEN && result.code != RESULT_NOT_FOUND &&
        (attempt == 0 || result.code == RESULT_CONFLICT)) {
      found = look_up(parent, parent_id, base_name(path), true);
    }
    if (found.folder_gone()) {
      result.code = RESULT_NOT_FOUND;
    } else if (found.entry) {
      result.code = RESULT_CONFLICT;
    }
    // Refused: told, and tried again after a pause that doubles with each refusal.
    auto refuse = [&] {
      park_folder(path, note_refusal(path, result, "Folder creation"));
      return 0;
    };

    if (result.ok() || result.code == RESULT_CONFLICT) {
      // The name taken by a folder is this one. A conflict that no folder of that name explains is a
      // refusal (servers answer 409 for a request they will not take).
      if (!result.ok() && !found.entry) return refuse();
      folder_made(path, row, result.ok() ? result.object.id : found.entry->id, result.ok());
      return 0;
    }
    // A folder to hold it that is gone is made again, whatever the reply that said so (FTP's 550 refuses).
    if (result.refused() && result.code != RESULT_NOT_FOUND) return refuse();
    if (result.code == RESULT_NOT_FOUND) {
      if (recreate_folder(parent)) return 0;  // the folder waits behind its parent's creation
    } else if (told_when_persisting(result)) {
      break;  // a server error: the folder steps aside (below), the rest goes on
    } else {
      connection_.back_off(static_cast<unsigned>(attempt));
      if (attempt == 2) connection_.bump_sleep_baseline();
    }
    core::http_log()->info("mkdir erro error %v", path);
  }
  // Tried again a little later, told once it keeps failing.
  if (told_when_persisting(result)) park_folder(path, note_failure(path, result, "Folder creation"));
  return 0;
}

void OperationQueue::folder_made(const std::string& path, const RepoObject& row, const std::string& id,
                                 bool made_now) {
  connection_.settle_sleep();
  clear_refusal(path);
  update_temp_id(row.id, id, row, "FILES");
  update_row(path, [&](RepoObject& r) {
    if (r.operation != "write" && r.operation != "write_error") return false;
    if (r.id == row.id) r.id = id;
    if (r.etag == kSent) r.etag.clear();
    r.dirty = 0;
    r.operation.clear();
    // Made empty by this call: what it holds is what the rows below say, so it counts as listed (a
    // listing that fails later, the folder gone meanwhile, does not make its names an error).
    if (made_now && r.last_poll == 0) r.last_poll = platform::unix_now();
    return true;
  });
  db_.note_sent(path);
}

// The folder waits `delay` seconds (so do the entries to go into it), and the rest goes on; marked failed
// only once told (until then it still counts as waiting to be made).
void OperationQueue::park_folder(const std::string& path, int delay) {
  const bool told = in_spell(path);
  update_row(path, [&](RepoObject& r) {
    if (r.operation != "write" && r.operation != "write_error") return false;
    r.dirty = platform::unix_now() + delay;
    if (told) r.operation = "write_error";
    return true;
  });
}

// ---- Rename

void OperationQueue::finish_rename(const RepoObject& taken, const std::string& path, const std::string& source,
                                   const std::string& target) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  FilesDB::Transaction transaction(db_);
  auto [present, current] = db_.get_entry(path);
  if (present && same_move(current.operation, taken.operation, source)) {
    after_move(current);
    db_.put(path, current, true);
  }
  if (!connection_.preserves_mtime) {
    // Stores that move by copying stamp the copies with the time of the move: not a change of content.
    const int64_t now = platform::unix_now();
    std::vector<std::string> moved{path};
    if (taken.isdir) moved = db_.table("FILES").keys_with_prefix(path + "/");
    for (const std::string& key : moved) {
      auto [found, r] = db_.get_entry(key);
      if (!found || r.isdir || r.deleted) continue;
      r.last_poll = now;
      db_.put(key, r, true);
    }
  }
  // The store may list the object under its old name for a while yet, and not under its new one.
  db_.note_sent(path, nullptr, taken.isdir != 0);
  const std::string key = placeholder_of(source).first;
  db_.note_sent(key.empty() ? source : key, &taken, taken.isdir != 0);
  if (!key.empty()) db_.remove(key);
  if (taken.isdir) follow_folder(source, target);
  transaction.commit();
}

void OperationQueue::move_found_nothing(const RepoObject& taken, const std::string& path, const std::string& source) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  auto [present, current] = db_.get_entry(path);
  if (present && same_move(current.operation, taken.operation, source)) {
    const bool has_content = current.isdir != 0 || (!current.cache_file.empty() && current.cached_size >= current.size);
    if (has_content && rename_follow(current.operation) != '-') {
      send_anew(path, current);
    } else {
      db_.remove(path);
    }
  }
  if (const std::string key = placeholder_of(source).first; !key.empty()) db_.remove(key);
}

void OperationQueue::follow_moves(const std::string& source, const std::string& target) {
  std::vector<std::pair<std::string, RepoObject>> rewritten;
  auto below_source = [&](const std::string& s) {
    return s.size() > source.size() && s.compare(0, source.size() + 1, source + "/") == 0;
  };
  for (const auto& [p, r] : db_.table("FILES")) {
    const std::string s = rename_source(r.operation);
    const std::vector<std::string> sent = pending_move::sent_to(r);
    if (!below_source(s) && std::none_of(sent.begin(), sent.end(), below_source)) continue;
    RepoObject copy = r;
    if (below_source(s)) copy.operation = rename_operation(target + s.substr(source.size()), rename_follow(r.operation));
    if (!sent.empty()) {
      // So do the names where unanswered move calls may have taken objects.
      std::vector<std::string> moved_sent;
      for (const std::string& at : sent) moved_sent.push_back(below_source(at) ? target + at.substr(source.size()) : at);
      pending_move::set_sent_to(copy, moved_sent);
    }
    rewritten.emplace_back(p, copy);
  }
  for (const auto& [p, r] : rewritten) db_.put(p, r, true);
}

void OperationQueue::follow_folder(const std::string& source, const std::string& target) {
  follow_moves(source, target);
  // Deletions still pending below the old name went with the folder; where a row holds that name
  // here, under a hidden name beside it. Not those below a folder still to be moved there: their name
  // is where that move takes them.
  FileTable& table = db_.table("FILES");
  auto arriving = [&](const std::string& key) {
    for (std::string at = parent_path(key); !at.empty() && at != "/"; at = parent_path(at)) {
      if (const RepoObject* r = table.find(at); r != nullptr && is_rename(r->operation)) return true;
    }
    return false;
  };
  for (const std::string& key : table.keys_with_prefix(source + "/")) {
    const RepoObject* r = table.find(key);
    if (r == nullptr || r->operation != "unlink" || !r->deleted || arriving(key)) continue;
    const RepoObject gone = *r;
    std::string to = target + key.substr(source.size());
    if (table.find(to) != nullptr) to = hidden_key(remote_path(to), random_hex(8));
    db_.remove(key);
    db_.put(to, gone, true);
  }
}

bool OperationQueue::step_aside(const std::string& path, const std::string& beside) {
  std::string other;
  RepoObject moving;
  std::string source = path;  // the pending move's source
  {
    std::lock_guard lock(db_.table_mutex("FILES"));
    // Leaving a folder that goes: also an object that comes back to its own name (in the new folder).
    for (const auto& [p, r] : db_.table("FILES")) {
      if ((p != path || !beside.empty()) && r.operation.starts_with("rename_from") &&
          rename_source(r.operation) == path) {
        other = p;
        moving = r;
        break;
      }
    }
    // Else an object an unanswered call may have moved here, on its way elsewhere now (not one whose
    // move comes here: that call did its move).
    for (const auto& [p, r] : db_.table("FILES")) {
      if (!other.empty()) break;
      if (p == path || !r.operation.starts_with("rename_from") || move_target(db_, p) == path) continue;
      const std::vector<std::string> sent = pending_move::sent_to(placeholder_of(rename_source(r.operation)).second);
      if (std::find(sent.begin(), sent.end(), path) == sent.end()) continue;
      other = p;
      moving = r;
      source = rename_source(r.operation);
    }
  }
  if (other.empty()) return true;
  // Still at its source, or in its folder where a lost call of that folder's own move took it: the call
  // never took it here.
  if (source != path &&
      (connection_.uses_root_path || remote_exists(source) || !carried_away(source, path).empty())) {
    return true;
  }
  const std::string near = beside.empty() ? path : beside;
  std::string aside = near + ".~" + random_hex(8);
  const std::string folder_id = parent_id_of(path, true);
  const std::string aside_folder_id = near == path ? folder_id : parent_id_of(near, true);
  // Noted first: when the process stops before the answer, the object is looked for there.
  note_move_sent(source, aside);
  connection_.sleep_for_rate();
  ConnectionResult result = connection_.rename(path, moving.id, folder_id, aside, aside_folder_id, moving.isdir != 0);
  if (!result.ok()) {
    if (result.code == RESULT_TRANSPORT || connection_.uses_root_path || remote_exists(path)) {
      core::http_log()->info("Cannot move %v aside: %v", path, result.code);
      return false;
    }
    if (source != path) return true;  // not here after all: the move goes on from its source
    // The name is free already: an earlier call whose answer was lost took the object elsewhere (the
    // pending move goes on from there), or it is not on the remote side at all (a creation whose answer
    // was lost never reached it). Then the move has nothing to move, and a new object may take the name.
    const std::string earlier = lost_at(path, path);
    if (earlier.empty()) {
      move_found_nothing(moving, other, path);
      return true;
    }
    aside = earlier;
  }
  core::http_log()->info("Moved %v aside to %v", path, aside);
  std::lock_guard lock(db_.table_mutex("FILES"));
  FilesDB::Transaction transaction(db_);
  const bool moved = update_row(other, [&](RepoObject& r) {
    if (!r.operation.starts_with("rename_from") || rename_source(r.operation) != source) return false;
    r.operation = rename_operation(aside, rename_follow(r.operation));
    return true;
  });
  // The object's place is known now. A placeholder kept beside the name goes along to the new name, with
  // no move call noted yet: the move from there notes its calls in it, for a restart to look where they
  // went.
  if (auto [key, held] = placeholder_of(source); moved && !key.empty() && key != path) {
    db_.remove(key);
    if (!pending_move::sent_to(held).empty()) pending_move::set_sent_to(held, {});  // still counts as sent, to nowhere yet
    db_.put(hidden_key(aside, random_hex(8)), held, true);
  }
  // Pending changes name what was below the folder by its source.
  if (moving.isdir) follow_folder(source, aside);
  transaction.commit();
  return true;
}

int OperationQueue::op_process_rename(RepoObject row, std::string key, RepoObject second, std::string source) {
  if (row.operation.rfind("rename_from", 0) == 0) source = rename_source(row.operation);
  if (source.empty()) source = db_.find_rename_src(row.id).first;
  // The row's key; a hidden row (a move then deletion whose name a new entry took) moves the object to
  // its real name. Sent to where the remote side has the destination folder now: a move of that folder
  // still pending then carries the object to its name.
  Move m{row, key, second, source, move_target(db_, key), parent_id_of(remote_path(key), false)};
  const std::string away = moved_away_before(m);
  // A folder it lies in goes away while a new folder takes that name: then the object leaves it and
  // comes back (below).
  const std::string going = away.empty() ? folder_going(db_, connection_, m.source, m.target) : std::string();
  if ((m.source.empty() || m.source == m.target) && away.empty() && going.empty()) return move_needs_no_call(m);
  // A folder the object lies in goes away while the move brings the object back under that folder's
  // name (a new folder there, or the name itself): the object leaves it for a name beside it first, and
  // the move goes on from there once the folder is gone.
  if (!going.empty()) {
    if (!step_aside(m.source, going)) {
      put_off_move(m, kRetryDelay);
      return -1;
    }
    // Nothing was there to move aside (a creation whose answer was lost never reached the remote side):
    // the move goes on, and finds that out.
    if (!move_still_due(m)) return 0;
  }
  // A folder on its way here from elsewhere exists remotely already (the target names where it is now),
  // where objects go by path.
  if (is_temp_id(m.new_parent_id)) {
    const auto [has_parent, parent] = db_.get(parent_path(remote_path(key)));
    if (!has_parent || !is_rename(parent.operation) || connection_.uses_root_path) {
      // The destination folder is created first; the move follows at a later pass. An object in a folder
      // that goes leaves it for a name beside it meanwhile: that folder's deletion waits for the object,
      // and the new folder may wait for it too (for its name, or for a move onto a name above it).
      const std::string leaving =
          going.empty() && away.empty() ? folder_going(db_, connection_, m.source, "") : std::string();
      if (!leaving.empty() && !step_aside(m.source, leaving)) {
        put_off_move(m, kRetryDelay);
        return -1;
      }
      put_off_move(m, 1);
      return 0;
    }
  }
  // The folder the object leaves, by its row here (the placeholder went along with its entries).
  const auto [left, held] = placeholder_of(m.source);
  // Names earlier processes sent the object to: a name taken already says the move was done only if
  // a call went there.
  const std::vector<std::string> sent_before = pending_move::sent_to(held);
  m.sent_here = sent_before.empty() || std::find(sent_before.begin(), sent_before.end(), m.target) != sent_before.end();
  const std::string source_parent_id = parent_id_of(left.empty() ? m.source : remote_path(left), true);
  const bool paced = connection_.paces_own_calls != 0;
  if (!step_aside(m.target)) {
    put_off_move(m, kRetryDelay);
    return -1;
  }
  // Where the object is sent from: its source, or where an earlier call whose answer was lost took it.
  m.from = away.empty() ? m.source : away;
  m.from_parent_id = away.empty() ? source_parent_id : parent_id_of(away, true);
  const int attempts = in_spell(key) ? 1 : kRenameAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    connection_.sleep_for_rate();
    note_move_sent(m.source, m.target);
    ConnectionResult result = call_move(m);
    // Failed from the source's name: a lost call of an earlier process may have taken the object on.
    if (!result.ok() && result.code != RESULT_TRANSPORT && !connection_.uses_root_path && m.from == m.source) {
      move_on_from_lost_call(m, result);
    }
    core::http_log()->info("Move %v to %v: %v", m.from, m.target, result.ok() ? 0 : result.code);
    // "Not found" by path: the object still at its source says the store refused the copy.
    if (result.code == RESULT_NOT_FOUND && !connection_.uses_root_path) {
      if (const std::optional<int> end = copy_refused(m, result)) return *end;
    }
    // A conflict or "not found": the object may be at the target already. Any other failure by path
    // (SFTP answers all alike): the source may be gone.
    if (!result.ok() && (result.code == RESULT_CONFLICT || result.code == RESULT_NOT_FOUND)) {
      target_name_taken(m, result);
    } else if (!result.ok() && result.code != RESULT_TRANSPORT && !connection_.uses_root_path) {
      source_gone(m, result);
    }
    if (const std::optional<int> end = settle_move(m, result)) return *end;
    if (!paced) connection_.back_off(static_cast<unsigned>(attempt));
    if (attempt == 2) {
      if (!paced) connection_.bump_sleep_baseline();
    }
    if (attempt + 1 == attempts) put_off_move(m, (paced ? 30 : 0) + kRetryDelay);
  }
  return -1;
}

std::optional<int> OperationQueue::settle_move(const Move& m, const ConnectionResult& result) {
  if (result.ok()) {
    connection_.settle_sleep();
    clear_refusal(m.path);
    finish_rename(m.row, m.path, m.source, m.target);
    return 0;
  }
  if (result.code == RESULT_NOT_FOUND) {
    move_found_nothing(m.row, m.path, m.source);
    return 0;
  }
  // The remote side keeps another object at the destination: the move is undone here.
  if (result.code == RESULT_CONFLICT && undo_move(m)) return 0;
  if (result.refused() || result.code == RESULT_CONFLICT) {
    // Refused (a conflict the placeholder cannot undo included): tried again after a pause that
    // doubles with each refusal; the moves and changes that do not wait on this one go on.
    put_off_move(m, note_refusal(m.path, result, "Move"));
    return -1;
  }
  if (told_when_persisting(result)) {
    // A server error: the move steps aside, tried again a little later and told once it keeps failing.
    put_off_move(m, note_failure(m.path, result, "Move"));
    return -1;
  }
  return std::nullopt;  // no reply, or "try later": tried again at a slower pace
}

void OperationQueue::put_off_move(const Move& m, int delay) {
  update_row(m.path, [&](RepoObject& r) {
    if (!same_move(r.operation, m.row.operation, m.source)) return false;
    r.dirty = platform::unix_now() + delay;
    return true;
  });
}

// The row goes back to the source's name with what lies below it, and a change of the content is still
// sent, there.
bool OperationQueue::undo_move(const Move& m) {
  {
    std::lock_guard lock(db_.table_mutex("FILES"));
    auto [found, placeholder] = db_.get(m.source);
    auto [present, current] = db_.get_entry(m.path);
    if (!found || placeholder.operation != "rename_src" || !present ||
        !same_move(current.operation, m.row.operation, m.source)) {
      return false;
    }
    after_move(current);
    current.name = base_name(m.source);
    FilesDB::Transaction transaction(db_);
    db_.remove(m.path);
    db_.put(m.source, current, true);
    if (current.isdir) db_.rename_dir(m.path, m.source);
    db_.move_fd(m.path, m.source);
    transaction.commit();
  }
  core::http_log()->info("Move of %v to %v undone", m.source, remote_path(m.path));
  clear_refusal(m.path);
  if (m.path.find("~$") == std::string::npos) background_message(remote_path(m.path));
  return true;
}

bool OperationQueue::move_still_due(const Move& m) {
  auto [present, current] = db_.get_entry(m.path);
  return present && same_move(current.operation, m.row.operation, m.source);
}

// Moved back to where it was: nothing to send, unless an unanswered call took the object elsewhere.
std::string OperationQueue::moved_away_before(const Move& m) {
  if (m.source.empty() || m.source != m.target || connection_.uses_root_path) return {};
  auto [key, held] = placeholder_of(m.source);
  if (key.empty() || pending_move::sent_to(held).empty() || remote_exists(m.source)) return {};
  return moved_to(held, m.source);
}

int OperationQueue::move_needs_no_call(const Move& m) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  const bool done = update_row(m.path, [&](RepoObject& r) {
    if (!same_move(r.operation, m.row.operation, m.source)) return false;
    after_move(r);
    return true;
  });
  if (const std::string key = placeholder_of(m.source).first; done && !key.empty() && key != m.path) db_.remove(key);
  return 0;
}

ConnectionResult OperationQueue::call_move(const Move& m) {
  return connection_.rename(m.from, m.second.id, m.from_parent_id, m.target, m.new_parent_id, m.row.isdir != 0);
}

// Not moved from its source by path (and the target not ours already): a move sent before the process
// stopped may have taken the object elsewhere; it goes on from there.
void OperationQueue::move_on_from_lost_call(Move& m, ConnectionResult& result) {
  if (m.sent_here && remote_exists(m.target)) return;
  const std::string key = placeholder_of(m.source).first;
  const std::string moved = !key.empty() && !remote_exists(m.source) ? lost_at(m.source, m.target) : std::string();
  if (moved.empty()) return;
  core::http_log()->info("%v was moved to %v before: moving it on from there", m.source, moved);
  m.from = moved;
  m.from_parent_id = parent_id_of(moved, true);
  connection_.sleep_for_rate();
  result = call_move(m);
}

// The store found no source (by path). Still at its source, the object was not moved, whatever the
// destination holds (a store that moves by copying found no source by the name it was sent, as a server
// that decodes that name otherwise does): undone here, so that the drive shows what the store holds.
std::optional<int> OperationQueue::copy_refused(const Move& m, const ConnectionResult& result) {
  const Lookup at_source = look_up(m.from);
  if (!at_source.listed.ok() && !at_source.folder_gone()) {
    put_off_move(m, kRetryDelay);  // where the object is cannot be told now
    return -1;
  }
  if (!at_source.entry) return std::nullopt;
  if (m.from == m.source && undo_move(m)) return 0;
  put_off_move(m, note_refusal(m.path, result, "Move"));
  return -1;
}

// A move that already happened (the process stopped before it noted it) is done: the object at the
// target is ours by its id, or (by path) where a call of ours went.
void OperationQueue::target_name_taken(const Move& m, ConnectionResult& result) {
  const Lookup at_target = look_up(parent_path(m.target), m.new_parent_id, base_name(m.target));
  if (at_target.entry && (connection_.uses_root_path ? at_target.entry->id == m.second.id : m.sent_here)) {
    result = ConnectionResult(*at_target.entry);
  }
}

// Servers that answer every failure alike (SFTP): without the source, the move either happened before
// the process stopped (the destination is there) or has nothing left to move.
void OperationQueue::source_gone(const Move& m, ConnectionResult& result) {
  if (remote_exists(m.from)) return;
  result = m.sent_here && remote_exists(m.target) ? ConnectionResult(ConnectionResultSuccess())
                                                  : ConnectionResult(ConnectionResultError(RESULT_NOT_FOUND));
}

// ---- Deletion

int OperationQueue::op_process_unlink(RepoObject row, std::string path) {
  // Settles the row after the remote object is gone; a row created anew at the path is kept, as a
  // new object.
  auto settle = [&] {
    connection_.reset_sleep();
    clear_refusal(path);  // a file made at this path later starts afresh
    std::lock_guard lock(db_.table_mutex("FILES"));
    auto [present, current] = db_.get_entry(path);
    if (!present) return;
    if (current.operation == "unlink") {
      db_.note_sent(path, &current);
      db_.remove(path);
    } else if (current.id == row.id && !row.id.empty()) {
      current.id = new_temp_id();
      db_.put(path, current, true);
    }
  };
  // The row stays queued and waits `delay` seconds before the next try.
  auto retry_after = [&](int delay) {
    update_row(path, [&](RepoObject& r) {
      if (r.operation != "unlink") return false;
      r.dirty = platform::unix_now() + delay;
      return true;
    });
    return -1;
  };
  if (row.id.empty() && connection_.uses_root_path) {
    settle();
    return 0;
  }
  if (!row.cache_file.empty() && db_.upload_running(row.cache_file)) {
    // The upload may still complete (a cancel can come too late): the deletion follows it, with the
    // id the upload gives the file.
    update_row(path, [](RepoObject& r) {
      if (r.operation != "unlink") return false;
      r.dirty = platform::unix_now() + 1;
      return true;
    });
    return 0;
  }
  if (is_temp_id(row.id) && !(maybe_sent(row) && !connection_.uses_root_path)) {
    settle();
    return 0;
  }
  // A hidden row (its name was taken over) deletes the object where the remote side holds it: under its
  // real name, in the old place of a folder above that is still on its way here. So does a row whose
  // object an unanswered move call may have taken elsewhere, at once: that folder's move may wait for this
  // deletion, as the call may have taken the object to the name the folder goes to.
  const bool hidden = path.find(kHidden) != std::string::npos;
  const bool held = hidden || !pending_move::sent_to(row).empty() || [&] {
    std::lock_guard lock(db_.table_mutex("FILES"));
    return in_folder_taken_away(db_.table("FILES"), path);
  }();
  const std::string named = remote_path(path);
  std::string target = held ? held_at(db_, path) : named;
  const std::string first_target = target;
  // Looked for, not deleted, while moves out of it wait.
  if (row.isdir != 0 && !pending_move::sent_to(row).empty() && !connection_.uses_root_path &&
      any_move_from([&](const std::string& source) { return below(source, target) || below(source, named); })) {
    return locate_folder(path, target) ? 0 : retry_after(kRetryDelay);
  }
  // A folder where an unanswered move call may have put an object still to be moved elsewhere: deleted
  // only once that call is known not to have happened.
  if (row.isdir != 0 && !connection_.uses_root_path && !no_lost_moves_into(target)) return retry_after(kRetryDelay);
  for (int attempt = 0; attempt < kUnlinkAttempts; ++attempt) {
    connection_.sleep_for_rate();
    ConnectionResult result = connection_.remove(target, row.id, row.isdir != 0);
    // Servers that answer every failure alike (SFTP) say nothing of an object that is not there (a
    // deletion done before the process stopped): the folder's listing tells.
    const bool gone = !connection_.uses_root_path && !result.ok() && result.code != RESULT_TRANSPORT &&
                      result.code != RESULT_FORBIDDEN && !remote_exists(target);
    if (gone && target == first_target) {
      // A move whose answer was lost, of the object or of a folder above it, may have taken it elsewhere:
      // deleted there.
      if (std::string moved = moved_to(row, target); !moved.empty() || !(moved = carried_away(target, target)).empty()) {
        core::http_log()->info("%v was moved to %v before: deleting it there", target, moved);
        target = moved;
        --attempt;
        continue;
      }
    }
    if (result.ok() || result.code == RESULT_NOT_FOUND) {
      connection_.settle_sleep();
      settle();
      return 0;
    }
    if (result.code == RESULT_TRANSPORT) {
      connection_.back_off(static_cast<unsigned>(attempt));
      if (attempt == 2) connection_.bump_sleep_baseline();
      continue;
    }
    if (gone) {
      settle();
      return 0;
    }
    if (result.refused()) return retry_after(note_refusal(path, result, "Deletion"));
    // One request per pass: told once the passes it failed make a spell.
    if (told_when_persisting(result)) return retry_after(note_failure(path, result, "Deletion"));
    return retry_after(kRetryDelay);
  }
  return retry_after(kRetryDelay);
}

bool OperationQueue::any_move_from(const std::function<bool(const std::string&)>& matches) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  for (const auto& [key, r] : db_.table("FILES").waiting()) {
    if (!is_rename(r.operation) || r.dirty == 0) continue;
    std::string source = rename_source(r.operation);
    if (source.empty()) source = db_.find_rename_src(r.id).first;
    if (!source.empty() && matches(source)) return true;
  }
  return false;
}

bool OperationQueue::locate_folder(const std::string& key, const std::string& at) {
  if (remote_exists(at)) {
    // Still where it was: no call took it, and the moves out of it no longer wait for those names.
    return update_row(key, [](RepoObject& r) {
      if (r.operation != "unlink" || pending_move::sent_to(r).empty()) return false;
      pending_move::set_sent_to(r, {});
      return true;
    });
  }
  const std::string found = moved_to(db_.get_entry(key).second, at);
  if (found.empty()) return false;  // nowhere to be seen now: looked for again later
  // Rows are kept by where the remote side has them only below folders that stay: one above that is
  // still on its way elsewhere would leave them behind. Looked for again once it has moved.
  if (any_move_from([&](const std::string& source) { return below(found, source); })) return false;
  deleted_folder_found(key, found);
  return true;
}

bool OperationQueue::no_lost_moves_into(const std::string& folder) {
  struct Lost {
    std::string placeholder, source, sent;
  };
  std::vector<Lost> lost;
  {
    std::lock_guard lock(db_.table_mutex("FILES"));
    for (const auto& [key, row] : db_.table("FILES")) {
      if (!is_rename(row.operation) || row.dirty == 0) continue;
      std::string source = rename_source(row.operation);
      if (source.empty()) source = db_.find_rename_src(row.id).first;
      if (source.empty()) continue;
      const auto [at, held] = placeholder_of(source);
      for (const std::string& sent : pending_move::sent_to(held)) {
        if (sent.starts_with(folder + "/")) lost.push_back({at, source, sent});
      }
    }
  }
  for (const Lost& l : lost) {
    // The object still at its source: the call never reached the remote side. Else, where the call took
    // it into the folder, it steps out beside the folder, and its move goes on from there. Found at
    // neither, the call did not put it in the folder: its name is dropped too.
    const Lookup at_source = look_up(l.source);
    if (!at_source.listed.ok()) return false;
    if (!at_source.entry && remote_exists(l.sent)) {
      if (!step_aside(l.sent, folder)) return false;
      continue;
    }
    update_row(l.placeholder, [&](RepoObject& r) {
      std::vector<std::string> names = pending_move::sent_to(r);
      const auto it = std::find(names.begin(), names.end(), l.sent);
      if (it == names.end()) return false;
      names.erase(it);
      pending_move::set_sent_to(r, names);
      return true;
    });
  }
  return true;
}

// ---- Pinned download

int OperationQueue::op_process_download(RepoObject row, std::string path) {
  const std::string mount = db_.mount_path();
  if (row.isdir) {
    send_icon(path, 3);
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
      connection_.sleep_for_rate();
      std::vector<RepoObject> entries;
      const FilesDB::Listing asked(db_);
      ConnectionResult result = connection_.listdir(path, row.id, entries);
      if (result.ok()) {
        connection_.settle_sleep();
        for (RepoObject& e : entries) e.sync_state = 1;
        db_.merge_listing(path == "/" ? std::string() : path, std::move(entries), &asked);
        update_row(path, [](RepoObject& r) {
          if (r.sync_state != 1) return false;
          r.sync_state = 2;
          return true;
        });
        notify_item(mount, path);
        return 0;
      }
      connection_.back_off(static_cast<unsigned>(attempt));
      if (attempt == 2) connection_.bump_sleep_baseline();
    }
    hold(path, kRefusedDelay);
    return 0;
  }

  auto mark_done = [&](int64_t cached) {
    // Only a row that nothing changed meanwhile is marked: a local write keeps its own state.
    update_row(path, [&](RepoObject& r) {
      if (!r.operation.empty() || r.dirty != 0 || r.sync_state != 1) return false;
      r.sync_state = 2;
      if (cached >= 0) r.cached_size = cached;
      return true;
    });
    notify_item(mount, path);
  };
  if (row.size == 0) {
    mark_done(0);
    return 0;
  }

  // Content held in the row itself (a shortcut, for example) is present already; such a row has no
  // cache file to open, so it is marked before any is looked for.
  if (auto [found, current] = db_.get(path); !found || is_inline_content(current.cache_file)) {
    if (found) mark_done(-1);
    return 0;
  }
  const int fd = db_.open_fd(path, true);
  std::shared_ptr<CacheFD> handle = fd > 0 ? db_.find_fd(fd) : nullptr;
  if (!handle) {
    core::http_log()->info("No cache file for the download of %v", path);
    if (fd > 0) db_.release_fd(path, fd);
    hold(path, kRefusedDelay);
    return 0;
  }
  struct Release {
    FilesDB& db;
    const std::string& path;
    int fd;
    ~Release() { db.release_fd(path, fd); }
  } release{db_, path, fd};
  auto [found, current] = db_.get(path);
  if (!found) return 0;
  row = current;
  if (is_inline_content(row.cache_file)) {
    mark_done(-1);
    return 0;
  }
  notify_item(mount, path);

  std::vector<char> buffer(kChunk, 0);
  uint64_t expected = handle->generation();
  int64_t offset = 0;
  int failures = 0;
  connection_.sleep_for_rate();
  while (offset < row.size) {
    const int64_t length = std::min<int64_t>(kChunk, row.size - offset);
    int64_t count = 0;
    ConnectionResult result = connection_.download(path, row.id, buffer.data(), offset, length, row.size, &count);
    if (result.ok()) {
      connection_.settle_sleep();
      if (count <= 0) return 0;
      // A local write since the last chunk wins: the fetched bytes would overwrite it.
      if (handle->generation() != expected) return 0;
      if (handle->pwrite(buffer.data(), count, offset) != count) {
        if (errno == ENOSPC) db_.note_disk_full();
        hold(path, kRefusedDelay);
        return 0;
      }
      expected = handle->generation();
      offset += count;
      continue;
    }
    if (result.code == RESULT_NOT_FOUND) {
      update_row(path, [](RepoObject& r) {
        r.sync_state = 0;
        return true;
      });
      return 0;
    }
    connection_.back_off(static_cast<unsigned>(failures));
    if (failures == 4) connection_.bump_sleep_baseline();
    if (++failures >= kChunkFailures) {
      core::info_log()->info("Download of %v failed %v times; tried again later", path, failures);
      hold(path, kRefusedDelay);
      return 0;
    }
  }
  if (handle->generation() == expected) mark_done(row.size);
  return 0;
}
