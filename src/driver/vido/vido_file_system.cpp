#include "driver/vido/vido_file_system.h"

#include <cstdio>
#include <vector>

#include "driver/vido/vido_dispatch.h"
#include "driver/vidoapi/vidoapi.h"

namespace vido {

using win32::GetLastError;

std::atomic<bool> VidoFileSystem::initialized_{false};

namespace {

[[noreturn]] void throw_last_error() { throw EVidoError(static_cast<int32_t>(GetLastError())); }

void require_active(const VidoFileSystem& fs) {
  if (!fs.StorageActive()) throw EVidoError(kStorageNotActive);
}

}  // namespace

VidoFileSystem::VidoFileSystem() = default;

VidoFileSystem::~VidoFileSystem() {
  try {
    StopStorage(true);
  } catch (...) {
  }
}

void VidoFileSystem::Initialize(const char* product) {
  if (!vidoapi::Initialize(product)) throw_last_error();
  initialized_ = true;
}

void VidoFileSystem::check_inactive() const {
  if (StorageActive()) throw EVidoError(kStorageActive);
}

void VidoFileSystem::SetFileSystemName(const std::u16string& name) {
  if (IsMounted()) throw EVidoError(kStorageActive, 5);
  if (name.size() > 10) throw EVidoError(kFileSystemNameTooLong, 87);
  fs_name_ = name;
}

void VidoFileSystem::SetStorageFlags(uint32_t flags) {
  check_inactive();
  storage_flags_ = flags;
}

void VidoFileSystem::SetExtraMountFlag(bool on) {
  check_inactive();
  option_bit3_ = on ? 1 : 0;
}

void VidoFileSystem::SetPerHandleEvents(bool on) {
  check_inactive();
  per_handle_events_ = on ? 1 : 0;
}

void VidoFileSystem::SetCacheEnabled(bool on) {
  if (IsMounted()) {
    uint32_t mode = 0;
    if (on) {
      if (cache_type_ == 0) {
        mode = 1;
      } else if (cache_type_ == 1) {
        mode = 2;
      } else {
        throw EVidoError(87);
      }
    }
    if (!vidoapi::SetCacheMode(static_cast<uint32_t>(storage_id_), mode, cache_size_)) {
      throw_last_error();
    }
  }
  cache_enabled_ = on ? 1 : 0;
}

void VidoFileSystem::SetChannelOption(bool on) {
  if (IsMounted()) {
    if (!vidoapi::SetStorageOption(static_cast<uint32_t>(storage_id_), 0x92148, on ? 0 : 1)) throw_last_error();
  }
  channel_option_ = on ? 1 : 0;
}

void VidoFileSystem::StartStorage() {
  if (!initialized_) throw EVidoError(kInitializationError, 21);
  const win32::GUID null_guid{};
  const bool has_guid = std::memcmp(&storage_guid_, &null_guid, sizeof null_guid) != 0;
  uint32_t id = 0;
  if (!vidoapi::CreateStorage(device_type_, storage_flags_, sector_size_, has_guid ? &storage_guid_ : nullptr, &id)) {
    throw_last_error();
  }
  storage_id_ = static_cast<int32_t>(id);
  ejecting_ = false;
  HANDLE event = nullptr;
  if (vidoapi::GetEjectionEvent(id, &event)) {
    ejection_event_ = event;
    vidoapi::StartEjectionWatcher(id, &VidoFileSystem::ejection_routine, this);
  }
}

void VidoFileSystem::ejection_routine(uint32_t, void* self) {
  auto* fs = static_cast<VidoFileSystem*>(self);
  fs->ejecting_ = true;
  try {
    fs->StopStorage(true);
    if (fs->events_.OnStorageEjected != nullptr) fs->events_.OnStorageEjected(*fs);
  } catch (...) {
  }
}

void VidoFileSystem::MountVolume(uint32_t timeout_ms) {
  struct Mandatory {
    const char* name;
    bool set;
  };
  const VidoEvents& e = events_;
  const Mandatory mandatory[] = {
      {"OnGetVolumeSize", e.OnGetVolumeSize != nullptr},
      {"OnGetVolumeLabel", e.OnGetVolumeLabel != nullptr},
      {"OnSetVolumeLabel", e.OnSetVolumeLabel != nullptr},
      {"OnGetVolumeId", e.OnGetVolumeId != nullptr},
      {"OnCreateFile", e.OnCreateFile != nullptr},
      {"OnOpenFile", e.OnOpenFile != nullptr},
      {"OnCloseFile", e.OnCloseFile != nullptr},
      {"OnGetFileInfo", e.OnGetFileInfo != nullptr},
      {"OnEnumerateDirectory", e.OnEnumerateDirectory != nullptr},
      {"OnSetAllocationSize", e.OnSetAllocationSize != nullptr},
      {"OnSetEndOfFile", e.OnSetEndOfFile != nullptr},
      {"OnSetFileAttributes", e.OnSetFileAttributes != nullptr},
      {"OnCanFileBeDeleted", e.OnCanFileBeDeleted != nullptr},
      {"OnDeleteFile", e.OnDeleteFile != nullptr},
      {"OnRenameOrMoveFile", e.OnRenameOrMoveFile != nullptr},
      {"OnReadFile", e.OnReadFile != nullptr},
      {"OnWriteFile", e.OnWriteFile != nullptr},
      {"OnCloseDirectoryEnumeration", e.OnCloseDirectoryEnumeration != nullptr},
      {"OnCloseNamedStreamsEnumeration",
       e.OnEnumerateNamedStreams == nullptr || e.OnCloseNamedStreamsEnumeration != nullptr},
  };
  const char* missing = nullptr;
  for (const auto& m : mandatory) {
    if (!m.set) missing = m.name;
  }
  if (missing != nullptr) {
    char text[160];
    std::snprintf(text, sizeof text, "Event \"%s\" not defined \n you must define all events", missing);
    std::u16string wide;
    for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<char16_t>(*p));
    throw EVidoError::with_text(std::move(wide));
  }

  static vidoapi::DriverCallbackTable table;  // process-wide, as the core layer copies it at mount
  table = vidoapi::DriverCallbackTable{};
  fill_callback_table(table, events_);

  uint32_t options = 0;
  if (option_bit0_ != 0) options |= 1u << 0;
  if (option_bit1_ != 0) options |= 1u << 1;
  if (option_bit4_ != 0) options |= 1u << 4;
  if (option_bit2_ != 0) options |= 1u << 2;
  if (option_bit3_ != 0) options |= 1u << 3;
  if (option_bit5_ != 0) options |= 1u << 5;
  if (option_bit6_ != 0) options |= 1u << 6;
  if (option_bit7_ != 0) options |= 1u << 7;
  if (option_bit8_ != 0) options |= 1u << 8;
  if (option_bit11_source_ == 0) options |= 1u << 11;
  quota_support_ = (e.OnQueryQuotas && e.OnSetQuotas && e.OnQueryVolumeQuotaControl && e.OnSetVolumeQuotaControl);
  if (quota_support_ != 0) options |= 1u << 9;
  table.options = options;
  table.read_chunk_limit = read_chunk_limit_;
  table.write_chunk_limit = write_chunk_limit_;
  table.mount_value = mount_value_;

  const auto id = static_cast<uint32_t>(storage_id_);
  win32::SetLastError(0);
  bool ok = vidoapi::MountVolume(id, &table, 1, static_cast<uint32_t>(min_workers_),
                                 static_cast<uint32_t>(max_workers_), timeout_ms, longest_file_name_, longest_path_,
                                 static_cast<uint32_t>(fs_name_.size()), fs_name_.c_str(), this);
  if (ok && cache_enabled_ != 0) ok = vidoapi::SetCacheMode(id, cache_type_ == 1 ? 2 : 1, cache_size_);
  if (ok) ok = vidoapi::SetStorageOption(id, 0x92148, channel_option_ == 0 ? 1 : 0);
  if (ok) ok = vidoapi::SetStorageOption(id, 0x92164, channel_option2_ == 0 ? 1 : 0);
  if (ok && volume_option_ != 0) ok = vidoapi::SetStorageOption64(id, 0x92378, volume_option_);
  if (!ok) {
    // A failure without a code must not pass for a mounted volume.
    const uint32_t code = GetLastError();
    throw EVidoError(static_cast<int32_t>(code != 0 ? code : win32::ERROR_GEN_FAILURE));
  }
}

void VidoFileSystem::UnmountVolume(bool force) {
  if (!vidoapi::UnmountStorage(static_cast<uint32_t>(storage_id_), force ? 1 : 0)) throw_last_error();
}

void VidoFileSystem::StopStorage(bool force) {
  if (!StorageActive()) return;
  const auto id = static_cast<uint32_t>(storage_id_);
  if (ejection_event_ != nullptr && win32::WaitForSingleObject(ejection_event_, 0) == win32::WAIT_OBJECT_0) {
    win32::CloseHandle(ejection_event_);
    ejection_event_ = nullptr;
    storage_id_ = -1;
    return;
  }
  vidoapi::StopEjectionWatcher(id);
  const uint32_t count = MountPointCount();
  if (!force && count > 0) throw EVidoError(5);
  for (uint32_t i = count; i > 0; --i) {
    std::u16string name;
    uint32_t flags = 0;
    LUID logon{};
    GetMountPointAt(i - 1, &name, &flags, &logon);
    RemoveMountPoint(name, flags | 0x20000000, &logon);
  }
  if (IsMounted()) UnmountVolume(force);
  if (!vidoapi::DeleteStorage(id)) throw_last_error();
  if (ejection_event_ != nullptr) win32::CloseHandle(ejection_event_);
  ejection_event_ = nullptr;
  storage_id_ = -1;
}

void VidoFileSystem::AddMountPoint(const std::u16string& name, uint32_t flags, const LUID* logon_id) {
  require_active(*this);
  if (!vidoapi::AddMountPoint(static_cast<uint32_t>(storage_id_), flags, logon_id, name.c_str())) throw_last_error();
}

void VidoFileSystem::RemoveMountPoint(const std::u16string& name, uint32_t flags, const LUID* logon_id) {
  require_active(*this);
  if (!vidoapi::RemoveMountPoint(static_cast<uint32_t>(storage_id_), flags, logon_id, name.c_str())) {
    throw_last_error();
  }
}

void VidoFileSystem::GetMountPointAt(uint32_t index, std::u16string* name, uint32_t* flags, LUID* logon_id) {
  require_active(*this);
  const auto id = static_cast<uint32_t>(storage_id_);
  uint32_t needed = 0;
  if (!vidoapi::MountPointAt(id, index, flags, logon_id, &needed, nullptr) &&
      GetLastError() != win32::ERROR_MORE_DATA) {
    throw_last_error();
  }
  name->clear();
  if (needed > 2) {
    std::vector<WCHAR> buffer(needed / 2 + 1, 0);
    uint32_t size = needed;
    if (!vidoapi::MountPointAt(id, index, flags, logon_id, &size, buffer.data())) throw_last_error();
    name->assign(buffer.data());
  }
}

void VidoFileSystem::RemoveMountPointAt(uint32_t index) {
  std::u16string name;
  uint32_t flags = 0;
  LUID logon{};
  GetMountPointAt(index, &name, &flags, &logon);
  RemoveMountPoint(name, flags, &logon);
}

uint32_t VidoFileSystem::MountPointCount() {
  require_active(*this);
  uint32_t count = 0;
  if (!vidoapi::MountPointCount(static_cast<uint32_t>(storage_id_), &count)) throw_last_error();
  return count;
}

void VidoFileSystem::QueryDriverStatus(const char* product, uint32_t module, uint32_t* installed,
                                       uint32_t* version_high, uint32_t* version_low, uint32_t* service_status) {
  win32::SERVICE_STATUS status{};
  if (!vidoapi::QueryDriverStatus(product, module, installed, version_high, version_low, &status)) {
    throw_last_error();
  }
  if (service_status != nullptr) *service_status = status.dwCurrentState;
}

HANDLE VidoFileSystem::RequestorToken() const { return vidoapi::RequestorToken(); }

bool VidoFileSystem::Ejected() const {
  if (ejecting_) return true;
  return ejection_event_ != nullptr && win32::WaitForSingleObject(ejection_event_, 0) == win32::WAIT_OBJECT_0;
}

bool VidoFileSystem::IsMounted() const {
  return StorageActive() && vidoapi::IsVolumeMounted(static_cast<uint32_t>(storage_id_));
}

}  // namespace vido
