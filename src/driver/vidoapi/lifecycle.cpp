// Initialisation for a product, storage lifecycle, cache mode and options, storage queries and the
// driver package status.
#include <cstring>
#include <mutex>

#include "driver/vidoapi/internal.h"
#include "platform/clock.h"

namespace vidoapi {

namespace {

constexpr Unit kUnit = Unit::kVidoapi;

// How long an unmount waits for the driver's termination event before giving up (a bound the driver
// normally never reaches; without it a driver that never signals would hang the teardown).
constexpr DWORD kTerminationWaitMs = 30000;

std::mutex g_state_mu;

std::u16string lower(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return s;
}

bool has_value(HKEY services, const std::u16string& subkey, const std::u16string& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(services, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != 0) return false;
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExW(key, value.c_str(), &type, nullptr, &size);
  RegCloseKey(key);
  return rc == 0;
}

// The first service whose name begins with `prefix` and carries the registration value; "" when none.
std::u16string find_service(const std::u16string& prefix, const std::u16string& registration) {
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services) != 0) {
    return u"";
  }
  std::u16string found;
  for (DWORD i = 0;; ++i) {
    WCHAR name[61];
    DWORD chars = 61;
    LONG rc = RegEnumKeyExW(services, i, name, &chars);
    if (rc == ERROR_MORE_DATA) continue;  // longer than 60 characters
    if (rc != 0) break;
    std::u16string n(name, chars);
    if (lower(n).rfind(lower(prefix), 0) == 0 && has_value(services, n, u"Guid-" + registration)) {
      found = n;
      break;
    }
  }
  RegCloseKey(services);
  return found;
}

bool registration_name(const char* product, std::u16string* out) {
  if (!product || std::strlen(product) >= 194) return false;
  *out = u"vido6-" + to_utf16(product);
  return true;
}

BOOL read_cache_mode(uint32_t id, uint32_t* mode) {
  return storage_request(id, 0x9232C, nullptr, 0, mode, sizeof *mode);
}

// The Windows path of a service binary as the service control manager reports it.
std::u16string resolve_binary(std::u16string path) {
  if (lower(path).rfind(u"\\systemroot\\", 0) == 0) return GetWindowsDirectoryW() + path.substr(11);
  if (path.rfind(u"\\??\\", 0) == 0) path = path.substr(4);
  if (path.size() >= 2 && path[1] == u':') return path;
  return GetWindowsDirectoryW() + (path.rfind(u"\\", 0) == 0 ? u"" : u"\\") + path;
}

void read_version(const std::u16string& file, uint32_t* high, uint32_t* low) {
  DWORD ms = 0, ls = 0;
  DWORD attrs = GetFileAttributesW(file.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) || !GetFileVersionW(file.c_str(), &ms, &ls)) {
    ms = ls = 0;
  }
  if (high) *high = ms;
  if (low) *low = ls;
}

}  // namespace

LibraryState& state() {
  static LibraryState s;
  return s;
}

DWORD worker_slot() {
  static DWORD slot = TlsAlloc();
  return slot;
}

bool parse_guid(const std::u16string& t, GUID* g) {
  if (t.size() != 38 || t[0] != u'{' || t[37] != u'}') return false;
  uint8_t bytes[16];
  int nibbles = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != u'-') return false;
      continue;
    }
    char16_t c = t[i];
    int v = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10
            : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
    if (v < 0) return false;
    if (nibbles % 2 == 0) bytes[nibbles / 2] = static_cast<uint8_t>(v << 4);
    else bytes[nibbles / 2] |= static_cast<uint8_t>(v);
    ++nibbles;
  }
  g->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g->Data4, bytes + 8, 8);
  return true;
}

std::u16string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return to_utf16(buf);
}

BOOL Initialize(const char* product) {
  std::u16string registration;
  if (!registration_name(product, &registration)) VIDO_FAIL_IN(Unit::kInstall, ERROR_INVALID_PARAMETER);
  std::u16string service = find_service(u"vido6", registration);
  if (service.empty()) {
    report_error(Unit::kInstall, __LINE__, ERROR_FILE_NOT_FOUND);
    SetLastError(ERROR_FS_DRIVER_REQUIRED);
    return FALSE;
  }
  HKEY params = nullptr;
  std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + service + u"\\Parameters";
  if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &params); rc != 0) VIDO_FAIL(static_cast<DWORD>(rc));
  WCHAR text[40] = {};
  DWORD type = 0, size = 78;
  LONG rc = RegQueryValueExW(params, u"RiruRorBusGuid", &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(params);
  if (rc == ERROR_MORE_DATA) VIDO_FAIL(ERROR_INVALID_DATA);
  if (rc != 0) VIDO_FAIL(static_cast<DWORD>(rc));
  GUID guid{};
  std::u16string guid_str(text, wcs_length(text));
  if (!parse_guid(guid_str, &guid)) VIDO_FAIL(ERROR_INVALID_DATA);
  {
    std::lock_guard lock(g_state_mu);
    LibraryState& s = state();
    s.service_name = service;
    s.bus_guid = guid;
    s.bus_guid_text = guid_text(guid);
    s.has_bus_guid = true;
    if (s.current_handle_slot == TLS_OUT_OF_INDEXES) {
      s.current_handle_slot = TlsAlloc();
      if (s.current_handle_slot == TLS_OUT_OF_INDEXES) VIDO_FAIL(GetLastError());
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateStorage(uint32_t kind, uint32_t flags, uint32_t sector_size, const GUID* guid, uint32_t* storage_id) {
  if (kind > 3) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  flags &= 0x3 | 0x8 | 0x10 | 0xE000;
  if (create_storage_on_bus(kind, flags, sector_size, guid, storage_id)) return TRUE;
  if (GetLastError() == ERROR_RETRY && create_storage_on_bus(kind, flags, sector_size, guid, storage_id)) return TRUE;
  VIDO_FAIL(GetLastError());
}

BOOL UnmountStorage(uint32_t storage_id, BOOL force) {
  uint32_t mode = 0;
  if (!read_cache_mode(storage_id, &mode)) VIDO_FAIL(GetLastError());
  if (!unmount_through_device(storage_id, force)) {
    DWORD err = GetLastError();
    if (err != ERROR_BAD_COMMAND) report_error(kUnit, __LINE__, err);
    SetLastError(err);
    return FALSE;
  }
  std::u16string name = u"Global\\" + state().service_name + u"TerminationEvent" + to_utf16(std::to_string(storage_id));
  bool ended = true;
  if (HANDLE ev = OpenEventW(name.c_str())) {
    if (WaitForSingleObject(ev, kTerminationWaitMs) != WAIT_OBJECT_0) {
      report(EVENTLOG_ERROR_TYPE, kUnit, __LINE__, u"termination event not signalled, " + name);
      ended = false;
    }
    CloseHandle(ev);
  }
  // A volume that has not ended may still use the memory cache's pages: the cache then stays.
  if (mode == 2 && ended) mcache_leave();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetCacheMode(uint32_t storage_id, uint32_t mode, int64_t size) {
  uint32_t current = 0;
  if (!read_cache_mode(storage_id, &current)) VIDO_FAIL(GetLastError());
  if (current == mode) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  DWORD code;
  switch (mode) {
    case 0: code = 0x92334; break;
    case 1: code = 0x9233C; break;
    case 2: return select_memory_cache(storage_id, size);
    default: VIDO_FAIL(ERROR_INVALID_PARAMETER);
  }
  if (!storage_request(storage_id, code, nullptr, 0, nullptr, 0)) VIDO_FAIL(GetLastError());
  // The driver has given the memory cache's pages back with the change.
  if (current == 2) mcache_leave();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetStorageOption(uint32_t storage_id, uint32_t code, uint32_t value) {
  if (!storage_request(storage_id, code, &value, sizeof value, nullptr, 0)) VIDO_FAIL(GetLastError());
  return TRUE;
}

BOOL SetStorageOption64(uint32_t storage_id, uint32_t code, uint64_t value) {
  if (!storage_request(storage_id, code, &value, sizeof value, nullptr, 0)) VIDO_FAIL(GetLastError());
  return TRUE;
}

BOOL GetEjectionEvent(uint32_t storage_id, HANDLE* event) {
  uint64_t h = 0;
  if (!storage_request(storage_id, 0x242014, nullptr, 0, &h, sizeof h)) VIDO_FAIL(GetLastError());
  *event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h));
  return TRUE;
}

BOOL GetStorageStatus(uint32_t storage_id, uint32_t* status) {
  if (!storage_request(storage_id, 0x242010, nullptr, 0, status, sizeof *status)) VIDO_FAIL(GetLastError());
  return TRUE;
}

BOOL SetStorageState(uint32_t storage_id, uint32_t value) {
  if (!storage_request(storage_id, 0x242058, &value, sizeof value, nullptr, 0)) VIDO_FAIL(GetLastError());
  return TRUE;
}

BOOL GetStorageKind(uint32_t storage_id, uint32_t* kind) {
  uint16_t code = 0;
  if (!storage_request(storage_id, 0x242018, nullptr, 0, &code, sizeof code)) return FALSE;
  static const uint32_t codes[] = {7, 2, 36, 0x8007};
  for (uint32_t k = 0; k < 4; ++k) {
    if (codes[k] == code) {
      *kind = k;
      return TRUE;
    }
  }
  *kind = 0xFFFF;
  SetLastError(code == 31 ? ERROR_UNKNOWN_FEATURE : ERROR_INTERNAL_ERROR);
  return FALSE;
}

BOOL GetStorageFlags(uint32_t storage_id, uint32_t* flags) {
  uint32_t bus = 0;
  if (!storage_request(storage_id, 0x24201C, nullptr, 0, &bus, sizeof bus)) return FALSE;
  *flags = library_flags_of(bus);
  return TRUE;
}

BOOL GetStorageSectorSize(uint32_t storage_id, uint16_t* sector_size) {
  return storage_request(storage_id, 0x242020, nullptr, 0, sector_size, sizeof *sector_size);
}

BOOL GetStorageGuid(uint32_t storage_id, GUID* guid) {
  return storage_request(storage_id, 0x242024, nullptr, 0, guid, sizeof *guid);
}

BOOL QueryDriverStatus(const char* product, uint32_t module, uint32_t* installed, uint32_t* version_high,
                       uint32_t* version_low, SERVICE_STATUS* status) {
  std::u16string registration;
  if (!registration_name(product, &registration)) VIDO_FAIL_IN(Unit::kInstall, ERROR_INVALID_PARAMETER);
  *installed = 0;
  if (version_high) *version_high = 0;
  if (version_low) *version_low = 0;
  if (status) *status = SERVICE_STATUS{};
  if (module == 1 || module == 2) {
    std::u16string service = find_service(module == 1 ? u"vpnpbus" : u"vido6", registration);
    if (service.empty() && module == 1) service = u"vpnpbus";
    if (service.empty()) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) VIDO_FAIL_IN(Unit::kInstall, GetLastError());
    SC_HANDLE svc = OpenServiceW(manager, service.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!svc) {
      DWORD err = GetLastError();
      CloseServiceHandle(manager);
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
      }
      VIDO_FAIL_IN(Unit::kInstall, err);
    }
    SERVICE_STATUS st{};
    QueryServiceStatus(svc, &st);
    *installed = 1;
    if (st.dwCurrentState == SERVICE_RUNNING &&
        !has_value(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\" + service, u"Guid-" + registration)) {
      *installed = 0;
    }
    if (status) *status = st;
    std::u16string binary;
    if (*installed && (version_high || version_low) && QueryServiceBinaryPathW(svc, &binary)) {
      read_version(resolve_binary(binary), version_high, version_low);
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(manager);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (module == 0x10000 || module == 0x20000) {
    std::u16string service = find_service(u"vido6", registration);
    if (service.empty()) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    HKEY key = nullptr;
    WCHAR image[261] = {};
    DWORD size = 520, type = 0;
    std::u16string key_path = u"SYSTEM\\CurrentControlSet\\Services\\" + service;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &key) == 0) {
      RegQueryValueExW(key, u"ImagePath", &type, reinterpret_cast<BYTE*>(image), &size);
      RegCloseKey(key);
    }
    std::u16string dir(image, wcs_length(image));
    dir = dir.substr(0, dir.rfind(u'\\') == std::u16string::npos ? 0 : dir.rfind(u'\\'));
    if (dir.rfind(u"\\??\\", 0) == 0) dir = dir.substr(4);
    std::u16string sys = GetSystemDirectoryW();
    std::u16string ld = lower(dir);
    for (const std::u16string p : {u"\\systemroot\\system32", u"%systemroot%\\system32", u"system32"}) {
      if (ld.rfind(p, 0) == 0) {
        dir = sys + dir.substr(p.size());
        break;
      }
    }
    if (lower(dir).rfind(lower(sys), 0) == 0 && dir.size() > sys.size()) dir = sys;
    std::u16string file = dir + u"\\" + (module == 0x10000 ? u"vidoNetRdr6.dll" : u"vidoMntNtf6.dll");
    DWORD attrs = GetFileAttributesW(file.c_str());
    *installed = (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) ? 1 : 0;
    if (*installed) read_version(file, version_high, version_low);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  VIDO_FAIL_IN(Unit::kInstall, ERROR_INVALID_PARAMETER);
}

void set_current_handle(void* handle_info) {
  DWORD slot = state().current_handle_slot;
  if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, handle_info);
}

void* CurrentHandleInfo() {
  DWORD slot = state().current_handle_slot;
  return slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(slot);
}

}  // namespace vidoapi
