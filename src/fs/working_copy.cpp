#include "fs/working_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "core/parent_channel.h"
#include "core/helpers.h"
#include "fs/files_db.h"
#include "platform/clock.h"

namespace {

constexpr uint16_t kFolderBits = 0040000;
constexpr uint16_t kFileBits = 0100000;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

WorkingCopy::WorkingCopy(std::string drive_folder, FilesDB* database, Options options)
    : database_(database), options_(std::move(options)) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_DATACACHE:" + drive_folder);
  data_folder_ = drive_folder + "/data";
  ::mkdir(data_folder_.c_str(), 0700);
  ::chmod(data_folder_.c_str(), 0700);
}

void WorkingCopy::start() {
  // Lets the drive settle (the root listing, the mount) before the queue starts sending changes.
  platform::sleep_for(std::chrono::seconds(2));
  if (start_worker) start_worker();
}

std::string WorkingCopy::local_path(const std::string& path) const { return data_folder_ + path; }

int WorkingCopy::getattr_(const std::string& path, struct stat* st) {
  // "path:stream" asks about a named stream of the file.
  std::string stream;
  std::string base = path;
  if (const size_t colon = path.find(':'); colon != std::string::npos && colon >= 1) {
    stream = path.substr(colon + 1);
    base = path.substr(0, colon);
  }

  // "<folder>/com.corvaltine.*" names an attribute of the folder it sits in.
  std::string key = base == "/" ? std::string() : base;
  const std::string component = last_component(key);
  if (component.size() >= 15 && starts_with(component, "com.corvaltine.")) key = key.substr(0, key.rfind('/'));

  *st = {};
  auto [found, row] = database_->get(key);
  if (!found) std::tie(found, row) = database_->get(base);

  const int64_t now = platform::unix_now();
  // ". " stands for a folder whatever the rows say; the folder-creation and cache-file paths treat
  // the name the same way.
  if (component == ". ") {
    st->st_size = 0;
    st->st_atime = st->st_mtime = st->st_ctime = now;
    st->st_mode = static_cast<uint16_t>((found ? row.permissions : 0) + kFolderBits);
    st->st_nlink = 10000;
    st->st_dev = 0;
    st->st_ino = 1;
    return 0;
  }
  if (!found || row.size == -1 || row.deleted) return -ENOENT;

  st->st_size = row.size;
  st->st_mtime = st->st_ctime = row.mtime;
  if (starts_with(stream, "com.corvaltine.objectID")) {
    if (is_temp_id(row.id)) return -ENOENT;
    st->st_size = static_cast<int64_t>(row.id.size());
    st->st_mtime = now;
  } else if (starts_with(stream, "com.corvaltine.fileIconID")) {
    st->st_size = 1;
    st->st_mtime = now;
  } else if (!stream.empty()) {
    return -ENOENT;
  }
  st->st_atime = row.atime != 0 ? row.atime : row.mtime;

  const bool as_file = row.isdir != 1 || (component.size() >= 14 && starts_with(component, "com.corvaltine"));
  if (as_file) {
    st->st_mode = static_cast<uint16_t>(row.permissions + kFileBits);
    st->st_nlink = 1;
  } else {
    st->st_mode = static_cast<uint16_t>(row.permissions + kFolderBits);
    st->st_nlink = 10000;
  }
  st->st_dev = 0;
  st->st_ino = 1;
  return 0;
}

int WorkingCopy::opendir_(const std::string& path, fs::fuse_file_info* fi) {
  auto* handle = new (std::nothrow) DirHandle;
  if (handle == nullptr) return -ENOMEM;
  fi->fh = reinterpret_cast<uint64_t>(handle);
  return 0;
}

int WorkingCopy::readdir_(const std::string& path, void* buffer, fs::fuse_fill_dir_t filler, int64_t offset,
                          fs::fuse_file_info* fi) {
  auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
  if (handle == nullptr || offset < 0) return 0;
  if (static_cast<uint64_t>(offset) != handle->next_index) handle->next_index = static_cast<uint64_t>(offset);

  if (offset == 0) {
    handle->snapshot = database_->listing(path);
    if (!handle->snapshot) handle->snapshot = database_->listing(path);
    handle->dots_time = static_cast<int32_t>(platform::unix_now());
  }

  const bool hide_own_folder = path == "/" && !standalone_mode;
  const size_t count = handle->snapshot ? handle->snapshot->size() + 2 : 0;
  while (handle->next_index < count) {
    const ListedEntry* entry = handle->next_index < 2 ? nullptr : &(*handle->snapshot)[handle->next_index - 2];
    const char* name = entry != nullptr ? entry->name.c_str() : handle->next_index == 0 ? "." : "..";
    struct stat st{};
    if (entry == nullptr) {
      st.st_size = 1;
      st.st_atime = st.st_mtime = st.st_ctime = handle->dots_time;
    } else {
      st.st_size = entry->size;
      st.st_atime = st.st_mtime = st.st_ctime = entry->mtime;
    }
    if (entry == nullptr || entry->isdir) {
      st.st_mode = static_cast<uint16_t>((entry != nullptr ? entry->permissions : 0755) + kFolderBits);
      st.st_nlink = 100;
    } else {
      st.st_mode = static_cast<uint16_t>(entry->permissions + kFileBits);
      st.st_nlink = 1;
    }
    st.st_dev = 0;
    st.st_ino = 1;
    ++handle->next_index;
    if (hide_own_folder && entry != nullptr && entry->name == ".corvaltine") continue;
    // A full buffer ends the pass; the caller comes back with this entry's offset.
    if (filler(buffer, name, &st, static_cast<int64_t>(handle->next_index)) != 0) {
      --handle->next_index;
      break;
    }
  }
  return 0;
}

int WorkingCopy::releasedir_(fs::fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fi->fh = 0;
  return 0;
}
