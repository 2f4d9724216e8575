#include "platform/kernel/listed_names.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "core/log.h"
#include "platform/kernel/file_system.h"

namespace kernel {

std::string unusable_name(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder.empty() ? std::string() : "has no name";
  if (name == "." || name == ".." || name.find('/') != std::string::npos) return "is not a name of its own";
  // Most names are short printable ASCII: usable without converting the whole path (whose UTF-16
  // length is at most its length in bytes).
  const auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '\\' && c != ':' && c != '*' && c != '?' && c != '"' && c != '<' &&
           c != '>' && c != '|';
  };
  if (name.size() <= 255 && folder.size() + 1 + name.size() <= 32767 && std::all_of(name.begin(), name.end(), plain)) {
    return std::string();
  }
  const std::string path = (folder == "/" ? std::string() : folder) + "/" + name;
  if (FileSystem::to_driver_path(path).empty()) {
    return "holds a character the drive cannot use in a name, or is too long";
  }
  return std::string();
}

void say_left_out(const std::string& path, const std::string& why) {
  constexpr size_t kMostRemembered = 10000;
  static std::mutex said_mutex;
  static std::unordered_set<std::string> said;
  {
    std::lock_guard lock(said_mutex);
    if (said.size() >= kMostRemembered || !said.insert(path).second) return;
  }
  std::string shown;  // control characters shown as \xNN: the log keeps one line per record
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      shown += code;
    } else {
      shown += static_cast<char>(c);
    }
  }
  core::info_log()->warn("Left out of the folder's listing: \"%v\" %v", shown, why);
}

}  // namespace kernel
