// The storage-bus layer: storage devices on the bus, their requests, mount points, drive-change
// broadcasts and the ejection watcher.
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "driver/vidoapi/internal.h"
#include "platform/clock.h"
#include "platform/utf.h"

namespace vidoapi {

namespace {

constexpr Unit kUnit = Unit::kRiruror;

constexpr DWORD kStorageAccess = 0x1200A0;

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

uint64_t caller_session() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(nullptr, TOKEN_QUERY, TRUE, &token) && !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return 0;
  }
  TOKEN_STATISTICS stats{};
  DWORD needed = 0;
  uint64_t session = 0;
  if (GetTokenInformation(token, TokenStatistics, &stats, sizeof stats, &needed)) {
    session = luid_value(stats.AuthenticationId);
  }
  CloseHandle(token);
  return session;
}

HANDLE open_bus(uint32_t bus_index) {
  if (bus_index != 0) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RiruRor\\Bus Enumerator", 0, KEY_READ, &key) != 0) {
      SetLastError(ERROR_NOT_FOUND);
      return nullptr;
    }
    BYTE data[16];
    DWORD type = 0, size = sizeof data;
    std::u16string name = to_utf16(std::to_string(bus_index));
    LONG rc = name.size() <= 5 ? RegQueryValueExW(key, name.c_str(), &type, data, &size) : ERROR_FILE_NOT_FOUND;
    RegCloseKey(key);
    if (rc != 0 && rc != ERROR_MORE_DATA) {
      SetLastError(ERROR_NOT_FOUND);
    } else if (rc == ERROR_MORE_DATA || size != 8) {
      SetLastError(ERROR_INVALID_DATA);
    } else {
      SetLastError(ERROR_NOT_SUPPORTED);  // this system has one bus
    }
    return nullptr;
  }
  if (!state().has_bus_guid) {
    SetLastError(ERROR_APP_INIT_FAILURE);
    return nullptr;
  }
  std::u16string name = u"\\\\.\\" + state().bus_guid_text;
  HANDLE bus = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (bus == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) report(EVENTLOG_ERROR_TYPE, kUnit, __LINE__, state().bus_guid_text);
    SetLastError(err);
    return nullptr;
  }
  return bus;
}

BOOL bus_request(uint32_t bus_index, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size) {
  HANDLE bus = open_bus(bus_index);
  if (!bus) return FALSE;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(bus, code, in, in_size, out, out_size, &returned);
  DWORD err = GetLastError();
  CloseHandle(bus);
  SetLastError(ok ? ERROR_SUCCESS : err);
  return ok;
}

// ---- drive-change broadcasts

struct BroadcastJob {
  char letter;
  bool arrival;
};

DWORD broadcast_thread(void* p) {
  auto* job = static_cast<BroadcastJob*>(p);
  DEV_BROADCAST_VOLUME v{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0,
                         1u << (job->letter - 'A'), DBTF_NET};
  DWORD recipients = BSM_APPLICATIONS;
  BroadcastSystemMessageW(BSF_FORCEIFHUNG, &recipients, WM_DEVICECHANGE,
                          job->arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<intptr_t>(&v));
  delete job;
  return 0;
}

// A letter the link name starts with ("X:" or "X:;host;share"), or 0.
char letter_of(const std::u16string& name, bool share_form) {
  if (name.size() < 2 || !platform::is_ascii_letter(name[0]) || name[1] != u':') return 0;
  if (share_form ? (name.size() < 3 || name[2] != u';') : name.size() != 2) return 0;
  return static_cast<char>(upper(name[0]));
}

// Calls `visit(name, flags, session)` for each mount point of the storage that reads back, until it
// answers false.
template <typename Visit>
void for_each_mount_point(uint32_t storage_id, Visit visit) {
  uint32_t count = 0;
  if (!MountPointCount(storage_id, &count)) return;
  for (uint32_t i = 0; i < count; ++i) {
    WCHAR name[600];
    uint32_t bytes = sizeof name, flags = 0;
    LUID session{};
    if (!MountPointAt(storage_id, i, &flags, &session, &bytes, name)) continue;
    if (!visit(std::u16string(name), flags, luid_value(session))) return;
  }
}

// ---- ejection watchers: one per storage id, serialised by one lock.

struct Watcher {
  EjectionCallback callback;
  void* context;
  HANDLE stop;      // owned by the watcher thread, which closes it as it ends
  HANDLE ejection;  // likewise
  HANDLE thread;    // owned by whoever removes the entry
  uint64_t serial;
};
std::recursive_mutex g_watch_mu;
std::map<uint32_t, Watcher>& watchers() {
  static auto* w = new std::map<uint32_t, Watcher>;
  return *w;
}
uint64_t g_watch_serial = 0;

struct WatchStart {
  uint32_t id;
  uint64_t serial;
  HANDLE stop;
  HANDLE ejection;
};

DWORD watcher_thread(void* p) {
  WatchStart start = *static_cast<WatchStart*>(p);
  delete static_cast<WatchStart*>(p);
  HANDLE handles[2] = {start.ejection, start.stop};
  DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  HANDLE own_thread = nullptr;
  {
    std::lock_guard lock(g_watch_mu);
    auto it = watchers().find(start.id);
    if (it != watchers().end() && it->second.serial == start.serial) {
      Watcher entry = it->second;
      watchers().erase(it);
      own_thread = entry.thread;
      if (w == WAIT_OBJECT_0) entry.callback(start.id, entry.context);
    }
  }
  CloseHandle(start.stop);
  CloseHandle(start.ejection);
  if (own_thread) CloseHandle(own_thread);
  return 0;
}

std::u16string computer_name() {
  WCHAR buf[256];
  DWORD n = 256;
  if (!GetComputerNameW(buf, &n)) return u"";
  return std::u16string(buf, n);
}

std::vector<std::u16string> split(const std::u16string& s, char16_t sep) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::u16string::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::u16string nt_link_name(const std::u16string& name) {
  std::u16string n = name;
  if (n.rfind(u"\\\\.\\", 0) == 0) n = n.substr(4);
  else if (n.rfind(u"\\?\\", 0) == 0) n = n.substr(3);
  if (n.rfind(u"\\\\", 0) == 0) return u"\\Device\\Mup" + n.substr(1);
  if (n.empty() || n[0] != u'\\') return u"\\??\\" + n;
  return n;
}

BOOL send_link(uint32_t storage_id, DWORD code, uint32_t link_flags, const LUID* session, const std::u16string& name,
               uint32_t* removed_flags) {
  std::vector<uint8_t> rec(sizeof(LinkRecord) + name.size() * 2);
  LinkRecord r{};
  r.flags = link_flags;
  r.name_bytes = static_cast<uint32_t>(name.size() * 2);
  r.caller_session = caller_session();
  r.target_session = (session && luid_value(*session) != 0) ? luid_value(*session) : r.caller_session;
  std::memcpy(rec.data(), &r, sizeof r);
  std::memcpy(rec.data() + sizeof r, name.data(), name.size() * 2);
  uint32_t out = 0;
  BOOL ok = storage_request(storage_id, code, rec.data(), static_cast<DWORD>(rec.size()), &out, sizeof out);
  if (ok && removed_flags) *removed_flags = out;
  return ok;
}

}  // namespace

uint32_t kind_code_of(uint32_t kind) {
  static const uint32_t codes[] = {7, 2, 36, 0x8007};
  return kind < 4 ? codes[kind] : 0;
}

uint32_t bus_flags_of(uint32_t f) {
  uint32_t low = ((f & 0x1) ? 0x4 : 0) | ((f & 0x2) ? 0x2 : 0) | ((f & 0x8) ? 0x8 : 0) | ((f & 0x10) ? 0x1 : 0);
  uint32_t high = ((f & 0x2000) ? 0x4 : 0) | ((f & 0x4000) ? 0x1 : 0) | ((f & 0x8000) ? 0x2 : 0);
  return low | (high << 16);
}

uint32_t library_flags_of(uint32_t b) {
  return ((b & 0x4) ? 0x1 : 0) | ((b & 0x2) ? 0x2 : 0) | ((b & 0x8) ? 0x8 : 0) | ((b & 0x1) ? 0x10 : 0) |
         ((b & (1u << 18)) ? 0x2000 : 0) | ((b & (1u << 16)) ? 0x4000 : 0) | ((b & (1u << 17)) ? 0x8000 : 0);
}

HANDLE open_storage(uint32_t storage_id) {
  HANDLE bus = open_bus(storage_id >> 16);
  if (!bus) return nullptr;
  std::u16string name = u"\\??\\" + state().bus_guid_text + u"#" + to_utf16(std::to_string(storage_id & 0xFFFF));
  std::vector<uint8_t> in(6 + name.size() * 2);
  uint32_t access = kStorageAccess;
  uint16_t bytes = static_cast<uint16_t>(name.size() * 2);
  std::memcpy(in.data(), &access, 4);
  std::memcpy(in.data() + 4, &bytes, 2);
  std::memcpy(in.data() + 6, name.data(), bytes);
  uint64_t handle = ~uint64_t{0};
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(bus, 0x2A2014, in.data(), static_cast<DWORD>(in.size()), &handle, sizeof handle, &returned);
  DWORD err = GetLastError();
  CloseHandle(bus);
  if (!ok || handle == ~uint64_t{0}) {
    SetLastError(ok ? ERROR_FILE_NOT_FOUND : err);
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

BOOL storage_request(uint32_t storage_id, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned) {
  HANDLE dev = open_storage(storage_id);
  if (!dev) return FALSE;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(dev, code, const_cast<void*>(in), in_size, out, out_size, &got);
  DWORD err = GetLastError();
  CloseHandle(dev);
  if (returned) *returned = got;
  SetLastError(ok ? ERROR_SUCCESS : err);
  return ok;
}

BOOL create_storage_on_bus(uint32_t kind, uint32_t flags, uint32_t sector_size, const GUID* guid, uint32_t* id) {
  uint32_t code = kind_code_of(kind);
  if (!code) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  if (sector_size == 0 || sector_size % 512 != 0 || sector_size > 4096) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  CreateStorageRecord rec{};
  rec.kind_code = code;
  uint32_t bus = bus_flags_of(flags);
  rec.flags_low = static_cast<uint16_t>(bus);
  rec.flags_high = static_cast<uint16_t>(bus >> 16);
  rec.sector_size = sector_size;
  if (guid) rec.guid = *guid;
  uint32_t new_id = 0;
  if (!bus_request(0, 0x2A2004, &rec, sizeof rec, &new_id, sizeof new_id)) {
    DWORD err = GetLastError();
    if (err != ERROR_RETRY) report_error(kUnit, __LINE__, err);
    SetLastError(err);
    return FALSE;
  }
  *id = new_id;
  if (code != 0x8007 && (flags & 0x2000)) {
    const uint64_t mine = caller_session();
    for_each_mount_point(new_id, [&](const std::u16string& name, uint32_t, uint64_t session) {
      if (session == mine) {
        if (char l = letter_of(name, false)) BroadcastDriveChange(l, true, true);
      }
      return true;
    });
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteStorage(uint32_t storage_id) {
  std::vector<char> letters;
  uint32_t kind = 0;
  if (GetStorageKind(storage_id, &kind) && kind != 3) {
    const uint64_t mine = caller_session();
    for_each_mount_point(storage_id, [&](const std::u16string& name, uint32_t, uint64_t session) {
      if (session == mine || session == 0) {
        if (char l = letter_of(name, false) ? letter_of(name, false) : letter_of(name, true)) letters.push_back(l);
      }
      return true;
    });
  }
  uint32_t number = storage_id & 0xFFFF;
  if (!bus_request(storage_id >> 16, 0x2A2008, &number, sizeof number, nullptr, 0)) VIDO_FAIL(GetLastError());
  for (char l : letters) BroadcastDriveChange(l, false, false);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL unmount_through_device(uint32_t storage_id, BOOL force) {
  HANDLE dev = open_storage(storage_id);
  if (!dev) VIDO_FAIL(GetLastError());
  DWORD returned = 0;
  if (!DeviceIoControl(dev, 0x90018, nullptr, 0, nullptr, 0, &returned) && !force) {
    DWORD err = GetLastError();
    report(EVENTLOG_INFORMATION_TYPE, kUnit, __LINE__, u"Lock volume failed, " + to_utf16(std::to_string(err)));
    CloseHandle(dev);
    SetLastError(err);
    return FALSE;
  }
  uint32_t one = 1;
  DeviceIoControl(dev, 0x93FFC, &one, sizeof one, nullptr, 0, &returned);
  DeviceIoControl(dev, 0x90020, nullptr, 0, nullptr, 0, &returned);
  BOOL ok = DeviceIoControl(dev, 0x24200C, nullptr, 0, nullptr, 0, &returned);
  DWORD err = GetLastError();
  CloseHandle(dev);
  SetLastError(ok ? ERROR_SUCCESS : err);
  return ok;
}

char FirstFreeDriveLetter() {
  DWORD used = GetLogicalDrives();
  for (char c = 'D'; c <= 'Z'; ++c) {
    if (!(used & (1u << (c - 'A')))) return c;
  }
  return 0;
}

void BroadcastDriveChange(char letter, bool arrival, bool wait) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return;
  auto* job = new BroadcastJob{letter, arrival};
  HANDLE t = CreateThread(broadcast_thread, job, FALSE, nullptr);
  if (!t) {
    delete job;
    return;
  }
  if (wait) WaitForSingleObject(t, 12000);
  CloseHandle(t);
}

BOOL AddMountPoint(uint32_t storage_id, uint32_t flags, const LUID* session, const WCHAR* name_in) {
  std::u16string name = name_in ? name_in : u"";
  uint32_t session_bit = (flags & MOUNT_POINT_SESSION) ? 1 : 0;
  uint32_t kind = flags & (MOUNT_POINT_SYMLINK | MOUNT_POINT_DRIVE_LETTER | MOUNT_POINT_NETWORK_SHARE);
  if (kind == 0) kind = MOUNT_POINT_SYMLINK;
  auto add_link = [&](const std::u16string& link, uint32_t link_flags, bool share_form) -> BOOL {
    if (!send_link(storage_id, 0x242034, link_flags, session, link, nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS) {
        char text[128];
        std::snprintf(text, sizeof text, "LinkName - %s, AuthenticationId - %016llx, Flags - %08x",
                      to_utf8(link).c_str(), static_cast<unsigned long long>(caller_session()), link_flags);
        report(EVENTLOG_ERROR_TYPE, kUnit, __LINE__, to_utf16(text));
      }
      SetLastError(err);
      return FALSE;
    }
    bool other_session = session && luid_value(*session) != 0 && luid_value(*session) != caller_session();
    if (char l = letter_of(link, share_form); l && !other_session) {
      BroadcastDriveChange(l, true, !(flags & MOUNT_POINT_NO_BROADCAST_WAIT));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  };
  if (kind == MOUNT_POINT_SYMLINK || kind == MOUNT_POINT_DRIVE_LETTER) {
    if (name.empty()) {
      char l = FirstFreeDriveLetter();
      if (!l) VIDO_FAIL(ERROR_NO_SYSTEM_RESOURCES);
      name = {static_cast<char16_t>(l), u':'};
    }
    if (kind == MOUNT_POINT_DRIVE_LETTER) {
      if (!storage_request(storage_id, 0x242030, name.data(), static_cast<DWORD>(name.size() * 2), nullptr, 0)) {
        VIDO_FAIL(GetLastError());
      }
      uint32_t k = 0;
      if (GetStorageKind(storage_id, &k) && k != 3) {
        if (char l = letter_of(name, false)) BroadcastDriveChange(l, true, !(flags & MOUNT_POINT_NO_BROADCAST_WAIT));
      }
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    bool letter = letter_of(name, false) != 0;
    return add_link(letter ? name : nt_link_name(name), session_bit, false);
  }
  // Network-share form name;host;share.
  uint32_t options = flags & 0xFFFF;
  auto parts = split(name, u';');
  if (parts.size() != 3 || parts[2].empty() || options >= 16) VIDO_FAIL(ERROR_INVALID_PARAMETER);
  if (options & 0xC) VIDO_FAIL(ERROR_NOT_SUPPORTED);  // Windows shares are not offered here
  if (parts[1].empty()) parts[1] = computer_name();
  std::u16string link = parts[0] + u";" + parts[1] + u";" + parts[2];
  uint32_t removed = 0;
  send_link(storage_id, 0x242038, session_bit, session, link, &removed);  // replace an existing one
  return add_link(link, 2 | session_bit | (options << 2), true);
}

BOOL RemoveMountPoint(uint32_t storage_id, uint32_t flags, const LUID* session, const WCHAR* name_in) {
  std::u16string name = name_in ? name_in : u"";
  uint32_t session_bit = (flags & MOUNT_POINT_SESSION) ? 1 : 0;
  if (name.find(u';') == std::u16string::npos) {
    for_each_mount_point(storage_id, [&](const std::u16string& full, uint32_t f, uint64_t) {
      if ((f & MOUNT_POINT_NETWORK_SHARE) && ((f & MOUNT_POINT_SESSION) != 0) == (session_bit != 0) &&
          split(full, u';')[0] == name) {
        name = full;
        return false;
      }
      return true;
    });
  } else {
    auto parts = split(name, u';');
    if (parts.size() == 3 && parts[1].empty()) name = parts[0] + u";" + computer_name() + u";" + parts[2];
  }
  bool letter = letter_of(name, false) != 0;
  bool share_form = name.find(u';') != std::u16string::npos;
  std::u16string link = (letter || share_form) ? name : nt_link_name(name);
  uint32_t removed = 0;
  if (!send_link(storage_id, 0x242038, session_bit, session, link, &removed)) VIDO_FAIL(GetLastError());
  char l = letter_of(link, false) ? letter_of(link, false) : letter_of(link, true);
  if (l) {
    bool wait = !(flags & MOUNT_POINT_NO_BROADCAST_WAIT);
    if (removed & 0x100) {
      uint32_t k = 0;
      if (GetStorageKind(storage_id, &k) && k != 3) BroadcastDriveChange(l, false, wait);
    } else if (!session || luid_value(*session) == 0 || luid_value(*session) == caller_session()) {
      BroadcastDriveChange(l, false, wait);
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL MountPointCount(uint32_t storage_id, uint32_t* count) {
  if (!storage_request(storage_id, 0x24203C, nullptr, 0, count, sizeof *count)) VIDO_FAIL(GetLastError());
  return TRUE;
}

BOOL MountPointAt(uint32_t storage_id, uint32_t index, uint32_t* flags, LUID* session, uint32_t* name_bytes,
                  WCHAR* name) {
  uint8_t in[12] = {};
  std::memcpy(in + 8, &index, 4);
  std::vector<uint8_t> out(sizeof(MountPointEntry) + 1024);
  DWORD returned = 0;
  if (!storage_request(storage_id, 0x242040, in, sizeof in, out.data(), static_cast<DWORD>(out.size()), &returned)) {
    DWORD err = GetLastError();
    if (err != ERROR_MORE_DATA || returned < sizeof(MountPointEntry)) VIDO_FAIL(err);
    MountPointEntry e;
    std::memcpy(&e, out.data(), sizeof e);
    out.resize(sizeof e + e.name_bytes);
    if (!storage_request(storage_id, 0x242040, in, sizeof in, out.data(), static_cast<DWORD>(out.size()), &returned)) {
      VIDO_FAIL(GetLastError());
    }
  }
  MountPointEntry e;
  std::memcpy(&e, out.data(), sizeof e);
  uint32_t f = (e.flags & 0x2) ? MOUNT_POINT_NETWORK_SHARE
               : (e.flags & 0x300) ? MOUNT_POINT_DRIVE_LETTER
                                   : MOUNT_POINT_SYMLINK;
  if (e.flags & 0x1) f |= MOUNT_POINT_SESSION;
  if (e.flags & 0x4) f |= 0x1;
  if (e.flags & 0x8) f |= 0x2;
  if (e.flags & 0x10) f |= 0x4;
  if (e.flags & 0x20) f |= 0x8;
  if (flags) *flags = f;
  if (session) *session = make_luid(e.session);
  uint32_t need = e.name_bytes + 2;
  if (!name || *name_bytes < need) {
    *name_bytes = need;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(name, out.data() + sizeof e, e.name_bytes);
  name[e.name_bytes / 2] = 0;
  *name_bytes = need;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL StartEjectionWatcher(uint32_t storage_id, EjectionCallback callback, void* context) {
  std::lock_guard lock(g_watch_mu);
  if (watchers().count(storage_id)) VIDO_FAIL(ERROR_ALREADY_EXISTS);
  HANDLE ejection = nullptr;
  if (!GetEjectionEvent(storage_id, &ejection)) VIDO_FAIL(GetLastError());
  HANDLE stop = CreateEventW(TRUE, FALSE, nullptr);
  uint64_t serial = ++g_watch_serial;
  auto* start = new WatchStart{storage_id, serial, stop, ejection};
  watchers()[storage_id] = Watcher{callback, context, stop, ejection, nullptr, serial};
  HANDLE thread = CreateThread(watcher_thread, start, TRUE, nullptr);
  if (!thread) {
    DWORD err = GetLastError();
    watchers().erase(storage_id);
    delete start;
    CloseHandle(stop);
    CloseHandle(ejection);
    VIDO_FAIL(err);
  }
  watchers()[storage_id].thread = thread;
  ResumeThread(thread);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL StopEjectionWatcher(uint32_t storage_id) {
  Watcher entry{};
  {
    std::lock_guard lock(g_watch_mu);
    auto it = watchers().find(storage_id);
    if (it == watchers().end()) return TRUE;  // never started, or already ended by an ejection
    entry = it->second;
    watchers().erase(it);
    SetEvent(entry.stop);
  }
  // The thread closes its events itself; this caller removed the entry and so owns the thread handle.
  WaitForSingleObject(entry.thread, INFINITE);
  CloseHandle(entry.thread);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace vidoapi
