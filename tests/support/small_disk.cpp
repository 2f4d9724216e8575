#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

std::string filler_path(const std::string& folder, int n) { return folder + "/.filler-" + std::to_string(n); }

}  // namespace

SmallDisk::SmallDisk(std::string folder, const std::string& options) : folder_(std::move(folder)) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = "cannot mount a small tmpfs on " + folder_ + ": " + std::strerror(errno) +
           " (a full disk is met for real, which needs CAP_SYS_ADMIN)";
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (!mounted_) return;
  if (::umount(folder_.c_str()) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill_blocks() {
  const std::string path = filler_path(folder_, fillers_++);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOSPC) return;  // not even an inode left
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
  }
  std::vector<char> block(64 << 10, 'f');
  for (;;) {
    if (::write(fd, block.data(), block.size()) >= 0) continue;
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error != ENOSPC) throw std::runtime_error("cannot fill " + path + ": " + std::strerror(error));
    return;
  }
}

void SmallDisk::fill_inodes() {
  for (;;) {
    const std::string path = filler_path(folder_, fillers_++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno == ENOSPC) return;
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
  }
}

void SmallDisk::make_room() {
  for (int n = 0; n < fillers_; ++n) ::unlink(filler_path(folder_, n).c_str());
  fillers_ = 0;
}

}  // namespace testing_support
