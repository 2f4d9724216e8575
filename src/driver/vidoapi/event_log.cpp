// The library's event log (source "vido6"), switched on by HKLM "SOFTWARE\Kestrune\EventLog" "Enabled".
#include <atomic>
#include <cstring>
#include <vector>

#include "driver/vidoapi/internal.h"

namespace vidoapi {

namespace {

std::atomic<int> g_switch{-1};  // -1 not read yet, 0 off, 1 on

bool read_switch() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrune\\EventLog", 0, KEY_READ | KEY_WOW64_64KEY, &key) != 0) {
    return false;
  }
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExW(key, u"Enabled", &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == 0 && type == REG_DWORD && size == sizeof value && value != 0;
}

bool enabled() {
  int s = g_switch.load();
  if (s < 0) {
    s = read_switch() ? 1 : 0;
    g_switch = s;
  }
  return s == 1;
}

const char* unit_path(Unit unit) {
  switch (unit) {
    case Unit::kVidoapi: return "..\\umode\\vidoapi\\vidoapi";
    case Unit::kMcache: return "..\\umode\\vidoapi\\icache\\mcache";
    case Unit::kRiruror: return "..\\DriverLibraries\\RiruRor\\umode\\riruror";
    case Unit::kInstall: return "..\\DriverLibraries\\DrvSupLib\\install";
  }
  return "";
}

}  // namespace

void reload_event_log_switch() { g_switch = -1; }

void report(WORD type, Unit unit, int line, const std::u16string& text) {
  DWORD saved = GetLastError();
  if (enabled()) {
    HANDLE source = RegisterEventSourceW(nullptr, u"vido6");
    if (source) {
      std::vector<uint8_t> raw(4);
      uint32_t l = static_cast<uint32_t>(line);
      std::memcpy(raw.data(), &l, 4);
      const char* date = "Sep 21 2016";
      raw.insert(raw.end(), date, date + std::strlen(date) + 1);
      const char* path = unit_path(unit);
      raw.insert(raw.end(), path, path + std::strlen(path) + 1);
      // The insertion text is bounded like the formatting buffer (2048 bytes).
      std::u16string bounded = text.substr(0, 1023);
      ReportEventW(source, type, 0, 1, bounded, raw.data(), static_cast<DWORD>(raw.size()));
      DeregisterEventSource(source);
    }
  }
  SetLastError(saved);
}

void report_error(Unit unit, int line, DWORD code) {
  report(EVENTLOG_ERROR_TYPE, unit, line, to_utf16(std::to_string(static_cast<int32_t>(code))));
}

}  // namespace vidoapi
