#include "driver/adapter/adapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "driver/adapter/conversions.h"
#include "driver/adapter/mount.h"

namespace adapter {

using vido::EVidoError;
using vido::VidoDirectoryEnumerationInfo;
using vido::VidoFileInfo;
using vido::VidoFileSystem;
using vido::VidoHandleInfo;
using vido::VidoNamedStreamsEnumerationInfo;
using win32::WCHAR;

namespace {

constexpr int32_t kInvalidFunction = 1;
constexpr int32_t kAccessDenied = 5;
constexpr int32_t kOutOfMemory = 14;
constexpr int32_t kInvalidName = 123;
constexpr int32_t kDirNotEmpty = 145;

constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kSystem = 0x4;
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kHidden = 0x2;
constexpr uint32_t kReadRights = 0x80120089;
constexpr uint32_t kWriteRights = 0x40120116;

// One open file; shared by the file's handles.
struct FileContext {
  fs::fuse_file_info fi{};
  uint32_t attributes = 0;
  std::atomic<int32_t> refs{0};
};

struct DirEntry {
  size_t name_at = 0, name_size = 0;  // where its name lies in the enumeration's `names`
  uint32_t attributes = kArchive;
  int64_t creation = 0, last_access = 0, last_write = 0;
  int64_t size = 0;
};

// One directory enumeration. It owns the file system's directory handle of its own opendir, so concurrent
// enumerations of one folder never share or overwrite a handle.
struct EnumerationContext {
  std::vector<DirEntry> entries;
  std::u16string names;  // the entries' names one after the other: one block, not one per name
  std::u16string_view name_of(const DirEntry& e) const { return {names.data() + e.name_at, e.name_size}; }
  bool listed = false;
  int32_t next = 0;
  fs::fuse_file_info fi{};
  bool opened = false;
  std::string path;
  size_t longest_name = 260;
};

AdapterState g_state;

const fs::fuse_operations& ops() { return *g_state.fuse_ops; }

[[noreturn]] void fail_with(int result) { throw EVidoError(static_cast<int32_t>(errno_to_win32(-result))); }

std::string path_of(const std::u16string& name) {
  auto p = utf16_to_utf8(name);
  if (!p) throw EVidoError(kInvalidName);
  return *p;
}
std::string path_of(const WCHAR* name) { return path_of(std::u16string(name)); }

// Whether the last component begins with "." (the root has no name).
bool leading_dot(const std::string& path) {
  const auto slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return start < path.size() && path[start] == '.';
}

uint32_t file_info_attributes(const struct stat& st, bool dot) {
  uint32_t a;
  if ((st.st_mode & 0x4000) != 0) {
    a = kDirectory;
  } else {
    a = (st.st_mode & 0x3000) != 0 ? kSystem : kArchive;
    if ((st.st_mode & 0x80) == 0) a = kReadOnly;
  }
  return dot ? a | kHidden : a;
}

uint32_t lookup_attributes(const struct stat& st, bool dot) {
  uint32_t a;
  if ((st.st_mode & 0x4000) != 0) {
    a = kDirectory;
  } else {
    a = (st.st_mode & 0x3000) != 0 ? kSystem : kArchive;
    if ((st.st_mode & 0xFFFF) == 0x816D) a = kReadOnly;
  }
  return dot ? a | kHidden : a;
}

uint32_t listing_attributes(const struct stat& st, bool dot) {
  uint32_t a = kArchive;
  if ((st.st_mode & 0x4000) != 0) a |= kDirectory;
  if ((st.st_mode & 0xFFFF) == 0x816D) a |= kReadOnly;
  return dot ? a | kHidden : a;
}

FileContext* context_of(VidoFileInfo* file) {
  return file == nullptr ? nullptr : static_cast<FileContext*>(file->get_user_context());
}

void requestor_check(VidoFileSystem& fs) {
  win32::HANDLE token = fs.RequestorToken();
  const std::string sid = token_user_sid(token);
  if (token != nullptr && token != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(token);
  if (sid != g_state.mount_user_sid) throw EVidoError(kAccessDenied);
}

void copy_name(WCHAR* out, std::u16string_view name) {
  std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
  out[name.size()] = 0;
}

// ---- volume ----

void on_mount(VidoFileSystem&) {}
void on_unmount(VidoFileSystem&) { win32::SetEvent(g_state.unmount_event); }
void on_storage_ejected(VidoFileSystem&) { win32::SetEvent(g_state.unmount_event); }

void on_get_volume_size(VidoFileSystem& fs, int64_t& total, int64_t& free) {
  struct statvfs sv {};
  const int r = ops().statfs != nullptr ? ops().statfs("/", &sv) : -ENOSYS;
  if (r == 0) {
    const auto sector = static_cast<int64_t>(fs.SectorSize());
    total = static_cast<int64_t>(sv.f_frsize) * static_cast<int64_t>(sv.f_blocks) / sector;
    free = static_cast<int64_t>(sv.f_bfree) * static_cast<int64_t>(sv.f_frsize) / sector;
    g_state.volume_id = static_cast<uint32_t>(sv.f_fsid);
    g_state.last_total_sectors = total;
    g_state.last_free_sectors = free;
    return;
  }
  // No invented size: the last answer the file system gave, or the failure itself.
  const int64_t last_total = g_state.last_total_sectors;
  if (last_total < 0) fail_with(r);
  total = last_total;
  free = g_state.last_free_sectors;
}

void on_get_volume_label(VidoFileSystem&, WCHAR* label) {
  const std::u16string& text = g_state.volume_label;
  copy_name(label, text.substr(0, 32));
}

void on_set_volume_label(VidoFileSystem&, const WCHAR*) {}

void on_get_volume_id(VidoFileSystem&, uint32_t& id) { id = g_state.volume_id; }

// ---- open and close ----

void on_create_file(VidoFileSystem& fs, const WCHAR* name, uint32_t, uint32_t attributes, uint32_t,
                    VidoFileInfo* file, VidoHandleInfo*) {
  requestor_check(fs);
  const bool directory = (attributes & kDirectory) != 0;
  if (directory ? ops().mkdir == nullptr : ops().create == nullptr) throw EVidoError(kInvalidFunction);
  const std::string path = path_of(name);
  auto* ctx = new FileContext;
  const int r = directory ? ops().mkdir(path.c_str(), 0777) : ops().create(path.c_str(), 0777, &ctx->fi);
  if (r != 0) {
    delete ctx;
    fail_with(r);
  }
  ctx->refs = 1;
  ctx->attributes = attributes;
  file->set_user_context(ctx);
}

void on_open_file(VidoFileSystem& fs, const WCHAR* name, uint32_t access, uint32_t attributes, uint32_t,
                  VidoFileInfo* file, VidoHandleInfo*) {
  requestor_check(fs);
  if (ops().open == nullptr) throw EVidoError(kInvalidFunction);
  FileContext* ctx = context_of(file);
  const bool fresh = ctx == nullptr;
  if (fresh) {
    ctx = new FileContext;
    ctx->attributes = attributes & kDirectory;
  }
  try {
    const std::string path = path_of(name);
    if ((access & kReadRights) == 0 || (access & kWriteRights) != 0) ctx->fi.flags |= 2;
    if ((ctx->attributes & kDirectory) == 0) {
      const int r = ops().open(path.c_str(), &ctx->fi);
      if (r != 0) fail_with(r);
    }
  } catch (...) {
    if (fresh) delete ctx;
    throw;
  }
  ++ctx->refs;
  file->set_user_context(ctx);
}

void on_close_file(VidoFileSystem&, VidoFileInfo* file, VidoHandleInfo*) {
  FileContext* ctx = context_of(file);
  if (ctx == nullptr) return;
  if (auto path = utf16_to_utf8(file->file_name())) {
    if ((ctx->attributes & kDirectory) != 0) {
      if (ops().releasedir != nullptr) ops().releasedir(path->c_str(), &ctx->fi);
    } else if (ops().release != nullptr) {
      ops().release(path->c_str(), &ctx->fi);
    }
  }
  if (--ctx->refs <= 0) {
    file->set_user_context(nullptr);
    delete ctx;
  }
}

// ---- information ----

void fill_times(const struct stat& st, int64_t& creation, int64_t& last_access, int64_t& last_write) {
  creation = unix_to_filetime(st.st_ctime);
  last_access = unix_to_filetime(st.st_atime);
  last_write = unix_to_filetime(st.st_mtime);
}

void on_get_file_info(VidoFileSystem&, const WCHAR* name, bool& exists, int64_t& creation, int64_t& last_access,
                      int64_t& last_write, int64_t& change, int64_t& end_of_file, int64_t& allocation_size,
                      int64_t& file_id, uint32_t& attributes, uint32_t& link_count, WCHAR*, uint32_t&, WCHAR*,
                      uint32_t&) {
  exists = false;
  if (ops().getattr == nullptr) throw EVidoError(kInvalidFunction);
  const std::string path = path_of(name);
  struct stat st {};
  const int r = ops().getattr(path.c_str(), &st);
  if (r == -ENOENT) return;
  if (r != 0) fail_with(r);
  exists = true;
  fill_times(st, creation, last_access, last_write);
  change = last_write;
  end_of_file = allocation_size = st.st_size;
  file_id = 0;
  link_count = 1;
  attributes = file_info_attributes(st, leading_dot(path));
}

int dir_filler(void* buffer, const char* name, const struct stat* st, off_t) {
  auto* ctx = static_cast<EnumerationContext*>(buffer);
  DirEntry e;
  e.name_at = ctx->names.size();
  // A name that cannot be represented, or is longer than the caller's name buffer, is left out rather
  // than answered under another or a cut name.
  if (!append_utf16(ctx->names, name) || ctx->names.size() - e.name_at > ctx->longest_name) {
    ctx->names.resize(e.name_at);
    LOG(WARNING) << "listing of " << ctx->path << ": entry left out, its name cannot be represented";
    return 0;
  }
  e.name_size = ctx->names.size() - e.name_at;
  if (st != nullptr) {
    e.attributes = listing_attributes(*st, name[0] == '.');
    fill_times(*st, e.creation, e.last_access, e.last_write);
    e.size = st->st_size;
  }
  ctx->entries.push_back(std::move(e));
  return 0;
}

int empty_filler(void* buffer, const char* name, const struct stat* st, off_t) {
  if (name != nullptr && st != nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
    ++*static_cast<int*>(buffer);
  }
  return 0;
}

void release_enumeration(EnumerationContext* ctx) {
  if (ctx->opened && ops().releasedir != nullptr) ops().releasedir(ctx->path.c_str(), &ctx->fi);
  delete ctx;
}

void on_enumerate_directory(VidoFileSystem& fs, VidoFileInfo* dir, VidoHandleInfo*,
                            VidoDirectoryEnumerationInfo* info, const WCHAR* mask_text, int32_t, bool restart,
                            bool& found, WCHAR* name, uint32_t& name_length, WCHAR*, uint32_t&, int64_t& creation,
                            int64_t& last_access, int64_t& last_write, int64_t& change, int64_t& end_of_file,
                            int64_t& allocation_size, int64_t& file_id, uint32_t& attributes) {
  found = false;
  const std::u16string mask(mask_text);
  const bool exact = mask.find_first_of(u"*?") == std::u16string::npos;
  if (ops().readdir == nullptr || ops().opendir == nullptr || (exact && ops().getattr == nullptr)) {
    throw EVidoError(kInvalidFunction);
  }
  auto* ctx = static_cast<EnumerationContext*>(info->get_user_context());
  if (restart && ctx != nullptr) {
    info->set_user_context(nullptr);
    release_enumeration(ctx);
    ctx = nullptr;
  }
  if (ctx == nullptr) {
    const std::string path = path_of(dir->file_name());
    ctx = new EnumerationContext;
    ctx->path = path;
    ctx->longest_name = fs.LongestFileName();
    info->set_user_context(ctx);
    const int r = ops().opendir(path.c_str(), &ctx->fi);
    if (r != 0) fail_with(r);
    ctx->opened = true;
  }

  if (exact) {
    if (++ctx->next > 1) return;
    const auto name8 = utf16_to_utf8(mask);
    if (!name8 || mask.size() > fs.LongestFileName()) return;
    const std::string path = ctx->path.size() == 1 ? ctx->path + *name8 : ctx->path + "/" + *name8;
    struct stat st {};
    if (ops().getattr(path.c_str(), &st) != 0) return;
    found = true;
    copy_name(name, mask);
    name_length = static_cast<uint32_t>(mask.size());
    fill_times(st, creation, last_access, last_write);
    change = last_write;
    end_of_file = allocation_size = st.st_size;
    file_id = 0;
    attributes = lookup_attributes(st, leading_dot(*name8));
    return;
  }

  if (!ctx->listed) {
    // A folder that cannot be listed is an error, never an empty folder; the next enumeration asks again.
    const int r = ops().readdir(ctx->path.c_str(), ctx, dir_filler, 0, &ctx->fi);
    if (r != 0) {
      ctx->entries.clear();
      ctx->names.clear();
      fail_with(r);
    }
    ctx->listed = true;
  }
  while (ctx->next < static_cast<int32_t>(ctx->entries.size())) {
    const DirEntry& e = ctx->entries[static_cast<size_t>(ctx->next++)];
    const std::u16string_view entry_name = ctx->name_of(e);
    if (mask != u"*" && !wildcard_match(mask, entry_name, true)) continue;
    found = true;
    copy_name(name, entry_name);
    name_length = static_cast<uint32_t>(entry_name.size());
    creation = e.creation;
    last_access = e.last_access;
    last_write = e.last_write;
    end_of_file = e.size;
    allocation_size = 0;
    file_id = 0;
    attributes = e.attributes;
    return;
  }
}

void on_close_directory_enumeration(VidoFileSystem&, VidoFileInfo*, VidoDirectoryEnumerationInfo* info) {
  auto* ctx = static_cast<EnumerationContext*>(info->get_user_context());
  info->set_user_context(nullptr);
  if (ctx != nullptr) release_enumeration(ctx);
}

// Counts the entries of a folder; a folder that cannot be listed is reported, never taken for empty.
bool folder_is_empty(const std::string& path) {
  if (ops().opendir == nullptr || ops().readdir == nullptr) throw EVidoError(kInvalidFunction);
  fs::fuse_file_info fi{};
  int r = ops().opendir(path.c_str(), &fi);
  if (r != 0) fail_with(r);
  int count = 0;
  for (off_t offset = 0; offset < 3 && r == 0; ++offset) r = ops().readdir(path.c_str(), &count, empty_filler, offset, &fi);
  if (ops().releasedir != nullptr) ops().releasedir(path.c_str(), &fi);
  if (r != 0) fail_with(r);
  return count == 0;
}

void on_is_directory_empty(VidoFileSystem&, VidoFileInfo* dir, const WCHAR*, bool& empty) {
  empty = folder_is_empty(path_of(dir->file_name()));
}

void on_enumerate_named_streams(VidoFileSystem&, VidoFileInfo*, VidoHandleInfo*,
                                VidoNamedStreamsEnumerationInfo* info, WCHAR* name, uint32_t& name_length,
                                int64_t& stream_size, int64_t& allocation_size, bool& found) {
  const auto counter = static_cast<int32_t>(reinterpret_cast<intptr_t>(info->get_user_context()));
  if (counter > 0) return;
  info->set_user_context(reinterpret_cast<void*>(intptr_t{1}));
  static const std::u16string kStream = u":com.corvaltine.objectID";
  copy_name(name, kStream);
  name_length = static_cast<uint32_t>(kStream.size() * 2);
  stream_size = 100;
  allocation_size = 100;
  found = true;
}

void on_close_named_streams_enumeration(VidoFileSystem&, VidoFileInfo*, VidoNamedStreamsEnumerationInfo*) {}

// ---- changes ----

void on_set_allocation_size(VidoFileSystem&, VidoFileInfo*, int64_t) {}

void on_set_end_of_file(VidoFileSystem&, VidoFileInfo* file, int64_t size) {
  if (ops().ftruncate == nullptr) throw EVidoError(kInvalidFunction);
  const std::string path = path_of(file->file_name());
  FileContext* ctx = context_of(file);
  const int r = ops().ftruncate(path.c_str(), size, ctx != nullptr ? &ctx->fi : nullptr);
  if (r != 0) fail_with(r);
}

void on_set_file_attributes(VidoFileSystem&, VidoFileInfo* file, VidoHandleInfo*, const int64_t*,
                            const int64_t* last_access, const int64_t* last_write, const int64_t*, uint32_t) {
  if (last_write == nullptr) return;
  if (ops().utimens == nullptr) throw EVidoError(kInvalidFunction);
  const std::string path = path_of(file->file_name());
  struct timespec times[2] {};
  if (last_access != nullptr) {
    const Timespec a = filetime_to_timespec(*last_access);
    times[0] = {static_cast<time_t>(a.tv_sec), a.tv_nsec};
  } else {
    // Setting only the write time keeps the access time the file has.
    struct stat st {};
    const int r = ops().getattr != nullptr ? ops().getattr(path.c_str(), &st) : -ENOSYS;
    if (r != 0) fail_with(r);
    times[0] = {st.st_atime, 0};
  }
  const Timespec w = filetime_to_timespec(*last_write);
  times[1] = {static_cast<time_t>(w.tv_sec), w.tv_nsec};
  const int r = ops().utimens(path.c_str(), times);
  if (r != 0) fail_with(r);
}

void on_can_file_be_deleted(VidoFileSystem&, VidoFileInfo* file, VidoHandleInfo*, bool& can_delete) {
  if (ops().getattr == nullptr) throw EVidoError(kInvalidFunction);
  const std::string path = path_of(file->file_name());
  struct stat st {};
  const int r = ops().getattr(path.c_str(), &st);
  if (r != 0) fail_with(r);
  if ((st.st_mode & 0x80) == 0) {
    can_delete = false;
    return;
  }
  if ((st.st_mode & 0x4000) != 0 && !folder_is_empty(path)) throw EVidoError(kDirNotEmpty);
  can_delete = true;
}

void on_delete_file(VidoFileSystem&, VidoFileInfo* file) {
  // Runs at the last close, which cannot fail: deletability was answered before, failures are logged.
  const auto path = utf16_to_utf8(file->file_name());
  if (!path || ops().getattr == nullptr) return;
  struct stat st {};
  int r = ops().getattr(path->c_str(), &st);
  if (r != 0) {
    LOG(WARNING) << "delete of " << *path << " skipped: its attributes cannot be read (" << r << ")";
    return;
  }
  const bool directory = (st.st_mode & 0x4000) != 0;
  auto entry = directory ? ops().rmdir : ops().unlink;
  r = entry != nullptr ? entry(path->c_str()) : -ENOSYS;
  if (r != 0) LOG(WARNING) << "delete of " << *path << " failed (" << r << ")";
}

void on_rename_or_move_file(VidoFileSystem&, VidoFileInfo* file, const WCHAR* new_name) {
  if (ops().rename == nullptr) throw EVidoError(kInvalidFunction);
  const std::string from = path_of(file->file_name());
  const std::string to = path_of(new_name);
  const int r = ops().rename(from.c_str(), to.c_str());
  if (r != 0) fail_with(r);
}

// ---- data ----

void on_read_file(VidoFileSystem&, VidoFileInfo* file, int64_t position, void* buffer, uint32_t count,
                  uint32_t& done) {
  if (ops().read == nullptr) throw EVidoError(kInvalidFunction);
  const std::string path = path_of(file->file_name());
  FileContext* ctx = context_of(file);
  const int r = ops().read(path.c_str(), static_cast<char*>(buffer), count, position, ctx ? &ctx->fi : nullptr);
  if (r < 0) fail_with(r);
  done = static_cast<uint32_t>(r);
}

void on_write_file(VidoFileSystem&, VidoFileInfo* file, int64_t position, const void* buffer, uint32_t count,
                   uint32_t& done) {
  if (ops().write == nullptr) throw EVidoError(kInvalidFunction);
  const std::string path = path_of(file->file_name());
  FileContext* ctx = context_of(file);
  const int r =
      ops().write(path.c_str(), static_cast<const char*>(buffer), count, position, ctx ? &ctx->fi : nullptr);
  if (r < 0) fail_with(r);
  done = static_cast<uint32_t>(r);
}

}  // namespace

AdapterState& adapter_state() { return g_state; }

void reset_adapter_state() {
  g_state.fuse_ops = nullptr;
  g_state.mount_user_sid.clear();
  g_state.volume_label = u"Corvaltine";
  g_state.volume_id = 0x37373737;
  g_state.last_total_sectors = -1;
  g_state.last_free_sectors = -1;
}

void register_handlers(VidoFileSystem& fs) {
  fs.SetOnMount(on_mount);
  fs.SetOnUnmount(on_unmount);
  fs.SetOnGetVolumeSize(on_get_volume_size);
  fs.SetOnGetVolumeLabel(on_get_volume_label);
  fs.SetOnSetVolumeLabel(on_set_volume_label);
  fs.SetOnGetVolumeId(on_get_volume_id);
  fs.SetOnCreateFile(on_create_file);
  fs.SetOnOpenFile(on_open_file);
  fs.SetOnCloseFile(on_close_file);
  fs.SetOnGetFileInfo(on_get_file_info);
  fs.SetOnEnumerateDirectory(on_enumerate_directory);
  fs.SetOnEnumerateNamedStreams(on_enumerate_named_streams);
  fs.SetOnCloseNamedStreamsEnumeration(on_close_named_streams_enumeration);
  fs.SetOnCloseDirectoryEnumeration(on_close_directory_enumeration);
  fs.SetOnSetAllocationSize(on_set_allocation_size);
  fs.SetOnSetEndOfFile(on_set_end_of_file);
  fs.SetOnSetFileAttributes(on_set_file_attributes);
  fs.SetOnCanFileBeDeleted(on_can_file_be_deleted);
  fs.SetOnDeleteFile(on_delete_file);
  fs.SetOnRenameOrMoveFile(on_rename_or_move_file);
  fs.SetOnReadFile(on_read_file);
  fs.SetOnWriteFile(on_write_file);
  fs.SetOnIsDirectoryEmpty(on_is_directory_empty);
  fs.SetOnStorageEjected(on_storage_ejected);
}

}  // namespace adapter
