#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

// A backend with nothing of its own but a listing answered from a table (by folder id) and a call log.
class TableConnection : public Connection {
 public:
  struct Listing {
    std::vector<RepoObject> entries;
    std::vector<int32_t> failures;  // codes answered, in order, before the entries are
  };

  void ensure_authorization() override {}
  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override {
    listed.emplace_back(path, id);
    auto it = folders.find(id);
    if (it == folders.end()) return ConnectionResultError(404);
    if (!it->second.failures.empty()) {
      int32_t code = it->second.failures.front();
      it->second.failures.erase(it->second.failures.begin());
      return ConnectionResult(static_cast<ResultCode>(code));
    }
    entries.insert(entries.end(), it->second.entries.begin(), it->second.entries.end());
    return ConnectionResultSuccess();
  }
  ConnectionResult download(std::string, std::string, char*, int64_t, int64_t, int64_t, int64_t*) override {
    return ConnectionResultError();
  }
  void close_handle(std::string) override {}
  ConnectionResult mkdir(std::string, std::string, int32_t) override { return ConnectionResultError(); }
  ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>, bool*) override {
    return ConnectionResultError();
  }
  ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
    return ConnectionResultError();
  }
  ConnectionResult remove(std::string, std::string, bool) override { return ConnectionResultError(); }
  std::pair<uint64_t, uint64_t> get_quota() override { return {0, 0}; }
  std::string root_id() override { return root; }

  std::string root = "R";
  std::map<std::string, Listing> folders;
  std::vector<std::pair<std::string, std::string>> listed;  // (path, id) of every listdir
};

RepoObject folder(std::string name, std::string id, std::string parent_id = "R") {
  RepoObject o;
  o.name = std::move(name);
  o.id = std::move(id);
  o.parent_id = std::move(parent_id);
  o.isdir = 1;
  return o;
}

// Installs a manual clock for the test's duration; sleeps are recorded, never waited.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock(&clock_); }
  void TearDown() override { platform::set_clock(nullptr); }
  std::vector<std::chrono::nanoseconds> sleeps() const { return clock_.sleeps(); }
  platform::ManualClock clock_;
};

// Collects the messages of the "http" logger while installed.
class HttpLogCapture : public el::LogDispatchCallback {
 public:
  static std::vector<std::string>& messages() {
    static std::vector<std::string> m;
    return m;
  }

 protected:
  void handle(const el::LogDispatchData* data) override {
    if (data->logMessage()->logger()->id() == "http") messages().push_back(data->logMessage()->message());
  }
};

struct LogCaptureScope {
  LogCaptureScope() {
    HttpLogCapture::messages().clear();
    el::Helpers::installLogDispatchCallback<HttpLogCapture>("http-capture");
  }
  ~LogCaptureScope() { el::Helpers::uninstallLogDispatchCallback<HttpLogCapture>("http-capture"); }
  int count_starting(const std::string& prefix) const {
    int n = 0;
    for (const auto& m : HttpLogCapture::messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// --- Rate limiting.

using RateLimit = ClockTest;

TEST_F(RateLimit, NewConnectionDoesNotSleep) {
  TableConnection c;
  EXPECT_EQ(c.delay_ms, 0);
  EXPECT_EQ(c.baseline_ms, 0);
  c.sleep_for_rate();
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(RateLimit, BackOffGrowsWithTheAttemptAndStaysWithinItsJitter) {
  struct Case {
    unsigned attempt;
    int32_t lo, hi;
  } cases[] = {
      {0, 1000, 2000}, {1, 2000, 3000}, {2, 4000, 4000}, {3, 4000, 4000},
      {22, 4000, 4000}, {31, 4000, 4000}, {32, 4000, 4000}, {UINT_MAX, 4000, 4000},
  };
  TableConnection c;
  for (const auto& k : cases) {
    int32_t seen_lo = INT32_MAX, seen_hi = INT32_MIN;
    for (int i = 0; i < 300; ++i) {
      c.back_off(k.attempt);
      seen_lo = std::min(seen_lo, c.delay_ms.load());
      seen_hi = std::max(seen_hi, c.delay_ms.load());
    }
    EXPECT_GE(seen_lo, k.lo) << "attempt " << k.attempt;
    EXPECT_LE(seen_hi, k.hi) << "attempt " << k.attempt;
    if (k.lo != k.hi) {
      EXPECT_LT(seen_lo, seen_hi) << "no jitter at attempt " << k.attempt;
    }
  }
}

TEST_F(RateLimit, SleepWaitsTheDelayOnTheClockAndKeepsIt) {
  TableConnection c;
  c.back_off(3);
  c.sleep_for_rate();
  c.sleep_for_rate();
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{4000ms, 4000ms}));
  EXPECT_EQ(c.delay_ms, 4000);
  c.reset_sleep();
  EXPECT_EQ(c.delay_ms, 0);
  c.sleep_for_rate();
  EXPECT_EQ(sleeps().size(), 2u);
}

TEST_F(RateLimit, BaselineRisesBy50UpTo2000AndResetReturnsToIt) {
  TableConnection c;
  c.bump_sleep_baseline();
  EXPECT_EQ(c.baseline_ms, 50);
  for (int i = 1; i < 40; ++i) c.bump_sleep_baseline();
  EXPECT_EQ(c.baseline_ms, 2000);
  c.bump_sleep_baseline();
  EXPECT_EQ(c.baseline_ms, 2000);

  c.back_off(0);
  c.reset_sleep();
  EXPECT_EQ(c.delay_ms, 2000);
  c.sleep_for_rate();
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{2000ms}));
}

// Failures over, each request that goes through halves the floor the failures raised.
TEST_F(RateLimit, BaselineHalvesWithEachRequestThatGoesThrough) {
  TableConnection c;
  for (int i = 0; i < 40; ++i) c.bump_sleep_baseline();
  c.back_off(3);
  c.settle_sleep();
  EXPECT_EQ(c.delay_ms, 1000);
  std::vector<int32_t> floors{c.baseline_ms.load()};
  while (c.baseline_ms > 0 && floors.size() < 20) {
    c.settle_sleep();
    floors.push_back(c.baseline_ms);
  }
  EXPECT_EQ(floors, (std::vector<int32_t>{1000, 500, 250, 125, 62, 31, 15, 7, 3, 1, 0}));
  EXPECT_EQ(c.delay_ms, 0);
  c.sleep_for_rate();
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(RateLimit, LogsOnlyADelayAboveTheBaseline) {
  LogCaptureScope logs;
  TableConnection c;
  c.bump_sleep_baseline();
  EXPECT_EQ(logs.count_starting("Sleep baseline now 50"), 1);

  c.reset_sleep();  // delay 50 = baseline
  c.sleep_for_rate();
  EXPECT_EQ(logs.count_starting("Sleeping for"), 0);

  c.back_off(2);
  c.sleep_for_rate();
  EXPECT_EQ(logs.count_starting("Sleeping for  4000"), 1);
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 4000ms}));
}

// --- Remote path and root resolution.

TEST(RemotePath, SharedDrivesOrStoredForIdBackends) {
  struct Case {
    std::string path;
    int uses_root_path;
    std::string root_id, root_path;
    bool resolved;
  } cases[] = {
      {"/Shared Drives", 0, "teamDrives", "", true},
      {"/Shared Drives", 1, "teamDrives", "", true},
      {"/Shared Drives/", 1, "", "/Shared Drives/", false},
      {"/Projects", 1, "", "/Projects", false},
      {"/Projects", 0, "", "", false},
  };
  for (const auto& k : cases) {
    TableConnection c;
    c.uses_root_path = k.uses_root_path;
    c.set_remote_path(k.path);
    EXPECT_EQ(c.root_folder_id.get(), k.root_id) << k.path;
    EXPECT_EQ(c.root_path, k.root_path) << k.path;
    EXPECT_EQ(c.root_resolved, k.resolved) << k.path;
  }
}

using ResolveRoot = ClockTest;

TEST_F(ResolveRoot, WalksTheRemotePathFromTheRoot) {
  using Calls = std::vector<std::pair<std::string, std::string>>;
  const std::map<std::string, TableConnection::Listing> tree = {
      {"R", {{folder("Other", "o1"), folder("projects", "p1")}, {}}},
      {"p1", {{folder("2024", "y1", "p1"), folder("2023", "y0", "p1")}, {}}},
      {"y1", {{folder("Q1", "q1", "y1")}, {}}},
  };
  struct Case {
    std::string name, root_path, type;
    std::string expect_id;  // "orig" = left as it was
    bool resolved;
    Calls calls;
  } cases[] = {
      {"case-insensitive walk", "/Projects/2024", "", "y1", true, {{"", "R"}, {"/projects", "p1"}}},
      {"three levels, joined path", "/projects/2024/q1", "", "q1", true,
       {{"", "R"}, {"/projects", "p1"}, {"/projects/2024", "y1"}}},
      {"trailing slash", "/Projects/", "", "p1", true, {{"", "R"}}},
      {"doubled slash", "/Projects//2024", "", "y1", true, {{"", "R"}, {"/projects", "p1"}}},
      {"without leading slash", "Projects", "", "p1", true, {{"", "R"}}},
      {"missing component", "/Projects/1999", "", "orig", false, {{"", "R"}, {"/projects", "p1"}}},
      {"missing first component", "/Nope/2024", "", "orig", false, {{"", "R"}}},
      {"empty folder on the way", "/Projects/2024/Q1/deeper", "", "orig", false,
       {{"", "R"}, {"/projects", "p1"}, {"/projects/2024", "y1"}, {"/projects/2024/Q1", "q1"}}},
      {"no remote path", "", "", "R", true, {}},
      {"slash alone", "/", "", "R", true, {}},
  };
  for (const auto& k : cases) {
    TableConnection c;
    c.folders = tree;
    c.root_folder_id = "orig";
    c.root_path = k.root_path;
    if (!k.type.empty()) c.options["type"] = k.type;
    c.resolve_root();
    EXPECT_EQ(c.root_folder_id.get(), k.expect_id) << k.name;
    EXPECT_EQ(c.root_resolved, k.resolved) << k.name;
    EXPECT_EQ(c.listed, k.calls) << k.name;
  }
}

TEST_F(ResolveRoot, SharepointTakesTheRootFromTheFirstEntry) {
  struct Case {
    std::string name;
    std::vector<RepoObject> root_entries;
    std::string expect_id;
  } cases[] = {
      {"parent id of the first entry", {folder("a", "a1", "site-root"), folder("b", "b1", "other")}, "site-root"},
      {"empty parent id", {folder("a", "a1", "")}, "root"},
      {"empty listing falls through to the walk", {}, "R"},
  };
  for (const auto& k : cases) {
    TableConnection c;
    c.options["type"] = "sharepoint";
    c.folders["R"].entries = k.root_entries;
    c.resolve_root();
    EXPECT_EQ(c.root_folder_id.get(), k.expect_id) << k.name;
    EXPECT_TRUE(c.root_resolved) << k.name;
    EXPECT_EQ(c.listed.size(), 1u) << k.name;
  }
}

TEST_F(ResolveRoot, ConstantRootIdEndsInTheRootFolderId) {
  TableConnection c;
  c.root = "0";
  c.resolve_root();
  EXPECT_EQ(c.root_folder_id.get(), "0");
  EXPECT_TRUE(c.root_resolved);
}

TEST_F(ResolveRoot, RetriesATransientListingFailureButNotAMissingFolder) {
  struct Case {
    std::string name;
    std::vector<int32_t> failures;
    std::string expect_id;
    size_t listings;
    size_t sleeps;
  } cases[] = {
      {"server error twice, then the listing", {RESULT_SERVER_ERROR, RESULT_TRANSPORT}, "p1", 3, 2},
      {"rate limited once", {RESULT_RATE_LIMITED}, "p1", 2, 1},
      {"failing three times gives up", {9, 9, 9}, "orig", 3, 2},
      {"not found is final", {RESULT_NOT_FOUND}, "orig", 1, 0},
      {"forbidden is final", {RESULT_FORBIDDEN}, "orig", 1, 0},
  };
  for (const auto& k : cases) {
    clock_.clear_sleeps();
    TableConnection c;
    c.folders["R"] = {{folder("Projects", "p1")}, k.failures};
    c.root_folder_id = "orig";
    c.root_path = "/Projects";
    c.resolve_root();
    EXPECT_EQ(c.root_folder_id.get(), k.expect_id) << k.name;
    EXPECT_EQ(c.listed.size(), k.listings) << k.name;
    EXPECT_EQ(sleeps().size(), k.sleeps) << k.name;
    EXPECT_EQ(c.delay_ms, c.baseline_ms) << k.name << ": the back-off is undone afterwards";
  }
}

// --- Defaults and helpers.

TEST(ConnectionDefaults, InitialStateAndDefaultSlots) {
  TableConnection c;
  EXPECT_EQ(c.delay_ms, 0);
  EXPECT_EQ(c.baseline_ms, 0);
  EXPECT_TRUE(c.root_folder_id.empty());
  EXPECT_TRUE(c.root_path.empty());
  EXPECT_EQ(c.authorized, 0);
  EXPECT_EQ(c.proxy_queried, 0);
  EXPECT_EQ(c.uses_root_path, 0);
  EXPECT_EQ(c.preserves_mtime, 1);
  EXPECT_FALSE(c.root_resolved);
  EXPECT_TRUE(c.options.empty());

  EXPECT_FALSE(c.uses_listdirfull());
  EXPECT_FALSE(c.reserved_flag());
  std::vector<RepoObject> entries(2);
  std::string cursor = "c1";
  EXPECT_EQ(c.listdirfull(entries, cursor).code, RESULT_FAILURE);
  EXPECT_EQ(c.list_changes(entries, &cursor).code, RESULT_FAILURE);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(cursor, "c1");

  EXPECT_TRUE(c.can_rename_folder());
  EXPECT_TRUE(c.can_rename());
  EXPECT_EQ(c.max_cache_filesize(), 100'000'000);
  EXPECT_EQ(c.max_cache_size(), 100'000'000);
  for (const char* name : {"a.txt", "", "con", "a:b?"}) {
    EXPECT_TRUE(c.valid_name(name));
    EXPECT_EQ(c.sanitize_name(name), name);
    EXPECT_EQ(c.sanitized_name(name), name);
  }

  testing::internal::CaptureStderr();
  c.finish_setup();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "finishing setup\n");
}

TEST(ConnectionDefaults, BackendIsDestroyedThroughTheBase) {
  struct Tracked : TableConnection {
    explicit Tracked(bool* gone) : gone(gone) {}
    ~Tracked() override { *gone = true; }
    bool* gone;
  };
  bool gone = false;
  std::unique_ptr<Connection> c = std::make_unique<Tracked>(&gone);
  c.reset();
  EXPECT_TRUE(gone);
}

TEST(ConnectionHelpers, TokenizeReadsLikeALineReader) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    char delim;
    V pieces;
  } cases[] = {
      {"", '/', {}},           {"name", '/', {"name"}},         {"/a//b/", '/', {"", "a", "", "b"}},
      {"a/b", '/', {"a", "b"}}, {"/", '/', {""}},                {"a//", '/', {"a", ""}},
      {"x,y", ',', {"x", "y"}}, {"a/b", ',', {"a/b"}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(split(k.text, k.delim), k.pieces) << k.text;
    V appended{"kept"};
    tokenize(k.text, k.delim, appended);
    V expected{"kept"};
    expected.insert(expected.end(), k.pieces.begin(), k.pieces.end());
    EXPECT_EQ(appended, expected) << k.text;
  }
}

}  // namespace
