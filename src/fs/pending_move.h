// How a FILES row names a move the queue has still to send, and what that means for where the remote
// side holds an object meanwhile. The queue writes this encoding; the table indexes rows by it, and the
// merge and the working copy read it: this is the one place that knows it, and the rules that follow
// from it (where an object is now, a move's placeholder, deletions a move leaves behind) live here too.
//
// The rules work on FILES through `Rows`, which FilesDB gives: they need the table, its mutex and row
// writes, never the rest of the database nor the queue.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/repo_object.h"
#include "core/yielding_mutex.h"

class Connection;
class FileTable;

namespace pending_move {

// The kinds of pending work a row's `operation` names; the strings stored in FILES stay as they are.
enum class Op {
  None,            // "": nothing to send
  Write,           // "write": content (or a new folder) to upload
  WriteStreaming,  // "write_streaming": being written through to the remote side
  WriteError,      // "write_error": an upload the remote side refused, tried again later
  Unlink,          // "unlink": a deletion
  Rename,          // "rename", or `rename_operation`: a move
  RenameSrc,       // "rename_src": the placeholder at a pending move's source
  Other,
};
Op op_of(const std::string& operation);
// An upload still to be made: "write", or "write_error" to be tried again.
inline bool is_upload(Op op) { return op == Op::Write || op == Op::WriteError; }

// The operation of a row moved here from `source`. `follow`: ':' (nothing), '+' (upload) or '-' (delete)
// after the move.
std::string rename_operation(const std::string& source, char follow);
bool is_rename(const std::string& operation);
// The old path a rename operation carries ("" for the bare "rename").
std::string rename_source(const std::string& operation);
char rename_follow(const std::string& operation);

// Before each remote move call the move's placeholder row (at its source) notes the destination in its
// entity tag: `kMoveSent`, then every destination sent so far, one a line. When the process stops before
// the answer is noted, the object may be at any of them; the placeholder keeps the list when it becomes
// the object's deletion.
inline constexpr const char* kMoveSent = "__cvmoved__\n";
std::vector<std::string> sent_to(const RepoObject& row);
void set_sent_to(RepoObject& row, const std::vector<std::string>& names);

// A deletion whose name a move took over keeps its row under a hidden key: the path plus `kHidden`, a
// tag, and for rows below a replaced folder the rest of their path ("/d:replaced-t/x").
inline constexpr const char* kHidden = ":replaced-";
std::string hidden_key(const std::string& path, const std::string& tag, const std::string& below = {});
// The path on the remote side of a row's key (the key itself unless it is hidden).
std::string remote_path(const std::string& key);
// Whether `path` lies below `folder` (not at it).
bool below(const std::string& path, const std::string& folder);

// Where the remote side holds the entry at `path` now: under its old name while a move of the entry or
// of a folder above it has not been sent yet. `table` is FILES, indexed by `rename_source`; the caller
// holds its mutex.
std::string remote_location(const FileTable& table, const std::string& path);

// ---- Where a row's object is on the remote side
// The FILES rows the rules below read and write.
class Rows {
 public:
  // FILES and its recursive mutex; callers may hold it across several calls.
  virtual YieldingMutex& files_mutex() = 0;
  virtual FileTable& files() = 0;
  // Stores `row` at `key`, in memory and in the database file.
  virtual void store_row(const std::string& key, const RepoObject& row) = 0;
  virtual void remove_row(const std::string& key) = 0;

 protected:
  ~Rows() = default;
};

// A row still under a temporary id whose creation was sent (the process may have stopped before the
// answer was noted) carries this entity tag: the object may exist remotely under the row's path.
inline constexpr const char* kSent = "__cvsent__";
// `remote_location` under the FILES mutex.
std::string remote_location(Rows& rows, const std::string& path);
// Where a move of the row at `key` sends its object: its name below the remote name of its folder
// now (a pending move of that folder carries it on).
std::string move_target(Rows& rows, const std::string& key);
// Where the remote side holds now the object a deletion or placeholder row at `key` stands for: a
// hidden row's under the name it hides, below where the folders above it are now.
std::string held_at(Rows& rows, const std::string& key);
// Where a pending move of a folder above the remote name `at` carries the object there, as a path
// here; empty when no such move is pending.
std::string carried_to(Rows& rows, const std::string& at);
bool maybe_sent(const RepoObject& row);
// Whether a folder above `key` is to be deleted where an unanswered move call may have taken it: a
// deletion below it is sent where the remote side holds the object too (`held_at`), without waiting
// for the moves of the folders above, which may wait for that folder's deletion.
bool in_folder_taken_away(const FileTable& table, const std::string& key);
// The placeholder of the move from `source` and its key: the row at `source`, one kept under a hidden
// key beside it, or one that went along with a folder still on its way elsewhere. An empty key when none.
std::pair<std::string, RepoObject> find_placeholder(Rows& rows, const std::string& source);
// Queues the deletion of `row`'s object, still at `source` remotely as a pending move left it: in its
// placeholder where there is one (it knows where an unanswered move call may have taken the object),
// else under a hidden name at the source. Returns the deletion's key.
// REQUIRES: the FILES mutex.
std::string delete_at_source(Rows& rows, const std::string& source, const RepoObject& row, const std::string& tag);
// A folder above `source` whose deletion is still to be sent while `target` is its name or lies
// below it (an empty `target`: whatever the target): the object has to leave that folder before the move
// can be made.
std::string folder_going(Rows& rows, const Connection& connection, const std::string& source,
                         const std::string& target);
// Takes the deleted rows `below` (keys under `path`, in key order) away from `path` once it is deleted:
// an object still to be moved in below it and deleted there is deleted at its source, and what lies
// below such an object goes along under that source, where the remote side holds it; every other row
// goes to `where(key suffix)`.
// REQUIRES: the FILES mutex.
void take_deletions_away(Rows& rows, const std::string& path,
                         const std::vector<std::pair<std::string, RepoObject>>& below, const std::string& tag,
                         const std::function<std::string(std::string_view)>& where);
// The row's object may exist remotely: it has a real id, or (on stores that address objects by path)
// its creation may have been sent.
bool maybe_remote(const RepoObject& row, const Connection& connection);

}  // namespace pending_move
