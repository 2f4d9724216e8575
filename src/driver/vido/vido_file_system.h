// VidoFileSystem: the class layer of the driver library, the only face of the library the rest of the
// system sees. It holds the settings of one virtual storage and its volume and the table of event
// handlers, and drives the core layer (driver/vidoapi) to create the storage, mount the volume, manage its
// mount points and tear everything down. Every failure is thrown as EVidoError.
//
// Threads: the object is configured and driven from one thread. Events run on the core layer's request
// workers and on its ejection watcher; they only read the handler slots, which cannot change while a
// storage is active. The info objects passed to events belong to the class layer; handlers keep their
// own per-file and per-enumeration state in the objects' user contexts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/vido/vido_error.h"
#include "platform/win32.h"

namespace vido {

using win32::HANDLE;
using win32::LUID;
using win32::WCHAR;

class VidoFileSystem;

// One file with open handles, shared by all of them.
class VidoFileInfo {
 public:
  virtual VidoFileSystem* get_owner() const = 0;
  // Length in characters; copies the name with its terminator when `buffer` is given.
  virtual size_t get_file_name(WCHAR* buffer) const = 0;
  virtual const std::u16string& file_name() const = 0;  // the full path
  virtual void set_file_name(const std::u16string& name) = 0;
  virtual void* get_user_context() const = 0;
  virtual void set_user_context(void* context) = 0;
  virtual bool get_delete_on_close() const = 0;
  virtual ~VidoFileInfo() = default;
};

// One open handle.
class VidoHandleInfo {
 public:
  virtual void set_user_context(void* context) = 0;
  virtual void* get_user_context() const = 0;
  virtual uint32_t get_disposition() const = 0;  // 2 for a create
  // `length`: in, the buffer size in bytes; out, as the core layer reports it.
  virtual bool get_originator_process_name(WCHAR* buffer, uint32_t* length) const = 0;
  virtual uint32_t get_originator_process_id() const = 0;
  virtual uint32_t get_originator_thread_id() const = 0;
  virtual uint64_t get_originator_handle() const = 0;
  virtual ~VidoHandleInfo() = default;
};

class VidoEnumerationInfo {
 public:
  virtual void set_user_context(void* context) = 0;
  virtual void* get_user_context() const = 0;
  virtual ~VidoEnumerationInfo() = default;
};
class VidoDirectoryEnumerationInfo : public VidoEnumerationInfo {};
class VidoNamedStreamsEnumerationInfo : public VidoEnumerationInfo {};
class VidoHardLinksEnumerationInfo : public VidoEnumerationInfo {};
class VidoDiskQuotasEnumerationInfo : public VidoEnumerationInfo {};

using VFS = VidoFileSystem&;

// The 39 events. Every event gets the object first; outputs are references.
struct VidoEvents {
  void (*OnMount)(VFS) = nullptr;
  void (*OnUnmount)(VFS) = nullptr;
  void (*OnGetVolumeSize)(VFS, int64_t& total_sectors, int64_t& free_sectors) = nullptr;
  // `label` holds 32 characters and a terminator.
  void (*OnGetVolumeLabel)(VFS, WCHAR* label) = nullptr;
  void (*OnSetVolumeLabel)(VFS, const WCHAR* label) = nullptr;
  void (*OnGetVolumeId)(VFS, uint32_t& id) = nullptr;
  void (*OnCreateFile)(VFS, const WCHAR* name, uint32_t access, uint32_t attributes, uint32_t share,
                       VidoFileInfo* file, VidoHandleInfo* handle) = nullptr;
  void (*OnOpenFile)(VFS, const WCHAR* name, uint32_t access, uint32_t attributes, uint32_t share,
                     VidoFileInfo* file, VidoHandleInfo* handle) = nullptr;
  void (*OnCleanupFile)(VFS, VidoFileInfo* file, VidoHandleInfo* handle) = nullptr;
  void (*OnCloseFile)(VFS, VidoFileInfo* file, VidoHandleInfo* handle) = nullptr;
  void (*OnGetFileInfo)(VFS, const WCHAR* name, bool& exists, int64_t& creation, int64_t& last_access,
                        int64_t& last_write, int64_t& change, int64_t& end_of_file, int64_t& allocation_size,
                        int64_t& file_id, uint32_t& attributes, uint32_t& link_count, WCHAR* short_name,
                        uint32_t& short_name_length, WCHAR* real_name, uint32_t& real_name_length) = nullptr;
  // `name` holds LongestFileName() characters and a terminator; `name_length` is in characters.
  void (*OnEnumerateDirectory)(VFS, VidoFileInfo* dir, VidoHandleInfo* handle, VidoDirectoryEnumerationInfo* info,
                               const WCHAR* mask, int32_t index, bool restart, bool& found, WCHAR* name,
                               uint32_t& name_length, WCHAR* short_name, uint32_t& short_name_length,
                               int64_t& creation, int64_t& last_access, int64_t& last_write, int64_t& change,
                               int64_t& end_of_file, int64_t& allocation_size, int64_t& file_id,
                               uint32_t& attributes) = nullptr;
  void (*OnCloseDirectoryEnumeration)(VFS, VidoFileInfo* dir, VidoDirectoryEnumerationInfo* info) = nullptr;
  void (*OnSetAllocationSize)(VFS, VidoFileInfo* file, int64_t size) = nullptr;
  void (*OnSetEndOfFile)(VFS, VidoFileInfo* file, int64_t size) = nullptr;
  // A null time is not set by the request.
  void (*OnSetFileAttributes)(VFS, VidoFileInfo* file, VidoHandleInfo* handle, const int64_t* creation,
                              const int64_t* last_access, const int64_t* last_write, const int64_t* change,
                              uint32_t attributes) = nullptr;
  void (*OnCanFileBeDeleted)(VFS, VidoFileInfo* file, VidoHandleInfo* handle, bool& can_delete) = nullptr;
  void (*OnDeleteFile)(VFS, VidoFileInfo* file) = nullptr;
  void (*OnRenameOrMoveFile)(VFS, VidoFileInfo* file, const WCHAR* new_name) = nullptr;
  void (*OnReadFile)(VFS, VidoFileInfo* file, int64_t position, void* buffer, uint32_t count,
                     uint32_t& done) = nullptr;
  void (*OnWriteFile)(VFS, VidoFileInfo* file, int64_t position, const void* buffer, uint32_t count,
                      uint32_t& done) = nullptr;
  void (*OnIsDirectoryEmpty)(VFS, VidoFileInfo* dir, const WCHAR* name, bool& empty) = nullptr;
  // `name` is a 64 KiB buffer; `name_length` in bytes (in: the caller's buffer size).
  void (*OnEnumerateNamedStreams)(VFS, VidoFileInfo* file, VidoHandleInfo* handle,
                                  VidoNamedStreamsEnumerationInfo* info, WCHAR* name, uint32_t& name_length,
                                  int64_t& stream_size, int64_t& allocation_size, bool& found) = nullptr;
  void (*OnCloseNamedStreamsEnumeration)(VFS, VidoFileInfo* file, VidoNamedStreamsEnumerationInfo* info) = nullptr;
  void (*OnSetFileSecurity)(VFS, VidoFileInfo* file, VidoHandleInfo* handle, uint32_t information,
                            const void* descriptor, uint32_t length) = nullptr;
  void (*OnGetFileSecurity)(VFS, VidoFileInfo* file, VidoHandleInfo* handle, uint32_t information, void* buffer,
                            uint32_t length, uint32_t& needed) = nullptr;
  void (*OnGetFileNameById)(VFS, uint64_t file_id, WCHAR* name, uint32_t& name_length) = nullptr;
  void (*OnHandleRequest18)(VFS, VidoFileInfo* file, void* value1, void* value2) = nullptr;
  void (*OnStorageEjected)(VFS) = nullptr;
  void (*OnHandleRequest20)(VFS, VidoFileInfo* file, uint64_t* value) = nullptr;
  void (*OnEnumerateLinks)(VFS, VidoFileInfo* file, VidoHandleInfo* handle, VidoHardLinksEnumerationInfo* info,
                           WCHAR* name, uint32_t& name_length, int64_t& parent_id, bool& found) = nullptr;
  void (*OnCloseLinksEnumeration)(VFS, VidoFileInfo* file, VidoHardLinksEnumerationInfo* info) = nullptr;
  void (*OnGetLinkName)(VFS, VidoFileInfo* file, VidoHandleInfo* handle, const WCHAR* name) = nullptr;
  void (*OnControl)(VFS, VidoFileInfo* file, VidoHandleInfo* handle, uint32_t code, const void* in,
                    uint32_t in_size, void* out, uint32_t out_size, uint32_t& returned) = nullptr;
  void (*OnQueryQuotas)(VFS, VidoDiskQuotasEnumerationInfo* info, uint32_t index, void* sid, uint32_t& sid_length,
                        int64_t& used, int64_t& threshold, int64_t& limit, int64_t& change_time) = nullptr;
  void (*OnSetQuotas)(VFS, VidoDiskQuotasEnumerationInfo* info, const void* sid, uint32_t sid_length,
                      int64_t threshold, int64_t limit) = nullptr;
  void (*OnQueryVolumeQuotaControl)(VFS, int64_t& threshold, int64_t& limit, uint32_t& flags) = nullptr;
  void (*OnSetVolumeQuotaControl)(VFS, int64_t threshold, int64_t limit, uint32_t flags) = nullptr;
  void (*OnCloseQuotasEnumeration)(VFS, VidoDiskQuotasEnumerationInfo* info) = nullptr;
};

class VidoFileSystem {
 public:
  VidoFileSystem();
  // Stops the storage (forced); errors are swallowed.
  ~VidoFileSystem();
  VidoFileSystem(const VidoFileSystem&) = delete;
  VidoFileSystem& operator=(const VidoFileSystem&) = delete;

  // The core layer's library initialisation for `product`; class-wide.
  static void Initialize(const char* product);

  // Event setters: refused with "Storage is Active" (-1) while a storage exists, except OnStorageEjected.
#define VIDO_EVENT_SETTER(name) \
  void Set##name(decltype(VidoEvents::name) handler) { check_inactive(); events_.name = handler; }
  VIDO_EVENT_SETTER(OnMount)
  VIDO_EVENT_SETTER(OnUnmount)
  VIDO_EVENT_SETTER(OnGetVolumeSize)
  VIDO_EVENT_SETTER(OnGetVolumeLabel)
  VIDO_EVENT_SETTER(OnSetVolumeLabel)
  VIDO_EVENT_SETTER(OnGetVolumeId)
  VIDO_EVENT_SETTER(OnCreateFile)
  VIDO_EVENT_SETTER(OnOpenFile)
  VIDO_EVENT_SETTER(OnCleanupFile)
  VIDO_EVENT_SETTER(OnCloseFile)
  VIDO_EVENT_SETTER(OnGetFileInfo)
  VIDO_EVENT_SETTER(OnEnumerateDirectory)
  VIDO_EVENT_SETTER(OnCloseDirectoryEnumeration)
  VIDO_EVENT_SETTER(OnSetAllocationSize)
  VIDO_EVENT_SETTER(OnSetEndOfFile)
  VIDO_EVENT_SETTER(OnSetFileAttributes)
  VIDO_EVENT_SETTER(OnCanFileBeDeleted)
  VIDO_EVENT_SETTER(OnDeleteFile)
  VIDO_EVENT_SETTER(OnRenameOrMoveFile)
  VIDO_EVENT_SETTER(OnReadFile)
  VIDO_EVENT_SETTER(OnWriteFile)
  VIDO_EVENT_SETTER(OnIsDirectoryEmpty)
  VIDO_EVENT_SETTER(OnEnumerateNamedStreams)
  VIDO_EVENT_SETTER(OnCloseNamedStreamsEnumeration)
  VIDO_EVENT_SETTER(OnSetFileSecurity)
  VIDO_EVENT_SETTER(OnGetFileSecurity)
  VIDO_EVENT_SETTER(OnGetFileNameById)
  VIDO_EVENT_SETTER(OnHandleRequest18)
  VIDO_EVENT_SETTER(OnHandleRequest20)
  VIDO_EVENT_SETTER(OnEnumerateLinks)
  VIDO_EVENT_SETTER(OnCloseLinksEnumeration)
  VIDO_EVENT_SETTER(OnGetLinkName)
  VIDO_EVENT_SETTER(OnControl)
  VIDO_EVENT_SETTER(OnQueryQuotas)
  VIDO_EVENT_SETTER(OnSetQuotas)
  VIDO_EVENT_SETTER(OnQueryVolumeQuotaControl)
  VIDO_EVENT_SETTER(OnSetVolumeQuotaControl)
  VIDO_EVENT_SETTER(OnCloseQuotasEnumeration)
#undef VIDO_EVENT_SETTER
  void SetOnStorageEjected(void (*handler)(VFS)) { events_.OnStorageEjected = handler; }

  // At most 10 characters (87 otherwise); refused with 5 while the volume is mounted.
  void SetFileSystemName(const std::u16string& name);
  void SetStorageFlags(uint32_t flags);
  void SetExtraMountFlag(bool on);
  // Take effect at once while mounted, else at the next mount.
  void SetCacheEnabled(bool on);
  void SetChannelOption(bool on);
  // Also for tests: one open/close event per handle instead of per file.
  void SetPerHandleEvents(bool on);

  void StartStorage();
  // Checks the mandatory events, fills the callback table and mounts; `timeout_ms` per request.
  void MountVolume(uint32_t timeout_ms);
  void UnmountVolume(bool force);
  void StopStorage(bool force);

  // `logon_id` null: no logon session.
  void AddMountPoint(const std::u16string& name, uint32_t flags, const LUID* logon_id);
  void RemoveMountPoint(const std::u16string& name, uint32_t flags, const LUID* logon_id);
  void GetMountPointAt(uint32_t index, std::u16string* name, uint32_t* flags, LUID* logon_id);
  void RemoveMountPointAt(uint32_t index);
  uint32_t MountPointCount();

  static void QueryDriverStatus(const char* product, uint32_t module, uint32_t* installed, uint32_t* version_high,
                                uint32_t* version_low, uint32_t* service_status);

  // The token of the thread whose request is being served; only on a request worker inside an event.
  // The caller closes it.
  HANDLE RequestorToken() const;
  uint16_t SectorSize() const { return sector_size_; }
  uint32_t LongestFileName() const { return longest_file_name_; }
  uint32_t LongestPath() const { return longest_path_; }
  bool IsMounted() const;
  bool StorageActive() const { return storage_id_ != -1; }
  // Whether the storage's device was ejected (its ejection routine then stops the storage).
  bool Ejected() const;
  int32_t StorageId() const { return storage_id_; }
  bool PerHandleEvents() const { return per_handle_events_ != 0; }

  const VidoEvents& events() const { return events_; }
  // The trampolines' record of the volume's owner slot.
  void set_owner_slot(void** slot) { owner_slot_.store(slot, std::memory_order_relaxed); }

 private:
  friend struct VidoAccess;
  void check_inactive() const;
  static void ejection_routine(uint32_t storage_id, void* self);

  win32::GUID storage_guid_{};
  std::atomic<int32_t> storage_id_{-1};  // the ejection routine clears it from the watcher thread
  uint32_t device_type_ = 0;
  uint32_t storage_flags_ = 16;
  int32_t option_bit1_ = 0;
  int32_t min_workers_ = 0;
  int32_t max_workers_ = 0;
  std::atomic<void**> owner_slot_{nullptr};
  int32_t per_handle_events_ = 0;
  int32_t option_bit0_ = 0;
  uint32_t longest_file_name_ = 260;
  uint32_t longest_path_ = 32767;
  uint16_t sector_size_ = 512;
  uint16_t mount_value_ = 0;
  uint32_t read_chunk_limit_ = 0xFFFFFFFF;
  uint32_t write_chunk_limit_ = 0xFFFFFFFF;
  HANDLE ejection_event_ = nullptr;
  // Set by the ejection routine before it stops the storage, so that a teardown racing it leaves the stopping
  // to it instead of removing mount points the routine is taking away.
  std::atomic<bool> ejecting_{false};
  int32_t option_bit4_ = 0, option_bit2_ = 0, option_bit3_ = 0, option_bit7_ = 0, option_bit8_ = 0;
  int32_t option_bit11_source_ = 1;
  int32_t cache_enabled_ = 1;
  int32_t cache_type_ = 0;
  int64_t cache_size_ = 0;
  int32_t channel_option_ = 1;
  int32_t channel_option2_ = 0;
  int32_t option_bit5_ = 1;
  int32_t option_bit6_ = 0;
  int32_t quota_support_ = 0;
  uint64_t volume_option_ = 0;
  std::u16string fs_name_;
  VidoEvents events_;

  static std::atomic<bool> initialized_;
};

}  // namespace vido
