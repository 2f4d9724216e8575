// The operation queue's worker: selection of the next row, skip rules, dispatch and status lines.
#include "fs/operation_queue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include "core/parent_channel.h"
#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "fs/working_copy.h"
#include "platform/clock.h"

using namespace pending_move;  // NOLINT: the queue speaks this encoding throughout

namespace {


// A pass that met a full local disk: the queue waits this long, doubling up to the most.
constexpr int kDiskFullDelay = 5;
constexpr int kDiskFullMaxDelay = 60;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Names the desktop and office programs leave behind; never sent to the remote side.
bool skipped(const std::string& path, const RepoObject& row) {
  const Op op = op_of(row.operation);
  if (op != Op::Write && op != Op::Unlink && op != Op::None) return false;
  const std::string name = base_name(path);
  if (path == "/" || name == "Thumbs.db" || contains(name, ".laccdb") || name == ".DS_Store" ||
      name == ".fseventsd" || name == "fseventsd-uuid") {
    return true;
  }
  return (contains(name, ".xlsx.") || contains(name, ".docx.") || contains(name, ".pptx.")) && row.isdir != 0 &&
         is_temp_id(row.id);
}

std::string verb_of(const RepoObject& row) {
  if (row.sync_state == 1) return "Downloading";
  if (op_of(row.operation) == Op::Unlink) return "Deleting";
  if (pending_move::is_rename(row.operation)) return "Renaming";
  return "Uploading";
}

// The name the user knows: a replaced object's deletion row carries a hidden suffix.
std::string shown_name(const std::string& path) {
  const std::string name = base_name(path);
  return name.substr(0, name.find(":replaced-"));
}

bool is_write_op(const std::string& op) { return op == "write" || op == "write_error"; }

}  // namespace

OperationQueue::OperationQueue(FilesDB& db, Connection& connection) : db_(db), connection_(connection) {
  db_.cache_files().mkdir_now = [this](const std::string& path, RepoObject row) {
    // The row is stored first so that a folder the remote side refuses stays queued.
    db_.put(path, row, true);
    return op_process_mkdir(row, path);
  };
  db_.unlink_now = [this](const std::string& path, RepoObject row) {
    // Marked first, so that a deletion the remote side refuses stays queued for the worker.
    row.deleted = 1;
    row.operation = "unlink";
    row.dirty = platform::unix_now();
    db_.put(path, row, true);
    op_process_unlink(row, path);
    return 0;
  };
  db_.work_waiting = [this] {
    {
      std::lock_guard lock(worker_mutex_);
      nudged_ = true;
    }
    worker_cv_.notify_all();
  };
}

OperationQueue::~OperationQueue() {
  stop();
  db_.cache_files().mkdir_now = nullptr;
  db_.unlink_now = nullptr;
  db_.work_waiting = nullptr;
  if (working_copy_ != nullptr) {
    working_copy_->forget_refusals = nullptr;
    working_copy_->rename_now = nullptr;
  }
}

void OperationQueue::attach(WorkingCopy& working_copy) {
  working_copy_ = &working_copy;
  working_copy.forget_refusals = [this](const std::string& key) { forget_refusals(key); };
  working_copy.rename_now = [this](RepoObject row, std::string path, RepoObject second, std::string source) {
    return op_process_rename(std::move(row), std::move(path), std::move(second), std::move(source));
  };
}

std::string OperationQueue::option(const std::string& key) const {
  auto it = connection_.options.find(key);
  if (it != connection_.options.end()) return it->second;
  auto own = db_.options().find(key);
  return own != db_.options().end() ? own->second : std::string();
}

void OperationQueue::start_worker() {
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) return;
  stopping_ = false;
  worker_ = std::thread([this] { process_ops(); });
  worker_running_ = true;
}

void OperationQueue::stop() {
  {
    std::lock_guard lock(worker_mutex_);
    stopping_ = true;
  }
  worker_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void OperationQueue::pause(std::chrono::milliseconds d, bool until_work) {
  std::unique_lock lock(worker_mutex_);
  platform::wait_for(worker_cv_, lock, d, [&] { return stopping_ || (until_work && nudged_); });
  nudged_ = false;
}

void OperationQueue::process_ops() {
  pause(std::chrono::seconds(5));
  for (;;) {
    {
      std::lock_guard lock(worker_mutex_);
      if (stopping_) return;
    }
    if (!worker_running_) {
      pause(std::chrono::seconds(1));
      continue;
    }
    try {
      if (!run_once()) pause(std::max(std::chrono::milliseconds(500), disk_wait_left()), true);
    } catch (const std::exception& e) {
      // One bad row must not end the worker for the rest of the process.
      core::info_log()->error("Operation queue pass failed: %v", e.what());
      pause(std::chrono::seconds(1));
    }
  }
}

void OperationQueue::send_command(const std::string& command, const std::string& key, const std::string& value) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_command(command, nlohmann::json{{key, value}});
}

void OperationQueue::send_icon(const std::string& path, int icon) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_command("setFileIcons", nlohmann::json{{db_.mount_path() + path, icon}});
}

// What the pending moves say of the other waiting rows, gathered once per choice: their sources and
// destinations order the rest. REQUIRES: the FILES mutex for its whole life.
class OperationQueue::MoveOrder {
 public:
  MoveOrder(OperationQueue& queue, FileTable& table)
      : queue_(queue), db_(queue.db_), table_(table), waiting_(table.waiting()) {
    note_moves();
    note_folders();
    note_clearing();
    note_deletions();
  }

  // Whether the row must wait: for a move, for the rows to leave a folder to be deleted, or for a name
  // still to be cleared. REQUIRES: the in-progress mutex.
  bool waits(const std::string& path, const RepoObject& row) const;

 private:
  // The sources and destinations of pending moves, and the names unanswered calls may have taken objects to.
  void note_moves();
  // Folders to be deleted after the moves out of them, and folders still to be made.
  void note_folders();
  // The names deletions (and moves of hidden rows) have to clear first.
  void note_clearing();
  // Where the remote side holds the object of each pending deletion.
  void note_deletions();
  // Whether a deletion still to be sent lies inside the folder the remote side holds at `at` (where a
  // folder's deletion removes it). REQUIRES: the in-progress mutex.
  bool deletions_inside(const std::string& at) const;
  bool in_cycle(const std::string& path) const;
  std::string where(const std::string& key, const RepoObject& row) const;
  bool waits_for_moves(const std::string& key, const RepoObject& row, const std::string& path) const;
  bool emptied_elsewhere(const RepoObject& row) const;
  bool emptying(const std::string& key, const RepoObject& row) const;
  bool maybe_taken_away(const std::string& path, const RepoObject& row) const;
  // Whether a folder above `key` still to be moved here may be elsewhere already (an unanswered call).
  bool folder_above_unplaced(const std::string& key) const;

  OperationQueue& queue_;
  FilesDB& db_;
  FileTable& table_;
  const FileTable::Waiting& waiting_;
  std::map<std::string, std::string> taken_by_;  // the source of a pending move -> its destination
  std::set<std::string> maybe_at_;  // of those, names only an unanswered call may have moved the object to
  std::vector<std::string> destinations_;
  // Sources of moves back to their own name (the folder they lie in replaced meanwhile): the object
  // leaves the old folder and comes back into the new one.
  std::set<std::string> returning_;
  // Folders whose deletion waits for the moves out of them (a newer row took their name): a name that
  // is free once those moves are done.
  std::set<std::string> folders_going_;
  // Folders the queue has yet to make: a move into one waits for it, and it waits for its name.
  std::set<std::string> new_folders_;
  std::vector<std::string> clearing_;
  // Where a deletion's object is, or may be -> the deletion's key.
  std::multimap<std::string, std::string> deletions_at_;
};

void OperationQueue::MoveOrder::note_moves() {
  for (const auto& [path, row] : waiting_) {
    if (!is_rename(row.operation)) continue;
    std::string source = rename_source(row.operation);
    if (source.empty()) source = db_.find_rename_src(row.id).first;
    if (!source.empty() && source != remote_path(path)) {
      taken_by_[source] = remote_path(path);
      maybe_at_.erase(source);
    } else if (!source.empty()) {
      returning_.insert(source);
    }
    destinations_.push_back(remote_path(path));
    // Where an unanswered call may have moved the object already: that name is not free either.
    // Not the name the move itself goes to (a folder above moved since, and the name went along).
    if (!source.empty()) {
      const std::vector<std::string> sent_to = pending_move::sent_to(queue_.placeholder_of(source).second);
      const std::string to = sent_to.empty() ? std::string() : move_target(db_, path);
      for (const std::string& sent : sent_to) {
        if (sent != remote_path(path) && sent != to && taken_by_.emplace(sent, remote_path(path)).second) {
          maybe_at_.insert(sent);
        }
      }
    }
  }
}

// Moves in a cycle (a->t, b->a, t->b) would wait on each other for ever: one of them is taken, and
// its move first puts the object still at its destination aside (`step_aside`).
// Also moves that wait on each other through a folder: a file moved into a folder that another move
// brings to the file's own name (c -> c/d while b -> c) waits for that folder, which waits for c; and
// a file moved into a folder still to be made where another object is that moves onto the file's
// name (a -> n/c, b -> a, new folder n -> b).
void OperationQueue::MoveOrder::note_folders() {
  for (const auto& [path, row] : waiting_) {
    if (row.isdir == 0 || row.dirty == 0) continue;
    if (op_of(row.operation) == Op::Unlink && path.find(kHidden) != std::string::npos) {
      folders_going_.insert(remote_path(path));
    }
    if (is_temp_id(row.id) && is_write_op(row.operation)) new_folders_.insert(remote_path(path));
  }
}

bool OperationQueue::MoveOrder::in_cycle(const std::string& path) const {
  std::vector<std::string> todo{path};
  std::set<std::string> seen;
  while (!todo.empty() && seen.size() <= destinations_.size() + 1) {
    const std::string at = todo.back();
    todo.pop_back();
    std::vector<std::string> next;
    if (auto t = taken_by_.find(at); t != taken_by_.end()) next.push_back(t->second);
    for (const std::string& d : destinations_) {
      if (below(at, d)) next.push_back(d);
    }
    for (const std::string& folder : new_folders_) {
      if (below(at, folder)) next.push_back(folder);
    }
    // A folder going at or above `at` holds it until the moves out of that folder are done (a new
    // folder of its name is made only after its deletion).
    for (std::string folder = at; !folder.empty() && folder != "/"; folder = parent_path(folder)) {
      if (folders_going_.count(folder) == 0) continue;
      for (const auto& [source, destination] : taken_by_) {
        if (below(source, folder)) next.push_back(destination);
      }
    }
    for (const std::string& n : next) {
      if (n == path) return true;
      if (seen.insert(n).second) todo.push_back(n);
    }
  }
  return false;
}

// Where the row's object is to be remotely: a move into a folder whose own move is pending goes to
// where that folder is now.
std::string OperationQueue::MoveOrder::where(const std::string& key, const RepoObject& row) const {
  return is_rename(row.operation) ? move_target(db_, key) : remote_path(key);
}

bool OperationQueue::MoveOrder::folder_above_unplaced(const std::string& key) const {
  for (std::string at = parent_path(key); !at.empty() && at != "/"; at = parent_path(at)) {
    const RepoObject* folder = table_.find(at);
    if (folder == nullptr || folder->dirty == 0 || !is_rename(folder->operation)) continue;
    std::string source = rename_source(folder->operation);
    if (source.empty()) source = db_.find_rename_src(folder->id).first;
    if (!source.empty() && source != remote_path(at) && !pending_move::sent_to(queue_.placeholder_of(source).second).empty()) {
      return true;
    }
  }
  return false;
}

// `path` is where(key, row).
bool OperationQueue::MoveOrder::waits_for_moves(const std::string& key, const RepoObject& row,
                                                const std::string& path) const {
  const bool move = is_rename(row.operation);
  if (move && rename_source(row.operation) == path) {
    // Moved back to its name, but a folder above it leaves for elsewhere: the object goes along, and
    // the move then brings it back from there. (No folder moves into itself: a name above that goes to
    // this very object is where a lost call of its own may have taken it.)
    for (std::string at = parent_path(path); !at.empty() && at != "/"; at = parent_path(at)) {
      auto t = taken_by_.find(at);
      if (t != taken_by_.end() && t->second != remote_path(key) && t->second + path.substr(at.size()) != key) {
        return true;
      }
    }
  }
  if (move) {
    // Into a folder that is still inside the object (chains of folder moves): a folder cannot go into
    // its own child, so this waits for the move that takes that folder out first.
    std::string source = rename_source(row.operation);
    if (source.empty()) source = db_.find_rename_src(row.id).first;
    if (!source.empty() && below(path, source)) return true;
  }
  if (auto t = taken_by_.find(path); t != taken_by_.end()) {
    // A folder to be made where an object waits to move into it: it moves that object aside first.
    const bool new_folder_over_it = row.isdir != 0 && is_write_op(row.operation) && below(t->second, path);
    if (!new_folder_over_it && !(move && in_cycle(path))) return true;
  }
  // A move into a folder still at the source of its own pending move goes where that folder is now,
  // which is there already; unless an unanswered call may have taken the folder elsewhere: its own move
  // finds out where it is first.
  if (move && path != remote_path(key)) return folder_above_unplaced(key);
  for (const std::string& d : destinations_) {
    if (below(move ? path : key, d)) return true;
  }
  return false;
}

// A deleted folder that pending moves take objects out of, where an unanswered move call may have taken
// it: the queue found those objects there, so the folder is there and no longer holds its old name.
bool OperationQueue::MoveOrder::emptied_elsewhere(const RepoObject& row) const {
  if (row.isdir == 0) return false;
  for (const std::string& sent : pending_move::sent_to(row)) {
    for (const auto& [source, destination] : taken_by_) {
      if (below(source, sent)) return true;
    }
  }
  return false;
}

// Deletions of objects that still hold a name a newer row took over (hidden rows) go first: the
// name is free remotely only once they are done. Those that wait for a move themselves do not count,
// except that a deletion waiting for its folder's move holds its current name against moves into it.
// So do deletions of objects an unanswered move call may have taken to another name.
void OperationQueue::MoveOrder::note_clearing() {
  for (const auto& [path, row] : waiting_) {
    if (op_of(row.operation) == Op::Unlink && row.dirty != 0 && path.find(kHidden) != std::string::npos) {
      if (!emptied_elsewhere(row)) clearing_.push_back(held_at(db_, path));
    } else if (is_rename(row.operation) && row.dirty != 0 && path.find(kHidden) != std::string::npos &&
               !waits_for_moves(path, row, where(path, row))) {
      clearing_.push_back(remote_path(path));
    }
    if (op_of(row.operation) == Op::Unlink && row.dirty != 0) {
      for (const std::string& sent : pending_move::sent_to(row)) clearing_.push_back(sent);
    }
  }
}

void OperationQueue::MoveOrder::note_deletions() {
  for (const auto& [key, row] : waiting_) {
    if (op_of(row.operation) != Op::Unlink || row.dirty == 0) continue;
    deletions_at_.emplace(held_at(db_, key), key);
    // Also where an unanswered move call may have taken the object: a folder there may hold it until
    // the deletion has looked.
    for (const std::string& sent : pending_move::sent_to(row)) deletions_at_.emplace(sent, key);
  }
}

// The rows of a folder moved and then removed may carry hidden names of their own, apart from the
// folder's: where the remote side holds them tells what lies inside. A hidden deletion is sent where its
// object is and waits for no move; one that waits for a move does not hold the folder (that move may
// wait for the folder's name).
bool OperationQueue::MoveOrder::deletions_inside(const std::string& at) const {
  for (auto it = deletions_at_.lower_bound(at + "/"); it != deletions_at_.end() && below(it->first, at); ++it) {
    const std::string& inside = it->second;
    if (queue_.in_progress_.count(inside) != 0) continue;
    const RepoObject* r = table_.find(inside);
    if (r == nullptr) continue;
    if (inside.find(kHidden) != std::string::npos || !waits_for_moves(inside, *r, where(inside, *r))) return true;
  }
  return false;
}

// A folder is deleted once the objects that pending moves take out of it have left, and the deletions
// below it are done (a server refuses to delete a folder that holds anything, and may say so as a
// refusal). Where only an unanswered call may have taken an object into it, the deletion looks whether
// that call did (`no_lost_moves_into`). A folder an unanswered move call may have taken elsewhere is
// looked for first (`locate_folder`): the moves out of it leave from where it is, and may wait for the
// name that call went to. REQUIRES: the in-progress mutex.
bool OperationQueue::MoveOrder::emptying(const std::string& key, const RepoObject& row) const {
  if (op_of(row.operation) != Op::Unlink || row.isdir == 0) return false;
  const std::string path = remote_path(key);
  const bool unplaced = !pending_move::sent_to(row).empty();
  // Sources name where the remote side holds the objects: the folder too is there, under the old name
  // of a folder above it still on its way here.
  const std::string at = held_at(db_, key);
  for (const auto& [source, destination] : taken_by_) {
    if ((below(source, path) || below(source, at)) && maybe_at_.count(source) == 0) return !unplaced;
  }
  if (auto it = returning_.lower_bound(at + "/"); it != returning_.end() && below(*it, at)) return !unplaced;
  if (key.find(kHidden) == std::string::npos) {
    // The rows below it come right after it in the index (by path); one taken now is done first. One
    // that waits for a move does not hold the folder: that move may wait for the folder's name.
    for (auto it = waiting_.lower_bound(path + "/"); it != waiting_.end() && below((*it).first, path); ++it) {
      const auto& [below_key, below_row] = *it;
      if (op_of(below_row.operation) == Op::Unlink && below_row.dirty != 0 &&
          queue_.in_progress_.count(below_key) == 0 &&
          !waits_for_moves(below_key, below_row, where(below_key, below_row))) {
        return true;
      }
    }
  }
  return deletions_inside(at) || emptied_elsewhere(row);
}

// A deletion whose object an unanswered move call may have taken elsewhere, in a folder still on its
// way here: it is tried where that call took the object (which may be in the way of that very move).
bool OperationQueue::MoveOrder::maybe_taken_away(const std::string& path, const RepoObject& row) const {
  return op_of(row.operation) == Op::Unlink && !pending_move::sent_to(row).empty() &&
         held_at(db_, path) != remote_path(path);
}

bool OperationQueue::MoveOrder::waits(const std::string& path, const RepoObject& row) const {
  const std::string target = where(path, row);
  // A hidden deletion is sent where the remote side holds the object (`held_at`): it needs no move first.
  const bool hidden_unlink = op_of(row.operation) == Op::Unlink && path.find(kHidden) != std::string::npos;
  const bool held_unlink =
      op_of(row.operation) == Op::Unlink && (maybe_taken_away(path, row) || in_folder_taken_away(table_, path));
  if ((!hidden_unlink && !held_unlink && waits_for_moves(path, row, target)) || emptying(path, row)) {
    return true;
  }
  if (op_of(row.operation) == Op::Unlink || path.find(kHidden) != std::string::npos) return false;
  // A move out of a folder that is to go never waits for it: the folder's deletion waits for the move
  // to empty it, and a move onto or below its name steps the object aside first.
  const bool move = is_rename(row.operation);
  const std::string source = move ? rename_source(row.operation) : std::string();
  for (const std::string& c : clearing_) {
    if (move && below(source, c)) continue;
    if (c == path || below(c, path) || (c == target && target != path)) return true;
  }
  return false;
}

// The order of choice: deletions first, deepest first, so that a folder goes after its contents; then
// everything else in path order, so that a folder is made before its contents. Either way a row that
// waits for a pending move, or for a name to be cleared, is passed over (`MoveOrder`).
std::pair<std::string, RepoObject> OperationQueue::next_op() {
  std::lock_guard files_lock(db_.table_mutex("FILES"));
  FileTable& table = db_.table("FILES");
  // Every row the passes below can take is in the index: the choice costs what waits, not the drive.
  if (table.waiting().empty()) return {};
  const Due due{platform::unix_now(), connection_.deletion_settle_seconds, connection_.max_cache_size(),
                connection_.max_cache_filesize()};
  const MoveOrder order(*this, table);

  std::lock_guard progress_lock(in_progress_mutex_);
  std::optional<std::pair<std::string, RepoObject>> taken = deletion_due(table, order, due);
  if (!taken) taken = first_due(table, order, due);
  if (!taken) return {};
  in_progress_[taken->first] = taken->second;
  return *taken;
}

std::optional<std::pair<std::string, RepoObject>> OperationQueue::deletion_due(const FileTable& table,
                                                                               const MoveOrder& order, const Due& due) {
  const FileTable::Waiting& waiting = table.waiting();
  for (auto it = std::make_reverse_iterator(waiting.end()); it != std::make_reverse_iterator(waiting.begin()); ++it) {
    const auto& [path, row] = *it;
    if (row.dirty > 0 && row.dirty + due.settle < due.now && op_of(row.operation) == Op::Unlink &&
        in_progress_.count(path) == 0 && !order.waits(path, row)) {
      return std::make_pair(path, row);
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, RepoObject>> OperationQueue::first_due(const FileTable& table,
                                                                            const MoveOrder& order, const Due& due) {
  for (const auto& [path, row] : table.waiting()) {
    if (path.empty() || in_progress_.count(path) != 0) continue;
    if (row_due(table, path, row, due) && !order.waits(path, row)) return std::make_pair(path, row);
  }
  return std::nullopt;
}

bool OperationQueue::row_due(const FileTable& table, const std::string& path, const RepoObject& row, const Due& due) {
  // A pinned row not downloaded yet, unless held back after a failed try.
  if (row.sync_state == 1 && row.operation.empty()) {
    auto held = held_.find(path);
    return held == held_.end() || held->second < due.now;
  }
  // A file past the cache's size or the per-file limit: its writer is held back until its upload starts.
  if (row.dirty > 0 && op_of(row.operation) == Op::Write &&
      (row.cached_size >= due.max_cache || row.cached_size > due.max_file)) {
    return true;
  }
  // A pending change once it settled for 2 s; a refused upload ("write_error") comes back once its retry
  // time has passed.
  if (row.dirty > 0 && row.dirty + 2 < due.now && !row.operation.empty() && op_of(row.operation) != Op::RenameSrc &&
      op_of(row.operation) != Op::WriteStreaming) {
    return op_of(row.operation) != Op::Write || !behind_new_folder(table, path);
  }
  return false;
}

bool OperationQueue::behind_new_folder(const FileTable& table, const std::string& path) {
  const std::string folder = parent_path(path);
  const RepoObject* parent = table.find(folder);
  // Also one whose creation the remote side refused: it waits for the folder's next try.
  return parent != nullptr && is_temp_id(parent->id) &&
         is_upload(op_of(parent->operation)) && parent->dirty != 0 &&
         in_progress_.count(folder) == 0;
}

int32_t OperationQueue::pending_count() {
  std::lock_guard files_lock(db_.table_mutex("FILES"));
  const int64_t now = platform::unix_now();
  int32_t count = 0;
  for (const auto& [path, row] : db_.table("FILES").waiting()) {
    if (path.empty()) continue;
    if (row.sync_state == 1 || (row.dirty > 0 && row.dirty + 2 < now)) ++count;
  }
  return count;
}

void OperationQueue::notify_processed(const std::string& path) {
  std::lock_guard lock(in_progress_mutex_);
  auto it = in_progress_.find(path);
  if (it == in_progress_.end()) return;
  if (!path.empty()) send_command("progressProcessed", "path", path);
  in_progress_.erase(it);
}

void OperationQueue::hold(const std::string& path, int seconds) {
  std::lock_guard lock(in_progress_mutex_);
  held_[path] = platform::unix_now() + seconds;
}

bool OperationQueue::work_pending() {
  std::lock_guard files_lock(db_.table_mutex("FILES"));
  for (const auto& [path, row] : db_.table("FILES").waiting()) {
    if (path.empty() || path == "/") continue;
    if (row.sync_state == 1 && row.operation.empty()) return true;
    // Rows still settling or waiting for a retry time. A refused upload waiting for its next try does
    // not keep the spell going: the controlling application was told about it.
    // Nor does what waits on a refusal (a deletion or move refused, an entry of a folder refused).
    const Op op = op_of(row.operation);
    if (row.dirty > 0 && (op == Op::Write || op == Op::Unlink || op == Op::Rename) && !waits_on_refusal(path)) {
      return true;
    }
  }
  return false;
}

bool OperationQueue::idle_pass() {
  if (queue_active_ != 1) return false;
  // Work that waits (a settle time, a retry time, a folder to be made first) keeps the spell going:
  // "Up to date" means that nothing is left to send.
  if (work_pending()) return false;
  std::lock_guard lock(in_progress_mutex_);
  if (!in_progress_.empty()) return false;
  queue_active_ = 0;
  if (ParentChannel* n = ParentChannel::instance()) {
    n->send_to_parent("CORVALTINE_INACTIVE");
    n->send_to_parent("CORVALTINE_STATUS:Up to date");
    n->send_command("progressItemsRemaining", nlohmann::json{{"itemsRemaining", 0}});
  }
  return true;
}

bool OperationQueue::run_once() {
  if (disk_wait_left().count() > 0) return false;
  const uint64_t full_before = db_.disk_full_count();
  // Rows of work done that the full disk did not take: only their write is tried again, and while the
  // disk stays full the queue waits on.
  if (const std::string unwritten = db_.save_unwritten();
      !unwritten.empty() && db_.disk_full_count() != full_before) {
    after_pass(unwritten, full_before);
    return true;
  }
  auto [path, row] = next_op();
  if (path.empty()) {
    idle_pass();
    return false;
  }
  ParentChannel* n = ParentChannel::instance();
  if (n) n->send_command("progressProcessing", nlohmann::json{{"path", path}, {"operation", verb_of(row)}});

  if (skipped(path, row)) {
    update_row(path, [&](RepoObject& current) {
      if (current.operation != row.operation) return false;
      if (op_of(current.operation) == Op::Unlink) {
        db_.remove(path);
        return false;
      }
      current.dirty = 0;
      current.operation.clear();
      // A pinned name that is never fetched must not be taken again at every pass.
      if (current.sync_state == 1) current.sync_state = 2;
      return true;
    });
    after_pass(path, full_before);
    notify_processed(path);
    return true;
  }

  if (queue_active_ == 0) {
    queue_active_ = 1;
    if (n) n->send_to_parent("CORVALTINE_ACTIVE");
  }
  if (n) {
    n->send_command("progressItemsRemaining", nlohmann::json{{"itemsRemaining", pending_count()}});
    n->send_to_parent("CORVALTINE_STATUS:" + verb_of(row) + " " + shown_name(path) + " (" +
                      std::to_string(pending_count()) + " items remaining)");
  }

  if (row.sync_state == 1 && row.operation.empty()) {
    if (n) n->send_command("progressItemsRemaining", nlohmann::json{{"itemsRemaining", pending_count()}});
    op_process_download(row, path);
  } else if (op_of(row.operation) == Op::Unlink) {
    op_process_unlink(row, path);
  } else if (row.size == 0 && row.isdir != 0 && is_upload(op_of(row.operation))) {
    op_process_mkdir(row, path);
  } else if (is_upload(op_of(row.operation))) {
    op_process_upload(row, path);
  } else if (is_rename(row.operation)) {
    op_process_rename(row, path, row, std::string());
  } else {
    // Nothing can be done for this state; waiting keeps it from being taken again at every pass.
    core::info_log()->info("No operation for %v (%v)", path, row.operation);
    update_row(path, [&](RepoObject& current) {
      if (current.operation != row.operation) return false;
      current.dirty = platform::unix_now() + 60;
      return true;
    });
  }
  after_pass(path, full_before);
  notify_processed(path);
  return true;
}

void OperationQueue::after_pass(const std::string& key, uint64_t full_before) {
  if (db_.disk_full_count() == full_before) {
    // A pass that wrote no row says nothing of the disk: the spell goes on until one is written.
    if (disk_full_passes_ > 0 && !db_.disk_full()) {
      core::info_log()->info("The local disk takes writes again: the operation queue goes on");
      disk_full_passes_ = 0;
    }
    return;
  }
  const int delay = std::min(kDiskFullDelay << std::min(disk_full_passes_, 4), kDiskFullMaxDelay);
  disk_wait_until_ = platform::unix_now() + delay;
  if (disk_full_passes_++ > 0) return;
  core::info_log()->error("The local disk of %v is full: the operation queue waits until it takes writes again",
                          db_.cache_root());
  // In the line's own form: the item that cannot go on, and why.
  if (ParentChannel* n = ParentChannel::instance()) {
    n->send_to_parent("CORVALTINE_BACKGROUND_MESSAGE:" + remote_path(key) + " - local disk full");
  }
}

std::chrono::milliseconds OperationQueue::disk_wait_left() const {
  const int64_t left = disk_wait_until_.load() - platform::unix_now();
  return std::chrono::seconds(std::max<int64_t>(left, 0));
}
