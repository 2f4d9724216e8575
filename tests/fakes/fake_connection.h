// A scriptable backend over an in-memory remote tree, for driving the file system without a server.
//
// The tree holds folders and files (content, id, parent id, mtime, etag) keyed by path ("/" is the
// root, other paths "/a/b"). listdir, download, upload, mkdir, rename, remove and get_quota work on it.
// With `uses_root_path` set, folders and items are found by id (as the id-addressed backends do);
// otherwise by path.
//
// Scripting, per operation: fail the next n calls with a code, fail the k-th call, a hook run inside
// each call (before the tree changes; it may block, set the caller's cancel flag or call the fake
// again), a delay slept through the platform clock, and a refusal of every call on a path and below.
// Every call is logged.
//
// Thread-safe: calls may come from many threads. Hooks and delays run without the fake's lock.
// Set the plain knobs (quota, limits, rename flags) before the code under test starts.
//
// Uploads store what `upload_content` returns when it is set; otherwise what a `ReadStream` over the
// given `CacheFD` yields (honouring the cancel flag, tailing a file still being written), else the
// content staged with `set_upload_content`, else nothing. The stored mtime is the staged one, else the
// CacheFD's (only while `preserves_mtime` is set), else the clock's.
//
// Scripted failure codes below 100 are result codes; 100 and above are HTTP statuses (403, 400, ...);
// `ftp_reply(n)` is an FTP server's reply n (550, 451, ...), as the FTP backend answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connection.h"

namespace fakes {

class FakeConnection : public Connection {
 public:
  enum class Op {
    ensure_authorization,
    listdir,
    download,
    close_handle,
    mkdir,
    upload,
    rename,
    remove,
    get_quota,
    stat
  };

  struct Call {
    Op op;
    int number = 0;        // 1-based count of calls of this operation
    std::string path{};    // listdir, download, close_handle, upload, remove: the path; mkdir: the name;
                           // rename: the source path
    std::string id{};
    std::string target{};  // mkdir: the parent; upload: the parent id; rename: the destination path
    bool folder = false;   // rename, remove
    int64_t offset = 0;    // download
    int64_t length = 0;    // download
  };

  explicit FakeConnection(std::string root_id = "root");

  // --- The tree (parents must exist; the id of the new item is returned).
  std::string add_folder(const std::string& path, int32_t mtime = 0);
  std::string add_file(const std::string& path, const std::string& content, int32_t mtime = 0);
  bool exists(const std::string& path) const;
  std::optional<RepoObject> entry(const std::string& path) const;  // with `path` filled
  std::optional<std::string> content(const std::string& path) const;
  std::vector<std::string> paths() const;  // every item but the root, sorted
  // An entry the listing of `folder` gives after the tree's, exactly as given (no item of the tree): as a
  // server lists what it holds, whatever the name or the size.
  void list_also(const std::string& folder, const RepoObject& entry);

  // --- Scripting.
  static constexpr int32_t ftp_reply(int32_t reply) { return 1000 + reply; }
  void fail_next(Op op, int32_t code, int times = 1);
  void fail_call(Op op, int k, int32_t code);
  // Every call of `op` on `path` or below it fails with `code` (rename: by its source), as a server
  // answers a request it refuses each time alike; code -1 lifts it.
  void refuse(Op op, const std::string& path, int32_t code);
  void on_call(Op op, std::function<void(const Call&)> hook);
  void set_delay(Op op, std::chrono::milliseconds d);
  // What the next upload of `path` stores; mtime 0 means the clock's current time.
  void set_upload_content(const std::string& path, std::string content, int32_t mtime = 0);
  std::function<std::string(const std::string& path, const std::shared_ptr<CacheFD>& fd)> upload_content;

  std::vector<Call> calls() const;
  std::vector<Call> calls(Op op) const;
  int count(Op op) const;
  void clear_calls();

  // --- Knobs.
  uint64_t total_bytes = 1'000'000'000;
  int64_t cache_filesize_limit = 100'000'000;
  int64_t cache_size_limit = 100'000'000;
  bool renames_allowed = true;
  bool folder_renames_allowed = true;
  // With `uses_root_path`: a rename onto the name of a file or an empty folder keeps that item too, as
  // the id-addressed stores that allow one name twice do. The item kept is listed under its name and
  // found by its id; `paths` shows it as "<path>#<id>".
  bool duplicate_names = false;
  // As an SFTP server answers: objects carry no ids, every failure of rename, remove, upload and mkdir
  // is the bare code 0 (no "not found"; a listing still tells a missing folder), a folder is removed
  // only while empty, a rename replaces a file or an empty folder, and folders are listed with the size
  // the server's disk gives them (4096).
  bool sftp_answers = false;
  // With `sftp_answers`, as an FTP server answers: every failure carries this reply (550: a name the
  // server cannot find or change, which the queue takes for a refusal), and making a folder that exists
  // succeeds (the FTP backend looks whether the name it could not make is a folder).
  int32_t failure_reply = 0;
  // What an upload or a folder creation into a folder that is not there answers: 404, 409 as WebDAV
  // servers do, or an FTP reply (`ftp_reply(550)`); the listing of a missing folder is "not found", with
  // that reply, as the FTP backend answers it.
  int32_t missing_folder_status = 404;
  // Called by a listing that succeeded, once its answer is made and before it is returned: a test holds
  // the answer there (on its way back) while the drive goes on.
  std::function<void(const std::string& path)> listed;

  // --- Connection.
  void ensure_authorization() override;
  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult download(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                            int64_t total_size, int64_t* count) override;
  void close_handle(std::string path) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  // (total minus the bytes of all files, total).
  std::pair<uint64_t, uint64_t> get_quota() override;
  std::string root_id() override;
  bool can_rename_folder() override;
  bool can_rename() override;
  int64_t max_cache_filesize() override;
  int64_t max_cache_size() override;
  ConnectionResult stat(std::string path, std::string id, RepoObject& entry) override;
  // Removes an item and all it holds as another client of the store would.
  void erase(const std::string& path);
  // Changes a file's content (and time) as another client of the store would.
  void replace_content(const std::string& path, const std::string& content, int32_t mtime);

 private:
  ConnectionResult bare_failure() const;
  struct Node {
    RepoObject object;  // name, id, parent_id, isdir, size, mtime, etag; path is the map's key
    std::string content;
  };
  struct Script {
    int calls = 0;
    std::deque<int32_t> next_failures;
    std::map<int, int32_t> call_failures;
    std::map<std::string, int32_t> refused;  // path -> code
    std::function<void(const Call&)> hook;
    std::chrono::milliseconds delay{0};
  };
  struct Staged {
    std::string content;
    int32_t mtime = 0;
  };

  // What a request into a folder that is not there answers.
  ConnectionResult missing_folder() const;
  // Logs the call, then runs its delay and hook; returns the scripted failure code, if any.
  std::optional<int32_t> begin(Call call);

  // The helpers below REQUIRE mutex_.
  std::string insert_locked(const std::string& path, bool folder, const std::string& content, int32_t mtime);
  // The path of the folder named by `path` or `id`, as the addressing mode says; nullopt if missing.
  std::optional<std::string> folder_locked(const std::string& path, const std::string& id) const;
  std::optional<std::string> item_locked(const std::string& path, const std::string& id) const;
  RepoObject object_locked(const std::string& path) const;
  void erase_tree_locked(const std::string& path);
  std::string new_id_locked();
  std::string new_etag_locked();

  const std::string root_id_;
  mutable std::mutex mutex_;
  std::map<std::string, Node> tree_;
  std::map<std::string, std::vector<RepoObject>> listed_also_;  // folder path -> entries
  std::map<Op, Script> scripts_;
  std::map<std::string, Staged> staged_;
  std::vector<Call> calls_;
  int next_id_ = 1;
  int next_etag_ = 1;
};

}  // namespace fakes
