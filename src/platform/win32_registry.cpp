// The registry of the Win32 subset: keys and values kept in memory and saved to "registry.json" in the
// system folder; keys created volatile (the stand-in driver's installation) are never saved.
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "platform/win32_objects.h"

namespace win32 {

using platform::ascii_lower;

namespace {

struct Value {
  std::u16string name;
  DWORD type = REG_BINARY;
  std::vector<uint8_t> data;
};

struct Key {
  std::u16string path;  // as created, e.g. "HKLM\SYSTEM\CurrentControlSet\Services\vido6"
  bool is_volatile = false;
  std::map<std::u16string, Value> values;  // by lower-case name
};

class KeyHandle : public KernelObject {
 public:
  explicit KeyHandle(std::u16string p) : lower_path(std::move(p)) {}
  const std::u16string lower_path;
};


std::mutex g_registry_mu;
bool g_loaded = false;
std::map<std::u16string, Key>& keys() {  // by lower-case path; guarded by g_registry_mu
  static auto* k = new std::map<std::u16string, Key>;
  return *k;
}

std::string store_path() { return platform::system_dir() + "/registry.json"; }

std::string hex(const std::vector<uint8_t>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) s += digits[b >> 4], s += digits[b & 15];
  return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> d;
  for (size_t i = 0; i + 1 < s.size(); i += 2) d.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return d;
}

void load_locked() {
  if (g_loaded) return;
  g_loaded = true;
  std::ifstream in(store_path());
  if (!in) return;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  for (auto& [path, kv] : j.items()) {
    Key k;
    k.path = to_utf16(path);
    if (!kv.is_object()) continue;
    for (auto& [name, v] : kv.items()) {
      if (!v.is_object() || !v.contains("type") || !v.contains("data")) continue;
      Value val{to_utf16(name), v["type"].get<DWORD>(), unhex(v["data"].get<std::string>())};
      k.values[ascii_lower(val.name)] = std::move(val);
    }
    keys()[ascii_lower(k.path)] = std::move(k);
  }
}

void save_locked() {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [lp, k] : keys()) {
    if (k.is_volatile) continue;
    nlohmann::json kv = nlohmann::json::object();
    for (const auto& [ln, v] : k.values) kv[to_utf8(v.name)] = {{"type", v.type}, {"data", hex(v.data)}};
    j[to_utf8(k.path)] = kv;
  }
  std::string tmp = store_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(1);
  }
  std::rename(tmp.c_str(), store_path().c_str());
}

// The full path of `subkey` below `root` (a predefined key or an open key handle); empty when invalid.
std::u16string full_path(HKEY root, const WCHAR* subkey) {
  std::u16string base;
  if (root == HKEY_LOCAL_MACHINE) base = u"HKLM";
  else if (root == HKEY_CURRENT_USER) base = u"HKCU";
  else if (auto k = object_as<KeyHandle>(root)) base = keys().count(k->lower_path) ? keys()[k->lower_path].path : u"";
  if (base.empty()) return base;
  std::u16string sub = subkey ? std::u16string(subkey) : std::u16string();
  while (!sub.empty() && sub.front() == u'\\') sub.erase(0, 1);
  while (!sub.empty() && sub.back() == u'\\') sub.pop_back();
  return sub.empty() ? base : base + u"\\" + sub;
}

}  // namespace

LONG RegOpenKeyExW(HKEY root, const WCHAR* subkey, DWORD, DWORD, HKEY* result) {
  ensure_kernel_loaded();
  std::lock_guard lock(g_registry_mu);
  load_locked();
  std::u16string path = full_path(root, subkey);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  if (!keys().count(ascii_lower(path))) {
    if (path == u"HKLM" || path == u"HKCU") keys()[ascii_lower(path)] = Key{path, true, {}};
    else return ERROR_FILE_NOT_FOUND;
  }
  *result = insert_handle(std::make_shared<KeyHandle>(ascii_lower(path)));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY root, const WCHAR* subkey, DWORD options, DWORD, HKEY* result) {
  std::lock_guard lock(g_registry_mu);
  load_locked();
  std::u16string path = full_path(root, subkey);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  // Create every missing level, like the system does.
  size_t pos = 0;
  bool changed = false;
  while (true) {
    pos = path.find(u'\\', pos + 1);
    std::u16string level = path.substr(0, pos);
    if (!keys().count(ascii_lower(level))) {
      keys()[ascii_lower(level)] = Key{level, options == REG_OPTION_VOLATILE, {}};
      changed = true;
    }
    if (pos == std::u16string::npos) break;
  }
  if (changed && options != REG_OPTION_VOLATILE) save_locked();
  *result = insert_handle(std::make_shared<KeyHandle>(ascii_lower(path)));
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_chars) {
  std::lock_guard lock(g_registry_mu);
  auto k = object_as<KeyHandle>(key);
  if (!k) return ERROR_INVALID_HANDLE;
  std::u16string prefix = k->lower_path + u"\\";
  DWORD i = 0;
  for (const auto& [lp, child] : keys()) {
    if (lp.size() <= prefix.size() || lp.compare(0, prefix.size(), prefix) != 0) continue;
    if (lp.find(u'\\', prefix.size()) != std::u16string::npos) continue;
    if (i++ != index) continue;
    std::u16string leaf = child.path.substr(prefix.size());
    if (*name_chars < leaf.size() + 1) {
      *name_chars = static_cast<DWORD>(leaf.size() + 1);
      return ERROR_MORE_DATA;
    }
    std::copy(leaf.begin(), leaf.end(), name);
    name[leaf.size()] = 0;
    *name_chars = static_cast<DWORD>(leaf.size());
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

LONG RegQueryValueExW(HKEY key, const WCHAR* value_name, DWORD* type, BYTE* data, DWORD* size) {
  std::lock_guard lock(g_registry_mu);
  auto k = object_as<KeyHandle>(key);
  if (!k || !keys().count(k->lower_path)) return ERROR_INVALID_HANDLE;
  auto& values = keys()[k->lower_path].values;
  auto it = values.find(ascii_lower(value_name ? value_name : u""));
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  if (type) *type = it->second.type;
  DWORD need = static_cast<DWORD>(it->second.data.size());
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (data && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (data) std::copy(it->second.data.begin(), it->second.data.end(), data);
  *size = need;
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard lock(g_registry_mu);
  auto k = object_as<KeyHandle>(key);
  if (!k || !keys().count(k->lower_path)) return ERROR_INVALID_HANDLE;
  Key& target = keys()[k->lower_path];
  std::u16string name = value_name ? value_name : u"";
  target.values[ascii_lower(name)] = Value{name, type, std::vector<uint8_t>(data, data + size)};
  if (!target.is_volatile) save_locked();
  return ERROR_SUCCESS;
}

LONG RegDeleteTreeW(HKEY root, const WCHAR* subkey) {
  std::lock_guard lock(g_registry_mu);
  load_locked();
  std::u16string path = ascii_lower(full_path(root, subkey));
  if (path.empty()) return ERROR_INVALID_HANDLE;
  if (!keys().count(path)) return ERROR_FILE_NOT_FOUND;
  bool persisted = false;
  for (auto it = keys().begin(); it != keys().end();) {
    if (it->first == path || it->first.compare(0, path.size() + 1, path + u"\\") == 0) {
      persisted |= !it->second.is_volatile;
      it = keys().erase(it);
    } else {
      ++it;
    }
  }
  if (persisted) save_locked();
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) { return CloseHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

}  // namespace win32
