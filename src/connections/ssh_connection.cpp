#include "connections/ssh_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "connections/sftp_lister.h"
#include "connections/upload_parts.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/network_state.h"
#include "core/transport.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace {

constexpr unsigned kAttempts = 3;                 // tries of one request across reconnections
constexpr int64_t kReadWindow = 4 * 1024 * 1024;  // most one sequential read asks for
constexpr size_t kAheadBlocks = 4;                // windows the background read-ahead keeps ready
constexpr int64_t kUploadBlock = 1024 * 1024;     // bytes of the cache file read at a time for an upload
constexpr int64_t kUploadWindow = 4 * kUploadBlock;  // bytes an upload keeps in flight
// libssh2 cuts a write into requests of at most 30,000 bytes, each with a header of 25 bytes and the handle.
constexpr int64_t kWriteRequest = 30000;
constexpr int64_t kWriteHeader = 25 + 256;
constexpr int64_t kSkipLimit = 2 * 1024 * 1024;   // most bytes a read skips and keeps for another
constexpr uint64_t kTenTiB = 10995116277760ULL;
// A listing refused for its length: no libssh2 code, and no link error (reconnecting would not help).
constexpr int kListingTooLong = 1;
constexpr long kOpenRead = LIBSSH2_FXF_READ;
constexpr long kOpenNew = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
constexpr long kRenameFlags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;

// The process ends here only while the drive starts: the controlling application reads the code.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string collapse_slashes(std::string s) {
  for (size_t at = 0; (at = s.find("//", at)) != std::string::npos;) s.erase(at, 1);
  return s;
}

int sftp_error(LIBSSH2_SESSION* session, int rc) {
  // libssh2 reports most failures as -1 from handle-level calls; the session knows the real code.
  if (rc == -1 && session) return libssh2_session_last_errno(session);
  return rc;
}

// A link that stayed down through every attempt is no answer of the server: a transport failure, tried
// again without telling anyone; anything else the server said is a failure.
ConnectionResult sftp_result(int rc) {
  if (rc == 0) return ConnectionResultSuccess();
  return ConnectionResultError(SSHSession::link_error(rc) ? RESULT_TRANSPORT : RESULT_FAILURE);
}

unsigned long server_status(LIBSSH2_SFTP* sftp) { return sftp ? libssh2_sftp_last_error(sftp) : 0; }

}  // namespace

SSHConnection::SSHConnection() {
  preserves_mtime = 1;
  deletion_settle_seconds = 1;
  paces_own_calls = 1;
}

SSHConnection::~SSHConnection() {
  if (!session_) return;
  {
    std::map<std::string, std::shared_ptr<PathReader>> readers;  // their background reads end here
    {
      std::lock_guard lock(handles_mutex_);
      readers.swap(download_locks_);
    }
  }
  session_->stop_keepalive();
  std::lock_guard lock(session_->mutex());
  drop_session_locked();
}

void SSHConnection::finish_setup() {
  // Remote root: "." when absent or empty; a relative value is made explicit; "~" is the login folder.
  auto it = options.find("remotePath");
  std::string root = it == options.end() ? "." : it->second;
  if (root.empty()) root = ".";
  if (root[0] != '/' && root[0] != '~' && root[0] != '.') root = "./" + root;
  std::replace(root.begin(), root.end(), '~', '.');
  remote_root_ = root;

  methods_.clear();
  auto methods = options.find("authMethods");
  tokenize(methods == options.end() ? "agent,password,keyboard-interactive" : methods->second, ',', methods_);

  if (auto port = options.find("port"); port != options.end()) {
    port_text_ = port->second;
    port_ = std::strtoll(port_text_.c_str(), nullptr, 10);
  }

  SSHSettings settings;
  settings.host = options.count("host") ? options["host"] : std::string();
  settings.port_text = port_text_;
  settings.username = options.count("username") ? options["username"] : std::string();
  settings.methods = methods_;
  settings.known_hosts_file = known_hosts_file();
  parts_.set_file(settings.known_hosts_file.substr(0, settings.known_hosts_file.rfind('/') + 1) + "partial_uploads");
  settings.timeout_ms = timeout_ms_;
  session_ = std::make_unique<SSHSession>(settings, [this] { return prompt_credentials(); });
  session_->start_keepalive(std::chrono::seconds(60), [this] { ensure_authorization(); });
}

std::string SSHConnection::known_hosts_file() const {
  auto get = [this](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  return platform::local_app_data() + "/Corvaltine/" + get("type") + "-" + get("id") + "/known_hosts";
}

std::string SSHConnection::server_path(const std::string& path) const { return collapse_slashes(remote_root_ + path); }

void SSHConnection::ensure_authorization() {
  if (!session_) finish_setup();
  // A session that is up needs nothing: asked without its lock, which a transfer holds for its whole
  // length (a background listing), so that a folder listed before answers at once meanwhile.
  if (session_->connected()) return;
  std::lock_guard lock(session_->mutex());
  connect_locked();
}

bool SSHConnection::connect_locked() {
  if (session_->connected()) return true;
  if (session_->session()) drop_session_locked();  // lost (keep-alive): free it with its handles
  SSHConnectStatus status = session_->connect();
  if (status == SSHConnectStatus::ok) {
    ever_connected_ = true;
    authorized = 1;
    // The server answered: whatever said the network was gone (a shell "offline") no longer holds.
    network_online = 1;
    remove_left_parts_locked();
    return true;
  }
  authorized = 0;
  if (!ever_connected_) {
    switch (status) {
      case SSHConnectStatus::unresolvable: end_process(1);
      case SSHConnectStatus::unreachable: end_process(2);
      case SSHConnectStatus::no_session: return false;
      default: end_process(0);  // the cause went to the controlling application already
    }
  }
  // Later losses do not end the drive: it stays offline and the next request tries again.
  return false;
}

void SSHConnection::close_folder_locked(LIBSSH2_SFTP_HANDLE* folder) {
  LIBSSH2_SESSION* session = session_->session();
  libssh2_session_set_blocking(session, 0);
  const int rc = libssh2_sftp_close_handle(folder);
  libssh2_session_set_blocking(session, 1);
  if (rc != LIBSSH2_ERROR_EAGAIN) return;
  // A close not sent whole must go out before any other packet can: it is finished now.
  if ((libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) {
    libssh2_sftp_close_handle(folder);
    return;
  }
  closing_folders_.emplace_back(folder, session_->generation());
}

void SSHConnection::finish_folder_closes_locked() {
  for (const auto& [folder, generation] : closing_folders_) {
    // A handle of a session gone otherwise went with it.
    if (session_->session() && generation == session_->generation()) libssh2_sftp_close_handle(folder);
  }
  closing_folders_.clear();
}

void SSHConnection::drop_session_locked() {
  finish_folder_closes_locked();
  lister_.reset();  // its channel goes with the session
  {
    std::lock_guard lock(handles_mutex_);
    // Closing frees each handle even over a dead link (where it gives up at once, see mark_broken).
    if (session_->session()) {
      for (auto& [path, h] : read_handles_) {
        if (h.generation == session_->generation()) libssh2_sftp_close_handle(h.handle);
      }
      for (LIBSSH2_SFTP_HANDLE* h : upload_handles_) libssh2_sftp_close_handle(h);
    }
    read_handles_.clear();
    upload_handles_.clear();
  }
  if (session_->session()) ++links_dropped;
  session_->reset();
}

void SSHConnection::pause_before_attempt(unsigned attempt) {
  if (attempt == 0) return;
  back_off(attempt - 1);
  sleep_for_rate();
  reset_sleep();
}

template <class Request>
int SSHConnection::with_session(Request request) {
  int rc = LIBSSH2_ERROR_SOCKET_DISCONNECT;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    pause_before_attempt(attempt);
    std::lock_guard lock(session_->mutex());
    if (!connect_locked()) continue;
    rc = request();
    if (!SSHSession::link_error(rc)) return rc;
    std::fprintf(stderr, "SFTP link lost (%d), reconnecting\n", rc);
    session_->mark_broken();
    drop_session_locked();
  }
  return rc;
}

ConnectionResult SSHConnection::listdir(std::string path, std::string, std::vector<RepoObject>& entries) {
  std::fprintf(stderr, "libssh2_sftp_open(%s)!\n", path.c_str());
  if (!session_) return ConnectionResultError();
  const std::string folder = server_path(path);
  const int64_t max_entries = reply_limits().listing_entries;
  std::vector<RepoObject> listed;
  unsigned long status = 0;  // what the server said of a listing it refused
  int rc = with_session([&]() -> int {
    listed.clear();
    status = 0;
    LIBSSH2_SFTP* sftp = session_->sftp();
    int64_t read = 0;
    // False once the listing is too long: a server that names entries without end must not fill the memory.
    auto take = [&](std::string_view name, LIBSSH2_SFTP_ATTRIBUTES attrs) {
      if (read++ >= max_entries) return false;
      if (name == "." || name == "..") return true;
      RepoObject o;
      o.name = name;
      if (parts_.hides(folder, o.name)) return true;  // an upload's bytes on their way, never a file of the drive
      bool is_link = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISLNK(attrs.permissions);
      if (is_link) {
        // A link shows as what it points to, with the target's size and times.
        std::string link = collapse_slashes(folder + "/" + o.name);
        LIBSSH2_SFTP_ATTRIBUTES target{};
        if (libssh2_sftp_stat_ex(sftp, link.c_str(), static_cast<unsigned>(link.size()), LIBSSH2_SFTP_STAT, &target) ==
            0) {
          attrs = target;
        }
      }
      if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
        o.isdir = LIBSSH2_SFTP_S_ISDIR(attrs.permissions) ? 1 : 0;
        o.permissions = 0755;
      }
      if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) o.size = static_cast<int64_t>(attrs.filesize);
      o.mtime = static_cast<int32_t>(attrs.mtime);
      o.atime = static_cast<int32_t>(attrs.atime);
      listed.push_back(std::move(o));
      return true;
    };
    auto too_long = [&] {
      CLOG(WARNING, "http") << "Listing of " << path << " holds more than " << max_entries << " entries: refused";
      return kListingTooLong;
    };
    if (!lister_ || lister_generation_ != session_->generation()) {
      lister_ = std::make_unique<SftpLister>(session_->session());
      lister_generation_ = session_->generation();
    }
    if (lister_->usable()) {
      bool stopped = false;
      const SftpLister::Result r = lister_->list(folder, take, &stopped);
      if (lister_->usable()) {
        if (stopped) return too_long();
        status = r.status;
        return r.rc;
      }
    }

    finish_folder_closes_locked();
    LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_open_ex(sftp, folder.c_str(), static_cast<unsigned>(folder.size()), 0, 0,
                                                    LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
      int err = libssh2_session_last_errno(session_->session());
      if (err == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        std::fprintf(stderr, "Unable to open dir with SFTP\n");
        status = server_status(sftp);
      }
      return err ? err : LIBSSH2_ERROR_SFTP_PROTOCOL;
    }
    CLOG(INFO, "http") << "sftp_open" << path;
    std::vector<char> name(4096), longentry(4096);
    int result = 0;
    for (;;) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), longentry.data(), longentry.size(), &attrs);
      if (n == 0) break;
      if (n < 0) {
        // A broken listing must not look complete: the merge would drop every entry not seen.
        result = sftp_error(session_->session(), n);
        if (result >= 0) result = LIBSSH2_ERROR_SFTP_PROTOCOL;
        if (result == LIBSSH2_ERROR_SFTP_PROTOCOL) status = server_status(sftp);
        if (SSHSession::link_error(result)) session_->mark_broken();
        break;
      }
      if (!take(std::string_view(name.data(), static_cast<size_t>(n)), attrs)) {
        result = too_long();
        break;
      }
    }
    if (SSHSession::link_error(result)) {
      libssh2_sftp_close_handle(dir);  // gives up at once over the broken link
    } else {
      close_folder_locked(dir);
    }
    return result;
  });
  if (rc != 0) {
    // A folder that is not there is told apart: the queue settles deletions of what is already gone.
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && status == LIBSSH2_FX_NO_SUCH_FILE) {
      return ConnectionResultError(RESULT_NOT_FOUND);
    }
    return ConnectionResultError();
  }
  if (entries.empty()) {
    entries.swap(listed);
  } else {
    entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  return ConnectionResultSuccess();
}

LIBSSH2_SFTP_HANDLE* SSHConnection::open_file_locked(const std::string& path, int* rc, uint64_t* serial) {
  {
    std::lock_guard lock(handles_mutex_);
    auto it = read_handles_.find(path);
    if (it != read_handles_.end() && it->second.generation == session_->generation()) {
      if (serial) *serial = it->second.serial;
      return it->second.handle;
    }
    if (it != read_handles_.end()) read_handles_.erase(it);  // from a session that is gone
  }
  std::string p = server_path(path);
  LIBSSH2_SFTP_HANDLE* h =
      libssh2_sftp_open_ex(session_->sftp(), p.c_str(), static_cast<unsigned>(p.size()), kOpenRead, 0, LIBSSH2_SFTP_OPENFILE);
  if (!h) {
    *rc = libssh2_session_last_errno(session_->session());
    std::fprintf(stderr, "Unable to open file with SFTP\n");
    return nullptr;
  }
  std::lock_guard lock(handles_mutex_);
  const uint64_t opened = next_serial_++;
  read_handles_[path] = ReadHandle{h, session_->generation(), opened};
  if (serial) *serial = opened;
  return h;
}

SSHConnection::PathReader::~PathReader() { stop_ahead(); }

bool SSHConnection::PathReader::copy(int64_t at, char* out, int64_t want, int64_t* copied) const {
  for (const Block* b : {&current, &previous}) {
    if (!b->holds(at)) continue;
    *copied = std::min(want, b->end() - at);
    std::memcpy(out, b->data.get() + (at - b->at), static_cast<size_t>(*copied));
    return true;
  }
  return false;
}

bool SSHConnection::PathReader::take_ahead() {
  if (!ahead_thread.joinable()) return false;
  Fetched f;
  {
    std::unique_lock lock(ahead_mutex);
    ahead_cv.wait(lock, [&] { return !ready.empty() || ahead_done; });
    if (ready.empty()) return false;
    f = std::move(ready.front());
    ready.pop_front();
  }
  ahead_cv.notify_all();  // room for one more
  if (f.serial != handle || f.block.at != current.end()) return false;
  previous = std::move(current);
  current = std::move(f.block);
  return true;
}

void SSHConnection::PathReader::stop_ahead() {
  if (!ahead_thread.joinable()) return;
  {
    std::lock_guard lock(ahead_mutex);
    ahead_stop = true;
  }
  ahead_cv.notify_all();
  ahead_thread.join();
  ready.clear();
  ahead_stop = false;
  ahead_done = false;
}

void SSHConnection::PathReader::forget() {
  stop_ahead();
  previous = {};
  current = {};
  window = 0;
}

void SSHConnection::start_ahead(PathReader& r, const std::string& path, int64_t at, int64_t total) {
  r.ahead_thread = std::thread([this, &r, path, at, total, serial = r.handle]() mutable {
    for (;;) {
      {
        std::unique_lock lock(r.ahead_mutex);
        r.ahead_cv.wait(lock, [&] { return r.ahead_stop || r.ready.size() < kAheadBlocks; });
        if (r.ahead_stop) break;
      }
      const int64_t ask = total > 0 ? std::min(kReadWindow, total - at) : kReadWindow;
      if (ask <= 0) break;
      Fetched f = fetch_block(path, at, ask);
      // A failure, the end of the file or another handle: the requests read for themselves from here.
      const bool last = f.rc != 0 || f.serial != serial || f.block.size < ask;
      at += f.block.size;
      if (f.rc == 0 && f.block.size > 0) {
        std::lock_guard lock(r.ahead_mutex);
        r.ready.push_back(std::move(f));
      }
      r.ahead_cv.notify_all();
      if (last) break;
    }
    std::lock_guard lock(r.ahead_mutex);
    r.ahead_done = true;
    r.ahead_cv.notify_all();
  });
}

bool SSHConnection::handle_is_current(const std::string& path, uint64_t serial) {
  std::lock_guard lock(handles_mutex_);
  auto it = read_handles_.find(path);
  return it != read_handles_.end() && it->second.serial == serial;
}

SSHConnection::Fetched SSHConnection::fetch_block(const std::string& path, int64_t at, int64_t ask) {
  Fetched f;
  f.block.at = at;
  f.block.data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(ask));
  f.rc = with_session([&]() -> int {
    f.block.size = 0;  // a try after a reconnection starts over
    int open_rc = 0;
    LIBSSH2_SFTP_HANDLE* h = open_file_locked(path, &open_rc, &f.serial);
    if (!h) return open_rc ? open_rc : LIBSSH2_ERROR_SFTP_PROTOCOL;
    if (static_cast<int64_t>(libssh2_sftp_tell64(h)) != at) libssh2_sftp_seek64(h, static_cast<libssh2_uint64_t>(at));
    // A call ends early with what the library holds of a request before; the rest is still on its way.
    while (f.block.size < ask) {
      ssize_t n = libssh2_sftp_read(h, f.block.data.get() + f.block.size, static_cast<size_t>(ask - f.block.size));
      if (n < 0) return sftp_error(session_->session(), static_cast<int>(n));
      if (n == 0) break;
      f.block.size += n;
    }
    return 0;
  });
  return f;
}

ConnectionResult SSHConnection::download(std::string path, std::string, char* buffer, int64_t offset, int64_t length,
                                         int64_t total, int64_t* count) {
  *count = 0;
  if (!session_) return ConnectionResultError();
  std::shared_ptr<PathReader> reader;
  {
    std::lock_guard lock(handles_mutex_);
    auto& slot = download_locks_[path];
    if (!slot) slot = std::make_shared<PathReader>();
    reader = slot;
  }
  std::lock_guard range_lock(reader->mutex);
  PathReader& r = *reader;
  if (r.handle != 0 && !handle_is_current(path, r.handle)) r.forget();  // read from a handle closed since
  int64_t done = 0;
  bool end_of_file = false;
  while (done < length && !end_of_file) {
    const int64_t at = offset + done;
    int64_t copied = 0;
    if (r.copy(at, buffer + done, length - done, &copied)) {
      done += copied;
      continue;
    }
    if (r.ahead_thread.joinable()) {
      // Ahead of `current`: the background read brings it (or has it already).
      if (at >= r.current.end() && at - r.current.end() < kReadWindow * static_cast<int64_t>(kAheadBlocks) &&
          r.take_ahead()) {
        continue;
      }
      r.stop_ahead();  // elsewhere: the handle is the requests' own again
    }
    int64_t position = 0;
    int rc = with_session([&]() -> int {
      int open_rc = 0;
      uint64_t serial = 0;
      LIBSSH2_SFTP_HANDLE* h = open_file_locked(path, &open_rc, &serial);
      if (!h) return open_rc ? open_rc : LIBSSH2_ERROR_SFTP_PROTOCOL;
      if (r.handle != serial) r.forget();
      r.handle = serial;
      position = static_cast<int64_t>(libssh2_sftp_tell64(h));
      return 0;
    });
    if (rc == 0) {
      // Bytes a little ahead of the handle are read through (and kept); farther ones take a seek, which
      // drops the library's read-ahead.
      const bool sequential = at >= position && at - position <= kSkipLimit;
      const int64_t want = length - done;
      r.window = sequential ? std::clamp(r.window * 2, want, std::max(want, kReadWindow)) : want;
      const int64_t from = sequential ? position : at;
      int64_t ask = r.window + (at - from);
      if (total > from) ask = std::min(ask, std::max(total - from, at + want - from));
      Fetched f = fetch_block(path, from, ask);
      rc = f.rc;
      if (rc == 0 && f.serial != r.handle) {
        r.forget();  // the handle was opened again meanwhile (after a reconnection): its reads start here
        r.handle = f.serial;
      }
      if (rc == 0 && f.block.size == 0) end_of_file = true;
      if (rc == 0 && f.block.size > 0) {
        r.previous = std::move(r.current);
        r.current = std::move(f.block);
      }
    }
    if (rc != 0) {
      // Also a time-out: a short read must never pass for the whole range.
      r.forget();
      std::fprintf(stderr, "Unable to read file with SFTP: %d (status %lu)\n", rc, server_status(session_->sftp()));
      *count = done;
      return ConnectionResultError();
    }
  }
  // A sequential reader: the next windows come in while the kernel takes this one.
  if (!end_of_file && done > 0 && !r.ahead_thread.joinable() && r.window >= kReadWindow &&
      r.current.holds(offset + done - 1) && (total <= 0 || r.current.end() < total)) {
    start_ahead(r, path, r.current.end(), total);
  }
  *count = done;
  if (end_of_file) return ConnectionResultError();  // the file ended before the range did
  return ConnectionResultSuccess();
}

void SSHConnection::close_handle(std::string path) {
  if (!session_) return;
  {
    // Most closed files were never read from the server: they need not wait for the session, which
    // an upload may be holding.
    std::shared_ptr<PathReader> reader;  // released unlocked: its background read takes this lock
    std::lock_guard lock(handles_mutex_);
    if (auto l = download_locks_.find(path); l != download_locks_.end() && l->second.use_count() == 1) {
      reader = std::move(l->second);
      download_locks_.erase(l);
    }
    if (read_handles_.count(path) == 0) return;
  }
  std::lock_guard session_lock(session_->mutex());
  std::lock_guard lock(handles_mutex_);
  auto it = read_handles_.find(path);
  if (it == read_handles_.end()) return;
  if (it->second.generation == session_->generation() && session_->session()) {
    libssh2_sftp_close_handle(it->second.handle);
  }
  read_handles_.erase(it);
}

ConnectionResult SSHConnection::mkdir(std::string name, std::string parent, int32_t) {
  if (!session_) ensure_authorization();
  const std::string p = server_path(parent + "/" + name);
  int rc = with_session([&]() -> int {
    int r = libssh2_sftp_mkdir_ex(session_->sftp(), p.c_str(), static_cast<unsigned>(p.size()), 0775);
    if (r == LIBSSH2_ERROR_SFTP_PROTOCOL && server_status(session_->sftp()) == LIBSSH2_FX_FAILURE) {
      // Servers answer a plain failure for a folder that exists; only that case counts as created.
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      if (libssh2_sftp_stat_ex(session_->sftp(), p.c_str(), static_cast<unsigned>(p.size()), LIBSSH2_SFTP_STAT, &attrs) ==
              0 &&
          LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) {
        return 0;
      }
    }
    return sftp_error(session_->session(), r);
  });
  return sftp_result(rc);
}

ConnectionResult SSHConnection::remove(std::string path, std::string, bool folder) {
  if (!session_) ensure_authorization();
  const std::string p = server_path(path);
  int rc = with_session([&]() -> int {
    unsigned len = static_cast<unsigned>(p.size());
    return sftp_error(session_->session(), folder ? libssh2_sftp_rmdir_ex(session_->sftp(), p.c_str(), len)
                                                  : libssh2_sftp_unlink_ex(session_->sftp(), p.c_str(), len));
  });
  return sftp_result(rc);
}

// Moves `from` onto `to`, replacing a file there. SFTP version 3 servers (OpenSSH) refuse to rename onto
// an existing name, so the old file is moved aside first and put back if the move fails: `to` is never
// left missing. REQUIRES: session lock.
int SSHConnection::replace_file(const std::string& from, const std::string& to) {
  LIBSSH2_SFTP* sftp = session_->sftp();
  auto rename = [&](const std::string& a, const std::string& b, long flags) {
    return sftp_error(session_->session(), libssh2_sftp_rename_ex(sftp, a.c_str(), static_cast<unsigned>(a.size()),
                                                                  b.c_str(), static_cast<unsigned>(b.size()), flags));
  };
  int rc = rename(from, to, kRenameFlags);
  if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL) return rc;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(sftp, to.c_str(), static_cast<unsigned>(to.size()), LIBSSH2_SFTP_LSTAT, &attrs) != 0) {
    return rc;  // nothing in the way: the refusal has another cause, and nothing else is touched
  }
  if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) {
    // A folder can only be replaced while empty, as on a local disk.
    int rm = libssh2_sftp_rmdir_ex(sftp, to.c_str(), static_cast<unsigned>(to.size()));
    return rm == 0 ? rename(from, to, kRenameFlags) : rc;
  }
  const std::string aside = UploadParts::beside(to, ".backup");
  int moved = rename(to, aside, LIBSSH2_SFTP_RENAME_OVERWRITE);
  if (moved != 0) return moved;
  rc = rename(from, to, kRenameFlags);
  if (rc == 0) {
    libssh2_sftp_unlink_ex(sftp, aside.c_str(), static_cast<unsigned>(aside.size()));
    return 0;
  }
  rename(aside, to, LIBSSH2_SFTP_RENAME_OVERWRITE);
  return rc;
}

ConnectionResult SSHConnection::rename(std::string src_path, std::string, std::string, std::string dst_path,
                                       std::string, bool) {
  if (!session_) ensure_authorization();
  const std::string from = server_path(src_path);
  const std::string to = server_path(dst_path);
  int rc = with_session([&] { return replace_file(from, to); });
  return sftp_result(rc);
}

ConnectionResult SSHConnection::stat(std::string path, std::string, RepoObject& entry) {
  if (!session_) return ConnectionResultError();
  const std::string p = server_path(path);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  unsigned long status = 0;
  int rc = with_session([&]() -> int {
    int r = libssh2_sftp_stat_ex(session_->sftp(), p.c_str(), static_cast<unsigned>(p.size()), LIBSSH2_SFTP_STAT,
                                 &attrs);
    if (r != 0) status = server_status(session_->sftp());
    return sftp_error(session_->session(), r);
  });
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && status == LIBSSH2_FX_NO_SUCH_FILE) return ConnectionResult(RESULT_NOT_FOUND);
  if (rc != 0) return ConnectionResultError();
  entry.name = base_name(path);
  if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) entry.isdir = LIBSSH2_SFTP_S_ISDIR(attrs.permissions) ? 1 : 0;
  if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) entry.size = static_cast<int64_t>(attrs.filesize);
  entry.mtime = static_cast<int32_t>(attrs.mtime);
  entry.atime = static_cast<int32_t>(attrs.atime);
  return ConnectionResult(entry);
}

std::pair<uint64_t, uint64_t> SSHConnection::get_quota() {
  ensure_authorization();
  return {kTenTiB, kTenTiB};
}

ConnectionResult SSHConnection::upload(std::string path, std::string, std::string, std::shared_ptr<CacheFD> fd,
                                       bool* cancel) {
  std::unique_ptr<UploadSource> source = upload_source_for(std::move(fd));
  if (!source) return ConnectionResultError();
  return upload_from(path, *source, cancel);
}

ConnectionResult SSHConnection::upload_from(const std::string& path, UploadSource& source, bool* cancel) {
  if (!session_) ensure_authorization();
  const std::string target = server_path(path);
  int rc = LIBSSH2_ERROR_SOCKET_DISCONNECT;
  unsigned long status = 0;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    pause_before_attempt(attempt);
    bool cancelled = false;
    std::string temp;
    rc = upload_once(target, source, cancel, &cancelled, &temp, &status);
    if (!temp.empty()) note_part(temp, false);
    if (cancelled) return ConnectionResult(RESULT_CANCELLED);
    if (!SSHSession::link_error(rc)) break;
    // The link broke part-way: the partial copy has a temporary name; start again from byte 0 and
    // remove that copy once the server is back (or at the next connection, when it is not).
    std::fprintf(stderr, "SFTP upload of %s interrupted (%d), starting again\n", path.c_str(), rc);
    {
      std::lock_guard lock(session_->mutex());
      session_->mark_broken();
      drop_session_locked();
    }
    if (!temp.empty()) {
      with_session([&] { return remove_part_locked(temp) ? 0 : LIBSSH2_ERROR_SFTP_PROTOCOL; });
    }
  }
  if (rc == 0) return ConnectionResultSuccess();
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL &&
      (status == LIBSSH2_FX_PERMISSION_DENIED || status == LIBSSH2_FX_WRITE_PROTECT)) {
    return ConnectionResult(RESULT_FORBIDDEN);
  }
  ConnectionResult result = sftp_result(rc);
  result.no_space = rc == LIBSSH2_ERROR_SFTP_PROTOCOL &&
                    (status == LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM || status == LIBSSH2_FX_QUOTA_EXCEEDED);
  return result;
}

bool SSHConnection::server_out_of_room(const std::string& target, size_t refused_bytes) {
  const std::string folder = target.substr(0, target.rfind('/') + 1);
  LIBSSH2_SFTP_STATVFS st{};
  if (libssh2_sftp_statvfs(session_->sftp(), folder.c_str(), folder.size(), &st) != 0) return false;
  return st.f_bavail * st.f_frsize < refused_bytes;
}

void SSHConnection::note_part(const std::string& temp, bool in_flight) { parts_.note(temp, in_flight); }

void SSHConnection::forget_part(const std::string& temp) { parts_.forget(temp); }

bool SSHConnection::remove_part_locked(const std::string& temp) {
  LIBSSH2_SFTP* sftp = session_->sftp();
  if (sftp == nullptr) return false;
  const int rc = libssh2_sftp_unlink_ex(sftp, temp.c_str(), static_cast<unsigned>(temp.size()));
  if (rc != 0 && !(rc == LIBSSH2_ERROR_SFTP_PROTOCOL && server_status(sftp) == LIBSSH2_FX_NO_SUCH_FILE)) return false;
  forget_part(temp);
  return true;
}

void SSHConnection::remove_left_parts_locked() {
  for (const std::string& p : parts_.left()) {
    if (remove_part_locked(p)) std::fprintf(stderr, "Removed the partial upload %s\n", p.c_str());
  }
}

// One whole upload: the bytes go to a temporary name beside the target, which replaces the target only
// once complete, so a failure at any point leaves the old file whole.
int SSHConnection::upload_once(const std::string& target, UploadSource& source, bool* cancel, bool* cancelled,
                               std::string* temp_out, unsigned long* status) {
  const std::string temp = UploadParts::temp_name(target);
  LIBSSH2_SFTP_HANDLE* h = nullptr;
  uint64_t generation = 0;
  LIBSSH2_SFTP_ATTRIBUTES old{};
  bool replacing = false;
  {
    std::lock_guard lock(session_->mutex());
    if (!connect_locked()) return LIBSSH2_ERROR_SOCKET_DISCONNECT;
    generation = session_->generation();
    LIBSSH2_SFTP* sftp = session_->sftp();
    replacing = libssh2_sftp_stat_ex(sftp, target.c_str(), static_cast<unsigned>(target.size()), LIBSSH2_SFTP_STAT,
                                     &old) == 0;
    long mode = replacing && (old.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ? (old.permissions & 07777) : 0664;
    note_part(temp, true);  // listed before it exists: a crash from here on leaves a name to remove
    h = libssh2_sftp_open_ex(sftp, temp.c_str(), static_cast<unsigned>(temp.size()), kOpenNew, mode,
                             LIBSSH2_SFTP_OPENFILE);
    if (!h) {
      int err = libssh2_session_last_errno(session_->session());
      *status = server_status(sftp);
      std::fprintf(stderr, "Unable to create %s with SFTP: %d (status %lu)\n", temp.c_str(), err, *status);
      if (err == LIBSSH2_ERROR_SFTP_PROTOCOL) forget_part(temp);  // refused: nothing was made
      return err ? err : LIBSSH2_ERROR_SFTP_PROTOCOL;
    }
    *temp_out = temp;
    std::lock_guard handles_lock(handles_mutex_);
    upload_handles_.insert(h);
  }
  // Closes the handle unless a lost session took it already. REQUIRES: session lock.
  auto release = [&] {
    std::lock_guard handles_lock(handles_mutex_);
    if (session_->generation() == generation && upload_handles_.erase(h)) libssh2_sftp_close_handle(h);
  };
  // A failure other than a lost link: the temporary file goes, the target stays as it was.
  auto abandon = [&](int rc) {
    std::lock_guard lock(session_->mutex());
    if (session_->connected() && session_->generation() == generation) {
      release();
      remove_part_locked(temp);
    }
    return rc;
  };

  // A sliding window: the bytes from the first one the server has not acknowledged to the last one
  // read. Each write call hands over the whole window, so that the library keeps up to kUploadWindow
  // in flight and the link never drains between reads of the cache file. Not zeroed: only bytes read into
  // it are sent, and a small file's upload touches a page or two of it, not all of it.
  constexpr size_t kWindowBytes = 2 * kUploadWindow;
  const std::unique_ptr<char[]> window = std::make_unique_for_overwrite<char[]>(kWindowBytes);
  size_t start = 0, end = 0;  // window[start, end) is read and not yet acknowledged
  int64_t acked = 0;          // file offset of window[start]
  int64_t handed = 0;         // file offset up to which libssh2 holds the bytes (sent or queued)
  bool all_read = false;
  for (;;) {
    if (cancel && *cancel) {
      *cancelled = true;
      return abandon(0);
    }
    // Read while the window has room; never wait for the writer while bytes are in flight.
    while (!all_read && end - start < static_cast<size_t>(kUploadWindow)) {
      if (kWindowBytes - end < static_cast<size_t>(kUploadBlock)) {
        std::memmove(window.get(), window.get() + start, end - start);
        end -= start;
        start = 0;
      }
      const int64_t at = acked + static_cast<int64_t>(end - start);
      int64_t got = source.read_at(at, window.get() + end, kUploadBlock);
      if (got < 0) {
        std::fprintf(stderr, "SFTP upload: cannot read the cache file at %lld\n", static_cast<long long>(at));
        return abandon(LIBSSH2_ERROR_FILE);
      }
      if (got > 0) {
        end += static_cast<size_t>(got);
        continue;
      }
      if (!source.more_may_come()) {
        all_read = true;
      } else if (end == start) {
        source.wait_for_more();
        if (cancel && *cancel) break;
        continue;
      }
      break;
    }
    if (end == start) {
      if (all_read) break;
      continue;
    }
    std::lock_guard lock(session_->mutex());
    if (!session_->connected() || session_->generation() != generation) return LIBSSH2_ERROR_SOCKET_DISCONNECT;
    // New requests only as far as the channel's window takes them whole. A request that goes out in part
    // when the window runs dry is dropped half sent if the server refuses an earlier one (libssh2 forgets
    // what it had queued): the server would then read whatever follows as the rest of that request, and
    // the link would hang until it timed out.
    const int64_t queued = handed - acked;
    LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(session_->sftp());
    const int64_t room = static_cast<int64_t>(libssh2_channel_window_write(channel));
    int64_t fresh = std::max<int64_t>(room - kWriteHeader - room / kWriteRequest * kWriteHeader, 0);
    if (queued == 0) fresh = std::max(fresh, kWriteRequest);  // nothing pending: the server opens the window
    const size_t give = static_cast<size_t>(std::min(static_cast<int64_t>(end - start), queued + fresh));
    ssize_t n = libssh2_sftp_write(h, window.get() + start, give);
    if (n >= 0) handed = std::max(handed, acked + static_cast<int64_t>(give));
    if (n < 0) {
      int err = sftp_error(session_->session(), static_cast<int>(n));
      *status = server_status(session_->sftp());
      std::fprintf(stderr, "SFTP write error: %lu\n", *status);
      // OpenSSH answers a full disk with its generic failure.
      if (err == LIBSSH2_ERROR_SFTP_PROTOCOL && *status == LIBSSH2_FX_FAILURE &&
          server_out_of_room(target, end - start)) {
        *status = LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM;
      }
      if (SSHSession::link_error(err)) {
        session_->mark_broken();
        release();
        return err;
      }
      return abandon(err);  // a refused write fails the upload: no block is ever skipped
    }
    start += static_cast<size_t>(n);
    acked += n;
    if (n > 0) source.sent_up_to(acked);
  }

  std::lock_guard lock(session_->mutex());
  if (!session_->connected() || session_->generation() != generation) return LIBSSH2_ERROR_SOCKET_DISCONNECT;
  LIBSSH2_SFTP_ATTRIBUTES times{};
  times.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
  times.atime = times.mtime = static_cast<unsigned long>(source.mtime());
  libssh2_sftp_fsetstat(h, &times);
  if (replacing && (old.flags & LIBSSH2_SFTP_ATTR_UIDGID)) {
    // Keep the replaced file's owner where the server lets us; otherwise the new file is ours.
    LIBSSH2_SFTP_ATTRIBUTES owner{};
    owner.flags = LIBSSH2_SFTP_ATTR_UIDGID;
    owner.uid = old.uid;
    owner.gid = old.gid;
    libssh2_sftp_fsetstat(h, &owner);
  }
  int rc = 0;
  {
    std::lock_guard handles_lock(handles_mutex_);
    upload_handles_.erase(h);
    rc = sftp_error(session_->session(), libssh2_sftp_close_handle(h));
  }
  if (rc == 0) rc = replace_file(temp, target);
  if (rc == 0) {
    forget_part(temp);
  } else if (!SSHSession::link_error(rc)) {
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) *status = server_status(session_->sftp());
    remove_part_locked(temp);
  }
  return rc;
}
