// The stand-in kernel driver: the storage bus, its storage devices with their links (mount points) and
// volumes, the driver's installation record, and fault hooks for tests.
//
// It is reached the way a kernel driver is: "\\.\{bus GUID}" through CreateFileW, then device I/O control
// requests on the handles it gives out (platform/win32.h). Tests and the file-system front-ends use the
// methods below directly. Thread-safe; lock order: the driver lock before a volume's lock, never after.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/memory_cache.h"
#include "platform/kernel/volume.h"
#include "platform/win32_objects.h"

namespace kernel {

struct Link {
  uint32_t flags;
  std::u16string name;
  uint64_t session;
};

struct Storage {
  uint16_t device_number = 0;
  uint32_t kind_code = 0;
  uint32_t bus_flags = 0;
  uint16_t sector_size = 512;
  win32::GUID guid{};
  uint32_t status = 0;
  uint32_t state = 0;
  uint32_t cache_mode = 0;
  std::map<uint32_t, uint64_t> options;  // FSCTL code -> last value
  std::vector<Link> links;
  bool ever_mounted = false;
  bool locked = false;
  std::shared_ptr<win32::EventObject> ejection;
  std::shared_ptr<Volume> volume;
  std::shared_ptr<MemoryCache> memory_cache;  // in cache mode 2
};

// Test hooks; every field may be changed at any time.
struct Faults {
  std::atomic<int> create_storage_retries{0};  // answer bus create with ERROR_RETRY this many times
  std::atomic<bool> lock_volume_fails{false};
  std::atomic<bool> unmount_bad_command{false};
  std::atomic<bool> memory_cache_refused{false};  // answer a well-formed mode-2 request ERROR_NOT_SUPPORTED
  std::mutex mu;
  std::set<char16_t> refused_letters;  // links naming these letters are refused (ERROR_ACCESS_DENIED)
};

class Driver {
 public:
  static Driver& instance();

  // Installed: the service, its registry keys and the package files exist, the driver file carrying
  // `version` (major << 16 | minor). By default installed at kVersion when /dev/fuse can be opened; tests
  // install it explicitly. The environment variable CORVALTINE_DRIVER_STATUS describes another machine:
  // "absent" (not installed), "<major>.<minor>" (installed at that version) or "error:<code>" (status
  // queries fail: the service manager refuses with the Win32 error <code>).
  static constexpr DWORD kVersion = 0x00060002;
  void set_installed(bool installed, DWORD version = kVersion);
  bool installed() const;
  static constexpr const char16_t* kServiceName = u"vido6";
  std::u16string bus_guid_text() const;
  win32::GUID bus_guid() const;

  // Storages by device number (the storage id on bus 0).
  std::shared_ptr<Storage> storage(uint32_t id) const;
  std::vector<uint32_t> storage_ids() const;
  std::shared_ptr<Volume> volume(uint32_t id) const;
  // Simulates the device being ejected: signals its ejection event and ends its volume.
  void eject(uint32_t id);

  // Mount points reach a file-system front-end through this hook, called without the driver lock after a
  // link was added (`added`) or removed. An addition it answers with an error is refused and the link
  // dropped again. None by default: links are then records only, as the injector tests use them.
  using LinkObserver = std::function<DWORD(uint32_t storage_id, const std::u16string& link, bool added)>;
  void set_link_observer(LinkObserver observer);

  // How often each request code was received, for tests.
  int count(uint32_t code) const;
  void reset_counts();
  Faults faults;

  // Answers requests on the bus device and on storage devices.
  DWORD bus_io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);
  DWORD storage_io_control(uint16_t device_number, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                           DWORD* returned);

 private:
  Driver();
  void seed_installation_locked(bool installed, DWORD version);
  DWORD add_link_locked(Storage& s, const Link& link);
  DWORD add_observed_link(std::unique_lock<std::mutex>& lock, uint16_t number, const Link& link);
  // Takes the storage's memory cache away from it and its volume, to be released without the lock.
  static std::shared_ptr<MemoryCache> take_memory_cache_locked(Storage& s);

  mutable std::mutex mu_;
  bool installed_ = false;
  std::map<uint16_t, std::shared_ptr<Storage>> storages_;
  std::map<uint32_t, int> counts_;
  LinkObserver link_observer_;
};

}  // namespace kernel
