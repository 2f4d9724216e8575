// File contents through the working copy over the fake backend, with a real database file and real
// cache files: cold, warm and ranged reads, writes, partial-content writes, truncation, times, named
// streams, back-pressure, trimming, a tailing upload, and a process killed right after a write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cache_fd.h"
#include "core/file_helpers.h"
#include "core/network_state.h"
#include "fakes/fake_connection.h"
#include "fs/cache_files.h"
#include "fs/files_db.h"
#include "fs/working_copy.h"
#include "platform/clock.h"
#include "support/small_disk.h"
#include "support/test_env.h"

namespace {

using testing_support::TempDir;
using Op = fakes::FakeConnection::Op;

// `n` bytes in which every byte tells its offset apart from its neighbours.
std::string pattern(size_t n, char salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251 + salt) % 26);
  return s;
}

// A backend whose "/big.bin" (400,000,000 bytes) and "/mid.bin" (40,000,000 bytes: fetched whole) are
// generated on demand (nothing held in memory).
class BigRemote : public fakes::FakeConnection {
 public:
  static constexpr int64_t kBig = 400'000'000;
  static constexpr int64_t kMid = 40'000'000;
  static int64_t size_of(const std::string& path) { return path == "/big.bin" ? kBig : path == "/mid.bin" ? kMid : -1; }
  ConnectionResult download(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                            int64_t total_size, int64_t* count) override {
    const int64_t size = size_of(path);
    if (size < 0) return FakeConnection::download(path, id, buffer, offset, length, total_size, count);
    big_calls.emplace_back(offset, length);
    const int64_t n = std::clamp<int64_t>(size - offset, 0, length);
    for (int64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((offset + i) % 251);
    *count = n;
    return ConnectionResultSuccess();
  }
  // With `lanes` > 1, ranges that come side by side: each waits (up to 5 s) until two were in flight at
  // once, so that a fill asking one range after another shows in `max_in_flight`. The range call number
  // `fail_range` (from 1) fails.
  int parallel_reads() override { return lanes; }
  ConnectionResult download_range(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                                  int64_t* count) override {
    const int64_t size = size_of(path);
    if (size < 0 || lanes <= 1) {
      return FakeConnection::download_range(path, id, buffer, offset, length, count);
    }
    int number;
    {
      std::unique_lock lock(range_mutex);
      number = ++range_count;
      max_in_flight = std::max(max_in_flight, ++in_flight);
      range_cv.notify_all();
      range_cv.wait_for(lock, std::chrono::seconds(5), [&] { return max_in_flight >= 2; });
    }
    ConnectionResult r = RESULT_SERVER_ERROR;
    *count = 0;
    if (number != fail_range) {
      const int64_t n = std::clamp<int64_t>(size - offset, 0, length);
      for (int64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((offset + i) % 251);
      *count = n;
      r = ConnectionResultSuccess();
    }
    std::lock_guard lock(range_mutex);
    --in_flight;
    range_calls.emplace_back(offset, *count);
    return r;
  }
  std::vector<std::pair<int64_t, int64_t>> big_calls;
  int lanes = 1;
  int fail_range = 0;
  std::mutex range_mutex;
  std::condition_variable range_cv;
  int range_count = 0;    // guarded by range_mutex, as are the three below
  int in_flight = 0;
  int max_in_flight = 0;
  std::vector<std::pair<int64_t, int64_t>> range_calls;  // offset and bytes delivered
};

// The bytes [offset, offset + n) of BigRemote's files.
std::string expected(int64_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + static_cast<int64_t>(i)) % 251);
  return s;
}

std::string sql_one(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    out = t ? reinterpret_cast<const char*>(t) : "<null>";
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

class WorkingCopyIO : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  void TearDown() override {
    wc.reset();
    db.reset();
    platform::set_clock(nullptr);
    network_online = 1;
  }
  void build() {
    wc.reset();
    db.reset();
    db = std::make_unique<FilesDB>(drive(), drive() + "/", "/mnt", &remote, FilesDB::Options{});
    wc = std::make_unique<WorkingCopy>(drive(), db.get(), WorkingCopy::Options{});
    wc->set_connection(&remote);
  }
  std::string drive() const { return dir.path() + "/sftp-1"; }
  // Runs `calls` on a drive of its own in a child process that ends with their answer as its exit status,
  // without a release, a destructor or a flush (as a kill -9 ends it); then this drive starts again.
  void in_killed_process(const std::function<int(WorkingCopy&)>& calls) {
    wc.reset();
    db.reset();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FilesDB cdb(drive(), drive() + "/", "/mnt", &remote, FilesDB::Options{});
      WorkingCopy cwc(drive(), &cdb, WorkingCopy::Options{});
      cwc.set_connection(&remote);
      _exit(calls(cwc));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    build();
  }

  // A file on the remote side and its clean row, nothing cached.
  void remote_file(const std::string& path, const std::string& content) {
    RepoObject r;
    r.id = remote.add_file(path, content, 1600000000);
    r.name = path.substr(path.rfind('/') + 1);
    r.size = static_cast<int64_t>(content.size());
    r.mtime = 1600000000;
    r.permissions = 0644;
    db->put(path, r, true);
  }
  // The row of one of BigRemote's files, nothing cached.
  void put_big_file(const std::string& path = "/big.bin") {
    RepoObject r;
    r.id = path.substr(1);
    r.size = BigRemote::size_of(path);
    db->put(path, r, true);
  }
  uint64_t open(const std::string& path) {
    fs::fuse_file_info fi{};
    EXPECT_EQ(wc->open_(path, &fi), 0) << path;
    return fi.fh;
  }
  void release(const std::string& path, uint64_t fh) {
    fs::fuse_file_info fi{};
    fi.fh = fh;
    EXPECT_EQ(wc->release_(path, &fi), 0);
  }
  // The read's result: the bytes, or "<rc>" for a negative result.
  std::string read(const std::string& path, uint64_t fh, size_t size, int64_t offset) {
    fs::fuse_file_info fi{};
    fi.fh = fh;
    std::string buf(size, '\0');
    int rc = wc->read_(path, buf.data(), size, offset, &fi);
    if (rc < 0) return "<" + std::to_string(rc) + ">";
    buf.resize(static_cast<size_t>(rc));
    return buf;
  }
  int write(const std::string& path, uint64_t fh, const std::string& data, int64_t offset) {
    fs::fuse_file_info fi{};
    fi.fh = fh;
    return wc->write_(path, data.data(), data.size(), offset, &fi);
  }
  RepoObject row(const std::string& path) { return db->get(path).second; }
  std::string cache_content(const std::string& path) {
    return testing_support::read_file(db->cache_files().cache_path(path));
  }
  std::string sql(const std::string& column, const std::string& path) {
    return sql_one(drive() + "/qorm_files.db", "SELECT " + column + " FROM FILES WHERE path = '" + path + "'");
  }

  TempDir dir;
  BigRemote remote;
  std::unique_ptr<FilesDB> db;
  std::unique_ptr<WorkingCopy> wc;
};

// ---------------------------------------------------------------- reads

TEST_F(WorkingCopyIO, ColdReadFetchesTheWholeFileOnceAndWarmReadsStayLocal) {
  const std::string content = pattern(10000);
  remote_file("/doc.txt", content);
  const uint64_t fh = open("/doc.txt");
  EXPECT_EQ(read("/doc.txt", fh, 4096, 4096), content.substr(4096, 4096));
  ASSERT_EQ(remote.count(Op::download), 1);
  EXPECT_EQ(remote.calls(Op::download)[0].offset, 0);
  EXPECT_EQ(remote.calls(Op::download)[0].length, 10000);
  EXPECT_EQ(cache_content("/doc.txt"), content);
  EXPECT_EQ(row("/doc.txt").cached_size, 10000);
  EXPECT_EQ(row("/doc.txt").operation, "");  // a fill is no change

  EXPECT_EQ(read("/doc.txt", fh, 8192, 8192), content.substr(8192));  // short at the end
  EXPECT_EQ(read("/doc.txt", fh, 10, 10000), "");
  EXPECT_EQ(remote.count(Op::download), 1);
  release("/doc.txt", fh);
  EXPECT_EQ(sql("cached_size", "/doc.txt"), "10000");  // kept in the database file
  EXPECT_EQ(read("/doc.txt", open("/doc.txt"), 5, 0), content.substr(0, 5));
  EXPECT_EQ(remote.count(Op::download), 1);
}

TEST_F(WorkingCopyIO, AFileLargerThanTheCacheIsServedButNotKept) {
  remote.cache_size_limit = 5000;
  const std::string content = pattern(10000);
  remote_file("/doc.txt", content);
  const uint64_t fh = open("/doc.txt");
  EXPECT_EQ(read("/doc.txt", fh, 4096, 4096), content.substr(4096, 4096));
  EXPECT_EQ(cache_content("/doc.txt"), "");
  EXPECT_EQ(row("/doc.txt").cached_size, 0);
  EXPECT_EQ(read("/doc.txt", fh, 4096, 4096), content.substr(4096, 4096));
  EXPECT_EQ(remote.count(Op::download), 2);
}

TEST_F(WorkingCopyIO, LargeFilesAreFetchedByRangeAndTheirPrefixIsKeptWhenItFits) {
  put_big_file();
  const uint64_t fh = open("/big.bin");
  wc->set_read_ahead(0);  // the reads' own fills only: each remote call is counted

  // Beyond the cache's limit: the asked range only, nothing kept.
  EXPECT_EQ(read("/big.bin", fh, 65536, 5'000'000), expected(5'000'000, 65536));
  ASSERT_EQ(remote.big_calls.size(), 1u);
  EXPECT_EQ(remote.big_calls[0], std::make_pair(int64_t{5'000'000}, int64_t{65536}));
  EXPECT_EQ(row("/big.bin").cached_size, 0);

  // Within it: a read from the start fetches a prefix reaching well beyond it, in consecutive pieces;
  // the following reads are served from it.
  constexpr int64_t kAhead = 16 << 20;
  auto fetched_in_order = [&](int64_t from, int64_t to) {
    int64_t at = from;
    for (const auto& [offset, length] : remote.big_calls) {
      if (offset != at) return false;
      at += length;
    }
    return at == to;
  };
  remote.cache_size_limit = 1'000'000'000;
  remote.big_calls.clear();
  EXPECT_EQ(read("/big.bin", fh, 65536, 0), expected(0, 65536));
  EXPECT_EQ(row("/big.bin").cached_size, 65536 + kAhead);
  EXPECT_TRUE(fetched_in_order(0, 65536 + kAhead));
  const size_t calls = remote.big_calls.size();
  EXPECT_EQ(read("/big.bin", fh, 65536, 65536), expected(65536, 65536));
  EXPECT_EQ(read("/big.bin", fh, 1000, 100), expected(100, 1000));
  EXPECT_EQ(remote.big_calls.size(), calls);

  // A read a little past the prefix (the kernel's read-ahead running ahead) extends it over the gap.
  const int64_t near = 65536 + kAhead + (1 << 20);
  remote.big_calls.clear();
  EXPECT_EQ(read("/big.bin", fh, 4096, near), expected(near, 4096));
  EXPECT_TRUE(fetched_in_order(65536 + kAhead, near + 4096 + kAhead));
  EXPECT_EQ(row("/big.bin").cached_size, near + 4096 + kAhead);

  // A jump far ahead of the prefix is served directly; the prefix stays as it was.
  remote.big_calls.clear();
  EXPECT_EQ(read("/big.bin", fh, 4096, 300'000'000), expected(300'000'000, 4096));
  ASSERT_EQ(remote.big_calls.size(), 1u);
  EXPECT_EQ(remote.big_calls[0], std::make_pair(int64_t{300'000'000}, int64_t{4096}));
  EXPECT_EQ(row("/big.bin").cached_size, near + 4096 + kAhead);
}

// A sequential reader does not wait for every piece: the prefix goes on filling in order in the
// background, to its target past the read and no further, while reads are served their own bytes.
TEST_F(WorkingCopyIO, ASequentialReaderHasThePrefixFilledAheadOfIt) {
  put_big_file();
  remote.cache_size_limit = 1'000'000'000;
  constexpr int64_t kReadAhead = 40 << 20;
  wc->set_read_ahead(kReadAhead);
  const uint64_t fh = open("/big.bin");
  EXPECT_EQ(read("/big.bin", fh, 65536, 0), expected(0, 65536));
  for (int64_t at = 65536; at < (8 << 20); at += 1 << 20) {
    ASSERT_EQ(read("/big.bin", fh, 131072, at), expected(at, 131072)) << at;
  }
  const int64_t target = (8 << 20) - (1 << 20) + 131072 + kReadAhead;
  EXPECT_TRUE(testing_support::eventually([&] { return row("/big.bin").cached_size >= target; }))
      << row("/big.bin").cached_size;
  int64_t at = 0;
  for (const auto& [offset, length] : remote.big_calls) {
    ASSERT_EQ(offset, at);
    at += length;
  }
  EXPECT_EQ(at, row("/big.bin").cached_size);
  EXPECT_LT(at, target + (4 << 20));  // one piece past the target at most
  // What the cache file holds is the remote file's prefix.
  EXPECT_EQ(read("/big.bin", fh, 4096, target - 4096), expected(target - 4096, 4096));
  std::string cached = cache_content("/big.bin");
  ASSERT_GE(static_cast<int64_t>(cached.size()), target);
  EXPECT_TRUE(cached.compare(0, 1 << 20, expected(0, 1 << 20)) == 0);
  EXPECT_TRUE(cached.compare(static_cast<size_t>(target) - (1 << 20), 1 << 20, expected(target - (1 << 20), 1 << 20)) == 0);
  release("/big.bin", fh);
}

// A backend that takes ranged reads side by side is read ahead several pieces at once, and the prefix still
// grows in order: a piece that fails ends it where that piece begins, whichever pieces came after it.
TEST_F(WorkingCopyIO, ReadAheadFetchesPiecesSideBySideAndKeepsThePrefixWhole) {
  put_big_file();
  remote.cache_size_limit = 1'000'000'000;
  remote.lanes = 4;
  remote.fail_range = 3;
  constexpr int64_t kReadAhead = 32 << 20;
  wc->set_read_ahead(kReadAhead);
  const uint64_t fh = open("/big.bin");
  int64_t at = 0;
  // Reading on past where a failed piece stopped the prefix brings the rest in, in order.
  for (; at < (96 << 20); at += 1 << 20) ASSERT_EQ(read("/big.bin", fh, 131072, at), expected(at, 131072)) << at;
  const int64_t target = (96 << 20) - (1 << 20) + kReadAhead / 2;
  EXPECT_TRUE(testing_support::eventually([&] { return row("/big.bin").cached_size >= target; }))
      << row("/big.bin").cached_size;
  {
    std::lock_guard lock(remote.range_mutex);
    EXPECT_GE(remote.max_in_flight, 2);
    EXPECT_GE(remote.range_count, 3);  // the failed one among them
  }
  const int64_t cached = row("/big.bin").cached_size;
  // Every byte of the prefix is the remote file's own.
  const std::string content = cache_content("/big.bin");
  ASSERT_GE(static_cast<int64_t>(content.size()), cached);
  EXPECT_TRUE(content.compare(0, static_cast<size_t>(cached), expected(0, static_cast<size_t>(cached))) == 0);
  release("/big.bin", fh);
}

// A file fetched whole at its first read comes in ranges side by side too, all of it before the read returns.
TEST_F(WorkingCopyIO, AFileFetchedWholeComesInRangesSideBySide) {
  put_big_file("/mid.bin");
  remote.lanes = 4;
  wc->set_read_ahead(0);
  const uint64_t fh = open("/mid.bin");
  EXPECT_EQ(read("/mid.bin", fh, 4096, 1000), expected(1000, 4096));
  EXPECT_EQ(row("/mid.bin").cached_size, BigRemote::kMid);
  EXPECT_TRUE(remote.big_calls.empty());  // nothing through the stream
  std::vector<std::pair<int64_t, int64_t>> ranges;
  {
    std::lock_guard lock(remote.range_mutex);
    EXPECT_GE(remote.max_in_flight, 2);
    ranges = remote.range_calls;
  }
  std::sort(ranges.begin(), ranges.end());
  int64_t at = 0;
  for (const auto& [offset, length] : ranges) {
    EXPECT_EQ(offset, at);
    at += length;
  }
  EXPECT_EQ(at, BigRemote::kMid);
  EXPECT_TRUE(cache_content("/mid.bin") == expected(0, BigRemote::kMid));
  release("/mid.bin", fh);
}

// A range of a reader's own fill that fails is fetched again through the stream: the read succeeds and the
// cache file holds the whole file, each byte in its place.
TEST_F(WorkingCopyIO, ARangeThatFailsIsFetchedAgainThroughTheStream) {
  put_big_file("/mid.bin");
  remote.lanes = 4;
  remote.fail_range = 1;
  wc->set_read_ahead(0);
  const uint64_t fh = open("/mid.bin");
  EXPECT_EQ(read("/mid.bin", fh, 4096, 1000), expected(1000, 4096));
  EXPECT_EQ(row("/mid.bin").cached_size, BigRemote::kMid);
  EXPECT_FALSE(remote.big_calls.empty());
  EXPECT_TRUE(cache_content("/mid.bin") == expected(0, BigRemote::kMid));
  release("/mid.bin", fh);
}

TEST_F(WorkingCopyIO, OfflineReadsServeOnlyLocalContent) {
  remote_file("/a.txt", "cached");
  remote_file("/b.txt", "remote");
  const uint64_t a = open("/a.txt"), b = open("/b.txt");
  EXPECT_EQ(read("/a.txt", a, 100, 0), "cached");
  network_online = 0;
  EXPECT_EQ(read("/a.txt", a, 100, 0), "cached");
  EXPECT_EQ(read("/b.txt", b, 100, 0), "<-5>");
}

TEST_F(WorkingCopyIO, RemoteRefusalsAndFailures) {
  remote_file("/a.txt", "secret");
  const uint64_t fh = open("/a.txt");
  remote.fail_next(Op::download, RESULT_FORBIDDEN);
  EXPECT_EQ(read("/a.txt", fh, 100, 0), "<-1>");
  remote.fail_next(Op::download, RESULT_SERVER_ERROR);
  EXPECT_EQ(read("/a.txt", fh, 100, 0), "<-5>");  // never an empty, successful read
  EXPECT_EQ(read("/a.txt", fh, 100, 0), "secret");
  fs::fuse_file_info none{};
  none.fh = 12345;  // no handle registered under it
  char c;
  EXPECT_EQ(wc->read_("/a.txt", &c, 1, 0, &none), -5);
}

TEST_F(WorkingCopyIO, InlineContentAndNamedStreams) {
  RepoObject link;
  link.id = "link-id";
  link.cache_file = "[InternetShortcut]\nURL=https://example.com/";
  link.size = static_cast<int64_t>(link.cache_file.size());
  link.sync_state = 1;
  db->put("/site.url", link, true);
  uint64_t fh = open("/site.url");  // no cache file: the link marker
  EXPECT_EQ(read("/site.url", fh, 4096, 0), link.cache_file);
  EXPECT_EQ(read("/site.url", fh, 4096, 10), "<-5>");

  EXPECT_EQ(read("/site.url:com.corvaltine.objectID", fh, 4096, 0), "link-id");
  EXPECT_EQ(read("/site.url:com.corvaltine.objectID", fh, 3, 0), "");
  EXPECT_EQ(read("/site.url:com.corvaltine.objectID", fh, 4096, 1), "");
  EXPECT_EQ(read("/site.url:com.corvaltine.fileIconID", fh, 4096, 0), "1");
  EXPECT_EQ(read("/site.url:other", fh, 4096, 0), "");
  EXPECT_EQ(read("/missing:com.corvaltine.objectID", fh, 4096, 0), "");
  release("/site.url", fh);
}

TEST_F(WorkingCopyIO, ConcurrentColdReadersShareOneFill) {
  const std::string content = pattern(300000);
  remote_file("/shared.bin", content);
  const uint64_t fh = open("/shared.bin");
  std::vector<std::thread> readers;
  std::vector<std::string> got(6);
  for (size_t t = 0; t < got.size(); ++t) {
    readers.emplace_back([&, t] { got[t] = read("/shared.bin", fh, 10000, static_cast<int64_t>(t) * 40000); });
  }
  for (auto& th : readers) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], content.substr(t * 40000, 10000)) << t;
  EXPECT_EQ(remote.count(Op::download), 1);
  EXPECT_EQ(cache_content("/shared.bin"), content);
}

TEST_F(WorkingCopyIO, AFillRacingAWriterNeverLandsOverTheWrittenBytes) {
  const std::string content = pattern(200000);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string path = "/race" + std::to_string(round);
    remote_file(path, content);
    const uint64_t fh = open(path);
    std::thread reader([&] { EXPECT_EQ(read(path, fh, 1000, 150000), content.substr(150000, 1000)); });
    EXPECT_EQ(write(path, fh, std::string(500, '*'), 100000), 500);
    reader.join();
    std::string expected = content;
    expected.replace(100000, 500, std::string(500, '*'));
    EXPECT_EQ(cache_content(path), expected);
    EXPECT_EQ(row(path).cached_size, 200000);
    release(path, fh);
  }
}

// ---------------------------------------------------------------- writes

TEST_F(WorkingCopyIO, WriteThenReadAndThePendingStateIsDurable) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/new.txt", 0644, &fi), 0);
  EXPECT_EQ(write("/new.txt", fi.fh, "hello", 0), 5);
  EXPECT_EQ(write("/new.txt", fi.fh, " world", 5), 6);
  EXPECT_EQ(read("/new.txt", fi.fh, 100, 0), "hello world");
  EXPECT_EQ(remote.count(Op::download), 0);
  // The work is in the database file at once, before any release; the length of a file made here is
  // kept by its cache file until the close writes it (AWriteSurvivesAProcessKilledWithoutShutdown).
  EXPECT_EQ(sql("operation", "/new.txt"), "write");
  EXPECT_NE(sql("dirty", "/new.txt"), "0");
  struct stat st {};
  ASSERT_EQ(::stat(db->cache_files().cache_path("/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, CacheFiles::kGrowingMode);
  release("/new.txt", fi.fh);
  EXPECT_EQ(sql("size", "/new.txt"), "11");
  EXPECT_EQ(sql("cached_size", "/new.txt"), "11");
  ASSERT_EQ(::stat(db->cache_files().cache_path("/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(cache_content("/new.txt"), "hello world");
}

TEST_F(WorkingCopyIO, AnUnlinkedOpenFileServesItsHandleAloneAndItsNameIsFreeAtOnce) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/tmp.txt", 0644, &fi), 0);
  EXPECT_EQ(write("/tmp.txt", fi.fh, "before", 0), 6);
  const std::string cache = db->cache_files().cache_path("/tmp.txt");
  ASSERT_EQ(wc->unlink_("/tmp.txt"), 0);
  // The row is gone from the database file before the call returned, and so is the cache file's name.
  EXPECT_EQ(sql("count(*)", "/tmp.txt"), "0");
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(write("/tmp.txt", fi.fh, " after", 6), 6);
  EXPECT_EQ(read("/tmp.txt", fi.fh, 100, 0), "before after");
  ASSERT_EQ(wc->ftruncate_("/tmp.txt", 9, &fi), 0);
  EXPECT_EQ(read("/tmp.txt", fi.fh, 100, 0), "before af");

  // A new file under the same name is another file: neither sees the other's bytes.
  fs::fuse_file_info other{};
  ASSERT_EQ(wc->create_("/tmp.txt", 0644, &other), 0);
  EXPECT_EQ(write("/tmp.txt", other.fh, "new", 0), 3);
  EXPECT_EQ(read("/tmp.txt", fi.fh, 100, 0), "before af");
  EXPECT_EQ(read("/tmp.txt", other.fh, 100, 0), "new");
  release("/tmp.txt", fi.fh);
  EXPECT_EQ(row("/tmp.txt").size, 3);
  EXPECT_EQ(read("/tmp.txt", other.fh, 100, 0), "new");
  release("/tmp.txt", other.fh);
  EXPECT_EQ(cache_content("/tmp.txt"), "new");
  EXPECT_EQ(sql("size", "/tmp.txt"), "3");
}

TEST_F(WorkingCopyIO, WritesMarkCleanRowsAndAddTheirUploadToOtherOperations) {
  remote_file("/clean.txt", std::string(500, 'c'));
  remote_file("/renamed.txt", "r");
  RepoObject r = row("/renamed.txt");
  r.operation = "rename_from:/before.txt";
  r.dirty = 1;
  db->put("/renamed.txt", r, true);
  remote.add_file("/before.txt", "r");  // where the remote side has it until the move is sent
  remote_file("/legacy.txt", "l");
  r = row("/legacy.txt");
  r.operation = "rename";  // an old move whose source is no longer known
  r.dirty = 1;
  db->put("/legacy.txt", r, true);
  remote_file("/refused.txt", "x");
  r = row("/refused.txt");
  r.operation = "write_error";
  r.dirty = -1;
  db->put("/refused.txt", r, true);

  uint64_t fh = open("/clean.txt");
  EXPECT_EQ(write("/clean.txt", fh, std::string(100, 'w'), 1000), 100);
  EXPECT_EQ(row("/clean.txt").size, 1100);
  EXPECT_GE(row("/clean.txt").cached_size, 1100);
  EXPECT_EQ(row("/clean.txt").operation, "write");
  EXPECT_EQ(write("/renamed.txt", open("/renamed.txt"), "R", 0), 1);
  EXPECT_EQ(row("/renamed.txt").operation, "rename_from+/before.txt");  // moved, then sent
  EXPECT_EQ(write("/legacy.txt", open("/legacy.txt"), "L", 0), 1);
  EXPECT_EQ(row("/legacy.txt").operation, "write");
  EXPECT_EQ(write("/refused.txt", open("/refused.txt"), "X", 0), 1);
  EXPECT_EQ(row("/refused.txt").operation, "write");  // a new change is tried again
}

TEST_F(WorkingCopyIO, OverwriteInTheMiddleOfAPartlyCachedFileKeepsEveryOtherByte) {
  const std::string content = pattern(20000);
  remote_file("/part.bin", content);
  // The first 5,000 bytes are cached already.
  uint64_t fh = open("/part.bin");
  auto handle = db->cache_files().find_fd(static_cast<int>(fh));
  ASSERT_EQ(handle->pwrite(content.data(), 5000, 0), 5000);
  RepoObject r = row("/part.bin");
  r.cached_size = 5000;
  db->put("/part.bin", r, true);

  EXPECT_EQ(write("/part.bin", fh, std::string(100, '#'), 10000), 100);
  std::string expected = content;
  expected.replace(10000, 100, std::string(100, '#'));
  ASSERT_EQ(remote.count(Op::download), 1);
  EXPECT_EQ(remote.calls(Op::download)[0].offset, 5000);  // only what was missing
  EXPECT_EQ(cache_content("/part.bin"), expected);
  EXPECT_EQ(row("/part.bin").cached_size, 20000);
  // A read does not fetch over the written bytes, and the upload carries the whole file.
  EXPECT_EQ(read("/part.bin", fh, 200, 9950), expected.substr(9950, 200));
  EXPECT_EQ(remote.count(Op::download), 1);
  handle->set_bytes_present(row("/part.bin").cached_size);
  handle->set_position(0);
  ASSERT_TRUE(remote.upload("/part.bin", r.id, "root", handle, nullptr).ok());
  EXPECT_EQ(remote.content("/part.bin"), expected);
}

TEST_F(WorkingCopyIO, AWriteThatCannotFetchTheRestFailsInsteadOfLeavingHoles) {
  remote_file("/far.bin", pattern(3000));
  const uint64_t fh = open("/far.bin");
  network_online = 0;
  EXPECT_EQ(write("/far.bin", fh, "x", 2000), -EIO);
  EXPECT_EQ(row("/far.bin").operation, "");
  EXPECT_EQ(row("/far.bin").cached_size, 0);
}

TEST_F(WorkingCopyIO, ConcurrentWritersOfDisjointBlocksKeepTheLargestSize) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/par.bin", 0644, &fi), 0);
  constexpr int kThreads = 8, kBlock = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_EQ(write("/par.bin", fi.fh, std::string(kBlock, static_cast<char>('a' + t)), int64_t{t} * kBlock), kBlock);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(row("/par.bin").size, kThreads * kBlock);
  release("/par.bin", fi.fh);
  EXPECT_EQ(sql("size", "/par.bin"), std::to_string(kThreads * kBlock));
  const std::string all = cache_content("/par.bin");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(all.substr(t * kBlock, kBlock), std::string(kBlock, 'a' + t));
}

TEST_F(WorkingCopyIO, WritesDuringATailingUploadLandInTheCacheFileAndReachTheUpload) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/stream.log", 0644, &fi), 0);
  ASSERT_EQ(write("/stream.log", fi.fh, "first;", 0), 6);
  // What the queue does for a file still being written: its own open, then the tailing upload.
  const int upload_fd = db->cache_files().open_fd("/stream.log", false);
  auto handle = db->cache_files().find_fd(upload_fd);
  handle->attach_tail();
  std::thread upload([&] { EXPECT_TRUE(remote.upload("/stream.log", "", "root", handle, nullptr).ok()); });
  ASSERT_EQ(write("/stream.log", fi.fh, "second;", 6), 7);
  ASSERT_EQ(write("/stream.log", fi.fh, "third;", 13), 6);
  EXPECT_EQ(read("/stream.log", fi.fh, 100, 0), "first;second;third;");  // reads go on meanwhile
  release("/stream.log", fi.fh);
  upload.join();
  db->cache_files().release_fd("/stream.log", upload_fd);
  EXPECT_EQ(remote.content("/stream.log"), "first;second;third;");
  EXPECT_EQ(cache_content("/stream.log"), "first;second;third;");  // the only copy stays
}

TEST_F(WorkingCopyIO, BackPressureHoldsAWriterAtMost30StepsUnlessAnUploadReads) {
  platform::ManualClock clock;
  platform::set_clock(&clock);
  remote_file("/big.txt", std::string(100, 'b'));
  const uint64_t big = open("/big.txt");
  ASSERT_EQ(read("/big.txt", big, 1, 0), "b");
  remote.cache_size_limit = 10;  // the 100 cached bytes are over the limit now
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/w.txt", 0644, &fi), 0);

  clock.clear_sleeps();
  EXPECT_EQ(write("/w.txt", fi.fh, "x", 0), 1);
  auto sleeps = clock.sleeps();
  EXPECT_EQ(sleeps.size(), 30u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(),
                          [](auto d) { return d == std::chrono::milliseconds(500); }));

  clock.clear_sleeps();
  db->cache_files().find_fd(static_cast<int>(fi.fh))->set_uploading(1);
  EXPECT_EQ(write("/w.txt", fi.fh, "y", 1), 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(WorkingCopyIO, ObjectIdStreamWritesGoBesideTheCacheFile) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/o.txt", 0644, &fi), 0);
  const std::string cache = db->cache_files().cache_path("/o.txt");
  ASSERT_EQ(set_file_times(cache, {1500000000, 1500000000}), 1);
  fs::fuse_file_info sfi{};
  ASSERT_EQ(wc->open_("/o.txt:com.corvaltine.objectID", &sfi), 0);
  EXPECT_EQ(write("/o.txt:com.corvaltine.objectID", sfi.fh, "abc", 0), 3);
  char buf[16] = {};
  EXPECT_EQ(read_file(cache, "com.corvaltine.objectID", buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf), "abc");
  struct stat st {};
  ASSERT_EQ(stat_file(cache, st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_EQ(write("/o.txt:other", sfi.fh, "abc", 0), -5);
  EXPECT_EQ(write("/nothing.txt:com.corvaltine.objectID", sfi.fh, "abc", 0), 0);
  release("/o.txt:com.corvaltine.objectID", sfi.fh);
}

// ---------------------------------------------------------------- create, open, release

TEST_F(WorkingCopyIO, CreateRefusals) {
  remote_file("/file", "f");
  ASSERT_EQ(wc->mkdir_("/dir.url", 0755), 0);
  // Only a name that ends in a shortcut's extension is refused; the same letters elsewhere in a path are
  // any file's (rsync's and vim's temporary names of urls.py, say).
  struct Case {
    const char* path;
    int expected;
  } cases[] = {{"/a.url", -1},
               {"/dir.url/a.webloc", -1},
               {"/x.webloc.txt", 0},
               {"/links.url.txt", 0},
               {"/x.urlencoded", 0},
               {"/.urls.py.eVWVtm", 0},
               {"/.urls.py.swp", 0},
               {"/.url.py.urlAbc", 0},
               {"/dir.url/inside.txt", 0},
               {"/missing/f.txt", -20},
               {"/file/f.txt", -20}};
  for (const Case& c : cases) {
    fs::fuse_file_info fi{};
    EXPECT_EQ(wc->create_(c.path, 0644, &fi), c.expected) << c.path;
    EXPECT_EQ(db->get(c.path).first, c.expected == 0) << c.path;
    if (c.expected == 0) {
      EXPECT_EQ(wc->release_(c.path, &fi), 0) << c.path;
    }
  }
  for (const char* nothing_made : {"/f.txt:stream", "/. "}) {
    fs::fuse_file_info fi{};
    EXPECT_EQ(wc->create_(nothing_made, 0644, &fi), 0) << nothing_made;
    EXPECT_FALSE(db->get("/f.txt").first);
    EXPECT_FALSE(db->get("/. ").first);
    EXPECT_EQ(wc->release_(nothing_made, &fi), 0) << nothing_made;
  }
}

// A shortcut whose text lives in its row has no cache file: its open still succeeds. Any other name
// without one fails, whatever its folder is called.
TEST_F(WorkingCopyIO, OpenOfAMissingFileFailsAndALinkFileGetsTheMarker) {
  struct Case {
    const char* path;
    int expected;
  } cases[] = {{"/missing.txt", -1},    {"/missing.url", 0},           {"/missing.webloc", 0},
               {"/missing.url.txt", -1}, {"/dir.url/missing.txt", -1}, {"/.urls.py.swp", -1}};
  for (const Case& c : cases) {
    fs::fuse_file_info fi{};
    EXPECT_EQ(wc->open_(c.path, &fi), c.expected) << c.path;
    if (c.expected == 0) {
      EXPECT_EQ(wc->release_(c.path, &fi), 0) << c.path;
    }
  }
  fs::fuse_file_info none{};
  none.fh = 4242;
  EXPECT_EQ(wc->release_("/x", &none), -1);
}

TEST_F(WorkingCopyIO, ALocalFailureOfTheCacheFolderKeepsItsOwnErrno) {
  // A cache root below a file: every cache file there fails with ENOTDIR, which the caller gets as it is.
  wc.reset();
  db.reset();
  db = std::make_unique<FilesDB>(drive(), drive() + "/qorm_files.db/", "/mnt", &remote, FilesDB::Options{});
  wc = std::make_unique<WorkingCopy>(drive(), db.get(), WorkingCopy::Options{});
  wc->set_connection(&remote);
  remote_file("/r.txt", "remote");
  fs::fuse_file_info fi{};
  EXPECT_EQ(wc->create_("/new.txt", 0644, &fi), -ENOTDIR);
  EXPECT_EQ(wc->open_("/r.txt", &fi), -ENOTDIR);
  EXPECT_EQ(wc->mkdir_("/dir", 0755), -ENOTDIR);
  EXPECT_FALSE(db->get("/new.txt").first);
  EXPECT_FALSE(db->get("/dir").first);
}

// A drive whose folder (its database and cache files) is a small file system of its own, filled up by
// the test.
class FullDiskIO : public WorkingCopyIO {
 protected:
  void SetUp() override {
    disk = std::make_unique<testing_support::SmallDisk>(drive(), "size=2m,nr_inodes=64");
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    build();
  }
  void TearDown() override {
    WorkingCopyIO::TearDown();  // the database closes before its disk goes
    disk.reset();
  }
  std::unique_ptr<testing_support::SmallDisk> disk;
};

TEST_F(FullDiskIO, CreateOpenMkdirAndWriteSayTheDiskIsFullAndLeaveNothingHalfMade) {
  struct Case {
    const char* full;
    bool inodes;  // else the blocks
  };
  for (const Case c : {Case{"blocks", false}, Case{"inodes", true}}) {
    SCOPED_TRACE(c.full);
    const std::string r = std::string("/r-") + c.full, kept_path = std::string("/kept-") + c.full,
                      made = std::string("/new-") + c.full, dir = std::string("/dir-") + c.full;
    remote_file(r, "remote");
    fs::fuse_file_info kept{};
    ASSERT_EQ(wc->create_(kept_path, 0644, &kept), 0);
    ASSERT_EQ(write(kept_path, kept.fh, "abc", 0), 3);
    if (c.inodes) {
      disk->fill_inodes();
    } else {
      disk->fill_blocks();
    }

    fs::fuse_file_info fi{};
    EXPECT_EQ(wc->create_(made, 0644, &fi), -ENOSPC);
    EXPECT_FALSE(db->get(made).first);
    EXPECT_EQ(wc->mkdir_(dir, 0755), -ENOSPC);
    EXPECT_FALSE(db->get(dir).first);
    EXPECT_EQ(wc->open_(r, &fi), -ENOSPC);
    EXPECT_TRUE(row(r).cache_file.empty());
    if (!c.inodes) {
      // Bytes that cannot be kept, or whose row cannot be, are refused: the writer knows. A write may
      // keep a part (its cache file keeps a new file's length): it says how much, and the rest is refused.
      const std::string big = pattern(200'000);
      const int kept_bytes = write(kept_path, kept.fh, big, 3);
      EXPECT_LT(kept_bytes, 200'000);
      if (kept_bytes > 0) {
        EXPECT_EQ(cache_content(kept_path).substr(3, kept_bytes), big.substr(0, kept_bytes));
        EXPECT_EQ(write(kept_path, kept.fh, big.substr(kept_bytes), 3 + kept_bytes), -ENOSPC);
      } else {
        EXPECT_EQ(kept_bytes, -ENOSPC);
      }
    }

    // Room again: everything works as before, and what was written is there.
    disk->make_room();
    ASSERT_EQ(wc->create_(made, 0644, &fi), 0);
    EXPECT_EQ(write(made, fi.fh, "new", 0), 3);
    release(made, fi.fh);
    EXPECT_EQ(wc->mkdir_(dir, 0755), 0);
    const uint64_t fh = open(r);
    EXPECT_EQ(read(r, fh, 100, 0), "remote");
    release(r, fh);
    EXPECT_EQ(write(kept_path, kept.fh, "def", 3), 3);
    release(kept_path, kept.fh);
    EXPECT_EQ(cache_content(kept_path).substr(0, 6), "abcdef");
    EXPECT_EQ(sql("operation", made), "write");
  }
}

// ---------------------------------------------------------------- truncate and times

TEST_F(WorkingCopyIO, Truncation) {
  const std::string content = pattern(1000);
  struct Case {
    const char* name;
    bool cached;
    int64_t length;
    int expected;
    std::string after;  // the cache file afterwards
  } cases[] = {
      {"cached_to_zero", true, 0, 0, ""},
      {"uncached_to_zero", false, 0, 0, ""},
      {"uncached_to_ten", false, 10, 0, content.substr(0, 10)},
      {"cached_longer", true, 1500, 0, content + std::string(500, '\0')},
      {"above_largest_cached_file", true, 200'000'000, -5, content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    remote_file(path, content);
    if (c.cached) {
      const uint64_t fh = open(path);
      ASSERT_EQ(read(path, fh, 1, 0), content.substr(0, 1));
      release(path, fh);
    }
    bool upload_cancelled = false;
    const std::string cache_file = row(path).cache_file;
    if (!cache_file.empty()) db->cache_files().set_pending(cache_file, &upload_cancelled);
    remote.clear_calls();

    EXPECT_EQ(wc->truncate_(path, c.length), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(row(path).size, 1000);
      EXPECT_EQ(row(path).operation, "");
      continue;
    }
    EXPECT_EQ(row(path).size, c.length);
    EXPECT_EQ(row(path).cached_size, c.length);
    EXPECT_EQ(cache_content(path), c.after);
    // A truncated file, clean before, is uploaded (and the change is in the database file).
    EXPECT_EQ(sql("operation", path), "write");
    EXPECT_NE(sql("dirty", path), "0");
    EXPECT_EQ(upload_cancelled, !cache_file.empty());
    EXPECT_EQ(remote.calls(Op::download).size(), c.cached || c.length == 0 ? 0u : 1u);
  }
  EXPECT_EQ(wc->truncate_("/any:stream", 0), 0);
  EXPECT_EQ(wc->truncate_("/missing", 0), -ENOENT);
}

TEST_F(WorkingCopyIO, TimesReachTheRowAndTheNextUpload) {
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/t.txt", 0644, &fi), 0);
  ASSERT_EQ(write("/t.txt", fi.fh, "t", 0), 1);
  timespec times[2] = {{1400000000, 0}, {1500000000, 0}};
  EXPECT_EQ(wc->utimens_("/t.txt", times), 0);
  EXPECT_EQ(row("/t.txt").mtime, 1500000000);
  EXPECT_EQ(sql("mtime", "/t.txt"), "1500000000");
  EXPECT_EQ(row("/t.txt").operation, "write");
  auto handle = db->cache_files().find_fd(static_cast<int>(fi.fh));
  ASSERT_TRUE(remote.upload("/t.txt", "", "root", handle, nullptr).ok());
  EXPECT_EQ(remote.entry("/t.txt")->mtime, 1500000000);

  timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  EXPECT_EQ(wc->utimens_("/t.txt", omit), 0);
  EXPECT_EQ(row("/t.txt").mtime, 1500000000);
  EXPECT_EQ(wc->utimens_("/missing", times), 0);
}

TEST_F(WorkingCopyIO, ATimeSetOnACleanFileMakesItAPendingUploadOfItsWholeContent) {
  remote_file("/clean.txt", "remote text");
  timespec times[2] = {{1400000000, 0}, {1500000000, 0}};
  EXPECT_EQ(wc->utimens_("/clean.txt", times), 0);
  EXPECT_EQ(row("/clean.txt").mtime, 1500000000);
  EXPECT_EQ(row("/clean.txt").operation, "write");
  EXPECT_GT(row("/clean.txt").dirty, 0);
  EXPECT_EQ(sql("operation", "/clean.txt"), "write");
  // The upload carries the content as the remote side had it, so it is fetched first.
  EXPECT_EQ(row("/clean.txt").cached_size, 11);
  EXPECT_EQ(cache_content("/clean.txt"), "remote text");

  // Too large to keep: the time is only shown.
  remote.cache_filesize_limit = 5;
  remote_file("/large.txt", "0123456789");
  EXPECT_EQ(wc->utimens_("/large.txt", times), 0);
  EXPECT_EQ(row("/large.txt").mtime, 1500000000);
  EXPECT_EQ(row("/large.txt").operation, "");
  EXPECT_EQ(row("/large.txt").dirty, 0);
}

TEST_F(WorkingCopyIO, AFileChangedRemotelyIsReadAsItIsNowNeverAsAnError) {
  // Changed before the open: the open finds the new size and time.
  remote_file("/before.txt", "the old content");
  remote.replace_content("/before.txt", "new", 1600000100);
  uint64_t fh = open("/before.txt");
  EXPECT_EQ(row("/before.txt").size, 3);
  EXPECT_EQ(row("/before.txt").mtime, 1600000100);
  EXPECT_EQ(read("/before.txt", fh, 4096, 0), "new");
  release("/before.txt", fh);

  // Changed after the open: the fetch comes up short, the row is renewed and the read starts again.
  remote_file("/during.txt", "0123456789");
  fh = open("/during.txt");
  remote.replace_content("/during.txt", "abc", 1600000200);
  EXPECT_EQ(read("/during.txt", fh, 4096, 0), "abc");
  EXPECT_EQ(row("/during.txt").size, 3);
  EXPECT_EQ(cache_content("/during.txt").substr(0, 3), "abc");
  release("/during.txt", fh);

  // A local change is never overwritten by the remote side's.
  remote_file("/mine.txt", "remote");
  fh = open("/mine.txt");
  ASSERT_EQ(write("/mine.txt", fh, "local", 0), 5);
  release("/mine.txt", fh);
  remote.replace_content("/mine.txt", "changed remotely", 1600000300);
  fh = open("/mine.txt");
  EXPECT_EQ(read("/mine.txt", fh, 4096, 0), "locale");
  release("/mine.txt", fh);
}

// ---------------------------------------------------------------- trimming

TEST_F(WorkingCopyIO, TrimmingDropsCleanReadFilesAndKeepsWrittenOnes) {
  remote_file("/read.txt", "read content");
  uint64_t fh = open("/read.txt");
  ASSERT_EQ(read("/read.txt", fh, 100, 0), "read content");
  release("/read.txt", fh);
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/written.txt", 0644, &fi), 0);
  ASSERT_EQ(write("/written.txt", fi.fh, "unsaved", 0), 7);
  release("/written.txt", fi.fh);
  const std::string written_cache = db->cache_files().cache_path("/written.txt");

  db->cache_files().free_cache();
  EXPECT_EQ(db->cache_files().cache_path("/read.txt"), "");
  EXPECT_EQ(testing_support::read_file(written_cache), "unsaved");
  EXPECT_EQ(row("/written.txt").operation, "write");
  // The dropped file reads again from the remote side.
  fh = open("/read.txt");
  EXPECT_EQ(read("/read.txt", fh, 100, 0), "read content");
  EXPECT_EQ(remote.count(Op::download), 2);
}

// ---------------------------------------------------------------- a process killed after a write

TEST_F(WorkingCopyIO, AWriteSurvivesAProcessKilledWithoutShutdown) {
  remote_file("/old.txt", "0123456789");
  ASSERT_NO_FATAL_FAILURE(in_killed_process([](WorkingCopy& cwc) {
    fs::fuse_file_info fi{};
    if (cwc.create_("/new.txt", 0644, &fi) != 0) return 2;
    if (cwc.write_("/new.txt", "durable", 7, 0, &fi) != 7) return 3;
    if (cwc.write_("/new.txt", " bytes", 6, 7, &fi) != 6) return 3;
    fs::fuse_file_info old{};
    if (cwc.open_("/old.txt", &old) != 0) return 4;
    if (cwc.write_("/old.txt", "AB", 2, 4, &old) != 2) return 5;
    return 0;
  }));
  for (const auto& [path, content] : {std::pair<std::string, std::string>{"/new.txt", "durable bytes"},
                                      std::pair<std::string, std::string>{"/old.txt", "0123AB6789"}}) {
    SCOPED_TRACE(path);
    RepoObject r = row(path);
    EXPECT_EQ(r.operation, "write");  // what the queue picks up
    EXPECT_NE(r.dirty, 0);
    EXPECT_EQ(r.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.cached_size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(cache_content(path), content);
    struct stat st {};
    ASSERT_EQ(::stat(db->cache_files().cache_path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // And the upload after the restart sends exactly that.
    const int fd = db->cache_files().open_fd(path, false);
    auto handle = db->cache_files().find_fd(fd);
    handle->set_bytes_present(r.cached_size);
    ASSERT_TRUE(remote.upload(path, r.id, "root", handle, nullptr).ok());
    EXPECT_EQ(remote.content(path), content);
    db->cache_files().release_fd(path, fd);
  }
}

// A truncation changes two things, the cache file's length and the row's, and the process may end
// between them or just after them: what a start finds then is the old file whole, or the truncated file
// whole, at every point: in the length, the content, the cache file (whose bytes past the length would
// come back with a later extension) and the upload. Once the step that decides the length after a start
// is done, the truncation is whole: the cache file's length decides for a file still open since it was
// made here (its mark), the row's for any other.
TEST_F(WorkingCopyIO, ATruncationKilledBetweenOrAfterItsStepsIsWholeOrUndone) {
  const std::string content = pattern(100);
  struct Case {
    const char* name;
    bool open_since_made;  // else made, written and closed before the process that truncates
    int64_t length;
    int killed_after;  // step 1 or 2
    bool done;         // the truncation is there after the start
  } cases[] = {
      {"new_file_shrinks_killed_between", true, 10, 1, true},
      {"new_file_shrinks_killed_after", true, 10, 2, true},
      {"new_file_grows_killed_between", true, 150, 1, true},
      {"new_file_grows_killed_after", true, 150, 2, true},
      {"closed_file_shrinks_killed_between", false, 10, 1, true},
      {"closed_file_shrinks_killed_after", false, 10, 2, true},
      {"closed_file_grows_killed_between", false, 150, 1, false},
      {"closed_file_grows_killed_after", false, 150, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    if (!c.open_since_made) {
      fs::fuse_file_info fi{};
      ASSERT_EQ(wc->create_(path, 0644, &fi), 0);
      ASSERT_EQ(write(path, fi.fh, content, 0), 100);
      release(path, fi.fh);
    }
    ASSERT_NO_FATAL_FAILURE(in_killed_process([&](WorkingCopy& cwc) {
      cwc.length_step_done = [&](int step) {
        if (step == c.killed_after) _exit(0);  // no release, no destructor, no flush
      };
      fs::fuse_file_info fi{};
      if (c.open_since_made) {
        if (cwc.create_(path, 0644, &fi) != 0) return 2;
        if (cwc.write_(path, content.data(), content.size(), 0, &fi) != 100) return 3;
      } else if (cwc.open_(path, &fi) != 0) {
        return 4;
      }
      cwc.ftruncate_(path, c.length, &fi);
      return 5;
    }));
    std::string want = content;
    if (c.done) want.resize(static_cast<size_t>(c.length), '\0');
    const RepoObject r = row(path);
    EXPECT_EQ(r.operation, "write");
    EXPECT_EQ(r.size, static_cast<int64_t>(want.size()));
    EXPECT_EQ(cache_content(path), want);
    struct stat st {};
    ASSERT_EQ(::stat(db->cache_files().cache_path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const uint64_t fh = open(path);
    EXPECT_EQ(read(path, fh, 1000, 0), want);
    // The upload sends what the file reads.
    auto handle = db->cache_files().find_fd(static_cast<int>(fh));
    handle->set_bytes_present(r.size);
    ASSERT_TRUE(remote.upload(path, r.id, "root", handle, nullptr).ok());
    EXPECT_EQ(remote.content(path), want);
    // A later extension reads zeros past the end, never bytes cut off before.
    EXPECT_EQ(wc->truncate_(path, 200), 0);
    EXPECT_EQ(read(path, fh, 1000, 0), want + std::string(200 - want.size(), '\0'));
    release(path, fh);
  }
}

}  // namespace
