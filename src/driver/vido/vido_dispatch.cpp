// Trampolines: each core-layer callback finds the VidoFileSystem through the owner slot, builds or finds
// the info objects, runs the registered event and turns its outcome into the callback's Win32 result.
#include "driver/vido/vido_dispatch.h"

#include <algorithm>
#include <cstring>

#include "driver/vido/vido_infos.h"
#include "driver/vidoapi/vidoapi.h"

namespace vido {

using vidoapi::DirEntryInfo;
using vidoapi::FileInfoReply;
using vidoapi::Info;
using vidoapi::Owner;
using win32::DWORD;

// ---- info objects ----

size_t VidoFileInfoImpl::get_file_name(WCHAR* buffer) const {
  std::lock_guard<std::mutex> lock(mu);
  if (buffer != nullptr) std::memcpy(buffer, name_.c_str(), (name_.size() + 1) * sizeof(WCHAR));
  return name_.size();
}

void VidoFileInfoImpl::set_file_name(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mu);
  if (name != name_) name_ = name;
}

std::u16string VidoFileInfoImpl::name_copy() const {
  std::lock_guard<std::mutex> lock(mu);
  return name_;
}

bool VidoHandleInfoImpl::get_originator_process_name(WCHAR* buffer, uint32_t* length) const {
  return vidoapi::OriginatorProcessName(get_originator_process_id(), buffer, length) != 0;
}

uint64_t VidoHandleInfoImpl::get_originator_handle() const {
  return vidoapi::OriginatorThread(get_originator_thread_id());
}

namespace {

constexpr DWORD kInternalError = 1359;
constexpr DWORD kOperationAborted = 995;
constexpr DWORD kRequestAborted = 1235;

VidoFileSystem& owner_of(Owner slot) {
  auto* fs = static_cast<VidoFileSystem*>(*slot);
  fs->set_owner_slot(slot);
  return *fs;
}

template <class F>
DWORD guarded(F&& f) {
  try {
    f();
    return 0;
  } catch (const EVidoError& e) {
    return static_cast<DWORD>(e.ErrorCode());
  } catch (...) {
    return kInternalError;
  }
}

template <class F>
void swallowed(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

DWORD as_last_error(DWORD result) {
  win32::SetLastError(result);
  return result;
}

VidoFileInfoImpl* file_of(Info slot) { return slot == nullptr ? nullptr : static_cast<VidoFileInfoImpl*>(*slot); }
VidoHandleInfoImpl* handle_of(Info slot) {
  return slot == nullptr ? nullptr : static_cast<VidoHandleInfoImpl*>(*slot);
}

std::u16string text_of(const WCHAR* s, uint32_t bytes) {
  if (s == nullptr) return {};
  std::u16string t(s, bytes / 2);
  if (auto z = t.find(u'\0'); z != std::u16string::npos) t.resize(z);
  return t;
}

bool no_open_handle(VidoFileInfoImpl* f) {
  if (f == nullptr) return true;
  std::lock_guard<std::mutex> lock(f->mu);
  return f->open_count == 0;
}

// ---- volume ----

DWORD t_mount(Owner slot, void* owner_object) {
  *slot = owner_object;
  VidoFileSystem& fs = owner_of(slot);
  if (fs.events().OnMount == nullptr) return 0;
  return guarded([&] { fs.events().OnMount(fs); });
}

DWORD t_unmount(Owner slot) {
  VidoFileSystem& fs = owner_of(slot);
  if (fs.events().OnUnmount == nullptr) return as_last_error(0);
  return as_last_error(guarded([&] { fs.events().OnUnmount(fs); }));
}

DWORD t_get_volume_size(Owner slot, int64_t* total, int64_t* free) {
  VidoFileSystem& fs = owner_of(slot);
  *total = 0;
  *free = 0;
  if (fs.events().OnGetVolumeSize == nullptr) return 0;
  return guarded([&] { fs.events().OnGetVolumeSize(fs, *total, *free); });
}

DWORD t_get_volume_label(Owner slot, WCHAR* label, uint16_t* length_bytes) {
  VidoFileSystem& fs = owner_of(slot);
  WCHAR buffer[33] = {};
  const DWORD r = guarded([&] { fs.events().OnGetVolumeLabel(fs, buffer); });
  buffer[32] = 0;
  size_t n = 0;
  while (n < 32 && buffer[n] != 0) ++n;
  std::memcpy(label, buffer, n * sizeof(WCHAR));
  *length_bytes = static_cast<uint16_t>(n * 2);
  return as_last_error(r);
}

DWORD t_set_volume_label(Owner slot, Info, const WCHAR* label, uint32_t length_bytes) {
  VidoFileSystem& fs = owner_of(slot);
  const std::u16string text = text_of(label, length_bytes);
  return guarded([&] { fs.events().OnSetVolumeLabel(fs, text.c_str()); });
}

DWORD t_get_volume_id(Owner slot, uint32_t* id) {
  VidoFileSystem& fs = owner_of(slot);
  *id = 0;
  return as_last_error(guarded([&] { fs.events().OnGetVolumeId(fs, *id); }));
}

// ---- open, cleanup, close ----

void link_handle(VidoFileInfoImpl* f, VidoHandleInfoImpl* h, bool opened) {
  std::lock_guard<std::mutex> lock(f->mu);
  if (opened) ++f->open_count;
  f->handles.push_back(h);
}

DWORD t_create_file(Owner slot, Info file, Info handle, const WCHAR* name, uint32_t name_bytes, uint32_t access,
                    uint32_t attributes, uint16_t share) {
  VidoFileSystem& fs = owner_of(slot);
  const std::u16string path = text_of(name, name_bytes);
  auto* f = new VidoFileInfoImpl(&fs, path, file);
  auto* h = new VidoHandleInfoImpl(handle, attributes, access, share, 2);
  const DWORD r = guarded([&] { fs.events().OnCreateFile(fs, path.c_str(), access, attributes, share, f, h); });
  if (r != 0) {
    delete h;
    delete f;
    return r;
  }
  link_handle(f, h, true);
  *file = f;
  *handle = h;
  return 0;
}

DWORD t_open_file(Owner slot, Info file, Info handle, uint32_t, const WCHAR* name, uint32_t name_bytes,
                  uint32_t access, uint32_t attributes, uint16_t share, uint32_t disposition) {
  VidoFileSystem& fs = owner_of(slot);
  const std::u16string path = text_of(name, name_bytes);
  VidoFileInfoImpl* f = file_of(file);
  const bool made_here = f == nullptr;
  if (made_here) f = new VidoFileInfoImpl(&fs, path, file);
  auto* h = new VidoHandleInfoImpl(handle, attributes, access, share, disposition);
  std::unique_lock walk(f->walk_mu);
  bool first;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    first = f->open_count == 0;
  }
  const bool raise = first || fs.PerHandleEvents();
  DWORD r = 0;
  if (raise) r = guarded([&] { fs.events().OnOpenFile(fs, path.c_str(), access, attributes, share, f, h); });
  if (r != 0) {
    delete h;
    walk.unlock();
    if (made_here) delete f;
    return r;
  }
  link_handle(f, h, raise);
  *file = f;
  *handle = h;
  return 0;
}

DWORD t_cleanup_file(Owner slot, Info file, Info handle, uint32_t open_count) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  VidoHandleInfoImpl* h = handle_of(handle);
  if (h == nullptr) return as_last_error(0);
  std::unique_lock<std::mutex> walk;
  if (f != nullptr) walk = std::unique_lock(f->walk_mu);
  if (h->cleaned_up) return as_last_error(0);
  h->cleaned_up = true;
  if (fs.events().OnCleanupFile == nullptr || !(open_count == 1 || fs.PerHandleEvents())) return as_last_error(0);
  return as_last_error(guarded([&] { fs.events().OnCleanupFile(fs, f, h); }));
}

DWORD t_close_file(Owner slot, Info file, Info handle, uint32_t handle_count, uint32_t delete_file) {
  VidoFileSystem& fs = owner_of(slot);
  const VidoEvents& ev = fs.events();
  VidoFileInfoImpl* f = file_of(file);
  VidoHandleInfoImpl* h = handle_of(handle);
  if (f == nullptr || h == nullptr) return 0;
  std::unique_lock walk(f->walk_mu);
  HandleEnumerationState& st = h->enumeration;
  if (st.listing_open) swallowed([&] { ev.OnCloseDirectoryEnumeration(fs, f, &st.directory); });
  if (ev.OnCloseNamedStreamsEnumeration != nullptr && st.streams_open) {
    swallowed([&] { ev.OnCloseNamedStreamsEnumeration(fs, f, &st.streams); });
  }
  if (ev.OnCloseQuotasEnumeration != nullptr && st.quotas_open) {
    swallowed([&] { ev.OnCloseQuotasEnumeration(fs, &st.quotas); });
  }
  if ((handle_count == 1 || fs.PerHandleEvents()) && !h->closed) {
    {
      std::lock_guard<std::mutex> lock(f->mu);
      f->delete_on_close_ = delete_file != 0 ? 1 : 0;
      --f->open_count;
    }
    swallowed([&] { ev.OnCloseFile(fs, f, h); });
    if (delete_file != 0 && ev.OnDeleteFile != nullptr) swallowed([&] { ev.OnDeleteFile(fs, f); });
  } else if (delete_file != 0 && !h->closed && ev.OnDeleteFile != nullptr) {
    // A delete-close while other handles stay open (an unlink on a POSIX system): the file goes now,
    // they keep what they hold of it until their own close.
    swallowed([&] { ev.OnDeleteFile(fs, f); });
  }
  bool last;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    f->handles.remove(h);
    last = handle_count == 1 || f->handles.empty();
  }
  delete h;
  *handle = nullptr;
  walk.unlock();
  if (last) {
    delete f;
    *file = nullptr;
  }
  return 0;
}

// ---- listing ----

DWORD t_enumerate_directory(Owner slot, Info dir, Info handle, const WCHAR* mask_text, uint32_t mask_bytes,
                            uint32_t flags, uint32_t index, uint32_t space, WCHAR* name, uint32_t* name_bytes,
                            WCHAR* short_name, uint32_t* short_bytes, DirEntryInfo* answer) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* d = file_of(dir);
  VidoHandleInfoImpl* h = handle_of(handle);
  *name_bytes = 0;
  if (short_bytes != nullptr) *short_bytes = 0;
  if (h == nullptr || h->closed) return kOperationAborted;
  HandleEnumerationState& st = h->enumeration;
  const std::u16string mask = text_of(mask_text, mask_bytes);
  const bool restart = (flags & 0x2) != 0;
  if (st.name_buffer.empty()) st.name_buffer.assign(fs.LongestFileName() + 1, 0);

  std::u16string_view entry_name;  // in `st.saved_name` or `st.name_buffer`
  WCHAR entry_short[13] = {};
  uint32_t entry_short_length = 0;
  int64_t times[4] = {};
  int64_t end_of_file = 0, allocation = 0, file_id = 0;
  uint32_t attributes = 0;

  const bool use_saved = st.saved && st.saved_mask == mask && !restart &&
                         ((flags & 0x1) == 0 || st.saved_index == static_cast<int32_t>(index)) &&
                         space >= st.saved_name.size() * 2;
  st.saved = false;
  if (use_saved) {
    entry_name = st.saved_name;
    std::memcpy(entry_short, st.saved_short_name, sizeof st.saved_short_name);
    entry_short_length = st.saved_short_length;
    std::copy(std::begin(st.saved_times), std::end(st.saved_times), times);
    end_of_file = st.saved_end_of_file;
    allocation = st.saved_allocation_size;
    file_id = st.saved_file_id;
    attributes = st.saved_attributes;
  } else {
    if (restart) st.found_before = false;
    bool found = false;
    uint32_t length = 0;
    std::fill(st.name_buffer.begin(), st.name_buffer.end(), 0);
    const DWORD r = guarded([&] {
      fs.events().OnEnumerateDirectory(fs, d, h, &st.directory, mask.c_str(), static_cast<int32_t>(index), restart,
                                       found, st.name_buffer.data(), length, entry_short, entry_short_length,
                                       times[0], times[1], times[2], times[3], end_of_file, allocation, file_id,
                                       attributes);
    });
    st.listing_open = true;
    if (r != 0) return r;
    if (!found) return st.found_before ? win32::ERROR_NO_MORE_FILES : win32::ERROR_FILE_NOT_FOUND;
    st.found_before = true;
    length = std::min<uint32_t>(length, fs.LongestFileName());
    entry_name = std::u16string_view(st.name_buffer.data(), length);
    entry_short_length = std::min<uint32_t>(entry_short_length, 12);
  }

  if ((flags & 0x40) != 0) {
    const uint32_t needed = static_cast<uint32_t>(entry_name.size() * 2);
    if (needed > space) {
      st.saved = true;
      st.saved_mask = mask;
      st.saved_flags = flags;
      st.saved_index = static_cast<int32_t>(index);
      if (!use_saved) st.saved_name = entry_name;
      std::memcpy(st.saved_short_name, entry_short, sizeof st.saved_short_name);
      st.saved_short_length = entry_short_length;
      std::copy(std::begin(times), std::end(times), st.saved_times);
      st.saved_end_of_file = end_of_file;
      st.saved_allocation_size = allocation;
      st.saved_file_id = file_id;
      st.saved_attributes = attributes;
      *name_bytes = needed;
      return win32::ERROR_MORE_DATA;
    }
    std::memcpy(name, entry_name.data(), std::min<size_t>(needed, size_t{fs.LongestPath()} * 2));
    *name_bytes = needed;
    if (short_name != nullptr && short_bytes != nullptr) {
      std::memcpy(short_name, entry_short, std::min<size_t>(entry_short_length * 2, 24));
      *short_bytes = entry_short_length * 2;
    }
  }
  if ((flags & 0x4) != 0) {
    answer->creation_time = times[0];
    answer->last_access_time = times[1];
    answer->last_write_time = times[2];
    answer->change_time = times[3];
  }
  if ((flags & 0x8) != 0) {
    answer->end_of_file = end_of_file;
    answer->allocation_size = allocation;
  }
  if ((flags & 0x10) != 0) answer->attributes = attributes;
  if ((flags & 0x20) != 0) answer->file_id = file_id;
  return 0;
}

// ---- sizes, attributes, delete, rename ----

DWORD t_set_file_size(Owner slot, Info file, const int64_t* allocation, const int64_t* end_of_file) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  if (no_open_handle(f)) return kRequestAborted;
  return guarded([&] {
    if (allocation != nullptr) fs.events().OnSetAllocationSize(fs, f, *allocation);
    if (end_of_file != nullptr) fs.events().OnSetEndOfFile(fs, f, *end_of_file);
  });
}

DWORD t_set_file_attributes(Owner slot, Info file, Info handle, const int64_t* creation, const int64_t* last_access,
                            const int64_t* last_write, const int64_t* change, uint32_t attributes) {
  VidoFileSystem& fs = owner_of(slot);
  VidoHandleInfoImpl* h = handle_of(handle);
  if (h == nullptr || h->closed) return kRequestAborted;
  return guarded([&] {
    fs.events().OnSetFileAttributes(fs, file_of(file), h, creation, last_access, last_write, change, attributes);
  });
}

DWORD t_can_file_be_deleted(Owner slot, Info file, Info handle) {
  VidoFileSystem& fs = owner_of(slot);
  VidoHandleInfoImpl* h = handle_of(handle);
  if (h == nullptr || h->closed) return kRequestAborted;
  bool can = true;
  const DWORD r = guarded([&] { fs.events().OnCanFileBeDeleted(fs, file_of(file), h, can); });
  if (r != 0) return r;
  return can ? 0 : win32::ERROR_ACCESS_DENIED;
}

DWORD t_rename_or_move_file(Owner slot, Info file, Info, const WCHAR* new_name, uint32_t name_bytes) {
  VidoFileSystem& fs = owner_of(slot);
  const VidoEvents& ev = fs.events();
  VidoFileInfoImpl* f = file_of(file);
  if (f == nullptr) return win32::ERROR_INVALID_HANDLE;
  const std::u16string target = text_of(new_name, name_bytes);

  // Other handles of the file may be closing on other threads: they wait until every walked handle is
  // reopened (or marked as failed), so none is freed while the walk holds it.
  std::lock_guard walk(f->walk_mu);
  std::vector<VidoHandleInfoImpl*> walked;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    for (VidoHandleInfoImpl* h : f->handles) {
      if (fs.PerHandleEvents()) {
        walked.push_back(h);
      } else if (!h->cleaned_up) {
        walked.push_back(h);
        break;
      }
    }
  }
  for (VidoHandleInfoImpl* h : walked) {
    if (ev.OnCleanupFile != nullptr && !h->cleaned_up) swallowed([&] { ev.OnCleanupFile(fs, f, h); });
    if (!h->closed) {
      {
        std::lock_guard<std::mutex> lock(f->mu);
        --f->open_count;
      }
      h->closed = true;
      swallowed([&] { ev.OnCloseFile(fs, f, h); });
    }
    h->set_user_context(nullptr);
  }
  f->set_user_context(nullptr);
  const DWORD result = guarded([&] { ev.OnRenameOrMoveFile(fs, f, target.c_str()); });
  if (result == 0) f->set_file_name(target);

  const std::u16string name = f->name_copy();
  for (VidoHandleInfoImpl* h : walked) {
    const DWORD r = guarded([&] { ev.OnOpenFile(fs, name.c_str(), h->access, h->attributes, h->share, f, h); });
    if (r != 0) {
      h->cleaned_up = true;
      if (fs.PerHandleEvents()) continue;
      break;
    }
    h->closed = false;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      ++f->open_count;
    }
    if (h->cleaned_up && ev.OnCleanupFile != nullptr) swallowed([&] { ev.OnCleanupFile(fs, f, h); });
  }
  return result;
}

// ---- data ----

DWORD t_read_file_data(Owner slot, Info file, void* buffer, const int64_t* offset, uint32_t count, uint32_t* done) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  *done = 0;
  if (no_open_handle(f)) return kOperationAborted;
  return guarded([&] { fs.events().OnReadFile(fs, f, *offset, buffer, count, *done); });
}

DWORD t_write_file_data(Owner slot, Info file, const void* buffer, const int64_t* offset, uint32_t count,
                        uint32_t* done) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  *done = 0;
  if (no_open_handle(f)) return kOperationAborted;
  return guarded([&] { fs.events().OnWriteFile(fs, f, *offset, buffer, count, *done); });
}

DWORD t_get_file_info(Owner slot, const WCHAR* path, uint32_t path_bytes, FileInfoReply* reply, WCHAR* short_name,
                      uint16_t* short_bytes, WCHAR* name, uint16_t* name_bytes) {
  VidoFileSystem& fs = owner_of(slot);
  const std::u16string text = text_of(path, path_bytes);
  bool exists = false;
  int64_t v[7] = {};
  uint32_t attributes = 0, link_count = 1, short_length = 0, name_length = 0;
  const DWORD r = guarded([&] {
    fs.events().OnGetFileInfo(fs, text.c_str(), exists, v[0], v[1], v[2], v[3], v[4], v[5], v[6], attributes,
                              link_count, short_name, short_length, name, name_length);
  });
  if (r != 0) return r;
  if (!exists) return win32::ERROR_FILE_NOT_FOUND;
  reply->creation_time = v[0];
  reply->last_access_time = v[1];
  reply->last_write_time = v[2];
  reply->change_time = v[3];
  reply->end_of_file = v[4];
  reply->allocation_size = v[5];
  reply->file_id = v[6];
  reply->attributes = attributes;
  reply->link_count = link_count;
  if (short_name != nullptr && short_bytes != nullptr) *short_bytes = static_cast<uint16_t>(short_length * 2);
  if (name != nullptr && name_bytes != nullptr) *name_bytes = static_cast<uint16_t>(name_length * 2);
  return 0;
}

DWORD t_is_directory_empty(Owner slot, Info dir, const WCHAR* name, const WCHAR*) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* d = file_of(dir);
  if (no_open_handle(d)) return kRequestAborted;
  bool empty = false;
  const DWORD r = guarded([&] { fs.events().OnIsDirectoryEmpty(fs, d, name, empty); });
  if (r != 0) return r;
  return empty ? 0 : win32::ERROR_DIR_NOT_EMPTY;
}

DWORD t_enumerate_named_streams(Owner slot, Info file, Info handle, WCHAR* name, uint32_t space,
                                uint32_t* name_bytes, int64_t* size, int64_t* allocation) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  VidoHandleInfoImpl* h = handle_of(handle);
  if (h == nullptr || h->closed) return kRequestAborted;
  HandleEnumerationState& st = h->enumeration;
  uint32_t length = space;
  int64_t stream_size = 0, stream_allocation = 0;
  bool found = false;
  auto& buffer = st.streams.buffer;
  if (buffer.empty()) buffer.assign(VidoNamedStreamsEnumerationInfoImpl::kBufferChars, 0);
  const DWORD r = guarded([&] {
    fs.events().OnEnumerateNamedStreams(fs, f, h, &st.streams, buffer.data(), length, stream_size,
                                        stream_allocation, found);
  });
  if (r != 0) return r;
  if (!found) return st.streams_returned ? win32::ERROR_NO_MORE_FILES : win32::ERROR_FILE_NOT_FOUND;
  length = std::min<uint32_t>(length, static_cast<uint32_t>(buffer.size() * sizeof(WCHAR)));
  if (length > space) {
    if (fs.events().OnCloseNamedStreamsEnumeration != nullptr) {
      swallowed([&] { fs.events().OnCloseNamedStreamsEnumeration(fs, f, &st.streams); });
    }
    st.streams.set_user_context(nullptr);
    return win32::ERROR_INSUFFICIENT_BUFFER;
  }
  st.streams_open = true;
  st.streams_returned = true;
  std::memcpy(name, buffer.data(), length);
  *name_bytes = length;
  *size = stream_size;
  *allocation = stream_allocation;
  return 0;
}

// ---- events this system leaves unset; installed only when set ----

DWORD t_set_file_security(Owner slot, Info file, Info handle, uint32_t bits, const void* descriptor,
                          uint32_t length) {
  VidoFileSystem& fs = owner_of(slot);
  VidoHandleInfoImpl* h = handle_of(handle);
  if (h == nullptr || h->closed) return kRequestAborted;
  if (fs.events().OnSetFileSecurity == nullptr) return 0;
  return guarded([&] { fs.events().OnSetFileSecurity(fs, file_of(file), h, bits, descriptor, length); });
}

DWORD t_get_file_security(Owner slot, Info file, Info handle, uint32_t bits, void* buffer, uint32_t size,
                          uint32_t* needed) {
  VidoFileSystem& fs = owner_of(slot);
  VidoHandleInfoImpl* h = handle_of(handle);
  if (h == nullptr || h->closed) return kRequestAborted;
  *needed = 0;
  if (fs.events().OnGetFileSecurity == nullptr) return 0;
  const DWORD r = guarded([&] { fs.events().OnGetFileSecurity(fs, file_of(file), h, bits, buffer, size, *needed); });
  if (r != 0) return r;
  return size < *needed ? win32::ERROR_INSUFFICIENT_BUFFER : 0;
}

DWORD t_get_file_name_by_id(Owner slot, uint64_t id, WCHAR* name, uint16_t* name_bytes) {
  VidoFileSystem& fs = owner_of(slot);
  if (fs.events().OnGetFileNameById == nullptr) return 0;
  uint32_t length = 0;
  const DWORD r = guarded([&] { fs.events().OnGetFileNameById(fs, id, name, length); });
  *name_bytes = static_cast<uint16_t>(length * 2);
  return r;
}

DWORD t_handle_request_18(Owner slot, Info file, vidoapi::FileRecord* record, vidoapi::MountContext* context) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  if (file != nullptr && no_open_handle(f)) return kRequestAborted;
  if (fs.events().OnHandleRequest18 == nullptr) return 0;
  return guarded([&] { fs.events().OnHandleRequest18(fs, f, record, context); });
}

DWORD t_handle_request_20(Owner slot, Info file, uint64_t* value) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  if (file != nullptr && no_open_handle(f)) return kRequestAborted;
  if (fs.events().OnHandleRequest20 == nullptr) return 0;
  return guarded([&] { fs.events().OnHandleRequest20(fs, f, value); });
}

DWORD t_enumerate_links(Owner slot, Info file, Info handle, void* buffer, uint32_t size, uint32_t* needed) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  VidoHandleInfoImpl* h = handle_of(handle);
  VidoHardLinksEnumerationInfoImpl info;
  std::vector<WCHAR> name(fs.LongestFileName() + 1, 0);
  uint32_t total = 0;
  DWORD r = 0;
  for (;;) {
    bool found = false;
    uint32_t length = 0;
    int64_t parent = 0;
    std::fill(name.begin(), name.end(), 0);
    r = guarded([&] { fs.events().OnEnumerateLinks(fs, f, h, &info, name.data(), length, parent, found); });
    if (r != 0 || !found) break;
    length = std::min<uint32_t>(length, fs.LongestFileName());
    const uint32_t entry = length * 2 + 10;
    if (total + entry <= size) {
      auto* out = static_cast<uint8_t*>(buffer) + total;
      std::memcpy(out, &parent, 8);
      std::memcpy(out + 8, name.data(), length * 2);
      std::memset(out + 8 + length * 2, 0, 2);
    }
    total += entry;
  }
  if (fs.events().OnCloseLinksEnumeration != nullptr) {
    swallowed([&] { fs.events().OnCloseLinksEnumeration(fs, f, &info); });
  }
  *needed = total;
  if (r != 0) return r;
  return total > size ? win32::ERROR_MORE_DATA : 0;
}

DWORD t_link_name(Owner slot, Info file, Info handle, const WCHAR* name, uint32_t name_bytes) {
  VidoFileSystem& fs = owner_of(slot);
  const std::u16string text = text_of(name, name_bytes);
  return guarded([&] { fs.events().OnGetLinkName(fs, file_of(file), handle_of(handle), text.c_str()); });
}

DWORD t_control(Owner slot, Info file, Info handle, uint32_t code, const void* in, uint32_t in_size, void* out,
                uint32_t out_size, uint32_t* returned) {
  VidoFileSystem& fs = owner_of(slot);
  VidoFileInfoImpl* f = file_of(file);
  if (file != nullptr && no_open_handle(f)) return kRequestAborted;
  *returned = 0;
  return guarded(
      [&] { fs.events().OnControl(fs, f, handle_of(handle), code, in, in_size, out, out_size, *returned); });
}

HandleEnumerationState* quota_state(Info file) {
  VidoFileInfoImpl* f = file_of(file);
  if (f == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(f->mu);
  return f->handles.empty() ? nullptr : &f->handles.front()->enumeration;
}

DWORD t_query_quotas(Owner slot, Info file, uint32_t index, void* sid, uint32_t* sid_bytes, int64_t* used,
                     int64_t* threshold, int64_t* limit, int64_t* change_time) {
  VidoFileSystem& fs = owner_of(slot);
  HandleEnumerationState* st = quota_state(file);
  if (st == nullptr) return kRequestAborted;
  st->quotas_open = true;
  return guarded([&] {
    fs.events().OnQueryQuotas(fs, &st->quotas, index, sid, *sid_bytes, *used, *threshold, *limit, *change_time);
  });
}

DWORD t_set_quotas(Owner slot, Info file, const void* sid, uint32_t sid_bytes, int64_t threshold, int64_t limit) {
  VidoFileSystem& fs = owner_of(slot);
  HandleEnumerationState* st = quota_state(file);
  if (st == nullptr) return kRequestAborted;
  st->quotas_open = true;
  return guarded([&] { fs.events().OnSetQuotas(fs, &st->quotas, sid, sid_bytes, threshold, limit); });
}

// Always in the table; without their events the volume has no quotas to report.
DWORD t_query_volume_quota_control(Owner slot, int64_t* threshold, int64_t* limit, uint32_t* flags) {
  VidoFileSystem& fs = owner_of(slot);
  if (fs.events().OnQueryVolumeQuotaControl == nullptr) return win32::ERROR_INVALID_FUNCTION;
  return guarded([&] { fs.events().OnQueryVolumeQuotaControl(fs, *threshold, *limit, *flags); });
}

DWORD t_set_volume_quota_control(Owner slot, int64_t threshold, int64_t limit, uint32_t flags) {
  VidoFileSystem& fs = owner_of(slot);
  if (fs.events().OnSetVolumeQuotaControl == nullptr) return win32::ERROR_INVALID_FUNCTION;
  return guarded([&] { fs.events().OnSetVolumeQuotaControl(fs, threshold, limit, flags); });
}

template <class T>
T when(bool set, T trampoline) {
  return set ? trampoline : nullptr;
}

}  // namespace

void fill_callback_table(vidoapi::DriverCallbackTable& t, const VidoEvents& e) {
  t.size = sizeof(vidoapi::DriverCallbackTable);
  t.mount = t_mount;
  t.unmount = t_unmount;
  t.get_volume_size = t_get_volume_size;
  t.get_volume_label = t_get_volume_label;
  t.set_volume_label = t_set_volume_label;
  t.get_volume_id = t_get_volume_id;
  t.open_volume = nullptr;
  t.cleanup_volume = nullptr;
  t.close_volume = nullptr;
  t.create_file = t_create_file;
  t.open_file = t_open_file;
  t.cleanup_file = t_cleanup_file;
  t.close_file = t_close_file;
  t.enumerate_directory = t_enumerate_directory;
  t.set_file_size = t_set_file_size;
  t.set_file_attributes = t_set_file_attributes;
  t.can_file_be_deleted = t_can_file_be_deleted;
  t.rename_or_move_file = t_rename_or_move_file;
  t.read_file_data = t_read_file_data;
  t.write_file_data = t_write_file_data;
  t.get_file_info = t_get_file_info;
  t.is_directory_empty = when(e.OnIsDirectoryEmpty != nullptr, t_is_directory_empty);
  t.enumerate_named_streams = when(e.OnEnumerateNamedStreams != nullptr, t_enumerate_named_streams);
  t.set_file_security = when(e.OnSetFileSecurity != nullptr, t_set_file_security);
  t.get_file_security = when(e.OnGetFileSecurity != nullptr, t_get_file_security);
  t.get_file_name_by_id = when(e.OnGetFileNameById != nullptr, t_get_file_name_by_id);
  t.handle_request_18 = when(e.OnHandleRequest18 != nullptr, t_handle_request_18);
  t.handle_request_20 = when(e.OnHandleRequest20 != nullptr, t_handle_request_20);
  t.enumerate_links = when(e.OnEnumerateLinks != nullptr, t_enumerate_links);
  t.link_name = when(e.OnGetLinkName != nullptr, t_link_name);
  t.control = when(e.OnControl != nullptr, t_control);
  t.query_quotas = when(e.OnQueryQuotas != nullptr, t_query_quotas);
  t.set_quotas = when(e.OnSetQuotas != nullptr, t_set_quotas);
  t.query_volume_quota_control = t_query_volume_quota_control;
  t.set_volume_quota_control = t_set_volume_quota_control;
  t.worker_started = nullptr;
  t.worker_stopping = nullptr;
}

}  // namespace vido
