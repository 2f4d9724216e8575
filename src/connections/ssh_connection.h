// `SSHConnection`: the backend of drives of type "sftp", one SSH session (ssh_session.h) running SFTP.
//
// Thread-safety: every operation may run on any thread at once. Each SFTP request takes the session
// lock for that request only (a large read or upload is cut into requests of about 1 MiB), so a long
// transfer never holds up listings. Lock order: a path's download lock, then the session lock, then
// `handles_mutex_`.
//
// Link failures: an operation that meets a broken link drops the session (its open handles go with
// it), reconnects and repeats what it was doing, a few times with back-off. Only the very first connect
// may end the process (exit code 1: host not resolvable, 2: not reachable, 0: refused after a
// "CORVALTINE_CONNECT_FAILURE:" line); later losses leave the drive running and offline until the
// server is back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connections/sftp_lister.h"
#include "connections/ssh_session.h"
#include "connections/upload_parts.h"
#include "connections/upload_source.h"
#include "core/connection.h"

class SSHConnection : public Connection {
 public:
  SSHConnection();
  ~SSHConnection() override;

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
  std::pair<uint64_t, uint64_t> get_quota() override;
  std::string root_id() override { return std::string(); }
  void finish_setup() override;
  int64_t max_cache_filesize() override { return 500000000; }
  int64_t max_cache_size() override { return 900000000; }
  ConnectionResult stat(std::string path, std::string id, RepoObject& entry) override;

  // The upload itself, from any reader of the file's bytes. A set `*cancel` ends it with code 3.
  ConnectionResult upload_from(const std::string& path, UploadSource& source, bool* cancel);

  // Server path of a drive path: the remote root, then the path, "//" collapsed.
  std::string server_path(const std::string& path) const;
  const std::string& remote_root() const { return remote_root_; }
  const std::vector<std::string>& allowed_methods() const { return methods_; }
  // The drive's known-hosts file (in the per-drive folder).
  std::string known_hosts_file() const;
  // Bound on one request before the link counts as broken (tests shorten it).
  void set_request_timeout_ms(int ms) { timeout_ms_ = ms; }
  // Sessions dropped as broken (each one ends in a new connection and login).
  std::atomic<int> links_dropped{0};

 private:
  struct ReadHandle {
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    uint64_t generation = 0;  // the session it belongs to
    uint64_t serial = 0;      // which open of the path it is
  };

  // Connects when needed; false when the server cannot be reached now. REQUIRES: session lock.
  bool connect_locked();
  // Drops a broken session with every handle of it. REQUIRES: session lock.
  void drop_session_locked();
  // Before every try of a request past the first: the back-off for the tries so far, then the rate pause.
  void pause_before_attempt(unsigned attempt);
  // Runs `request` (which returns a libssh2 result) under the session lock, reconnecting and repeating
  // it while the link breaks; answers its last result.
  template <class Request>
  int with_session(Request request);
  // The read handle of `path`, opened on first use. REQUIRES: session lock.
  LIBSSH2_SFTP_HANDLE* open_file_locked(const std::string& path, int* rc, uint64_t* serial = nullptr);
  // One whole upload through a temporary name beside the target. `*status` gets the server's status
  // code of a refusal (a failure with LIBSSH2_ERROR_SFTP_PROTOCOL).
  int upload_once(const std::string& target, UploadSource& source, bool* cancel, bool* cancelled, std::string* temp,
                  unsigned long* status);
  // The server's file system holding `target` has less room than `refused_bytes` (statvfs@openssh.com);
  // false when the server cannot tell. REQUIRES: session lock.
  bool server_out_of_room(const std::string& target, size_t refused_bytes);
  // Temporary upload files that may exist on the server (`parts_`).
  // `in_flight`: lists `temp` as being written; otherwise only notes that its upload stopped writing.
  void note_part(const std::string& temp, bool in_flight);
  void forget_part(const std::string& temp);
  // Removes `temp` on the server; true when it is gone. REQUIRES: session lock.
  bool remove_part_locked(const std::string& temp);
  // Removes the listed temporary files no upload is writing. REQUIRES: session lock, connected.
  void remove_left_parts_locked();
  int replace_file(const std::string& from, const std::string& to);
  // Closes a listed folder's handle without waiting for the server's answer: a listing ends one round
  // trip sooner. The handle is freed at the next listing, or when the session goes. REQUIRES: session lock.
  void close_folder_locked(LIBSSH2_SFTP_HANDLE* folder);
  // Waits for the answers to those closes (they are there by then) and frees their handles. REQUIRES:
  // session lock.
  void finish_folder_closes_locked();

  std::unique_ptr<SSHSession> session_;
  std::string remote_root_;
  std::vector<std::string> methods_;
  std::string port_text_ = "22";
  int64_t port_ = 22;
  int timeout_ms_ = 30000;
  bool ever_connected_ = false;  // under the session lock

  UploadParts parts_;

  std::mutex handles_mutex_;
  std::map<std::string, ReadHandle> read_handles_;
  uint64_t next_serial_ = 1;  // under handles_mutex_
  // Bytes read from one handle, from offset `at` on.
  struct Block {
    int64_t at = 0;
    int64_t size = 0;
    std::unique_ptr<char[]> data;  // not zeroed: the read overwrites it at once
    int64_t end() const { return at + size; }
    bool holds(int64_t offset) const { return offset >= at && offset < end(); }
  };
  struct Fetched {
    int rc = 0;
    uint64_t serial = 0;
    Block block;
  };
  // One download at a time per read handle: requests of two ranges taking turns would make each one
  // seek, and a seek throws away the library's read-ahead. The library keeps only as many reads in
  // flight as the buffer of one call asks for, and the kernel sends a sequential reader's requests
  // 128 KiB at a time and not always in order; so a sequential reader's calls ask for a growing
  // window, kept in `current` (and the one before in `previous`, for late requests). Once the window
  // is full, a thread of the reader's own reads the next windows in the background, a few ahead of
  // the requests, while the kernel (or the cache fill) takes this one.
  struct PathReader {
    std::mutex mutex;     // one request at a time; guards all but the read-ahead's own state
    uint64_t handle = 0;  // serial of the handle the blocks were read from
    Block previous, current;
    int64_t window = 0;   // bytes the next sequential read asks for

    // The background read-ahead, under `ahead_mutex`.
    std::mutex ahead_mutex;
    std::condition_variable ahead_cv;
    std::deque<Fetched> ready;  // in file order, from where `current` ends
    bool ahead_stop = false;
    bool ahead_done = false;    // ended (end of file, a failure, or stopped): nothing more comes
    std::thread ahead_thread;

    ~PathReader();
    bool copy(int64_t at, char* out, int64_t want, int64_t* copied) const;
    // The next background block, waiting for it; false when none follows `current`.
    bool take_ahead();
    void stop_ahead();
    void forget();
  };
  void start_ahead(PathReader& r, const std::string& path, int64_t at, int64_t total);
  // Reads up to `ask` bytes at `at` from the path's read handle (fewer only at the end of the file).
  Fetched fetch_block(const std::string& path, int64_t at, int64_t ask);
  bool handle_is_current(const std::string& path, uint64_t serial);
  std::map<std::string, std::shared_ptr<PathReader>> download_locks_;
  std::set<LIBSSH2_SFTP_HANDLE*> upload_handles_;  // open upload targets of the current session
  // Folder handles whose close is sent and not answered yet, with the session they belong to; under the
  // session lock.
  std::vector<std::pair<LIBSSH2_SFTP_HANDLE*, uint64_t>> closing_folders_;
  // Listings go over a channel of their own, opened in the session of `lister_generation_`.
  std::unique_ptr<SftpLister> lister_;
  uint64_t lister_generation_ = 0;
};
