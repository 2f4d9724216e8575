// What a Windows file-system driver does before a request reaches the driver library: one record per
// open file shared by its handles, create-versus-open from the disposition, delete-pending until the last
// close, reads clamped to the end of file, and names that Windows refuses (\ : * ? " < > | and control
// characters) refused here too.
//
// Callers (the injector in tests, the FUSE front-end) use UTF-8 paths rooted at "/". Every operation
// becomes one or more driver requests submitted to the volume, answered by the library's workers.
// Thread-safe: the table lock is never held while a request is in flight. As in a real driver, a handle's
// cleanup and close reach the library only once no request sent on it is still being served (one that
// timed out may be): the close frees the library's records for the file, which such a request still uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/volume.h"

namespace kernel {

enum Disposition : uint16_t { kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5 };

inline constexpr uint32_t kGenericRead = 0x120089;
inline constexpr uint32_t kGenericWrite = 0x120116;
inline constexpr uint32_t kDeleteAccess = 0x10000;
inline constexpr uint32_t kListDirectory = 0x100001;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kDirectoryFile = 0x1;  // create option

struct FileInfo {
  int64_t creation_time = 0, last_access_time = 0, last_write_time = 0, change_time = 0;
  int64_t size = 0, allocation_size = 0, file_id = 0;
  uint32_t attributes = 0, links = 0;
  bool is_directory() const { return attributes & kAttributeDirectory; }
};

struct DirEntry {
  std::string name;
  FileInfo info;
};

class FileSystem {
 public:
  using Handle = uint64_t;

  explicit FileSystem(std::shared_ptr<Volume> volume);
  ~FileSystem();

  // A deadline for every request from now on (none by default, as FUSE has none).
  void set_timeout(std::optional<std::chrono::milliseconds> timeout) { timeout_ = timeout; }
  // Unlink as POSIX does (for the FUSE front-end): a file or folder still open elsewhere is deleted at once
  // and its other handles keep it, nameless, until their last close; off, it is delete-pending until then.
  void set_unlink_at_once(bool on) { unlink_at_once_ = on; }

  // "/a/b" -> "\a\b"; empty when a component holds a character Windows refuses, is too long, or the path is not rooted.
  static std::u16string to_driver_path(const std::string& path);

  DWORD lookup(const std::string& path, FileInfo* info, const Identity& who = current_identity());
  DWORD open(const std::string& path, Disposition disposition, uint32_t access, uint32_t attributes,
             uint32_t create_options, Handle* handle, const Identity& who = current_identity());
  // Open for a caller that has just found the name absent (the kernel's create after a failed lookup):
  // the existence query is left out, and `*created` says whether the file was made new and empty here.
  // A name that exists after all is opened the ordinary way.
  DWORD create(const std::string& path, Disposition disposition, uint32_t access, uint32_t attributes,
               Handle* handle, const Identity& who, bool* created);
  // The handle is gone at once; the close itself waits for the requests on it still in flight.
  DWORD close(Handle handle);
  DWORD read(Handle handle, int64_t offset, void* buffer, uint32_t count, uint32_t* done);
  // The same, handing the outcome to `deliver` (called once, before returning) with the bytes read straight
  // from the request's buffer: the result, the bytes (none on a failure that brought none) and their count.
  using Delivery = std::function<void(DWORD rc, const uint8_t* data, uint32_t count)>;
  DWORD read(Handle handle, int64_t offset, uint32_t count, const Delivery& deliver);
  DWORD write(Handle handle, int64_t offset, const void* data, uint32_t count, uint32_t* done);
  DWORD list(Handle directory, std::vector<DirEntry>* entries, const std::u16string& mask = u"*");
  DWORD set_end_of_file(Handle handle, int64_t size);
  DWORD set_times(Handle handle, int64_t last_access, int64_t last_write, uint32_t attributes);
  DWORD rename(Handle handle, const std::string& new_path);
  // Opens for deletion, asks whether the file may go, marks it delete-pending and closes: the name is
  // gone at once, the file itself at its last close (or at once, see `set_unlink_at_once`).
  DWORD remove(const std::string& path, const Identity& who = current_identity());
  // Whether remove() would take the file: opened for deletion and asked, it stays (a rename replaces it).
  DWORD may_remove(const std::string& path, const Identity& who = current_identity());
  // Runs `body` with a handle on `path` for a request that names a file but brings no handle of its own
  // (attributes set by name): a handle already open on the file serves, so that no open and close of its
  // own reach the library; else one is opened with `access` for the call and closed after it. A handle
  // lent so is held like a request in flight on it: its close waits for `body`.
  DWORD with_handle(const std::string& path, uint32_t access, const Identity& who,
                    const std::function<DWORD(Handle)>& body);
  DWORD volume_size(int64_t* total, int64_t* free);
  DWORD volume_label(std::string* label, uint32_t* id);

  size_t open_files() const;
  // Whether a file record is open at `path` (with `below`: anywhere under it instead), and whether the
  // one at `path` is delete-pending.
  bool in_use(const std::string& path, bool below = false, bool* delete_pending = nullptr) const;
  std::shared_ptr<Volume> volume() const { return volume_; }
  // The library's records for a handle (for tests that build raw requests on an open file).
  bool records_of(Handle handle, uint64_t* file_record, uint64_t* handle_record) const;
  // Counts `r`, a raw request built on `handle`'s records, as in flight on that handle until it is
  // released: the handle's close waits for it as for the handle's own requests.
  bool hold(Handle handle, Request& r);
  // Closes waiting for a late request on their handle to finish.
  size_t closes_waiting() const { return closes_waiting_.load(); }

 private:
  struct Fcb {
    std::u16string path;
    uint64_t file_record = 0;
    int handles = 0;
    std::vector<Handle> open;  // the handles of `handles` that may still be lent (see `with_handle`)
    bool delete_pending = false;
    bool unlinked = false;  // deleted while open: no longer under its path, which another file may take
    bool directory = false;
    int64_t size = 0;
  };
  struct Ccb {
    std::shared_ptr<Fcb> fcb;
    uint64_t handle_record = 0;
    bool written = false;  // under the table lock
    bool delete_now = false;  // its close deletes the file though other handles stay open
    // Requests sent on this handle that still exist, so that a worker may be serving them. A leaf lock:
    // a request may be released under the volume lock.
    std::mutex flight_mu;
    std::condition_variable idle;
    int in_flight = 0;
  };

  std::shared_ptr<Request> request(uint16_t type, uint16_t sub_kind, const Identity& who);
  // With `on`, the request counts as in flight on that handle until it is released.
  DWORD call(const std::shared_ptr<Request>& r, const std::shared_ptr<Ccb>& on = nullptr);
  DWORD query(const std::u16string& path, FileInfo* info, const Identity& who);
  DWORD open_path(const std::u16string& p, Disposition disposition, uint32_t access, uint32_t attributes,
                  uint32_t create_options, Handle* handle, const Identity& who, bool assume_absent, bool* created);
  std::shared_ptr<Ccb> handle_of(Handle h) const;
  std::u16string path_of(const std::shared_ptr<Ccb>& c) const;
  // Takes the open lock of `fcb`'s path, and of `also` when given, into `held`, without holding the table
  // lock `table` while waiting; a rename meanwhile sends it to the new path's lock. Returns with `table` held.
  static void lock_paths(const std::shared_ptr<Fcb>& fcb, const std::u16string& also,
                         std::unique_lock<std::mutex>& table, std::unique_lock<std::mutex> (&held)[2]);
  static void count_in_flight(const std::shared_ptr<Ccb>& on, Request& r);
  // One request more, or less (`delta`), in flight on the handle.
  static void add_in_flight(Ccb& on, int delta);

  std::shared_ptr<Volume> volume_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool unlink_at_once_ = false;
  mutable std::mutex mu_;
  std::map<std::u16string, std::shared_ptr<Fcb>> fcbs_;  // by path
  std::map<Handle, std::shared_ptr<Ccb>> handles_;
  // Handles lent by `with_handle` while its body runs, with the number of bodies using each: a close of the
  // handle meanwhile takes it out of `handles_` at once, and the body's requests still reach it here.
  std::map<Handle, std::pair<std::shared_ptr<Ccb>, int>> lent_;
  Handle next_handle_ = 1;
  std::atomic<size_t> closes_waiting_{0};
};

}  // namespace kernel
