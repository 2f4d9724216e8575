// One FUSE session of the front-end (fuse_frontend.h): the libfuse session mounted on one directory, its
// inode table, and the threads that serve it. Only fuse_frontend.cpp and fuse_session.cpp use it.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/file_system.h"
#include "platform/kernel/fuse_frontend.h"
#include "platform/kernel/inode_table.h"

namespace kernel {

class FuseSession {
 public:
  FuseSession(uint32_t storage_id, std::string dir, std::shared_ptr<Volume> volume, const FuseOptions& options);
  ~FuseSession();
  FuseSession(const FuseSession&) = delete;
  FuseSession& operator=(const FuseSession&) = delete;

  // Mounts on the directory and starts serving; a Win32 code on failure (nothing is left mounted then).
  DWORD start();
  // Our own unmount: detaches the mount, waits until the kernel has ended the session, joins the threads.
  void stop();
  // A dismount by the system (a termination signal): detaches the mount; the loop thread then ends the volume.
  void dismount_by_system();
  bool ended() const;
  const std::string& dir() const { return dir_; }
  uint32_t storage_id() const { return storage_id_; }
  // Queues an invalidation of the folder at `relative` ("/" or "/a/b") for the notifier thread.
  void invalidate(const std::string& relative);

  // The libfuse operations (fuse_session.cpp), reached through the session's user data.
  static const fuse_lowlevel_ops& operations();

 private:
  struct OpenHandle {
    FileSystem::Handle handle = 0;
    fuse_ino_t ino = 0;
    bool directory = false;
    bool wrote = false;
    bool listed = false;
    std::vector<DirEntry> entries;  // the listing, served by FUSE offset
  };
  friend struct Ops;

  // Inode table (mu_).
  std::string path_of(fuse_ino_t ino, bool* found) const;
  // Whether `ino` lost its name while the kernel still holds it: its old path may name another object.
  bool unlinked(fuse_ino_t ino) const;
  fuse_ino_t remember(fuse_ino_t parent, const std::string& name, const struct stat& st);
  void forget(fuse_ino_t ino, uint64_t count);
  void unlink_name(fuse_ino_t parent, const std::string& name);
  void move_name(fuse_ino_t parent, const std::string& name, fuse_ino_t new_parent, const std::string& new_name);
  fuse_ino_t known(fuse_ino_t parent, const std::string& name) const;
  // Records that the kernel got `st` for `ino` just now.
  void gave(fuse_ino_t ino, const struct stat& st);
  // What a listing hands the kernel for the name `name` of the walk's folder, with attributes `st`: the
  // inode, and whether the kernel holds it with these very attributes for a while yet (past `now`), when
  // it need not be handed over again. Otherwise the name counts as one more lookup of that inode, trusted
  // until `until`. REQUIRES: mu_.
  fuse_ino_t list_name(InodeTable::NameWalk& walk, const std::string& name, const struct stat& st,
                       InodeTable::Clock::time_point now, InodeTable::Clock::time_point until, bool* held);
  InodeTable::Clock::time_point given_until() const;
  struct stat stat_of(const Attr& a, fuse_ino_t ino) const;
  std::unique_ptr<OpenHandle> take(OpenHandle* h);  // null when not ours

  struct stat to_stat(const FileInfo& info, fuse_ino_t ino) const;
  void run_loop();
  void serve();
  void run_notifier();
  // A name the kernel holds under a folder the notifier is told of, and what the kernel was told of it.
  struct Told {
    std::string name;
    fuse_ino_t ino = 0;
    Attr given;
  };
  // How `path` differs now from what the kernel was told of it: its name is gone or names an entry of
  // another kind, or only its attributes (and so a file's content) changed.
  enum class Change { kNone, kAttributes, kName };
  Change change_of(const std::string& path, const Attr& given);
  bool detach();
  void end_connection();

  const uint32_t storage_id_;
  const std::string dir_;
  const FuseOptions options_;
  FileSystem fs_;
  const uid_t owner_uid_;
  const gid_t owner_gid_;

  struct SessionDeleter {
    void operator()(fuse_session* s) const { fuse_session_destroy(s); }
  };
  std::unique_ptr<fuse_session, SessionDeleter> se_;
  std::string device_;  // "major:minor" of our mount, from the mount table
  struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset(int f = -1) {
      if (fd >= 0) ::close(fd);
      fd = f;
    }
    int get() const { return fd; }
  } wake_;  // tells the request threads to leave
  std::thread loop_;
  std::thread notifier_;
  std::atomic<bool> watching_{false};  // a request thread looks for the next request without sleeping

  // Lock order: mu_ before state_mu_ (today neither is taken while holding the other). Neither is held
  // across a driver request or a call into libfuse that reaches the kernel.
  mutable std::mutex mu_;  // the inode table, the open handles, the volume id
  InodeTable inodes_;
  std::map<OpenHandle*, std::unique_ptr<OpenHandle>> handles_;  // given to the kernel, not yet released
  // Open files whose attributes were asked for since their last write (tar's time set just before its
  // close): their release knows them without asking again.
  std::unordered_set<fuse_ino_t> attributes_current_;
  uint32_t volume_id_ = 0;
  bool volume_id_known_ = false;

  mutable std::mutex state_mu_;  // the flags below and the invalidation queue
  std::condition_variable state_cv_;
  bool stopping_ = false;    // we unmount: the volume stays for the library to end
  bool loop_done_ = false;
  std::deque<std::string> pending_;  // folders to invalidate
  bool notifier_exit_ = false;
};

}  // namespace kernel
