// Cache files to upload from and listings by name, for the tests of the storage backends.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cache_fd.h"
#include "core/repo_object.h"
#include "support/test_env.h"

namespace testing_support {

// A cache file `name` in `dir` holding `content`, as the queue hands it to an upload; its modification
// time is `mtime` when that is not 0.
inline std::shared_ptr<CacheFD> cache_file(const TempDir& dir, const std::string& name, const std::string& content,
                                           int64_t mtime = 0) {
  const std::string path = dir / name;
  write_file(path, content);
  auto fd = std::make_shared<CacheFD>(::open(path.c_str(), O_RDWR | O_CLOEXEC), path);
  fd->set_bytes_present(static_cast<int64_t>(content.size()));
  if (mtime != 0) fd->set_mtime(mtime);
  return fd;
}

// The names of `entries`, folders with a "/" after them, sorted.
inline std::vector<std::string> names(const std::vector<RepoObject>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.isdir ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing_support
