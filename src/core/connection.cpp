#include "core/connection.h"

#include "core/helpers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace {

constexpr int32_t kMaxBackOffMs = 4000;
constexpr int32_t kBaselineStepMs = 50;
constexpr int32_t kMaxBaselineMs = 2000;
constexpr int kRootListingAttempts = 3;

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_transient(int32_t code) {
  return code == RESULT_TRANSPORT || code == RESULT_RATE_LIMITED || code == RESULT_SERVER_ERROR;
}

}  // namespace

void Connection::sleep_for_rate() {
  const int32_t delay = delay_ms.load(std::memory_order_relaxed);
  if (delay > baseline_ms.load(std::memory_order_relaxed)) {
    core::http_log()->info("Sleeping for  %v", delay);
  }
  if (delay > 0) platform::sleep_for(std::chrono::milliseconds(delay));
}

void Connection::back_off(unsigned attempt) {
  const int32_t jitter = static_cast<int32_t>(platform::random_between(0, 1000));
  // From attempt 2 on the cap is reached anyway; stopping the exponent there keeps the shift in range.
  const int32_t base = attempt >= 2 ? kMaxBackOffMs : 1000 << attempt;
  delay_ms.store(std::min(base + jitter, kMaxBackOffMs), std::memory_order_relaxed);
}

void Connection::reset_sleep() {
  delay_ms.store(baseline_ms.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void Connection::bump_sleep_baseline() {
  const int32_t baseline =
      std::min(baseline_ms.load(std::memory_order_relaxed) + kBaselineStepMs, kMaxBaselineMs);
  baseline_ms.store(baseline, std::memory_order_relaxed);
  core::http_log()->info("Sleep baseline now %v", baseline);
}

void Connection::settle_sleep() {
  const int32_t baseline = baseline_ms.load(std::memory_order_relaxed);
  if (baseline > 0) {
    baseline_ms.store(baseline / 2, std::memory_order_relaxed);
    core::http_log()->info("Sleep baseline now %v", baseline / 2);
  }
  reset_sleep();
}

bool Connection::uses_listdirfull() { return false; }

ConnectionResult Connection::listdirfull(std::vector<RepoObject>&, std::string&) { return ConnectionResultError(); }

bool Connection::reserved_flag() { return false; }

ConnectionResult Connection::list_changes(std::vector<RepoObject>&, std::string*) { return ConnectionResultError(); }

void Connection::finish_setup() { std::cerr << "finishing setup" << std::endl; }

void Connection::set_remote_path(std::string path) {
  if (path == "/Shared Drives") {
    root_folder_id = "teamDrives";
    root_resolved = true;
    return;
  }
  if (uses_root_path) root_path = std::move(path);
}

ConnectionResult Connection::list_for_root(const std::string& path, const std::string& id,
                                           std::vector<RepoObject>& entries) {
  ConnectionResult result;
  bool retried = false;
  for (int attempt = 0; attempt < kRootListingAttempts; ++attempt) {
    entries.clear();
    if (attempt > 0) {
      retried = true;
      back_off(static_cast<unsigned>(attempt - 1));
      sleep_for_rate();
    }
    result = listdir(path, id, entries);
    if (!is_transient(result.code)) break;
    core::http_log()->warn("Listing %v for the remote root failed with code %v, try #%v", path, result.code,
                        attempt + 1);
  }
  if (retried) reset_sleep();
  return result;
}

void Connection::resolve_root() {
  std::string remote = root_path;
  if (!remote.empty() && remote.front() == '/') remote.erase(0, 1);

  std::vector<RepoObject> entries;
  const auto type = options.find("type");
  if (remote.empty() && type != options.end() && type->second == "sharepoint") {
    ConnectionResult r = list_for_root("", root_id(), entries);
    if (r.code == RESULT_SUCCESS && !entries.empty()) {
      root_folder_id = entries.front().parent_id.empty() ? std::string("root") : entries.front().parent_id;
      root_resolved = true;
      return;
    }
  }

  std::string current_id = root_id();
  std::string current_path;
  bool found = true;
  for (const std::string& piece : split(remote, '/')) {
    if (piece.empty()) continue;  // "a//b" names the same folder as "a/b"
    const std::string wanted = ascii_lower(piece);
    entries.clear();
    list_for_root(current_path, current_id, entries);
    auto match = std::find_if(entries.begin(), entries.end(),
                              [&](const RepoObject& e) { return ascii_lower(e.name) == wanted; });
    if (match == entries.end()) {
      found = false;
      break;
    }
    current_id = match->id;
    current_path += "/" + match->name;
  }
  if (!found) {
    core::http_log()->warn("Remote folder %v not found; the drive shows the account's root", root_path);
    return;
  }
  root_folder_id = current_id;
  root_resolved = true;
}

bool Connection::can_rename_folder() { return true; }
bool Connection::can_rename() { return true; }
int64_t Connection::max_cache_filesize() { return 100'000'000; }
int64_t Connection::max_cache_size() { return 100'000'000; }
bool Connection::valid_name(std::string) { return true; }
std::string Connection::sanitize_name(std::string name) { return name; }
std::string Connection::sanitized_name(std::string name) { return name; }

ConnectionResult Connection::stat(std::string, std::string, RepoObject&) { return ConnectionResultError(); }

int Connection::parallel_reads() { return 1; }

ConnectionResult Connection::download_range(std::string, std::string, char*, int64_t, int64_t, int64_t* count) {
  *count = 0;
  return ConnectionResultError();
}
