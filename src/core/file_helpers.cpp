#include "core/file_helpers.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool plain_stream_name(const std::string& stream) {
  return !stream.empty() && stream.find('/') == std::string::npos && stream.find('\0') == std::string::npos;
}

std::string stream_path(const std::string& path, const std::string& stream) { return path + ":" + stream; }

// Closes the descriptor on every way out, keeping errno as the failed call left it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int stat_file(const std::string& path, struct stat& st) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0) return -1;
  st = found;
  return 0;
}

int truncate_file(const std::string& path, int64_t length) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return -errno;
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return -errno;
  return 0;
}

int set_file_times(const std::string& path, std::pair<int64_t, int64_t> times) {
  struct timespec ts[2] = {};
  ts[0].tv_sec = static_cast<time_t>(times.second);
  ts[1].tv_sec = static_cast<time_t>(times.second);
  return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0 ? 1 : 0;
}

size_t read_file(const std::string& path, const std::string& stream, char* buffer, size_t length) {
  if (length > 0) std::memset(buffer, 0, length);
  if (!plain_stream_name(stream)) return 0;
  Fd fd(::open(stream_path(path, stream).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd.get(), buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t write_file(const std::string& path, const std::string& stream, const char* data, size_t length) {
  if (!plain_stream_name(stream)) return 0;
  // No stream without its file: a stream written for a missing file would be left behind for good.
  struct stat base {};
  if (::stat(path.c_str(), &base) != 0) return 0;
  Fd fd(::open(stream_path(path, stream).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base.st_mode & 0666));
  if (fd.get() < 0) return 0;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd.get(), data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::vector<std::string> named_streams(const std::string& path) {
  std::vector<std::string> names;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ":";
  if (prefix.size() == 1) return names;  // no file name: "dir/" or ""
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const size_t len = std::strlen(e->d_name);
    if (len > prefix.size() && std::strncmp(e->d_name, prefix.data(), prefix.size()) == 0) {
      names.emplace_back(e->d_name + prefix.size(), len - prefix.size());
    }
  }
  ::closedir(d);
  return names;
}

int remove_file(const std::string& path) {
  const std::vector<std::string> streams = named_streams(path);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return -err;
    for (const auto& s : streams) ::unlink(stream_path(path, s).c_str());
    return -err;
  }
  for (const auto& s : streams) ::unlink(stream_path(path, s).c_str());
  return 0;
}

int rename_file(const std::string& from, const std::string& to) {
  struct stat a {}, b {};
  if (::lstat(from.c_str(), &a) != 0) return -errno;
  // Renaming a file onto itself (or onto another link of it) changes nothing, streams included.
  if (::lstat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return 0;

  const std::vector<std::string> moving = named_streams(from);
  const std::vector<std::string> stale = named_streams(to);
  if (::rename(from.c_str(), to.c_str()) != 0) return -errno;

  for (const auto& s : moving) {
    const std::string src = stream_path(from, s);
    if (src != to) ::rename(src.c_str(), stream_path(to, s).c_str());
  }
  for (const auto& s : stale) {
    bool replaced = false;
    for (const auto& m : moving) replaced = replaced || m == s;
    const std::string old = stream_path(to, s);
    if (!replaced && old != from) ::unlink(old.c_str());
  }
  return 0;
}

int mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0755); }

int mkdir_p(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) {
    errno = ENOENT;
    return -1;
  }
  for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    ::mkdir(p.substr(0, slash).c_str(), 0755);  // "already exists" and other failures: the last call tells
  }
  return ::mkdir(p.c_str(), 0755);
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text_file(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  std::rename(temp.c_str(), path.c_str());
}
