// Repo over a real metadata database and the scripted fake backend: first-time listings, the 5 s
// spacing, background refreshes with their shell notification, failures and concurrent readers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/network_state.h"
#include "fakes/fake_connection.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "fs/repo.h"
#include "platform/clock.h"
#include "platform/shell_notify.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeConnection;
using testing_support::TempDir;

// Wall time moves only when the test says so; waits and sleeps run 100 times faster than asked.
class SteppedClock : public platform::ClockSource {
 public:
  int64_t unix_now() override { return unix_.load(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(real_wait(d)); }
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds d) override { return d / 100; }
  void advance(int64_t seconds) { unix_ += seconds; }

 private:
  std::atomic<int64_t> unix_{1700000000};
};

// Runs each task on a thread of its own, all joined on destruction.
class Threads {
 public:
  ~Threads() {
    for (auto& t : threads_) t.join();
  }
  Repo::Executor executor() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(f));
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Shell notifications as they arrive.
class ShellRecorder {
 public:
  ShellRecorder() {
    platform::set_shell_notify_hook([this](platform::ShellChange kind, const std::string& path) {
      std::lock_guard lock(mutex_);
      if (kind == platform::ShellChange::folder_contents) paths_.push_back(path);
      cv_.notify_all();
    });
  }
  ~ShellRecorder() { platform::set_shell_notify_hook({}); }
  // Waits (up to a minute: only a hang fails) for a notification of `path`.
  bool wait_for(const std::string& path) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

class RepoTest : public testing::Test {
 protected:
  RepoTest() {
    platform::set_clock(&clock_);
    drive_ = dir_ / "drive";
    ::mkdir(drive_.c_str(), 0755);
    db_ = std::make_unique<FilesDB>(drive_, drive_ + "/", "/mnt/x", &remote_, FilesDB::Options{});
    remote_.add_folder("/docs");
    remote_.add_file("/docs/a.txt", "hello");
    remote_.add_folder("/pics");
    remote_.add_file("/pics/p.jpg", "jpg");
    remote_.ensure_authorization();
    repo_ = std::make_unique<Repo>(drive_, "/mnt/x", db_.get(), threads_.executor());
    repo_->set_connection(&remote_);
  }
  ~RepoTest() override {
    repo_.reset();
    network_online = 1;
    platform::set_clock(nullptr);
  }
  int listings(const std::string& path) {
    int n = 0;
    for (const auto& c : remote_.calls(FakeConnection::Op::listdir)) n += c.path == path;
    return n;
  }
  bool has(const std::string& path) { return db_->get(path).first; }
  // A folder made here, waiting for its upload and never listed.
  void put_folder_made_here(const std::string& path) {
    RepoObject local;
    local.name = path.substr(path.rfind('/') + 1);
    local.isdir = 1;
    local.id = "__cvtemp__0000000000";
    local.operation = "write";
    local.dirty = 1700000000;
    db_->put(path, local, true);
  }
  // The program moved the folder at `from` (listed in its parent) to `to`; the move is not sent yet.
  void put_folder_moved_here(const std::string& from, const std::string& to) {
    RepoObject moved = db_->get(from).second;
    moved.operation = pending_move::rename_operation(from, ':');
    moved.dirty = 1700000000;
    db_->remove(from);
    db_->put(to, moved, true);
  }
  // What the metadata file holds of a folder, as another process reading it would see it: its
  // last_poll and how many rows it has below it (one snapshot).
  std::pair<int64_t, int64_t> in_file(const std::string& folder) {
    sqlite3* file = nullptr;
    std::pair<int64_t, int64_t> out{-1, -1};
    if (sqlite3_open_v2(db_->database_path().c_str(), &file, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(file,
                         "SELECT (SELECT last_poll FROM FILES WHERE path = ?1), "
                         "(SELECT COUNT(*) FROM FILES WHERE parent_path = ?1)",
                         -1, &q, nullptr);
      sqlite3_bind_text(q, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) == SQLITE_ROW) out = {sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1)};
      sqlite3_finalize(q);
    }
    sqlite3_close(file);
    return out;
  }
  // Waits (only a hang fails) until the file stamps `folder` as listed; what it held below it then.
  int64_t rows_when_stamped(const std::string& folder) {
    for (;;) {
      const auto [stamp, rows] = in_file(folder);
      if (stamp > 0) return rows;
      std::this_thread::sleep_for(1ms);
    }
  }

  SteppedClock clock_;
  TempDir dir_;
  std::string drive_;
  FakeConnection remote_;
  std::unique_ptr<FilesDB> db_;
  ShellRecorder shell_;
  Threads threads_;  // after the Repo is gone, its tasks are joined
  std::unique_ptr<Repo> repo_;
};

TEST_F(RepoTest, AFirstListingBlocksUntilMergedThenTheFolderIsSpacedAndRefreshedInTheBackground) {
  ASSERT_EQ(repo_->pull("/"), 0);
  ASSERT_TRUE(has("/docs"));
  ASSERT_EQ(repo_->pull("/docs"), 0);
  EXPECT_TRUE(has("/docs/a.txt"));
  EXPECT_EQ(rows_when_stamped("/docs"), 1);
  EXPECT_GT(db_->get("/docs").second.last_poll, 0);
  EXPECT_EQ(listings("/docs"), 1);

  clock_.advance(2);
  EXPECT_EQ(repo_->pull("/docs"), 0);
  EXPECT_EQ(listings("/docs"), 1);

  remote_.add_file("/docs/b.txt", "new");
  clock_.advance(4);
  EXPECT_EQ(repo_->pull("/docs"), 0);  // answered from the rows at once
  clock_.advance(2);                   // the user stayed on it: the poll loop lists it again
  ASSERT_TRUE(shell_.wait_for("/mnt/x/docs"));
  EXPECT_EQ(listings("/docs"), 2);
  EXPECT_TRUE(has("/docs/b.txt"));
}

// A first listing answers from memory, and reaches the file once listings pause: a process that ends
// before finds the folder unlisted and lists it again, never stamped as listed without its rows.
TEST_F(RepoTest, AFolderIsStampedAsListedInTheFileOnlyWithItsRows) {
  for (int i = 0; i < 20; ++i) remote_.add_file("/docs/f" + std::to_string(i), "x");
  ASSERT_EQ(repo_->pull("/"), 0);
  ASSERT_EQ(repo_->pull("/docs"), 0);
  EXPECT_TRUE(has("/docs/f19"));
  EXPECT_EQ(rows_when_stamped("/docs"), 21);
}

// Nor while a folder is being read (`ls -l` again and again): the writing would compete with the reader.
TEST_F(RepoTest, AFirstListingIsWrittenOnlyOnceNoFolderIsBeingRead) {
  for (int i = 0; i < 20; ++i) remote_.add_file("/docs/f" + std::to_string(i), "x");
  ASSERT_EQ(repo_->pull("/"), 0);
  repo_->listing_opened();
  ASSERT_EQ(repo_->pull("/docs"), 0);
  std::this_thread::sleep_for(300ms);  // many passes of the poll loop (2 ms each here)
  EXPECT_EQ(in_file("/docs").first, 0) << "written while the folder was being read";
  repo_->listing_closed();
  EXPECT_EQ(rows_when_stamped("/docs"), 21);
}

TEST_F(RepoTest, FirstListingsNotWrittenYetAreWrittenWhenTheDriveStops) {
  ASSERT_EQ(repo_->pull("/"), 0);
  ASSERT_EQ(repo_->pull("/docs"), 0);
  ASSERT_EQ(repo_->pull("/pics"), 0);
  repo_.reset();
  EXPECT_EQ(in_file("/docs"), std::make_pair(int64_t{1700000000}, int64_t{1}));
  EXPECT_EQ(in_file("/pics"), std::make_pair(int64_t{1700000000}, int64_t{1}));
}

TEST_F(RepoTest, TheRootIsListedAtMostEveryFifteenSeconds) {
  ASSERT_EQ(repo_->pull("/"), 0);
  clock_.advance(14);
  repo_->pull("/");
  clock_.advance(3);
  EXPECT_EQ(listings(""), 1);
  EXPECT_EQ(repo_->last_pull().get(""), 1700000000 + 10);
}

TEST_F(RepoTest, OnlyTheLastOfQuickHandOversIsListed) {
  repo_->pull("/");
  repo_->pull("/docs");
  repo_->pull("/pics");
  clock_.advance(6);
  repo_->pull("/docs");
  repo_->pull("/pics");
  clock_.advance(2);
  ASSERT_TRUE(shell_.wait_for("/mnt/x/pics"));
  EXPECT_EQ(listings("/docs"), 1);
  EXPECT_EQ(listings("/pics"), 2);
}

TEST_F(RepoTest, AFolderMadeHereAndNeverListedIsNotPulled) {
  repo_->pull("/");
  put_folder_made_here("/new");
  EXPECT_EQ(repo_->pull("/new"), 0);
  EXPECT_EQ(listings("/new"), 0);
}

// A folder made here and removed again frees its name; a folder that takes the name next (moved there)
// holds what the remote side has, and its first pull lists it even within the spacing of the first.
TEST_F(RepoTest, AFolderAtTheNameOfOneMadeHereIsListedAtItsFirstPull) {
  repo_->pull("/");
  put_folder_made_here("/new");
  EXPECT_EQ(repo_->pull("/new"), 0);
  remote_.add_folder("/new");
  remote_.add_file("/new/x.txt", "x");
  RepoObject listed_later;
  listed_later.name = "new";
  listed_later.isdir = 1;
  listed_later.id = "remote-folder";
  db_->put("/new", listed_later, true);
  clock_.advance(1);
  EXPECT_EQ(repo_->pull("/new"), 0);
  EXPECT_EQ(listings("/new"), 1);
  EXPECT_TRUE(has("/new/x.txt"));
}

// A folder listed and removed here frees its name too: a folder never listed that is moved there lists
// what it holds at its first pull, however recently the name was listed.
TEST_F(RepoTest, AFolderMovedToTheNameOfOneListedAndRemovedIsListedAtItsFirstPull) {
  remote_.add_folder("/old");
  remote_.add_folder("/moving");
  remote_.add_file("/moving/x.txt", "x");
  ASSERT_EQ(repo_->pull("/"), 0);
  ASSERT_EQ(repo_->pull("/old"), 0);
  // Removed, and the other folder moved to its name; the remote side has neither change yet.
  db_->remove("/old");
  put_folder_moved_here("/moving", "/old");
  clock_.advance(1);
  EXPECT_EQ(repo_->pull("/old"), 0);
  EXPECT_EQ(listings("/moving"), 1);
  EXPECT_TRUE(has("/old/x.txt"));
}

// A folder never listed, moved into a folder still to be made: its entries are listed where the remote
// side holds them, whatever the folders above its new name.
TEST_F(RepoTest, AFolderMovedIntoANewFolderIsListedWhereTheRemoteSideHoldsIt) {
  remote_.add_folder("/moving");
  remote_.add_file("/moving/x.txt", "x");
  ASSERT_EQ(repo_->pull("/"), 0);
  put_folder_made_here("/new");
  put_folder_moved_here("/moving", "/new/sub");
  EXPECT_EQ(repo_->pull("/new/sub"), 0);
  EXPECT_EQ(listings("/moving"), 1);
  EXPECT_TRUE(has("/new/sub/x.txt"));
}

TEST_F(RepoTest, NothingIsListedWithoutAuthorizationOrNetwork) {
  remote_.authorized = 0;
  EXPECT_EQ(repo_->pull("/"), -1);
  remote_.authorized = 1;
  network_online = 0;
  EXPECT_EQ(repo_->pull("/"), -1);
  EXPECT_EQ(listings(""), 0);
}

TEST_F(RepoTest, AFailingListingKeepsTheRowsAndIsRetriedAtTheNextRequest) {
  repo_->pull("/");
  repo_->pull("/docs");
  ASSERT_TRUE(has("/docs/a.txt"));
  remote_.fail_next(FakeConnection::Op::listdir, RESULT_SERVER_ERROR, 4);
  EXPECT_EQ(repo_->real_pull("/docs", true), -1);
  EXPECT_EQ(listings("/docs"), 5);
  EXPECT_TRUE(has("/docs/a.txt"));

  remote_.add_folder("/fresh");
  ASSERT_EQ(repo_->real_pull("", true), 0);
  remote_.fail_next(FakeConnection::Op::listdir, RESULT_TRANSPORT, 4);
  EXPECT_EQ(repo_->pull("/fresh"), -1);
  EXPECT_EQ(repo_->last_pull().get("/fresh"), 0);
  EXPECT_EQ(db_->get("/fresh").second.last_poll, 0);  // still never listed
  remote_.add_file("/fresh/f", "x");
  EXPECT_EQ(repo_->pull("/fresh"), 0);  // no 5 s wait after a failure
  EXPECT_TRUE(has("/fresh/f"));
}

TEST_F(RepoTest, ASecondReaderOfAFolderBeingListedForTheFirstTimeWaitsForThatListing) {
  repo_->pull("/");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = true;
  remote_.on_call(FakeConnection::Op::listdir, [&](const FakeConnection::Call& c) {
    if (c.path == "/docs" && first.exchange(false)) {
      started.set_value();
      released.wait();
    }
  });
  std::thread one([&] { repo_->pull("/docs"); });
  started.get_future().wait();
  std::atomic<bool> second_done = false;
  bool rows_when_second_returned = false;
  std::thread two([&] {
    repo_->pull("/docs");
    rows_when_second_returned = has("/docs/a.txt");
    second_done = true;
  });
  // The second reader must still be waiting; give it time to (wrongly) return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_done);
  release.set_value();
  one.join();
  two.join();
  EXPECT_TRUE(rows_when_second_returned);
  EXPECT_EQ(listings("/docs"), 1);
}

TEST(LRUCacheTest, KeepsTheMostRecentEntries) {
  LRUCache cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  EXPECT_EQ(cache.get("a"), 1);  // now the most recent
  cache.put("c", 3);
  EXPECT_THROW(cache.get("b"), std::range_error);
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("c"), 3);
  cache.put("a", 7);
  EXPECT_EQ(cache.get("a"), 7);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
