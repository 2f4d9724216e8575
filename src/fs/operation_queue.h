// OperationQueue: carries local changes to the remote side and fetches pinned files into the cache.
//
// It keeps no list of its own: a row of FILES is queued while its `dirty` stamp is set with a pending
// `operation`, or while it is pinned and not yet downloaded (`sync_state` 1). One worker thread takes
// eligible rows one at a time (deletions first, deepest first; then everything else in path order, so
// a folder is made before its contents), reports progress to the controlling application and the shell
// extension, and runs the matching operation against the `Connection`.
//
// Renames. A moved object's new row carries the operation "rename_from" + a follow-up character + the
// old path; the old path keeps a hidden placeholder row ("rename_src", deleted, a fresh temporary id,
// so that a new file created there becomes a new remote object). The follow-up says what the row
// needs once the remote move is done: ':' nothing, '+' its content uploaded (it was changed), '-' its
// deletion. A row whose path is the source of a pending move, or that lies below the destination of a
// pending move, waits until that move is done, so moves and chains of moves reach the remote side in
// an order that keeps every object.
//
// Durability: every state change is a row of FILES (written to the database file), so a restart
// resumes where the process stopped. The rows taken (`in_progress`) live in memory only.
//
// Thread-safety: one worker thread runs the passes; `op_process_mkdir`, `op_process_rename` and
// `op_process_unlink` may also run on file-system request threads (the "syncMkdir", "syncRename" and
// "syncUnlink" options). Lock order: the FILES mutex, then `in_progress_mutex_`, then the parent channel's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/repo_object.h"

class CacheFD;
class Connection;
class FileTable;
class FilesDB;
class WorkingCopy;

class OperationQueue {
 public:
  // Installs the database's "syncMkdir" and "syncUnlink" hooks. `db` and `connection` outlive the queue.
  OperationQueue(FilesDB& db, Connection& connection);
  // Stops and joins the worker (tests; the daemon never destroys its queue).
  ~OperationQueue();
  // Installs the working copy's hooks into this queue (forgotten refusals, "syncRename"); they are
  // removed again when the queue goes.
  void attach(WorkingCopy& working_copy);
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Starts the worker thread: first pass 5 s later, then the next operation at once after each one,
  // 500 ms after a pass that found nothing. Runs whatever "syncMkdir" says. Idempotent.
  void start_worker();
  // Ends the worker after its current operation and joins it.
  void stop();

  // One pass of the worker: takes the next eligible row and processes it. False when nothing was
  // eligible (the idle pass, which reports the end of a busy spell), or while the queue waits for a
  // full local disk (see `after_pass`).
  bool run_once();

  // The next eligible row, entered in the in-progress map; an empty path when there is none.
  std::pair<std::string, RepoObject> next_op();
  // Rows pinned and waiting, or with a pending stamp older than 2 s.
  int32_t pending_count();
  // A row the queue will still take (now or after its settle or retry time). Takes the FILES mutex.
  bool work_pending();
  // Releases a taken path ("progressProcessed" to the shell extension).
  void notify_processed(const std::string& path);
  // The rows at `key` and below it left their paths by another way than a request that went through
  // (deleted, renamed): a new row there starts without their spells of refusals.
  void forget_refusals(const std::string& key);

  // The operations. Each takes the row as it was taken and its path; the worker ignores the result.
  int op_process_upload(RepoObject row, std::string path);
  int op_process_mkdir(RepoObject row, std::string path);
  // `second`'s id names the remote object; `source` (may be empty) is the old path when the row's
  // operation does not carry it.
  int op_process_rename(RepoObject row, std::string path, RepoObject second, std::string source);
  int op_process_unlink(RepoObject row, std::string path);
  int op_process_download(RepoObject row, std::string path);
  // Replaces `old_id` by `new_id` in the id and parent_id of the rows of `table` that carry it (file and
  // memory): rows waiting for the queue, `object`'s own (by its `path`) and the entries of a folder with the id.
  void update_temp_id(const std::string& old_id, const std::string& new_id, const RepoObject& object,
                      const std::string& table);

  // 1 while the worker is busy (between "CORVALTINE_ACTIVE" and "CORVALTINE_INACTIVE").
  int32_t queue_active() const { return queue_active_.load(); }
  bool worker_running() const { return worker_running_.load(); }

 private:
  // ---- The order of choice of `next_op`. REQUIRES: the FILES mutex; the passes also the in-progress one.
  class MoveOrder;
  // When a row is due: the time of the pass, and the connection's settle time and cache limits.
  struct Due {
    int64_t now;
    int64_t settle;     // a deletion waits this long before it is sent
    int64_t max_cache;  // a file with this much cached is sent at once
    int64_t max_file;   // so is one past the per-file limit
  };
  // Deletions first, deepest first (reverse path order), once settled: a folder goes after its contents.
  std::optional<std::pair<std::string, RepoObject>> deletion_due(const FileTable& table, const MoveOrder& order,
                                                                 const Due& due);
  // Then the first row due in path order, so that a folder is made before its contents.
  std::optional<std::pair<std::string, RepoObject>> first_due(const FileTable& table, const MoveOrder& order,
                                                              const Due& due);
  // Whether the row's own state makes it due now (pinned and not held back, past the cache limits, or
  // settled), whatever the pending moves say.
  bool row_due(const FileTable& table, const std::string& path, const RepoObject& row, const Due& due);
  // A file in a folder the queue has yet to create comes after it: taken first, it would only be put off.
  bool behind_new_folder(const FileTable& table, const std::string& path);

  void process_ops();
  bool idle_pass();
  // Waits `d`, or until stop; with `until_work`, also until the database says a row waits to be taken.
  void pause(std::chrono::milliseconds d, bool until_work = false);
  // Ends a pass over the row at `key`. One that met a full local disk (the count of such failures went
  // past `full_before`) makes the queue wait, 5 s doubling up to 60 s while the disk stays full: each
  // pass would only fail again. The first tells the controlling application. The spell ends with a pass
  // after which the database takes writes again.
  void after_pass(const std::string& key, uint64_t full_before);
  // How long the queue still waits for a full disk.
  std::chrono::milliseconds disk_wait_left() const;
  std::string option(const std::string& key) const;
  std::string parent_id_of(const std::string& path, bool root_when_missing);
  void send_command(const std::string& command, const std::string& key, const std::string& value);
  void send_icon(const std::string& path, int icon);
  // Re-reads the row at `path` under the FILES mutex and stores `change(row)` when it returns true.
  bool update_row(const std::string& path, const std::function<bool(RepoObject&)>& change);
  // True when the file at `path`, due for upload, has lost content that no attempt can bring back; the
  // row is then settled (see the definition) and the upload ends.
  bool content_lost(const std::string& path, const std::shared_ptr<CacheFD>& handle);
  // What a listing of a folder says of one name in it: the listing's own answer, and the entry of that
  // name (the first one, or the first folder with `folder_only`) when it succeeded.
  struct Lookup {
    ConnectionResult listed;
    std::optional<RepoObject> entry;
    bool folder_gone() const { return listed.code == RESULT_NOT_FOUND; }
  };
  // Lists the folder at `folder` (its id `folder_id`), at the connection's pace, for `name`.
  Lookup look_up(const std::string& folder, const std::string& folder_id, const std::string& name,
                 bool folder_only = false);
  // The same for the remote object at `path`, in its folder as the database knows it.
  Lookup look_up(const std::string& path);
  // Whether the remote side holds `path` (by path); true when that cannot be told.
  bool remote_exists(const std::string& path);
  // Whether a folder above `key` whose move is pending was made here (it may not exist remotely yet).
  bool folder_above_made_here(const std::string& key);

  // Recovery of a failed upload, from a listing of its folder: the name taken by a file (the next attempt
  // overwrites it; false where no file holds it), the file gone (sent as a new one). The folder gone is
  // recreate_folder's.
  bool upload_name_taken(const std::string& path, RepoObject& row, const Lookup& found);
  void upload_object_gone(const std::string& path, RepoObject& row);
  // Folder creation: the folder at `path` is there, as `id`; `made_now` when this call made it.
  void folder_made(const std::string& path, const RepoObject& row, const std::string& id, bool made_now);
  // Folder creation waits `delay` seconds, marked failed once told.
  void park_folder(const std::string& path, int delay);

  // ---- Moves (queue_moves.cpp, as are placeholder_of, note_move_sent, moved_to, lost_at, carried_away,
  // deleted_folder_found, any_move_from, locate_folder and no_lost_moves_into below)
  // A move being sent by op_process_rename: what its recovery rules need to know of it.
  struct Move {
    const RepoObject& row;     // the destination's row, as taken
    const std::string& path;   // its key
    const RepoObject& second;  // the object's row (its id)
    std::string source;
    std::string target;        // where the remote side has the destination folder now, plus the name
    std::string new_parent_id;
    bool sent_here = false;    // no call went elsewhere: an object found at `target` may be this one
    std::string from{};        // where the object is sent from
    std::string from_parent_id{};
  };
  // The move is tried again after `delay` seconds, unless its row changed meanwhile.
  void put_off_move(const Move& m, int delay);
  // The move undone here, told; false where the source's name holds another row now.
  bool undo_move(const Move& m);
  // The move's own row, unchanged since it was taken, is still there.
  bool move_still_due(const Move& m);
  // A move back to the object's own name: where an unanswered call of an earlier process took it.
  std::string moved_away_before(const Move& m);
  // A move that needs no call: settled here.
  int move_needs_no_call(const Move& m);
  // The move call, from `m.from`.
  ConnectionResult call_move(const Move& m);
  // The recovery rules of a failed move, each named for what the listings find (see the definitions).
  // The source left by an unanswered call of an earlier process: sent on from where it went.
  void move_on_from_lost_call(Move& m, ConnectionResult& result);
  // The store found no source, while the listing shows it there: the move's end; nullopt when the
  // listing does not.
  std::optional<int> copy_refused(const Move& m, const ConnectionResult& result);
  // The target's name is taken: the object itself there makes `result` a success.
  void target_name_taken(const Move& m, ConnectionResult& result);
  // The source is gone: the move happened before, or has nothing to move.
  void source_gone(const Move& m, ConnectionResult& result);
  // The move's end once the rules told what its result means; nullopt where it is tried again at once.
  std::optional<int> settle_move(const Move& m, const ConnectionResult& result);
  // When `path` is still the source of another pending move (moves in a cycle), moves that object to a
  // free temporary name beside it (or beside `beside`) and makes that move start from there. False when
  // the remote side refused.
  bool step_aside(const std::string& path, const std::string& beside = {});
  // The object of the move at `other` (from `source`) is at `aside` now, not at `path`: the move goes
  // on from there, and its placeholder goes along.
  void note_found_at(const std::string& other, const RepoObject& moving, const std::string& source,
                     const std::string& path, const std::string& aside);
  // The object of the move `taken` at `path` is not on the remote side: content kept here is sent as a
  // new object, the rest is dropped.
  void move_found_nothing(const RepoObject& taken, const std::string& path, const std::string& source);
  // `target`: where the object was sent (the remote name of the folder it went to, plus its name).
  void finish_rename(const RepoObject& taken, const std::string& path, const std::string& source,
                     const std::string& target);
  // The remote side moved the folder at `source` to `target`: pending moves and deletions that name
  // objects below it name them below `target` now. REQUIRES: the FILES mutex.
  void follow_folder(const std::string& source, const std::string& target);
  // Of that: moves still pending below the folder (and the names their unanswered calls went to) name
  // their objects below `target` now. REQUIRES: the FILES mutex.
  void follow_moves(const std::string& source, const std::string& target);

  void hold(const std::string& path, int seconds);
  // The remote side refused the request `what` for the row at `key` as such (ConnectionResult::refused):
  // logs the server's reason, tells the controlling application once per spell of refusals, and
  // returns how long the row waits before its next try (doubling with each refusal in a row). The
  // rest of the queue goes on meanwhile.
  int note_refusal(const std::string& key, const ConnectionResult& result, const char* what,
                   const char* how = "refused by the server");
  // A request for the row at `key` failed with an answer of the server that is no refusal (a server
  // error, a failure it gives no reason for): the row steps aside for a short wait that doubles with each
  // failed pass; after a few passes in a row it is told and waits as a refusal does. Returns the wait in
  // seconds. Resets the connection's pace: one row's failures do not slow the rest.
  int note_failure(const std::string& key, const ConnectionResult& result, const char* what);
  // Whether the row at `key` is in a spell of refusals or told failures: each pass then makes one
  // request, so that it never holds the rest of the queue back for long.
  bool in_spell(const std::string& key);
  // A request for the row at `key` went through: its next refusal or failure starts a new spell.
  void clear_refusal(const std::string& key);
  // A pending row that only waits on a refusal (its own, or that of a folder it is to go into) does not
  // keep the busy spell going. REQUIRES: the FILES mutex.
  bool waits_on_refusal(const std::string& path);
  // Notes in the row, before the remote call, that its creation is being sent.
  void mark_sent(const std::string& path, const RepoObject& row);
  // find_placeholder on this queue's database.
  std::pair<std::string, RepoObject> placeholder_of(const std::string& source);
  // Notes in the placeholder at `source` that its object's move to `target` is being sent.
  void note_move_sent(const std::string& source, const std::string& target);
  // Of the destinations an earlier, unanswered move of `row`'s object was sent to, the one the remote
  // side holds, or where a lost move of a folder above it took the object on (by path; "" when none, or on
  // stores that address objects by id).
  std::string moved_to(const RepoObject& row, const std::string& besides);
  // Where unanswered move calls may have taken the object at `source`: its own move's, or (the object
  // going along) those of a folder above it. Empty when none of those names holds something.
  std::string lost_at(const std::string& source, const std::string& besides);
  // Where unanswered move calls of the folders above `source` may have taken it along (and on, by lost calls
  // of the folders it went into).
  // A deleted folder that holds it where such a call went is noted there (`deleted_folder_found`).
  std::string carried_away(const std::string& source, const std::string& besides, int hops = 0);
  // The deleted folder whose row is `key` is known to be at `at` (an unanswered move call took it there):
  // its deletion and the rows below it go under a hidden name of `at`, so that the deletion is sent there
  // and never to the folder's old name, which another object may take meanwhile; moves out of it go
  // from there.
  void deleted_folder_found(const std::string& key, const std::string& at);
  // Whether no unanswered move call of a pending move may have put its object below `folder`: the names
  // of calls whose objects are still at their sources, or not at those names, are dropped; an object
  // found at such a name steps out beside `folder`.
  bool no_lost_moves_into(const std::string& folder);
  // Whether the known source of a pending move (where the remote side holds its object) `matches`.
  bool any_move_from(const std::function<bool(const std::string&)>& matches);
  // Looks for the deleted folder of row `key`, held at `at` unless an unanswered move call took it to one
  // of the names noted in the row. Found there, the row and those below it go there
  // (`deleted_folder_found`); found at `at`, the noted names are dropped. False when neither is done now.
  bool locate_folder(const std::string& key, const std::string& at);
  // Queues the creation of a folder that is missing remotely (a fresh temporary id, or a new row);
  // false for the root.
  bool recreate_folder(const std::string& folder);
  // Queues the object at `path` (its row `row`) to be created remotely as a new object, under a fresh
  // temporary id. REQUIRES: the FILES mutex.
  void send_anew(const std::string& path, const RepoObject& row);

  FilesDB& db_;
  Connection& connection_;
  WorkingCopy* working_copy_ = nullptr;  // see `attach`

  std::mutex in_progress_mutex_;
  std::map<std::string, RepoObject> in_progress_;  // guarded by in_progress_mutex_
  std::map<std::string, int64_t> held_;            // pinned rows held back until a time; same mutex
  std::map<std::string, int> refused_;             // rows refused since their last success; same mutex
  std::map<std::string, int> failed_passes_;       // failed passes not yet told, by row; same mutex

  std::atomic<int32_t> queue_active_{0};
  std::atomic<bool> worker_running_{false};
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  int disk_full_passes_ = 0;                 // passes in a row that met a full disk; the worker's own
  std::atomic<int64_t> disk_wait_until_{0};  // Unix seconds
  bool stopping_ = false;  // guarded by worker_mutex_
  bool nudged_ = false;    // guarded by worker_mutex_
  std::thread worker_;
};
