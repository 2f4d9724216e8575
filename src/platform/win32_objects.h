// The kernel side of the Win32 subset: the objects behind handles, the device namespace, and the
// records tests read back (event log, broadcasts, message boxes, shell notifications).
//
// Only the stand-in kernel driver (platform/kernel/) and tests use this header; the driver library sees
// handles through platform/win32.h alone. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace win32 {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// An object that answers device I/O control requests. Returns the Win32 code; `returned` is preset to 0.
class DeviceObject : public KernelObject {
 public:
  virtual DWORD io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) = 0;
};

class EventObject : public KernelObject {
 public:
  EventObject(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}
  void set();
  void reset();
  bool is_set() const;
  bool manual_reset() const { return manual_reset_; }

 private:
  friend struct SyncAccess;
  const bool manual_reset_;
  bool signalled_;  // guarded by the table's wait lock
};

// An access token: whose request it is.
class TokenObject : public KernelObject {
 public:
  TokenObject(uint32_t uid, uint32_t gid, uint32_t pid) : uid(uid), gid(gid), pid(pid) {}
  const uint32_t uid, gid, pid;
};

// Loads the stand-in kernel driver once (re-entrant while it loads).
void ensure_kernel_loaded();

// Handle table.
HANDLE insert_handle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> object_of(HANDLE h);
template <class T>
std::shared_ptr<T> object_as(HANDLE h) {
  return std::dynamic_pointer_cast<T>(object_of(h));
}
size_t open_handle_count();

// A named event as an object (the stand-in keeps its termination events this way).
std::shared_ptr<EventObject> create_named_event(const std::u16string& name, bool manual_reset);

// Resolves "\\.\<name>" for CreateFileW; returns null with `error` set when the name is unknown.
using DeviceResolver = std::function<std::shared_ptr<DeviceObject>(const std::u16string& name, DWORD& error)>;
void set_device_resolver(DeviceResolver resolver);

// Drive letters in use beyond A to C (bit per letter), asked by GetLogicalDrives.
void set_logical_drives_provider(std::function<DWORD()> provider);

// The logon session LUID of a user.
LUID session_of_uid(uint32_t uid);

// Kernel services and driver-package files known to the SCM shim and the file queries.
struct ServiceEntry {
  std::u16string name;
  DWORD state;
  std::u16string binary_path;
};
void register_service(const ServiceEntry& service);
void unregister_service(const std::u16string& name);
// `path` is a Windows path ("C:\Windows\system32\drivers\x.sys"), compared without case.
void register_package_file(const std::u16string& path, DWORD version_ms, DWORD version_ls);
void unregister_package_file(const std::u16string& path);
// From now on OpenSCManagerW fails with `code` (0: it opens again).
void set_service_manager_refusal(DWORD code);

// Recorded side effects, for tests.
struct ReportedEvent {
  WORD type;
  DWORD event_id;
  std::string text;
  std::vector<uint8_t> raw;
};
struct Broadcast {
  char letter;
  bool arrival;
};
std::vector<ReportedEvent> reported_events();
std::vector<Broadcast> broadcasts();
std::vector<std::string> message_boxes();  // "caption: text"
void clear_recorded();


// What the memory manager knows of the process's address space, for the kernel side: whether the whole
// range lies in one reservation of VirtualAlloc and is committed read-write.
bool committed_range(const void* address, size_t size);
// Copies between the kernel side and memory the driver library names, as a kernel copies from user space
// under a probe: an address that is not mapped readable (or writable) answers false instead of faulting.
bool copy_from_process(void* to, const void* from, size_t size);
bool copy_to_process(void* to, const void* from, size_t size);
// Tests: reservations larger than `bytes` fail (0 lifts the limit).
void set_reservation_limit(size_t bytes);

// Tests: pretend the machine has `n` processors (0 restores the real count).
void set_processor_count(DWORD n);

}  // namespace win32
