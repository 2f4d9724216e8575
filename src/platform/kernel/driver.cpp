#include "platform/kernel/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/utf.h"

namespace kernel {

using platform::ascii_lower;
using platform::is_ascii_letter;

using namespace win32;

namespace {

const GUID kBusGuid = {0x5A1E3C9D, 0x0B7F, 0x4E62, {0x9D, 0x38, 0xC4, 0xA7, 0xF1, 0xB2, 0x0E, 0x55}};
constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

std::u16string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return to_utf16(buf);
}

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

void set_sz(HKEY key, const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
  RegSetValueExW(key, name, type, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * 2));
}

class BusDevice : public DeviceObject {
 public:
  DWORD io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    return Driver::instance().bus_io_control(code, in, in_size, out, out_size, returned);
  }
};

class StorageDevice : public DeviceObject {
 public:
  explicit StorageDevice(uint16_t n) : number_(n) {}
  DWORD io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    return Driver::instance().storage_io_control(number_, code, in, in_size, out, out_size, returned);
  }

 private:
  uint16_t number_;
};

template <class T>
DWORD reply(void* out, DWORD out_size, DWORD* returned, T value) {
  if (!out || out_size < sizeof(T)) return ERROR_INSUFFICIENT_BUFFER;
  store<T>(out, 0, value);
  *returned = sizeof(T);
  return ERROR_SUCCESS;
}

// The machine that CORVALTINE_DRIVER_STATUS describes (see Driver::set_installed); anything else is ignored.
void apply_status_setting(const std::string& status, bool& installed, DWORD& version) {
  if (status == "absent") {
    installed = false;
    return;
  }
  unsigned long a = 0, b = 0;
  char tail = 0;
  if (std::sscanf(status.c_str(), "error:%lu%c", &a, &tail) == 1 && a > 0 && a <= 0xFFFFFFFFul) {
    set_service_manager_refusal(static_cast<DWORD>(a));
    return;
  }
  if (std::sscanf(status.c_str(), "%lu.%lu%c", &a, &b, &tail) == 2 && a <= 0xFFFF && b <= 0xFFFF) {
    installed = true;
    version = static_cast<DWORD>(a << 16 | b);
  }
}

}  // namespace

void boot() { Driver::instance(); }

Driver& Driver::instance() {
  static Driver* d = new Driver;
  return *d;
}

Driver::Driver() {
  set_device_resolver([this](const std::u16string& name, DWORD& error) -> std::shared_ptr<DeviceObject> {
    if (!installed() || ascii_lower(name) != ascii_lower(bus_guid_text())) {
      error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    return std::make_shared<BusDevice>();
  });
  set_logical_drives_provider([this] {
    std::lock_guard lock(mu_);
    DWORD mask = 0;
    for (const auto& [n, s] : storages_) {
      for (const auto& l : s->links) {
        if (l.name.size() >= 2 && is_ascii_letter(l.name[0]) && l.name[1] == u':') mask |= 1u << (upper(l.name[0]) - u'A');
      }
    }
    return mask;
  });
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  bool installed = fd >= 0;
  DWORD version = kVersion;
  if (const char* status = std::getenv("CORVALTINE_DRIVER_STATUS")) apply_status_setting(status, installed, version);
  std::lock_guard lock(mu_);
  seed_installation_locked(installed, version);
}

void Driver::set_installed(bool installed, DWORD version) {
  std::lock_guard lock(mu_);
  seed_installation_locked(installed, version);
}

bool Driver::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

void Driver::seed_installation_locked(bool installed, DWORD version) {
  installed_ = installed;
  const std::u16string services = kServicesKey;
  const std::u16string registration = u"Guid-vido6-Corvaltine5";
  struct Package {
    const char16_t* service;
    const char16_t* file;
    DWORD version_ms;
  };
  const Package packages[] = {{u"vido6", u"vido6.sys", kVersion}, {u"vpnpbus", u"vpnpbus.sys", 0x00020001}};
  for (const auto& p : packages) {
    std::u16string key_path = services + u"\\" + p.service;
    std::u16string image = std::u16string(u"\\SystemRoot\\system32\\drivers\\") + p.file;
    std::u16string file = GetSystemDirectoryW() + u"\\drivers\\" + p.file;
    if (!installed) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_path.c_str());
      unregister_service(p.service);
      unregister_package_file(file);
      continue;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), REG_OPTION_VOLATILE, KEY_WRITE, &key) == 0) {
      set_sz(key, registration.c_str(), guid_text(kBusGuid));
      set_sz(key, u"ImagePath", image, REG_EXPAND_SZ);
      RegCloseKey(key);
    }
    if (std::u16string(p.service) == u"vido6" &&
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, (key_path + u"\\Parameters").c_str(), REG_OPTION_VOLATILE, KEY_WRITE,
                        &key) == 0) {
      set_sz(key, u"RiruRorBusGuid", guid_text(kBusGuid));
      RegCloseKey(key);
    }
    register_service({p.service, SERVICE_RUNNING, image});
    register_package_file(file, std::u16string(p.service) == kServiceName ? version : p.version_ms, 0);
  }
}

std::u16string Driver::bus_guid_text() const { return guid_text(kBusGuid); }
GUID Driver::bus_guid() const { return kBusGuid; }

std::shared_ptr<Storage> Driver::storage(uint32_t id) const {
  std::lock_guard lock(mu_);
  if (id >> 16) return nullptr;
  auto it = storages_.find(static_cast<uint16_t>(id));
  return it == storages_.end() ? nullptr : it->second;
}

std::vector<uint32_t> Driver::storage_ids() const {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> ids;
  for (const auto& [n, s] : storages_) ids.push_back(n);
  return ids;
}

std::shared_ptr<Volume> Driver::volume(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = storages_.find(static_cast<uint16_t>(id));
  return it == storages_.end() ? nullptr : it->second->volume;
}

void Driver::eject(uint32_t id) {
  std::shared_ptr<Volume> v;
  std::shared_ptr<EventObject> e;
  {
    std::lock_guard lock(mu_);
    auto it = storages_.find(static_cast<uint16_t>(id));
    if (it == storages_.end()) return;
    v = it->second->volume;
    e = it->second->ejection;
  }
  // The device is gone before its volume: whoever wakes on the volume's end must already see the ejection.
  if (e) e->set();
  if (v) v->close();
}

int Driver::count(uint32_t code) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

void Driver::set_link_observer(LinkObserver observer) {
  std::lock_guard lock(mu_);
  link_observer_ = std::move(observer);
}

void Driver::reset_counts() {
  std::lock_guard lock(mu_);
  counts_.clear();
}

DWORD Driver::bus_io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  std::unique_lock lock(mu_);
  ++counts_[code];
  switch (code) {
    case IOCTL_BUS_CREATE_STORAGE: {
      if (!in || in_size < kCreateStorageSize) return ERROR_INVALID_PARAMETER;
      int left = faults.create_storage_retries.load();
      if (left > 0) {
        faults.create_storage_retries = left - 1;
        return ERROR_RETRY;
      }
      uint32_t kind = load<uint32_t>(in, 0);
      uint32_t sector = load<uint32_t>(in, 8);
      if (kind != 7 && kind != 2 && kind != 36 && kind != 0x8007) return ERROR_INVALID_PARAMETER;
      if (sector == 0 || sector % 512 != 0 || sector > 4096) return ERROR_INVALID_PARAMETER;
      uint16_t number = 1;
      while (number < 255 && storages_.count(number)) ++number;
      if (number == 255) return ERROR_NO_SYSTEM_RESOURCES;
      auto s = std::make_shared<Storage>();
      s->device_number = number;
      s->kind_code = kind;
      s->bus_flags = load<uint16_t>(in, 4) | (uint32_t{load<uint16_t>(in, 6)} << 16);
      s->sector_size = static_cast<uint16_t>(sector);
      s->guid = load<GUID>(in, 16);
      s->ejection = std::make_shared<EventObject>(true, false);
      storages_[number] = s;
      return reply<uint32_t>(out, out_size, returned, number);
    }
    case IOCTL_BUS_DELETE_STORAGE: {
      if (!in || in_size < 4) return ERROR_INVALID_PARAMETER;
      auto it = storages_.find(static_cast<uint16_t>(load<uint32_t>(in, 0)));
      if (it == storages_.end()) return ERROR_FILE_NOT_FOUND;
      auto v = it->second->volume;
      auto links = it->second->links;
      uint16_t number = it->first;
      auto cache = take_memory_cache_locked(*it->second);
      storages_.erase(it);
      auto observer = link_observer_;
      lock.unlock();
      if (v) v->close();
      if (cache) cache->release();
      if (observer) {
        for (const auto& l : links) observer(number, l.name, false);
      }
      return ERROR_SUCCESS;
    }
    case IOCTL_BUS_STORAGE_COUNT:
      return reply<uint32_t>(out, out_size, returned, static_cast<uint32_t>(storages_.size()));
    case IOCTL_BUS_OPEN_STORAGE: {
      if (!in || in_size < 6) return ERROR_INVALID_PARAMETER;
      uint16_t bytes = load<uint16_t>(in, 4);
      if (in_size < 6u + bytes) return ERROR_INVALID_PARAMETER;
      std::u16string name(bytes / 2, u'\0');
      std::memcpy(name.data(), static_cast<uint8_t*>(in) + 6, bytes / 2 * 2);
      std::u16string prefix = u"\\??\\" + bus_guid_text() + u"#";
      if (ascii_lower(name).compare(0, prefix.size(), ascii_lower(prefix)) != 0) return ERROR_FILE_NOT_FOUND;
      uint32_t number = 0;
      for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9') return ERROR_FILE_NOT_FOUND;
        number = number * 10 + (name[i] - u'0');
      }
      if (!storages_.count(static_cast<uint16_t>(number))) {
        reply<uint64_t>(out, out_size, returned, ~uint64_t{0});
        return ERROR_FILE_NOT_FOUND;
      }
      HANDLE h = insert_handle(std::make_shared<StorageDevice>(static_cast<uint16_t>(number)));
      return reply<uint64_t>(out, out_size, returned, reinterpret_cast<uintptr_t>(h));
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

std::shared_ptr<MemoryCache> Driver::take_memory_cache_locked(Storage& s) {
  auto cache = std::move(s.memory_cache);
  s.memory_cache = nullptr;
  if (s.volume) s.volume->set_cache(s.cache_mode, nullptr);
  return cache;
}

DWORD Driver::add_link_locked(Storage& s, const Link& link) {
  if (link.name.size() >= 2 && link.name[1] == u':' && is_ascii_letter(link.name[0])) {
    std::lock_guard hooks(faults.mu);
    if (faults.refused_letters.count(upper(link.name[0]))) return ERROR_ACCESS_DENIED;
  }
  for (const auto& [n, other] : storages_) {
    for (const auto& l : other->links) {
      if (ascii_lower(l.name) == ascii_lower(link.name) && l.session == link.session) return ERROR_ALREADY_EXISTS;
    }
  }
  s.links.push_back(link);
  return ERROR_SUCCESS;
}

DWORD Driver::add_observed_link(std::unique_lock<std::mutex>& lock, uint16_t number, const Link& link) {
  DWORD rc = add_link_locked(*storages_[number], link);
  if (rc != ERROR_SUCCESS || !link_observer_) return rc;
  auto observer = link_observer_;
  lock.unlock();
  rc = observer(number, link.name, true);
  if (rc == ERROR_SUCCESS) return rc;
  lock.lock();
  if (auto it = storages_.find(number); it != storages_.end()) {
    auto& links = it->second->links;
    for (auto l = links.begin(); l != links.end(); ++l) {
      if (l->name == link.name && l->session == link.session && l->flags == link.flags) {
        links.erase(l);
        break;
      }
    }
  }
  return rc;
}

DWORD Driver::storage_io_control(uint16_t number, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                                 DWORD* returned) {
  std::unique_lock lock(mu_);
  ++counts_[code];
  auto it = storages_.find(number);
  if (it == storages_.end()) return ERROR_DEVICE_NOT_CONNECTED;
  Storage& s = *it->second;
  auto u32_in = [&](uint32_t* v) {
    if (!in || in_size < 4) return false;
    *v = load<uint32_t>(in, 0);
    return true;
  };
  switch (code) {
    case IOCTL_STORAGE_MOUNT: {
      if (!in || in_size < kMountRequestSize || !out || out_size < 16) return ERROR_INVALID_PARAMETER;
      if (s.volume && !s.volume->closed()) return ERROR_ALREADY_EXISTS;
      auto termination = create_named_event(
          u"Global\\" + std::u16string(kServiceName) + u"TerminationEvent" + to_utf16(std::to_string(number)), true);
      termination->reset();
      s.volume = std::make_shared<Volume>(number, static_cast<const uint8_t*>(in), termination);
      s.volume->set_cache(s.cache_mode, s.memory_cache);
      s.ever_mounted = true;
      s.locked = false;
      store<uint64_t>(out, 0, reinterpret_cast<uintptr_t>(s.volume->open_channel()));
      store<uint64_t>(out, 8, reinterpret_cast<uintptr_t>(s.volume->open_completion()));
      *returned = 16;
      return ERROR_SUCCESS;
    }
    case IOCTL_STORAGE_UNMOUNT: {
      if (faults.unmount_bad_command || !s.ever_mounted) return ERROR_BAD_COMMAND;
      auto v = s.volume;
      // The memory cache goes with the volume; a new mount starts without it.
      auto cache = take_memory_cache_locked(s);
      if (s.cache_mode == 2) s.cache_mode = 0;
      lock.unlock();
      if (v) v->close();
      if (cache) cache->release();
      return ERROR_SUCCESS;
    }
    case IOCTL_STORAGE_STATUS: return reply<uint32_t>(out, out_size, returned, s.status);
    case IOCTL_STORAGE_SET_STATE: return u32_in(&s.state) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    case IOCTL_STORAGE_EJECTION_EVENT:
      return reply<uint64_t>(out, out_size, returned, reinterpret_cast<uintptr_t>(insert_handle(s.ejection)));
    case IOCTL_STORAGE_KIND: return reply<uint16_t>(out, out_size, returned, static_cast<uint16_t>(s.kind_code));
    case IOCTL_STORAGE_FLAGS: return reply<uint32_t>(out, out_size, returned, s.bus_flags);
    case IOCTL_STORAGE_SECTOR_SIZE: return reply<uint16_t>(out, out_size, returned, s.sector_size);
    case IOCTL_STORAGE_GUID: return reply<GUID>(out, out_size, returned, s.guid);
    case IOCTL_STORAGE_DEVICE_NUMBER: return reply<uint32_t>(out, out_size, returned, s.device_number);
    case IOCTL_STORAGE_BUS_GUID: return reply<GUID>(out, out_size, returned, kBusGuid);
    case IOCTL_STORAGE_BUS_INDEX: return reply<uint32_t>(out, out_size, returned, 0);
    case IOCTL_STORAGE_ASSIGN_LETTER: {
      if (!in || in_size < 2) return ERROR_INVALID_PARAMETER;
      std::u16string name(in_size / 2, u'\0');
      std::memcpy(name.data(), in, name.size() * 2);
      return add_observed_link(lock, number, Link{0x100, name, 0});
    }
    case IOCTL_STORAGE_ADD_LINK:
    case IOCTL_STORAGE_REMOVE_LINK: {
      if (!in || in_size < kLinkRecordSize) return ERROR_INVALID_PARAMETER;
      uint32_t flags = load<uint32_t>(in, 0);
      uint32_t bytes = load<uint32_t>(in, 4);
      if (in_size < kLinkRecordSize + bytes || bytes == 0) return ERROR_INVALID_PARAMETER;
      std::u16string name(bytes / 2, u'\0');
      std::memcpy(name.data(), static_cast<uint8_t*>(in) + kLinkRecordSize, name.size() * 2);
      uint64_t session = (flags & 1) ? load<uint64_t>(in, 16) : 0;
      if (code == IOCTL_STORAGE_ADD_LINK) return add_observed_link(lock, number, Link{flags, name, session});
      for (auto l = s.links.begin(); l != s.links.end(); ++l) {
        if (ascii_lower(l->name) == ascii_lower(name) && ((flags & 1) ? (l->flags & 1) && l->session == session : !(l->flags & 1))) {
          uint32_t removed = l->flags;
          std::u16string removed_name = l->name;
          s.links.erase(l);
          DWORD rc = reply<uint32_t>(out, out_size, returned, removed);
          if (auto observer = link_observer_) {
            lock.unlock();
            observer(number, removed_name, false);
          }
          return rc;
        }
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case IOCTL_STORAGE_LINK_COUNT:
    case IOCTL_STORAGE_LINK_ENTRY: {
      uint64_t filter = (in && in_size >= 8) ? load<uint64_t>(in, 0) : 0;
      std::vector<const Link*> seen;
      for (const auto& l : s.links) {
        if (filter == 0 || l.session == filter) seen.push_back(&l);
      }
      if (code == IOCTL_STORAGE_LINK_COUNT) return reply<uint32_t>(out, out_size, returned, static_cast<uint32_t>(seen.size()));
      if (!in || in_size < 12) return ERROR_INVALID_PARAMETER;
      uint32_t index = load<uint32_t>(in, 8);
      if (index >= seen.size()) return ERROR_NO_MORE_ITEMS;
      const Link& l = *seen[index];
      uint32_t bytes = static_cast<uint32_t>(l.name.size() * 2);
      if (!out || out_size < 24) return ERROR_INSUFFICIENT_BUFFER;
      store<uint32_t>(out, 0, l.flags);
      store<uint32_t>(out, 4, bytes);
      store<uint64_t>(out, 8, 0);
      store<uint64_t>(out, 16, l.session);
      *returned = 24;
      if (out_size < 24 + bytes) return ERROR_MORE_DATA;
      std::memcpy(static_cast<uint8_t*>(out) + 24, l.name.data(), bytes);
      *returned = 24 + bytes;
      return ERROR_SUCCESS;
    }
    case FSCTL_LOCK_VOLUME:
      if (faults.lock_volume_fails || (s.volume && s.volume->open_handles > 0)) return ERROR_ACCESS_DENIED;
      s.locked = true;
      return ERROR_SUCCESS;
    case FSCTL_PREPARE_DISMOUNT:
      return ERROR_SUCCESS;
    case FSCTL_DISMOUNT_VOLUME: {
      auto v = s.volume;
      auto cache = take_memory_cache_locked(s);
      lock.unlock();
      if (v) v->close();
      if (cache) cache->release();
      return ERROR_SUCCESS;
    }
    case FSCTL_CHANNEL_OPTION:
    case FSCTL_VOLUME_OPTION: {
      uint32_t v;
      if (!u32_in(&v)) return ERROR_INVALID_PARAMETER;
      s.options[code] = v;
      return ERROR_SUCCESS;
    }
    case FSCTL_VOLUME_OPTION64:
      if (!in || in_size < 8) return ERROR_INVALID_PARAMETER;
      s.options[code] = load<uint64_t>(in, 0);
      return ERROR_SUCCESS;
    case FSCTL_GET_CACHE_MODE: return reply<uint32_t>(out, out_size, returned, s.cache_mode);
    case FSCTL_CACHE_MODE_0:
    case FSCTL_CACHE_MODE_1:
    case FSCTL_CACHE_MODE_2: {
      std::shared_ptr<MemoryCache> attached;
      if (code == FSCTL_CACHE_MODE_2) {
        if (DWORD rc = MemoryCache::attach(in, in_size, &attached); rc != ERROR_SUCCESS) return rc;
        if (faults.memory_cache_refused) return ERROR_NOT_SUPPORTED;
      }
      // The pages of the cache left behind go back to the library before the answer: it may tear the
      // cache down once the new mode is set.
      auto old = take_memory_cache_locked(s);
      s.cache_mode = code == FSCTL_CACHE_MODE_0 ? 0 : code == FSCTL_CACHE_MODE_1 ? 1 : 2;
      s.memory_cache = attached;
      if (s.volume) s.volume->set_cache(s.cache_mode, attached);
      lock.unlock();
      if (old) old->release();
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace kernel
