// Devices, tokens and SIDs, logon sessions, system information, the service shim, the event log and the
// shell hooks of the Win32 subset.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/shell_notify.h"
#include "platform/utf.h"
#include "platform/clock.h"
#include "platform/kernel/kernel.h"
#include "platform/win32.h"
#include "platform/win32_objects.h"

namespace win32 {

using platform::ascii_lower;

namespace {

std::mutex g_system_mu;  // guards everything in this anonymous namespace below
DeviceResolver g_resolver;
std::function<DWORD()> g_drives_provider;
std::vector<ReportedEvent> g_events;
std::vector<Broadcast> g_broadcasts;
std::vector<std::string> g_boxes;
std::vector<ServiceEntry> g_services;
struct PackageFile {
  std::u16string path;
  DWORD ms, ls;
};
std::vector<PackageFile> g_files;
DWORD g_scm_refusal = 0;
DWORD g_processors = 0;


// A SID "S-1-22-1-<uid>" in its binary form: revision, sub-authority count, authority, sub-authorities.
struct UnixUserSid {
  uint8_t revision = 1;
  uint8_t count = 2;
  uint8_t authority[6] = {0, 0, 0, 0, 0, 22};
  uint32_t sub[2];
};
static_assert(sizeof(UnixUserSid) == 16);

class ServiceHandle : public KernelObject {
 public:
  explicit ServiceHandle(ServiceEntry e) : entry(std::move(e)) {}
  ServiceEntry entry;
};
class ManagerHandle : public KernelObject {};
class EventSourceHandle : public KernelObject {};

}  // namespace

void ensure_kernel_loaded() {
  static std::atomic<int> state{0};  // 0 not loaded, 1 loading (this or another thread), 2 loaded
  int expected = 0;
  if (state.compare_exchange_strong(expected, 1)) {
    kernel::boot();
    state = 2;
  }
}

// ---- strings

size_t wcs_length(const WCHAR* s) {
  size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

std::u16string to_utf16(std::string_view in) { return platform::utf8_to_utf16_lossy(in); }

std::string to_utf8(std::u16string_view in) { return platform::utf16_to_utf8_lossy(in); }

// ---- devices

void set_device_resolver(DeviceResolver resolver) {
  std::lock_guard lock(g_system_mu);
  g_resolver = std::move(resolver);
}

HANDLE CreateFileW(const WCHAR* name, DWORD, DWORD, DWORD) {
  ensure_kernel_loaded();
  std::u16string n = name ? std::u16string(name) : std::u16string();
  static const std::u16string kPrefix = u"\\\\.\\";
  if (n.compare(0, kPrefix.size(), kPrefix) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DeviceResolver resolver;
  {
    std::lock_guard lock(g_system_mu);
    resolver = g_resolver;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::shared_ptr<DeviceObject> device = resolver ? resolver(n.substr(kPrefix.size()), error) : nullptr;
  if (!device) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return insert_handle(std::move(device));
}

BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned) {
  DWORD got = 0;
  if (returned) *returned = 0;
  auto device = object_as<DeviceObject>(h);
  if (!device) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD rc = device->io_control(code, in, in_size, out, out_size, &got);
  if (returned) *returned = got;
  SetLastError(rc);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

// ---- tokens, SIDs, sessions

LUID session_of_uid(uint32_t uid) { return make_luid(0x10000ull + uid); }

BOOL OpenProcessToken(HANDLE, DWORD, HANDLE* token) {
  *token = insert_handle(std::make_shared<TokenObject>(::geteuid(), ::getegid(), ::getpid()));
  return TRUE;
}

BOOL OpenThreadToken(HANDLE, DWORD, BOOL, HANDLE* token) {
  *token = nullptr;
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD size, DWORD* needed) {
  auto t = object_as<TokenObject>(token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (cls == TokenUser) {
    DWORD want = sizeof(TOKEN_USER) + sizeof(UnixUserSid);
    if (needed) *needed = want;
    if (!info || size < want) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* user = static_cast<TOKEN_USER*>(info);
    auto* sid = reinterpret_cast<UnixUserSid*>(static_cast<uint8_t*>(info) + sizeof(TOKEN_USER));
    *sid = UnixUserSid{};
    sid->sub[0] = 1;
    sid->sub[1] = t->uid;
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
  }
  if (cls == TokenStatistics) {
    if (needed) *needed = sizeof(TOKEN_STATISTICS);
    if (!info || size < sizeof(TOKEN_STATISTICS)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* stats = static_cast<TOKEN_STATISTICS*>(info);
    stats->TokenId = make_luid(reinterpret_cast<uintptr_t>(token));
    stats->AuthenticationId = session_of_uid(t->uid);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL ConvertSidToStringSidA(PSID sid, char** text) {
  if (!sid || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* s = static_cast<const uint8_t*>(sid);
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | s[2 + i];
  std::string out = "S-";
  out += std::to_string(s[0]);
  out += '-';
  out += std::to_string(authority);
  for (int i = 0; i < s[1]; ++i) {
    uint32_t v;
    std::memcpy(&v, s + 8 + 4 * i, 4);
    out += '-';
    out += std::to_string(v);
  }
  *text = static_cast<char*>(std::malloc(out.size() + 1));
  std::memcpy(*text, out.c_str(), out.size() + 1);
  return TRUE;
}

void* LocalFree(void* p) {
  std::free(p);
  return nullptr;
}

LONG LsaEnumerateLogonSessions(ULONG* count, LUID** sessions) {
  *count = 1;
  *sessions = static_cast<LUID*>(std::malloc(sizeof(LUID)));
  **sessions = session_of_uid(::geteuid());
  return STATUS_SUCCESS;
}

LONG LsaGetLogonSessionData(LUID* session, SECURITY_LOGON_SESSION_DATA** data) {
  std::u16string name;
  if (const passwd* pw = ::getpwuid(::geteuid())) name = to_utf16(pw->pw_name);
  size_t bytes = sizeof(SECURITY_LOGON_SESSION_DATA) + (name.size() + 1) * sizeof(WCHAR);
  auto* d = static_cast<SECURITY_LOGON_SESSION_DATA*>(std::calloc(1, bytes));
  auto* text = reinterpret_cast<WCHAR*>(d + 1);
  std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  d->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  d->LogonId = *session;
  d->UserName = LSA_UNICODE_STRING{static_cast<uint16_t>(name.size() * 2), static_cast<uint16_t>(name.size() * 2 + 2), text};
  d->Session = 0;
  *data = d;
  return STATUS_SUCCESS;
}

LONG LsaFreeReturnBuffer(void* buffer) {
  std::free(buffer);
  return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(LONG status) {
  switch (static_cast<uint32_t>(status)) {
    case 0: return ERROR_SUCCESS;
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;
    case 0xC000003A: return ERROR_PATH_NOT_FOUND;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

BOOL GetUserNameW(WCHAR* buffer, DWORD* chars) {
  std::u16string name;
  if (const passwd* pw = ::getpwuid(::geteuid())) name = to_utf16(pw->pw_name);
  if (*chars < name.size() + 1) {
    *chars = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *chars = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}

// ---- system information

void set_processor_count(DWORD n) {
  std::lock_guard lock(g_system_mu);
  g_processors = n;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  DWORD processors;
  {
    std::lock_guard lock(g_system_mu);
    processors = g_processors;
  }
  if (processors == 0) processors = std::max(1u, std::thread::hardware_concurrency());
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->dwNumberOfProcessors = processors;
  info->dwAllocationGranularity = 65536;
}

BOOL GetComputerNameW(WCHAR* buffer, DWORD* chars) {
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  std::u16string name = to_utf16(host);
  if (*chars < name.size() + 1) {
    *chars = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *chars = static_cast<DWORD>(name.size());
  return TRUE;
}

void set_logical_drives_provider(std::function<DWORD()> provider) {
  std::lock_guard lock(g_system_mu);
  g_drives_provider = std::move(provider);
}

DWORD GetLogicalDrives() {
  ensure_kernel_loaded();
  std::function<DWORD()> provider;
  {
    std::lock_guard lock(g_system_mu);
    provider = g_drives_provider;
  }
  return 0x7 | (provider ? provider() : 0);
}

LONG NtQuerySystemTime(int64_t* time) {
  constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
  *time = platform::unix_now() * 10000000LL + kEpochDiff;
  return STATUS_SUCCESS;
}

// ---- services and driver-package files

void register_service(const ServiceEntry& service) {
  std::lock_guard lock(g_system_mu);
  std::erase_if(g_services, [&](const ServiceEntry& s) { return ascii_lower(s.name) == ascii_lower(service.name); });
  g_services.push_back(service);
}

void unregister_service(const std::u16string& name) {
  std::lock_guard lock(g_system_mu);
  std::erase_if(g_services, [&](const ServiceEntry& s) { return ascii_lower(s.name) == ascii_lower(name); });
}

void register_package_file(const std::u16string& path, DWORD version_ms, DWORD version_ls) {
  std::lock_guard lock(g_system_mu);
  std::erase_if(g_files, [&](const PackageFile& f) { return f.path == ascii_lower(path); });
  g_files.push_back({ascii_lower(path), version_ms, version_ls});
}

void unregister_package_file(const std::u16string& path) {
  std::lock_guard lock(g_system_mu);
  std::erase_if(g_files, [&](const PackageFile& f) { return f.path == ascii_lower(path); });
}

void set_service_manager_refusal(DWORD code) {
  std::lock_guard lock(g_system_mu);
  g_scm_refusal = code;
}

SC_HANDLE OpenSCManagerW(const WCHAR*, const WCHAR*, DWORD) {
  ensure_kernel_loaded();
  {
    std::lock_guard lock(g_system_mu);
    if (g_scm_refusal != 0) {
      SetLastError(g_scm_refusal);
      return nullptr;
    }
  }
  return insert_handle(std::make_shared<ManagerHandle>());
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* name, DWORD) {
  if (!object_as<ManagerHandle>(manager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::lock_guard lock(g_system_mu);
  for (const auto& s : g_services) {
    if (ascii_lower(s.name) == ascii_lower(name)) return insert_handle(std::make_shared<ServiceHandle>(s));
  }
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return nullptr;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto s = object_as<ServiceHandle>(service);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *status = SERVICE_STATUS{1 /* kernel driver */, s->entry.state, 0, 0, 0, 0, 0};
  return TRUE;
}

BOOL QueryServiceBinaryPathW(SC_HANDLE service, std::u16string* path) {
  auto s = object_as<ServiceHandle>(service);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *path = s->entry.binary_path;
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE h) { return CloseHandle(h); }

std::u16string GetWindowsDirectoryW() { return u"C:\\Windows"; }
std::u16string GetSystemDirectoryW() { return u"C:\\Windows\\system32"; }

DWORD GetFileAttributesW(const WCHAR* path) {
  std::u16string p = ascii_lower(path);
  std::lock_guard lock(g_system_mu);
  for (const auto& f : g_files) {
    if (f.path == p) return 0x80;
    if (f.path.size() > p.size() && f.path.compare(0, p.size(), p) == 0 && f.path[p.size()] == u'\\') {
      return FILE_ATTRIBUTE_DIRECTORY;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_FILE_ATTRIBUTES;
}

BOOL GetFileVersionW(const WCHAR* path, DWORD* version_ms, DWORD* version_ls) {
  std::u16string p = ascii_lower(path);
  std::lock_guard lock(g_system_mu);
  for (const auto& f : g_files) {
    if (f.path == p) {
      *version_ms = f.ms;
      *version_ls = f.ls;
      return TRUE;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

// ---- event log

HANDLE RegisterEventSourceW(const WCHAR*, const WCHAR*) {
  return insert_handle(std::make_shared<EventSourceHandle>());
}

BOOL ReportEventW(HANDLE source, WORD type, WORD, DWORD event_id, const std::u16string& text, const void* raw_data,
                  DWORD raw_size) {
  if (!object_as<EventSourceHandle>(source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ReportedEvent e{type, event_id, to_utf8(text), {}};
  if (raw_data) {
    const auto* b = static_cast<const uint8_t*>(raw_data);
    e.raw.assign(b, b + raw_size);
  }
  CLOG(INFO, "info") << "vido6 event type " << type << ": " << e.text;
  std::lock_guard lock(g_system_mu);
  g_events.push_back(std::move(e));
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) { return CloseHandle(source); }

// ---- shell, broadcasts, message boxes

LONG BroadcastSystemMessageW(DWORD, DWORD*, DWORD message, uintptr_t wparam, intptr_t lparam) {
  if (message != WM_DEVICECHANGE || lparam == 0) return 0;
  const auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lparam);
  for (int i = 0; i < 26; ++i) {
    if (v->dbcv_unitmask & (1u << i)) {
      std::lock_guard lock(g_system_mu);
      g_broadcasts.push_back({static_cast<char>('A' + i), wparam == DBT_DEVICEARRIVAL});
    }
  }
  return 1;
}


void SHChangeNotify(LONG event, DWORD flags, const void* item1, const void*) {
  if (event != SHCNE_UPDATEDIR || flags != SHCNF_PATHW || !item1) return;
  shell_notify_path(to_utf8(static_cast<const WCHAR*>(item1)));
}

int MessageBoxW(HANDLE, const WCHAR* text, const WCHAR* caption, DWORD) {
  std::string line = to_utf8(caption ? caption : u"") + ": " + to_utf8(text ? text : u"");
  CLOG(ERROR, "info") << line;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::lock_guard lock(g_system_mu);
  g_boxes.push_back(line);
  return 1;  // IDOK
}

void OutputDebugStringW(const WCHAR* text) { CLOG(DEBUG, "info") << to_utf8(text ? text : u""); }

std::vector<ReportedEvent> reported_events() {
  std::lock_guard lock(g_system_mu);
  return g_events;
}
std::vector<Broadcast> broadcasts() {
  std::lock_guard lock(g_system_mu);
  return g_broadcasts;
}
std::vector<std::string> message_boxes() {
  std::lock_guard lock(g_system_mu);
  return g_boxes;
}
void clear_recorded() {
  std::lock_guard lock(g_system_mu);
  g_events.clear();
  g_broadcasts.clear();
  g_boxes.clear();
}

}  // namespace win32
