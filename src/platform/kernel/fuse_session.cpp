#include "platform/kernel/fuse_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/listed_names.h"
#include "platform/kernel/memory_cache.h"
#include "platform/kernel/watch.h"

extern char** environ;

namespace kernel {

using namespace win32;

namespace {

constexpr uint32_t kMaxIo = 1 << 20;   // largest read and write the kernel sends

// The kernel sends a closed file's release after close() has returned to the program, so a rename that
// follows at once may still find the file open. Such a handle goes within moments; one a program keeps
// open is still there after the grace and makes the rename busy.
bool still_in_use(const FileSystem& fs, const std::string& path, bool below) {
  constexpr auto kPause = std::chrono::milliseconds(5);
  constexpr int kPauses = 200;
  for (int i = 0; i < kPauses; ++i) {
    if (!fs.in_use(path, below)) return false;
    std::this_thread::sleep_for(kPause);
  }
  return fs.in_use(path, below);
}
constexpr int64_t kUnixEpochAsFiletime = 116444736000000000;
constexpr uint32_t kAttributeReadonly = 0x1;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kWriteAttributes = 0x100;

timespec to_timespec(int64_t filetime) {
  if (filetime <= 0) return timespec{0, 0};
  int64_t t = filetime - kUnixEpochAsFiletime;
  int64_t sec = t / 10000000, rest = t % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rest * 100)};
}

int64_t to_filetime(const timespec& t) {
  return kUnixEpochAsFiletime + static_cast<int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

int64_t now_filetime() {
  return kUnixEpochAsFiletime + platform::unix_now() * 10000000;
}

std::string child_path(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// Why a name cannot be used: too long, or holding a character the drive refuses.
int name_error(const std::string& path) {
  size_t slash = path.rfind('/');
  std::u16string leaf = to_utf16(path.substr(slash + 1));
  return leaf.size() > 255 ? ENAMETOOLONG : EINVAL;
}

Identity identity_of(fuse_req_t req) {
  const fuse_ctx* c = fuse_req_ctx(req);
  // The kernel passes the calling thread's id.
  return Identity{c->uid, c->gid, static_cast<uint32_t>(c->pid), static_cast<uint32_t>(c->pid)};
}

uint32_t access_of(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return kGenericWrite;
    case O_RDWR: return kGenericRead | kGenericWrite;
    default: return kGenericRead;
  }
}

// Entries of /proc/self/mountinfo: mount point and "major:minor", read without touching any mount.
std::vector<std::pair<std::string, std::string>> mount_table() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      auto octal = [&](size_t k) { return point[k] >= '0' && point[k] <= '7'; };
      if (point[i] == '\\' && i + 3 < point.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        unescaped.push_back(static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0')));
        i += 3;
      } else {
        unescaped.push_back(point[i]);
      }
    }
    out.emplace_back(unescaped, device);
  }
  return out;
}

bool run_fusermount(const std::string& dir) {
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", dir.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool mount_point_in_use(const std::string& dir) {
  // Read from the mount table: asking the directory itself could reach one of our own mounts.
  for (const auto& [point, device] : mount_table()) {
    if (point == dir) return true;
  }
  return false;
}

FuseSession::FuseSession(uint32_t storage_id, std::string dir, std::shared_ptr<Volume> volume,
                         const FuseOptions& options)
    : storage_id_(storage_id),
      dir_(std::move(dir)),
      options_(options),
      fs_(std::move(volume)),
      owner_uid_(::geteuid()),
      owner_gid_(::getegid()) {
  fs_.set_timeout(options.timeout);
  fs_.set_unlink_at_once(true);
}

FuseSession::~FuseSession() { stop(); }

DWORD FuseSession::start() {
  if (mount_point_in_use(dir_)) return ERROR_ALREADY_EXISTS;
  std::string opts = "fsname=corvaltine,subtype=qorm,max_read=" + std::to_string(kMaxIo);
  if (options_.allow_other) opts += ",allow_other";
  std::vector<std::string> words = {"qorm", "-o", opts};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct ArgsGuard {
    fuse_args* a;
    ~ArgsGuard() { fuse_opt_free_args(a); }
  } args_guard{&args};
  se_.reset(fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this));
  if (!se_) return ERROR_INVALID_PARAMETER;
  if (fuse_session_mount(se_.get(), dir_.c_str()) != 0) {
    se_.reset();
    return ERROR_ACCESS_DENIED;
  }
  for (const auto& [point, device] : mount_table()) {
    if (point == dir_) device_ = device;  // the last one is ours: it sits on top
  }
  int fd = fuse_session_fd(se_.get());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) {
    detach();
    se_.reset();
    return ERROR_NO_SYSTEM_RESOURCES;
  }
  loop_ = std::thread([this] { run_loop(); });
  notifier_ = std::thread([this] { run_notifier(); });
  LOG(INFO) << "drive mounted on " << dir_;
  return ERROR_SUCCESS;
}

void FuseSession::run_loop() {
  // Our own pool rather than libfuse's loop, so that the pool can be told to end while files on a
  // detached mount keep the kernel's side alive.
  unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  size_t count = std::clamp<size_t>(4 * hardware, 16, 64);  // at least the library's largest pool
  std::vector<std::thread> workers;
  for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { serve(); });
  for (auto& w : workers) w.join();
  bool ours;
  {
    std::lock_guard lock(state_mu_);
    loop_done_ = true;
    ours = stopping_;
  }
  state_cv_.notify_all();
  if (!ours) {
    // Unmounted from outside: a dismount by the system. Ending the volume lets the library's workers
    // finish and run its teardown.
    LOG(INFO) << "drive on " << dir_ << " unmounted by the system";
    fs_.volume()->close();
  }
}

void FuseSession::serve() {
  fuse_buf buf{};
  struct BufferGuard {
    fuse_buf* b;
    ~BufferGuard() { std::free(b->mem); }
  } guard{&buf};
  // Each worker waits in an epoll set of its own, on the device as an exclusive waiter: a request wakes
  // one idle worker, not the whole pool (which would all contend for the device's lock). The wake-up
  // descriptor stays readable once written, so it reaches every worker.
  Fd waiter;
  waiter.reset(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event device{};
  device.events = EPOLLIN | EPOLLEXCLUSIVE;
  device.data.u32 = 0;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u32 = 1;
  if (waiter.get() < 0 || ::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, fuse_session_fd(se_.get()), &device) != 0 ||
      ::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0) {
    LOG(ERROR) << "file request worker cannot wait for requests: " << std::strerror(errno);
    fuse_session_exit(se_.get());
    return;
  }
  bool answered = false;  // this thread has just answered a request
  while (!fuse_session_exited(se_.get())) {
    // The program just answered often asks again at once (tar's next write): one thread that has just
    // answered looks for that request (watch.h) before it sleeps.
    if (std::exchange(answered, false) && !watching_.exchange(true)) {
      int n = -EAGAIN;
      watch([&] { return (n = fuse_session_receive_buf(se_.get(), &buf)) != -EAGAIN; });
      watching_ = false;
      if (n > 0) {
        fuse_session_process_buf(se_.get(), &buf);
        answered = true;
        continue;
      }
      if (n != -EAGAIN && n != -EINTR) break;
    }
    epoll_event ready[2];
    int count = ::epoll_wait(waiter.get(), ready, 2, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool leave = false;
    for (int i = 0; i < count; ++i) leave = leave || ready[i].data.u32 == 1;
    if (leave) break;
    if (count == 0) continue;
    // Another worker may have taken the request: the device does not block, and says EAGAIN.
    int n = fuse_session_receive_buf(se_.get(), &buf);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n <= 0) break;  // 0: the kernel ended the session (unmounted or aborted)
    fuse_session_process_buf(se_.get(), &buf);
    answered = true;
  }
  fuse_session_exit(se_.get());
}

bool FuseSession::ended() const {
  std::lock_guard lock(state_mu_);
  return loop_done_;
}

bool FuseSession::detach() {
  bool ours = false;
  for (const auto& [point, device] : mount_table()) {
    if (point == dir_ && device == device_) ours = true;
  }
  if (!ours) return false;
  if (::umount2(dir_.c_str(), MNT_DETACH) == 0) return true;
  return run_fusermount(dir_);
}

void FuseSession::end_connection() {
  detach();
  // Without open files the kernel ends the session at once; give it a moment to pass on what it had
  // queued (asynchronous releases).
  std::unique_lock lock(state_mu_);
  if (platform::wait_for(state_cv_, lock, std::chrono::seconds(2), [&] { return loop_done_; })) return;
  lock.unlock();
  // Files still open on the detached mount keep the kernel's side alive: our workers leave, and closing
  // the device at the end refuses every further call on those files.
  LOG(WARNING) << "drive on " << dir_ << " still in use; ending its connection";
  uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
  }
}

void FuseSession::dismount_by_system() {
  {
    std::lock_guard lock(state_mu_);
    if (loop_done_ || stopping_) return;
  }
  end_connection();
}

void FuseSession::stop() {
  {
    std::lock_guard lock(state_mu_);
    stopping_ = true;
  }
  if (loop_.joinable()) {
    if (!ended()) end_connection();
    loop_.join();
    detach();  // only when still there: a pool that failed on its own leaves the mount behind
  }
  if (notifier_.joinable()) {
    {
      std::lock_guard lock(state_mu_);
      notifier_exit_ = true;
    }
    state_cv_.notify_all();
    notifier_.join();
  }
  // Files the kernel never released (the session was ended under them) are closed for the library.
  std::map<OpenHandle*, std::unique_ptr<OpenHandle>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(handles_);
  }
  for (auto& [raw, h] : left) fs_.close(h->handle);
  if (se_) {
    // Closes the device. It would also unmount the directory by name: only when nothing is mounted there.
    if (!mount_point_in_use(dir_)) fuse_session_unmount(se_.get());
    se_.reset();
  }
}

void FuseSession::invalidate(const std::string& relative) {
  // The driver's memory cache forgets the folder's files at once, before anyone reads them again.
  if (auto cache = fs_.volume()->memory_cache()) {
    std::u16string folder = FileSystem::to_driver_path(relative);
    if (!folder.empty()) cache->drop_below(folder);
  }
  {
    std::lock_guard lock(state_mu_);
    if (loop_done_ || stopping_) return;
    pending_.push_back(relative);
  }
  state_cv_.notify_all();
}

void FuseSession::run_notifier() {
  while (true) {
    std::string path;
    {
      std::unique_lock lock(state_mu_);
      state_cv_.wait(lock, [&] { return notifier_exit_ || !pending_.empty(); });
      if (notifier_exit_) return;
      path = pending_.front();
      pending_.pop_front();
    }
    // Find the folder's inode and the names under it that the kernel knows, with what it was told of each.
    fuse_ino_t ino = FUSE_ROOT_ID;
    std::string folder = "/";
    std::vector<Told> children;
    {
      std::lock_guard lock(mu_);
      std::istringstream parts(path);
      std::string part;
      bool known_path = true;
      while (known_path && std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        if (fuse_ino_t child = inodes_.child(ino, part)) ino = child;
        else known_path = false;
        folder = child_path(folder, part.c_str());
      }
      if (!known_path) continue;  // the kernel holds nothing of it
      for (auto& [name, child] : inodes_.children(ino)) {
        children.push_back(Told{std::move(name), child, inodes_.find(child)->given()});
      }
    }
    if (ended()) continue;  // the device stays open until the notifier is gone
    // The folder's own listing and attributes; that detaches nothing.
    fuse_lowlevel_notify_inval_inode(se_.get(), ino, 0, 0);
    // Only what changed: dropping a name the kernel holds detaches it, and a folder that is some
    // process's working folder would be lost to that process though nothing happened to it.
    for (const auto& child : children) {
      const Change change = change_of(child_path(folder, child.name.c_str()), child.given);
      if (change == Change::kNone) continue;
      if (ended()) break;
      {
        std::lock_guard lock(mu_);
        inodes_.distrust(child.ino);
      }
      if (change == Change::kName) {
        fuse_lowlevel_notify_inval_entry(se_.get(), ino, child.name.c_str(), child.name.size());
      } else {
        fuse_lowlevel_notify_inval_inode(se_.get(), child.ino, 0, 0);
      }
    }
  }
}

FuseSession::Change FuseSession::change_of(const std::string& path, const Attr& given) {
  FileInfo info;
  const DWORD rc = fs_.lookup(path, &info, Identity{owner_uid_, owner_gid_, 0, 0});
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return Change::kName;
  if (rc != 0) return Change::kNone;  // nothing learnt: the kernel keeps what it has
  const Attr now = Attr::of(to_stat(info, 0));
  if ((now.mode & S_IFMT) != (given.mode & S_IFMT)) return Change::kName;
  const bool same = now.mode == given.mode && now.size == given.size && now.mtime == given.mtime &&
                    now.ctime == given.ctime;
  return same ? Change::kNone : Change::kAttributes;
}

// ---- inode table

std::unique_ptr<FuseSession::OpenHandle> FuseSession::take(OpenHandle* h) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return nullptr;
  auto owned = std::move(it->second);
  handles_.erase(it);
  return owned;
}

std::string FuseSession::path_of(fuse_ino_t ino, bool* found) const {
  std::lock_guard lock(mu_);
  std::string path;
  *found = inodes_.path_of(ino, &path);
  return path;
}

fuse_ino_t FuseSession::remember(fuse_ino_t parent, const std::string& name, const struct stat& st) {
  std::lock_guard lock(mu_);
  const fuse_ino_t ino = inodes_.remember(parent, name, S_ISDIR(st.st_mode));
  inodes_.set_both(ino, Attr::of(st), given_until());
  return ino;
}

InodeTable::Clock::time_point FuseSession::given_until() const {
  return InodeTable::Clock::now() + std::chrono::duration_cast<InodeTable::Clock::duration>(
                                        std::chrono::duration<double>(options_.cache_seconds));
}

struct stat FuseSession::stat_of(const Attr& a, fuse_ino_t ino) const {
  return a.to_stat(ino, owner_uid_, owner_gid_, static_cast<int32_t>(kMaxIo));
}

void FuseSession::gave(fuse_ino_t ino, const struct stat& st) {
  std::lock_guard lock(mu_);
  inodes_.set_given(ino, Attr::of(st), given_until());
}

fuse_ino_t FuseSession::list_name(InodeTable::NameWalk& walk, const std::string& name, const struct stat& st,
                                  InodeTable::Clock::time_point now, InodeTable::Clock::time_point until, bool* held) {
  // A margin: the listing reaches the program a little after it is built.
  constexpr auto kMargin = std::chrono::milliseconds(200);
  // The owner, group and block size are the session's own: the rest of `st` is its `Attr`.
  const Attr attr = Attr::of(st);
  if (const fuse_ino_t ino = inodes_.child(walk, name)) {
    const InodeTable::Node* n = inodes_.find(ino);
    *held = n->lookups() > 0 && now + kMargin < inodes_.given_until(*n) && n->given() == attr;
    if (*held) return ino;
  }
  *held = false;
  const fuse_ino_t ino = inodes_.remember(walk, name, S_ISDIR(st.st_mode));
  inodes_.set_both(ino, attr, until);
  return ino;
}

bool FuseSession::unlinked(fuse_ino_t ino) const {
  std::lock_guard lock(mu_);
  const InodeTable::Node* n = inodes_.find(ino);
  return n != nullptr && n->unlinked();
}

fuse_ino_t FuseSession::known(fuse_ino_t parent, const std::string& name) const {
  std::lock_guard lock(mu_);
  return inodes_.child(parent, name);
}

void FuseSession::forget(fuse_ino_t ino, uint64_t count) {
  std::lock_guard lock(mu_);
  inodes_.forget(ino, count);
}

void FuseSession::unlink_name(fuse_ino_t parent, const std::string& name) {
  std::lock_guard lock(mu_);
  inodes_.unlink(parent, name);
}

void FuseSession::move_name(fuse_ino_t parent, const std::string& name, fuse_ino_t new_parent,
                            const std::string& new_name) {
  std::lock_guard lock(mu_);
  inodes_.move(parent, name, new_parent, new_name);
}

struct stat FuseSession::to_stat(const FileInfo& info, fuse_ino_t ino) const {
  struct stat st {};
  st.st_ino = ino;
  bool readonly = info.attributes & kAttributeReadonly;
  if (info.is_directory()) {
    st.st_mode = S_IFDIR | (readonly ? 0555 : 0755);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (readonly ? 0444 : 0644);
    st.st_nlink = 1;
    st.st_size = info.size;
  }
  st.st_uid = owner_uid_;
  st.st_gid = owner_gid_;
  st.st_blksize = kMaxIo;
  st.st_blocks = (std::max(info.allocation_size, info.size) + 511) / 512;
  st.st_atim = to_timespec(info.last_access_time);
  st.st_mtim = to_timespec(info.last_write_time);
  st.st_ctim = to_timespec(info.change_time ? info.change_time : info.last_write_time);
  // While the drive is idle a folder's write time looks fresh, so that programs that cache a folder by
  // its time list it again. Its change time stays the stored one (the driver hands it over as the
  // creation time): a reader that compares a folder's change time before and after reading what it
  // holds (tar) must not see a change that is none.
  if (info.is_directory() && info.creation_time != 0) st.st_ctim = to_timespec(info.creation_time);
  return st;
}

// ---- the operations

struct Ops {
  using OpenHandle = FuseSession::OpenHandle;

  static FuseSession& of(fuse_req_t req) { return *static_cast<FuseSession*>(fuse_req_userdata(req)); }

  // Runs `body`, which ends with exactly one reply; an exception before it becomes EIO.
  template <class F>
  static void guarded(fuse_req_t req, F&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      LOG(ERROR) << "file request failed: " << e.what();
      fuse_reply_err(req, EIO);
    }
  }

  static void init(void*, fuse_conn_info* conn) {
    conn->max_write = kMaxIo;
    conn->max_read = kMaxIo;
    conn->max_readahead = kMaxIo;
    // Writes go through to the driver at once; the kernel never holds dirty pages of the drive.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Cached pages stay valid only while the file's size and time are unchanged.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    // Every listing carries the attributes (not only its first part): a program that lists a folder and
    // then looks at each name (ls -l) asks nothing more.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }

  // Attributes of `path`, remembered under `parent`/`name` when `entry` is asked for.
  static void reply_entry(fuse_req_t req, FuseSession& s, fuse_ino_t parent, const std::string& name,
                          const FileInfo& info) {
    fuse_entry_param e{};
    e.attr = s.to_stat(info, 0);
    e.ino = s.remember(parent, name, e.attr);
    e.attr.st_ino = e.ino;
    e.generation = 1;
    e.attr_timeout = s.options_.cache_seconds;
    e.entry_timeout = s.options_.cache_seconds;
    if (fuse_reply_entry(req, &e) != 0) s.forget(e.ino, 1);
  }

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      bool found;
      std::string dir = s.path_of(parent, &found);
      if (!found) return (void)fuse_reply_err(req, ESTALE);
      std::string path = child_path(dir, name);
      FileInfo info;
      DWORD rc = FileSystem::to_driver_path(path).empty() ? ERROR_FILE_NOT_FOUND
                                                          : s.fs_.lookup(path, &info, identity_of(req));
      if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        // Remembered as absent for a moment: each miss costs the file system a remote listing.
        fuse_entry_param e{};
        e.entry_timeout = s.options_.cache_seconds;
        return (void)fuse_reply_entry(req, &e);
      }
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      reply_entry(req, s, parent, name, info);
    });
  }

  static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    of(req).forget(ino, count);
    fuse_reply_none(req);
  }

  static void forget_multi(fuse_req_t req, size_t count, fuse_forget_data* list) {
    for (size_t i = 0; i < count; ++i) of(req).forget(list[i].ino, list[i].nlookup);
    fuse_reply_none(req);
  }

  // A file whose name is gone (unlinked, or moved away under its open handles) has no name to ask for
  // its attributes: its size follows its handles' writes here.
  static void note_size(FuseSession& s, fuse_ino_t ino, off_t size, bool exact) {
    std::lock_guard lock(s.mu_);
    const InodeTable::Node* n = s.inodes_.find(ino);
    if (n == nullptr || n->directory()) return;
    Attr st = s.inodes_.last(ino);
    st.size = exact ? size : std::max<int64_t>(st.size, size);
    st.blocks = (st.size + 511) / 512;
    s.inodes_.set_last(ino, st);
    s.attributes_current_.erase(ino);
  }

  // Whether a handle given to the kernel is open on the file `ino` (mu_ held).
  static bool open_locked(const FuseSession& s, fuse_ino_t ino) {
    return std::any_of(s.handles_.begin(), s.handles_.end(),
                       [&](const auto& h) { return h.second->ino == ino && !h.second->directory; });
  }

  // Current attributes of `ino`; an unlinked file or folder answers what was last known of it.
  static DWORD attributes(FuseSession& s, fuse_ino_t ino, const Identity& who, struct stat* st) {
    {
      // Its old path may name another entry by now.
      std::lock_guard lock(s.mu_);
      const InodeTable::Node* n = s.inodes_.find(ino);
      if (n != nullptr && n->unlinked()) {
        *st = s.stat_of(s.inodes_.last(ino), ino);
        return 0;
      }
    }
    bool found;
    std::string path = s.path_of(ino, &found);
    if (!found) return ERROR_FILE_NOT_FOUND;
    FileInfo info;
    DWORD rc = s.fs_.lookup(path, &info, who);
    std::lock_guard lock(s.mu_);
    const InodeTable::Node* n = s.inodes_.find(ino);
    if ((rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) && n != nullptr &&
        (n->unlinked() || (!n->directory() && open_locked(s, ino)))) {
      // An open file keeps existing for its handles though its name went (a move undone by the drive
      // takes the name back while programs hold the file by it).
      *st = s.stat_of(s.inodes_.last(ino), ino);
      return 0;
    }
    if (rc != 0) return rc;
    *st = s.to_stat(info, ino);
    s.inodes_.set_last(ino, Attr::of(*st));
    if (n != nullptr && !n->directory() && open_locked(s, ino)) s.attributes_current_.insert(ino);
    return 0;
  }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    guarded(req, [&] {
      struct stat st {};
      FuseSession& s = of(req);  // the request is gone once answered
      DWORD rc = attributes(s, ino, identity_of(req), &st);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      if (fuse_reply_attr(req, &st, s.options_.cache_seconds) == 0) s.gave(ino, st);
    });
  }

  // Sets the times and the read-only mode that `to_set` names through the handle `h`.
  static DWORD change_times(FuseSession& s, fuse_ino_t ino, const struct stat* attr, int to_set, const Identity& who,
                         FileSystem::Handle h) {
    const bool times = to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                                 FUSE_SET_ATTR_MTIME_NOW);
    const bool write_time_given = to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
    const bool access_time_given = to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW);
    uint32_t attrs = 0;
    if (to_set & FUSE_SET_ATTR_MODE) {
      bool directory = S_ISDIR(attr->st_mode);
      {
        std::lock_guard lock(s.mu_);
        const InodeTable::Node* n = s.inodes_.find(ino);
        directory = n != nullptr && n->directory();
      }
      bool readonly = (attr->st_mode & 0222) == 0;
      attrs = directory ? (kAttributeDirectory | (readonly ? kAttributeReadonly : 0))
                        : (readonly ? kAttributeReadonly : kAttributeNormal);
    }
    // A write time alone (tar's, cp -p's) goes alone: the file system keeps the access time the file has
    // (an access time of 0 is "unchanged"), and no request asks for it first. A file whose name went
    // meanwhile is answered as before, from what was last known of it.
    if (write_time_given && !access_time_given && !s.unlinked(ino)) {
      const int64_t write_time =
          (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now_filetime() : to_filetime(attr->st_mtim);
      const DWORD rc = s.fs_.set_times(h, 0, write_time, attrs);
      if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
    }
    int64_t access_time = 0, write_time = 0;
    if (times) {
      // Both times always go together: the one not changed keeps its current value.
      struct stat now {};
      DWORD rc = attributes(s, ino, who, &now);
      if (rc != 0) return rc;
      access_time = to_filetime(now.st_atim);
      write_time = to_filetime(now.st_mtim);
      if (to_set & FUSE_SET_ATTR_ATIME_NOW) access_time = now_filetime();
      else if (to_set & FUSE_SET_ATTR_ATIME) access_time = to_filetime(attr->st_atim);
      if (to_set & FUSE_SET_ATTR_MTIME_NOW) write_time = now_filetime();
      else if (to_set & FUSE_SET_ATTR_MTIME) write_time = to_filetime(attr->st_mtim);
    }
    return s.fs_.set_times(h, access_time, write_time, attrs);
  }

  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      Identity who = identity_of(req);
      if (((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != s.owner_uid_) ||
          ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != s.owner_gid_)) {
        return (void)fuse_reply_err(req, EPERM);
      }
      // What the call changes, through a handle on the file.
      auto change = [&](FileSystem::Handle h) -> DWORD {
        if (to_set & FUSE_SET_ATTR_SIZE) {
          if (attr->st_size < 0) return ERROR_INVALID_PARAMETER;
          DWORD rc = s.fs_.set_end_of_file(h, attr->st_size);
          if (rc != 0) return rc;
          note_size(s, ino, attr->st_size, true);
        }
        if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW |
                      FUSE_SET_ATTR_MODE)) {
          return change_times(s, ino, attr, to_set, who, h);
        }
        return 0;
      };
      DWORD rc = 0;
      if (fi) {
        rc = change(reinterpret_cast<OpenHandle*>(fi->fh)->handle);
      } else if (to_set & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                           FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_MODE)) {
        // A removed folder held open: its old path may name a new object, which is not the one to change.
        if (s.unlinked(ino)) return (void)fuse_reply_err(req, ENOENT);
        bool found;
        std::string path = s.path_of(ino, &found);
        if (!found) return (void)fuse_reply_err(req, ESTALE);
        // A file a program holds open (tar setting a time right after its writes) lends its handle.
        uint32_t access = (to_set & FUSE_SET_ATTR_SIZE) ? kGenericWrite : kWriteAttributes;
        rc = s.fs_.with_handle(path, access, who, change);
      }
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      struct stat st {};
      rc = attributes(s, ino, who, &st);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      if ((to_set & FUSE_SET_ATTR_SIZE) && S_ISREG(st.st_mode)) st.st_size = attr->st_size;
      fuse_reply_attr(req, &st, of(req).options_.cache_seconds);
    });
  }

  // Gives the handle to the kernel; a request the caller gave up on meanwhile gets it closed again.
  static void hand_over(fuse_req_t req, FuseSession& s, std::unique_ptr<OpenHandle> h, fuse_file_info* fi,
                        const fuse_entry_param* entry) {
    OpenHandle* raw = h.get();
    fi->fh = reinterpret_cast<uint64_t>(raw);
    {
      std::lock_guard lock(s.mu_);
      s.handles_[raw] = std::move(h);
    }
    int rc = entry ? fuse_reply_create(req, entry, fi) : fuse_reply_open(req, fi);
    if (rc == 0) return;
    h = s.take(raw);
    s.fs_.close(h->handle);
    if (entry) s.forget(entry->ino, 1);
  }

  // Whether the kernel may keep the file's cached pages: only while its size and time are unchanged.
  static bool keep_cache(FuseSession& s, fuse_ino_t ino, const struct stat& st) {
    std::lock_guard lock(s.mu_);
    return s.inodes_.keep_pages(ino, st.st_size, to_filetime(st.st_mtim));
  }

  // The kernel's own page cache serves the drive only in cache mode 1: with none (0) every read reaches
  // the driver, and in mode 2 the driver answers from the memory cache. True when it is off for `fi`.
  static bool uncached(FuseSession& s, fuse_file_info* fi) {
    if (s.fs_.volume()->cache_mode() == 1) return false;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return true;
  }

  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      Identity who = identity_of(req);
      bool found;
      std::string path = s.path_of(ino, &found);
      if (!found) return (void)fuse_reply_err(req, ESTALE);
      auto h = std::make_unique<OpenHandle>();
      h->ino = ino;
      bool truncate = fi->flags & O_TRUNC;
      DWORD rc = s.fs_.open(path, truncate ? kOverwrite : kOpen, access_of(fi->flags), 0, 0, &h->handle, who);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      const bool page_cache = !uncached(s, fi);
      struct stat st {};
      if (!truncate && attributes(s, ino, who, &st) == 0 && page_cache) {
        fi->keep_cache = keep_cache(s, ino, st);
        // The file system may have learnt a new size at this open (the file changed remotely): the
        // kernel asks for the attributes again rather than cut reads at a size it kept from before.
        // Attributes only, no pages and no lock of the kernel's: safe inside the request.
        if (!fi->keep_cache && !s.ended()) fuse_lowlevel_notify_inval_inode(s.se_.get(), ino, -1, 0);
      } else {
        std::lock_guard lock(s.mu_);
        s.inodes_.drop_pages(ino);
      }
      h->wrote = truncate;
      hand_over(req, s, std::move(h), fi, nullptr);
    });
  }

  // The path a new entry `name` in folder `parent` gets; false once the error has been replied.
  static bool new_child(fuse_req_t req, FuseSession& s, fuse_ino_t parent, const char* name, std::string* path) {
    bool found;
    std::string dir = s.path_of(parent, &found);
    if (!found) {
      fuse_reply_err(req, ESTALE);
      return false;
    }
    *path = child_path(dir, name);
    if (FileSystem::to_driver_path(*path).empty()) {
      fuse_reply_err(req, name_error(*path));
      return false;
    }
    return true;
  }

  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      Identity who = identity_of(req);
      std::string path;
      if (!new_child(req, s, parent, name, &path)) return;
      bool pending = false;
      if (s.fs_.in_use(path, false, &pending) && pending) {
        // The old file of this name is still open somewhere; its delete waits for that handle.
        return (void)fuse_reply_err(req, EBUSY);
      }
      Disposition d = (fi->flags & O_EXCL) ? kCreate : (fi->flags & O_TRUNC) ? kOverwriteIf : kOpenIf;
      auto h = std::make_unique<OpenHandle>();
      bool created = false;
      DWORD rc = s.fs_.create(path, d, access_of(fi->flags), kAttributeNormal, &h->handle, who, &created);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      FileInfo info;
      if (created) {
        // New and empty: nothing to ask the file system about it.
        info.attributes = kAttributeNormal;
        info.creation_time = info.last_access_time = info.last_write_time = info.change_time = now_filetime();
      } else if (rc = s.fs_.lookup(path, &info, who); rc != 0) {
        s.fs_.close(h->handle);
        return (void)fuse_reply_err(req, errno_of(rc));
      }
      fuse_entry_param e{};
      e.attr = s.to_stat(info, 0);
      e.ino = s.remember(parent, name, e.attr);
      e.attr.st_ino = e.ino;
      e.generation = 1;
      e.attr_timeout = s.options_.cache_seconds;
      e.entry_timeout = s.options_.cache_seconds;
      h->ino = e.ino;
      h->wrote = true;
      uncached(s, fi);
      {
        std::lock_guard lock(s.mu_);
        s.inodes_.drop_pages(e.ino);
      }
      hand_over(req, s, std::move(h), fi, &e);
    });
  }

  static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      auto* h = reinterpret_cast<OpenHandle*>(fi->fh);
      // Answered straight from the request's buffer: no copy of the bytes on the way.
      s.fs_.read(h->handle, offset, static_cast<uint32_t>(std::min<size_t>(size, kMaxIo)),
                 [&](DWORD rc, const uint8_t* data, uint32_t got) {
                   if (rc != 0 && got == 0) return (void)fuse_reply_err(req, errno_of(rc));
                   fuse_reply_buf(req, reinterpret_cast<const char*>(data), got);
                 });
    });
  }

  static void write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
                    fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      auto* h = reinterpret_cast<OpenHandle*>(fi->fh);
      uint32_t done = 0;
      DWORD rc = s.fs_.write(h->handle, offset, data, static_cast<uint32_t>(std::min<size_t>(size, kMaxIo)), &done);
      if (done > 0) h->wrote = true;
      if (done > 0) note_size(s, ino, offset + static_cast<off_t>(done), false);
      if (rc != 0 && done == 0) return (void)fuse_reply_err(req, errno_of(rc));
      if (rc == 0 && done < size) return (void)fuse_reply_err(req, EIO);  // a short write is a failed write
      fuse_reply_write(req, done);
    });
  }

  static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      std::unique_ptr<OpenHandle> h = s.take(reinterpret_cast<OpenHandle*>(fi->fh));
      if (!h) return (void)fuse_reply_err(req, 0);
      s.fs_.close(h->handle);
      bool known = false;
      struct stat st {};
      {
        std::lock_guard lock(s.mu_);
        if (s.attributes_current_.erase(ino) != 0 && h->wrote && !h->directory) {
          st = s.stat_of(s.inodes_.last(ino), ino);
          known = true;
        }
        // Another handle still open on the file keeps its own record.
        if (known && open_locked(s, ino)) s.attributes_current_.insert(ino);
      }
      if (h->wrote && !h->directory) {
        // What the kernel's pages hold now is the file as written: as last asked for when no write came
        // since, else asked for now.
        if (known || attributes(s, ino, Identity{s.owner_uid_, s.owner_gid_, 0, 0}, &st) == 0) keep_cache(s, ino, st);
      }
      fuse_reply_err(req, 0);
    });
  }

  static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      // A removed folder (a held handle's "."): its old path may name a new folder by now.
      if (s.unlinked(ino)) return (void)fuse_reply_err(req, ENOENT);
      bool found;
      std::string path = s.path_of(ino, &found);
      if (!found) return (void)fuse_reply_err(req, ESTALE);
      auto h = std::make_unique<OpenHandle>();
      h->ino = ino;
      h->directory = true;
      DWORD rc = s.fs_.open(path, kOpen, kListDirectory, kAttributeDirectory, kDirectoryFile, &h->handle,
                            identity_of(req));
      if (rc == ERROR_PATH_NOT_FOUND) return (void)fuse_reply_err(req, ENOTDIR);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      hand_over(req, s, std::move(h), fi, nullptr);
    });
  }

  // The folder's entries, listed into the handle at offset 0 (and on a handle not listed yet). False
  // after replying with the error.
  static bool load_listing(fuse_req_t req, FuseSession& s, fuse_ino_t ino, off_t offset, OpenHandle* h) {
    if (offset != 0 && h->listed) return true;
    std::vector<DirEntry> all;
    DWORD rc = s.fs_.list(h->handle, &all);
    if (rc != 0) {
      fuse_reply_err(req, errno_of(rc));
      return false;
    }
    bool found;
    std::string dir = s.path_of(ino, &found);
    // Nothing open below the folder (the usual case): no entry is delete-pending, and none is asked about.
    const bool open_below = s.fs_.in_use(dir, true);
    // Sifted in place: the entries kept move up over those left out.
    auto kept = all.begin();
    for (auto& e : all) {
      if (e.name == "." || e.name == "..") continue;
      bool pending = false;
      // A file deleted while open elsewhere keeps existing until its last close, but not its name.
      if (open_below && s.fs_.in_use(child_path(dir, e.name.c_str()), false, &pending) && pending) continue;
      // Listings are sifted as they become rows; this holds for names that reach the drive otherwise
      // (rows made here or stored before).
      if (const std::string why = unusable_name(dir, e.name); !why.empty()) {
        say_left_out(child_path(dir, e.name.c_str()), why);
        continue;
      }
      if (&e != &*kept) *kept = std::move(e);
      ++kept;
    }
    all.erase(kept, all.end());
    h->entries = std::move(all);
    h->listed = true;
    return true;
  }

  // Offsets: 1 is ".", 2 is "..", 3 + i is entry i. With `plus`, each entry carries its attributes and
  // counts as a lookup, so that `ls -l` needs no request per name.
  static void list_entries(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      auto* h = reinterpret_cast<OpenHandle*>(fi->fh);
      if (!load_listing(req, s, ino, offset, h)) return;
      fuse_ino_t parent;
      {
        std::lock_guard lock(s.mu_);
        const InodeTable::Node* n = s.inodes_.find(ino);
        parent = n != nullptr ? n->parent : 0;
      }
      // Not zeroed: the kernel asks for up to 1 MiB a call (its largest request), and only the `used`
      // bytes go out.
      std::unique_ptr<char[]> buffer(new char[size]);
      size_t used = 0;
      // The names go through the inode table in order, under its lock, a batch at a time.
      constexpr int kBatch = 256;
      InodeTable::NameWalk walk(ino);
      std::unique_lock names(s.mu_, std::defer_lock);
      int batch = 0;
      InodeTable::Clock::time_point now, until;
      for (off_t next = offset + 1;; ++next) {
        const char* name;
        fuse_entry_param e{};
        bool remembered = false;
        if (next == 1 || next == 2) {
          name = next == 1 ? "." : "..";
          e.attr.st_ino = next == 1 ? ino : parent;
          e.attr.st_mode = S_IFDIR;
        } else {
          size_t i = static_cast<size_t>(next - 3);
          if (i >= h->entries.size()) break;
          const DirEntry& d = h->entries[i];
          name = d.name.c_str();
          if (plus) {
            e.attr = s.to_stat(d.info, 0);
            if (!names.owns_lock()) {
              names.lock();
              now = InodeTable::Clock::now();
              until = s.given_until();
            }
            bool held;
            const fuse_ino_t known = s.list_name(walk, d.name, e.attr, now, until, &held);
            if (held) {
              // The kernel has this entry as it is: a bare name spares it (and us) the update.
              e.attr.st_ino = known;
            } else {
              e.ino = known;
              e.attr.st_ino = e.ino;
              e.generation = 1;
              e.attr_timeout = s.options_.cache_seconds;
              e.entry_timeout = s.options_.cache_seconds;
              remembered = true;
            }
          } else {
            fuse_ino_t known = s.known(ino, d.name);
            e.attr.st_ino = known ? known : 0xFFFFFFFF;  // zero would hide the entry from readdir(3)
            e.attr.st_mode = d.info.is_directory() ? S_IFDIR : S_IFREG;
          }
        }
        size_t need = plus ? fuse_add_direntry_plus(req, buffer.get() + used, size - used, name, &e, next)
                           : fuse_add_direntry(req, buffer.get() + used, size - used, name, &e.attr, next);
        if (need > size - used) {
          if (remembered) s.inodes_.forget(e.ino, 1);  // not handed to the kernel
          break;
        }
        used += need;
        if (names.owns_lock() && ++batch == kBatch) {
          names.unlock();
          batch = 0;
        }
      }
      if (names.owns_lock()) names.unlock();
      fuse_reply_buf(req, buffer.get(), used);
    });
  }

  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    list_entries(req, ino, size, offset, fi, false);
  }

  static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    list_entries(req, ino, size, offset, fi, true);
  }

  static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      std::unique_ptr<OpenHandle> h = s.take(reinterpret_cast<OpenHandle*>(fi->fh));
      if (!h) return (void)fuse_reply_err(req, 0);
      s.fs_.close(h->handle);
      fuse_reply_err(req, 0);
    });
  }

  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      Identity who = identity_of(req);
      std::string path;
      if (!new_child(req, s, parent, name, &path)) return;
      FileSystem::Handle h = 0;
      DWORD rc = s.fs_.open(path, kCreate, kListDirectory, kAttributeDirectory, kDirectoryFile, &h, who);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      s.fs_.close(h);
      FileInfo info;
      rc = s.fs_.lookup(path, &info, who);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      reply_entry(req, s, parent, name, info);
    });
  }

  static void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      Identity who = identity_of(req);
      bool found;
      std::string dir = s.path_of(parent, &found);
      if (!found) return (void)fuse_reply_err(req, ESTALE);
      std::string path = child_path(dir, name);
      FileInfo info;
      DWORD rc = s.fs_.lookup(path, &info, who);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      if (info.is_directory() != directory) return (void)fuse_reply_err(req, directory ? ENOTDIR : EISDIR);
      rc = s.fs_.remove(path, who);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      if (fuse_ino_t ino = s.known(parent, name)) {
        // What open handles will answer from now on: the file as it was when its name went.
        struct stat st = s.to_stat(info, ino);
        std::lock_guard lock(s.mu_);
        s.inodes_.set_last(ino, Attr::of(st));
      }
      s.unlink_name(parent, name);
      fuse_reply_err(req, 0);
    });
  }
  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove(req, parent, name, false); }
  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove(req, parent, name, true); }

  static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
                     unsigned int flags) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      Identity who = identity_of(req);
      if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
      bool found_a, found_b;
      std::string from = child_path(s.path_of(parent, &found_a), name);
      std::string to = child_path(s.path_of(new_parent, &found_b), new_name);
      if (!found_a || !found_b) return (void)fuse_reply_err(req, ESTALE);
      if (FileSystem::to_driver_path(to).empty()) return (void)fuse_reply_err(req, name_error(to));
      if (from == to) return (void)fuse_reply_err(req, 0);
      FileInfo source, target;
      DWORD rc = s.fs_.lookup(from, &source, who);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      if (source.is_directory() && (to.rfind(from + "/", 0) == 0)) return (void)fuse_reply_err(req, EINVAL);
      // Open files below a moved folder would keep their old names in the library.
      if (source.is_directory() && still_in_use(s.fs_, from, true)) {
        return (void)fuse_reply_err(req, EBUSY);
      }
      rc = s.fs_.lookup(to, &target, who);
      if (rc == 0) {
        if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
        if (target.is_directory() && !source.is_directory()) return (void)fuse_reply_err(req, EISDIR);
        if (!target.is_directory() && source.is_directory()) return (void)fuse_reply_err(req, ENOTDIR);
        // One still open elsewhere cannot be replaced.
        if (still_in_use(s.fs_, to, false) || still_in_use(s.fs_, to, true)) return (void)fuse_reply_err(req, EBUSY);
        // A file is replaced by the move itself, in one step: removed first, a process ended between the
        // two would lose both the old and the new content. A folder (empty) goes first.
        rc = target.is_directory() ? s.fs_.remove(to, who) : s.fs_.may_remove(to, who);
        if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      } else if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
        return (void)fuse_reply_err(req, errno_of(rc));
      } else if (still_in_use(s.fs_, to, false)) {
        return (void)fuse_reply_err(req, EBUSY);  // a delete-pending file still holds the name
      }
      FileSystem::Handle h = 0;
      rc = s.fs_.open(from, kOpen, kDeleteAccess, 0, 0, &h, who);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      rc = s.fs_.rename(h, to);
      s.fs_.close(h);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      s.move_name(parent, name, new_parent, new_name);
      fuse_reply_err(req, 0);
    });
  }

  static void statfs(fuse_req_t req, fuse_ino_t) {
    guarded(req, [&] {
      FuseSession& s = of(req);
      int64_t total = 0, free = 0;
      DWORD rc = s.fs_.volume_size(&total, &free);
      if (rc != 0) return (void)fuse_reply_err(req, errno_of(rc));
      bool known;
      {
        std::lock_guard lock(s.mu_);
        known = s.volume_id_known_;
      }
      if (!known) {
        std::string label;
        uint32_t id = 0;
        if (s.fs_.volume_label(&label, &id) == 0) {
          std::lock_guard lock(s.mu_);
          s.volume_id_ = id;
          s.volume_id_known_ = true;
        }
      }
      uint16_t sector = 512;
      if (auto storage = Driver::instance().storage(s.storage_id_)) sector = storage->sector_size;
      struct statvfs st {};
      st.f_bsize = sector;
      st.f_frsize = sector;
      st.f_blocks = static_cast<fsblkcnt_t>(total);
      st.f_bfree = static_cast<fsblkcnt_t>(free);
      st.f_bavail = static_cast<fsblkcnt_t>(free);
      st.f_namemax = 255;
      {
        std::lock_guard lock(s.mu_);
        st.f_fsid = s.volume_id_;
      }
      fuse_reply_statfs(req, &st);
    });
  }

  static void refuse(fuse_req_t req) { fuse_reply_err(req, EPERM); }
  static void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req); }
  static void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req); }
  static void mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); }
};

const fuse_lowlevel_ops& FuseSession::operations() {
  // No flush, fsync or fsyncdir: every write reaches the driver as it is made, so they have nothing to do.
  // Unanswered (libfuse says ENOSYS), the kernel takes them as done from then on and stops sending them,
  // which spares each close a round trip to the drive.
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Ops::init;
    o.lookup = Ops::lookup;
    o.forget = Ops::forget;
    o.forget_multi = Ops::forget_multi;
    o.getattr = Ops::getattr;
    o.setattr = Ops::setattr;
    o.mknod = Ops::mknod;
    o.mkdir = Ops::mkdir;
    o.unlink = Ops::unlink;
    o.rmdir = Ops::rmdir;
    o.symlink = Ops::symlink;
    o.rename = Ops::rename;
    o.link = Ops::link;
    o.open = Ops::open;
    o.read = Ops::read;
    o.write = Ops::write;
    o.release = Ops::release;
    o.opendir = Ops::opendir;
    o.readdir = Ops::readdir;
    o.readdirplus = Ops::readdirplus;
    o.releasedir = Ops::releasedir;
    o.statfs = Ops::statfs;
    o.create = Ops::create;
    return o;
  }();
  return ops;
}

}  // namespace kernel
