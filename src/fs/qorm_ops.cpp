// The `Qorm` wrappers behind `fs_operations`: refused names, the retry after a pull, folder times and
// the drive-connected line, then the working copy.
#include <cerrno>
#include <iostream>

#include "core/parent_channel.h"
#include "core/connection.h"
#include "fs/qorm.h"
#include "fs/repo.h"
#include "fs/working_copy.h"
#include "platform/clock.h"

namespace {

constexpr uint16_t kTypeMask = 0170000;
constexpr uint16_t kFolder = 0040000;
constexpr int64_t kBrowseFreshness = 3;  // seconds a listing keeps folder times as stored

}  // namespace

int Qorm::getattr_(const std::string& path, struct stat* st) {
  if (path == "/.Trashes") return -ENOENT;
  int rc = working_copy->getattr_(path, st);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (rc == -ENOENT) {
    // Maybe not listed yet: bring the folder up to date and ask once more. A folder whose listing
    // failed cannot say the name is not there. One the server refuses to list (a folder the account
    // may only write in) shows nothing, and new names go in; a drive not signed in yet lists nothing.
    const std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat folder_st {};
    if (repo->pull(folder == "/" ? std::string() : folder) == -1 && connection != nullptr &&
        connection->authorized != 0 && working_copy->getattr_(folder, &folder_st) == 0) {
      return -EIO;
    }
    rc = working_copy->getattr_(path, st);
  }
  // Once nothing has been listed for a while, folders look freshly changed, so that programs
  // that cache a folder by its time come back for the current listing.
  if (rc == 0 && (st->st_mode & kTypeMask) == kFolder && name != ". ") {
    const int64_t now = platform::unix_now();
    st->st_mtime = shown_folder_time(path, st->st_mtime, last_browse.load() < now - kBrowseFreshness);
  }
  return rc;
}

int64_t Qorm::shown_folder_time(const std::string& path, int64_t stored, bool fresh) {
  // A time once shown does not go back when a listing makes the stored one count again: programs
  // that compare a folder's time before and after reading it (tar) would see a change that is none.
  std::lock_guard lock(shown_mutex_);
  if (fresh) {
    const int64_t now = platform::unix_now();
    shown_times_[path] = now;
    return now;
  }
  auto it = shown_times_.find(path);
  if (it == shown_times_.end()) return stored;
  if (it->second <= stored) {
    shown_times_.erase(it);  // the stored time has caught up
    return stored;
  }
  return it->second;
}

int Qorm::fgetattr_(const std::string& path, struct stat* st, fs::fuse_file_info*) {
  return working_copy->getattr_(path, st);
}

int Qorm::mkdir_(const std::string& path, mode_t mode) {
  if (path == "/.Trashes" || path.compare(0, 16, "/.TemporaryItems") == 0) return -EPERM;
  return working_copy->mkdir_(path, mode);
}

int Qorm::unlink_(const std::string& path) { return working_copy->unlink_(path); }
int Qorm::rmdir_(const std::string& path) { return working_copy->rmdir_(path); }
int Qorm::rename_(const std::string& from, const std::string& to) { return working_copy->rename_(from, to); }
int Qorm::truncate_(const std::string& path, int64_t length) { return working_copy->truncate_(path, length); }
int Qorm::ftruncate_(const std::string& path, int64_t length, fs::fuse_file_info* fi) {
  return working_copy->ftruncate_(path, length, fi);
}
int Qorm::open_(const std::string& path, fs::fuse_file_info* fi) {
  const int rc = working_copy->open_(path, fi);
  // Opening a file uses its folder as a listing does: the poll brings a remote change of it in.
  if (rc == 0 && repo) {
    const size_t slash = path.rfind('/');
    repo->pull(slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash));
  }
  return rc;
}
int Qorm::create_(const std::string& path, mode_t mode, fs::fuse_file_info* fi) {
  return working_copy->create_(path, mode, fi);
}
int Qorm::read_(const std::string& path, char* buffer, size_t size, int64_t offset, fs::fuse_file_info* fi) {
  return working_copy->read_(path, buffer, size, offset, fi);
}
int Qorm::write_(const std::string& path, const char* data, size_t size, int64_t offset,
                 fs::fuse_file_info* fi) {
  return working_copy->write_(path, data, size, offset, fi);
}
int Qorm::flush_(const std::string& path, fs::fuse_file_info* fi) {
  return working_copy->flush_(working_copy->handle_path(path, fi));
}
int Qorm::release_(const std::string& path, fs::fuse_file_info* fi) { return working_copy->release_(path, fi); }
int Qorm::releasedir_(const std::string&, fs::fuse_file_info* fi) {
  const int rc = working_copy->releasedir_(fi);
  if (repo) repo->listing_closed();
  return rc;
}
int Qorm::utimens_(const std::string& path, const timespec* times) {
  {
    std::lock_guard lock(shown_mutex_);
    shown_times_.erase(path);  // a time set by the user is shown as set
  }
  return working_copy->utimens_(path, times);
}

int Qorm::statfs_(const std::string& path, struct statvfs* stat) {
  const int rc = working_copy->statfs_(path, stat);
  send_drive_connected();
  return rc;
}

int Qorm::opendir_(const std::string& path, fs::fuse_file_info* fi) {
  const int rc = working_copy->opendir_(path, fi);
  if (rc == 0 && repo) repo->listing_opened();
  send_drive_connected();
  return rc;
}

void Qorm::send_drive_connected() {
  if (drive_connected_sent.exchange(1) != 0) return;
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_CONNECT_PROGRESS:drive_connected");
}

int Qorm::readdir_(const std::string& path, void* buffer, fs::fuse_fill_dir_t filler, int64_t offset,
                   fs::fuse_file_info* fi) {
  if (offset == 0) {
    // A folder listed before answers with the rows it has; one never listed, whose listing fails, is an
    // error (never an empty folder), and the next call lists it again.
    try {
      connection->ensure_authorization();
    } catch (...) {
    }
    if (repo->pull(path) != 0) {
      std::cerr << "error pulling " << path << std::endl;
      return -EIO;
    }
  }
  last_browse = platform::unix_now();
  return working_copy->readdir_(path, buffer, filler, offset, fi);
}
