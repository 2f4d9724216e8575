// The operation queue's operations: upload, folder creation, deletion and pinned download, and the
// replacement of temporary ids. Moves are in queue_moves.cpp.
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
#include "fs/queue_internal.h"
#include "platform/clock.h"
#include "platform/shell_notify.h"

using namespace pending_move;  // NOLINT: the queue speaks this encoding throughout
using namespace queue_internal;  // NOLINT

namespace {


constexpr int kUploadAttempts = 10;
constexpr int kMkdirAttempts = 10;
constexpr int kUnlinkAttempts = 10;
constexpr int kListAttempts = 8;
constexpr int kChunkFailures = 5;        // per pinned file and pass
constexpr int64_t kChunk = 640'000;
constexpr int kRefusedDelay = 60;        // a pinned entry that cannot be fetched now
// A server error steps aside after one request: the row waits 5 s, doubled per failed pass, and is told
// at its 4th failure in a row (about 35 s after the first), then waits as a refused one does.
constexpr int kFailedPassDelay = 5;
constexpr int kFailedPasses = 4;
constexpr int kRefusedDoublings = 5;     // a refused request waits 20 s, doubled per refusal up to 640 s

bool is_write(const std::string& op) { return op == "write" || op == "write_streaming" || op == "write_error"; }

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
    const int fd = db_.cache_files().create_fd(folder, 1);
    if (fd > 1) db_.cache_files().release_fd(folder, fd);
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
// row never names more bytes than its file holds (writes change the file first, truncations both under
// the mutex).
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
    const std::string content = db_.cache_files().cache_path(path);
    db_.remove(path);
    if (!content.empty()) db_.cache_files().unlink_file(content);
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
  db_.cache_files().set_pending(cache_name, &cancel);
  struct Unregister {
    FilesDB& db;
    const std::string& name;
    ~Unregister() { db.cache_files().clear_pending(name); }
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

    fd = db_.cache_files().open_fd(path, false);
    handle = fd > 0 ? db_.cache_files().find_fd(fd) : db_.cache_files().find_fd_by_path(path);
    if (content_lost(path, handle)) {
      if (fd > 0) db_.cache_files().release_fd(path, fd);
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
    if (fd > 0) db_.cache_files().release_fd(path, fd);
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
        if (op_of(r.operation) == Op::Write) r.operation = "write_error";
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
      if (told && op_of(r.operation) == Op::Write) r.operation = "write_error";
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
      } else if (op_of(current.operation) == Op::WriteError || op_of(current.operation) == Op::WriteStreaming) {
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
      db_.own_changes().note_sent(path);
    }
  }
  if (fd > 0) db_.cache_files().release_fd(path, fd);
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
      if (!is_upload(op_of(r.operation))) return false;
      r.dirty = platform::unix_now() + 1;
      return true;
    });
    return 0;
  }
  // An object still at this path waits to move into the new folder: it steps aside first.
  if (!step_aside(path)) {
    update_row(path, [](RepoObject& r) {
      if (!is_upload(op_of(r.operation))) return false;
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
    db_.cache_files().set_pending(row.cache_file, &cancel);
    mark_sent(path, row);
    result =
        connection_.mkdir(row.name.empty() ? base_name(path) : row.name, connection_.uses_root_path ? parent_id : parent,
                          row.mtime);
    db_.cache_files().clear_pending(row.cache_file);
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
    if (!is_upload(op_of(r.operation))) return false;
    if (r.id == row.id) r.id = id;
    if (r.etag == kSent) r.etag.clear();
    r.dirty = 0;
    r.operation.clear();
    // Made empty by this call: what it holds is what the rows below say, so it counts as listed (a
    // listing that fails later, the folder gone meanwhile, does not make its names an error).
    if (made_now && r.last_poll == 0) r.last_poll = platform::unix_now();
    return true;
  });
  db_.own_changes().note_sent(path);
}

// The folder waits `delay` seconds (so do the entries to go into it), and the rest goes on; marked failed
// only once told (until then it still counts as waiting to be made).
void OperationQueue::park_folder(const std::string& path, int delay) {
  const bool told = in_spell(path);
  update_row(path, [&](RepoObject& r) {
    if (!is_upload(op_of(r.operation))) return false;
    r.dirty = platform::unix_now() + delay;
    if (told) r.operation = "write_error";
    return true;
  });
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
    if (op_of(current.operation) == Op::Unlink) {
      db_.own_changes().note_sent(path, &current);
      db_.remove(path);
    } else if (current.id == row.id && !row.id.empty()) {
      current.id = new_temp_id();
      db_.put(path, current, true);
    }
  };
  // The row stays queued and waits `delay` seconds before the next try.
  auto retry_after = [&](int delay) {
    update_row(path, [&](RepoObject& r) {
      if (op_of(r.operation) != Op::Unlink) return false;
      r.dirty = platform::unix_now() + delay;
      return true;
    });
    return -1;
  };
  if (row.id.empty() && connection_.uses_root_path) {
    settle();
    return 0;
  }
  if (!row.cache_file.empty() && db_.cache_files().upload_running(row.cache_file)) {
    // The upload may still complete (a cancel can come too late): the deletion follows it, with the
    // id the upload gives the file.
    update_row(path, [](RepoObject& r) {
      if (op_of(r.operation) != Op::Unlink) return false;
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

// ---- Pinned download

int OperationQueue::op_process_download(RepoObject row, std::string path) {
  const std::string mount = db_.mount_path();
  if (row.isdir) {
    send_icon(path, 3);
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
      connection_.sleep_for_rate();
      std::vector<RepoObject> entries;
      const OwnChanges::Listing asked(db_.own_changes());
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
  const int fd = db_.cache_files().open_fd(path, true);
  std::shared_ptr<CacheFD> handle = fd > 0 ? db_.cache_files().find_fd(fd) : nullptr;
  if (!handle) {
    core::http_log()->info("No cache file for the download of %v", path);
    if (fd > 0) db_.cache_files().release_fd(path, fd);
    hold(path, kRefusedDelay);
    return 0;
  }
  struct Release {
    FilesDB& db;
    const std::string& path;
    int fd;
    ~Release() { db.cache_files().release_fd(path, fd); }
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
