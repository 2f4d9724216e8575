// Names in "/"-separated paths, for the fakes that keep their stores by path.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The folder holding `path`: "/a" for "/a/b"; "/" for "/a" and for a name without any "/".
inline std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The last name in `path`: "b" for "/a/b"; `path` itself when it has no "/".
inline std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names between the slashes, empty ones left out: {"a", "b"} for "/a//b/".
inline std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

}  // namespace testing_support
