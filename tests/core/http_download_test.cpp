// Streaming downloads against the TLS fake: a 200 MB file read sequentially, at random and by two
// readers at once (every byte checked), replies that ignore Range, cut connections, refusals and 429.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/http_connection.h"
#include "core/http_download.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "fakes/http_fixture.h"
#include "platform/clock.h"
#include "support/capture_stdout.h"

namespace {

constexpr uint64_t kBig = 200ULL << 20;
constexpr uint64_t kMiB = 1ULL << 20;

// Every byte depends on its offset, so a block read from the wrong place never matches.
char pattern_byte(uint64_t o) { return static_cast<char>(((o ^ (o >> 8) ^ (o >> 16) ^ (o >> 24)) * 0x9D + 7) & 0xFF); }

void fill_pattern(char* out, uint64_t offset, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = pattern_byte(offset + i);
}

// The first offset in [offset, offset + n) whose byte is wrong, or -1.
int64_t first_mismatch(const char* data, uint64_t offset, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != pattern_byte(offset + i)) return static_cast<int64_t>(offset + i);
  }
  return -1;
}

void serve_pattern(httplib::Response& res, uint64_t total) {
  res.set_content_provider(total, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
    char piece[65536];
    const size_t n = std::min(length, sizeof piece);
    fill_pattern(piece, offset, n);
    sink.write(piece, n);
    return true;
  });
}

class StreamConnection : public HTTPConnection {
 public:
  explicit StreamConnection(const std::string& base) {
    auth_type = AUTH_NONE;
    authorized = 1;
    started = true;
    proxy_queried = 1;
    base_url = base;
  }
  ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return ConnectionResultError(); }
  ConnectionResult mkdir(std::string, std::string, int32_t) override { return ConnectionResultError(); }
  ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>, bool*) override {
    return ConnectionResultError();
  }
  ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
    return ConnectionResultError();
  }
  ConnectionResult remove(std::string, std::string, bool) override { return ConnectionResultError(); }
  size_t open_handles() {
    std::lock_guard lock(download_handles_mutex);
    return download_handles.size();
  }
  std::shared_ptr<HTTPDownloadHandle> handle_of(const std::string& path) {
    std::lock_guard lock(download_handles_mutex);
    auto it = download_handles.find(path);
    return it == download_handles.end() ? nullptr : it->second;
  }
};

class HttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<fakes::FakeService>();
    httplib::Server& s = fake->server();
    s.Get(R"(/file/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      serve_pattern(res, std::stoull(req.matches[1]));
    });
    s.Get(R"(/norange/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // A server that does not do ranges: the whole file, status 200, whatever was asked.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 200;
      serve_pattern(res, std::stoull(req.matches[1]));
    });
    s.Get(R"(/flaky/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const uint64_t total = std::stoull(req.matches[1]);
      if (cuts.fetch_sub(1) <= 0) return serve_pattern(res, total);
      // Sends 2.5 MiB of the (ranged) body and drops the connection.
      res.set_content_provider(total, "application/octet-stream", [sent = uint64_t{0}](size_t offset, size_t length,
                                                                                       httplib::DataSink& sink) mutable {
        if (sent >= 5 * kMiB / 2) return false;
        char piece[65536];
        const size_t n = std::min({length, sizeof piece, static_cast<size_t>(5 * kMiB / 2 - sent)});
        fill_pattern(piece, offset, n);
        sink.write(piece, n);
        sent += n;
        return true;
      });
    });
    fake->start();
    TransportOverrides o;
    o.ca_file = fake->ca_file();
    set_transport_overrides(o);
    conn = std::make_unique<StreamConnection>(fake->url(""));
  }
  void TearDown() override {
    conn.reset();
    set_transport_overrides(TransportOverrides{});
    fake.reset();
  }

  // Reads [offset, offset + n) in pieces of `piece` bytes and checks every byte; the first failing
  // result code, or RESULT_SUCCESS.
  int32_t read_checked(const std::string& path, uint64_t offset, uint64_t n, uint64_t piece, uint64_t file_size) {
    std::vector<char> buffer(piece);
    for (uint64_t at = offset; at < offset + n; at += piece) {
      const uint64_t want = std::min(piece, offset + n - at);
      int64_t got = 0;
      ConnectionResult r = conn->download(path, "", buffer.data(), static_cast<int64_t>(at), static_cast<int64_t>(want),
                                          static_cast<int64_t>(file_size), &got);
      if (r.code != RESULT_SUCCESS) return r.code;
      EXPECT_EQ(got, static_cast<int64_t>(want));
      const int64_t bad = first_mismatch(buffer.data(), at, want);
      if (bad >= 0) {
        ADD_FAILURE() << "wrong byte at " << bad << " of " << path;
        return RESULT_FAILURE;
      }
    }
    return RESULT_SUCCESS;
  }

  size_t requests_to(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : fake->requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }

  static fakes::Fault refusal(int status) {
    fakes::Fault f;
    f.path_prefix = "/file/";
    f.code = status;
    return f;
  }

  std::atomic<int> cuts{0};
  std::unique_ptr<fakes::FakeService> fake;
  std::unique_ptr<StreamConnection> conn;
};

const std::string kBigPath = "/file/" + std::to_string(kBig);

// A request with a body buffer: a partial reply lands in the buffer, any other reply in the body, and a
// partial reply longer than the buffer fails instead of running past it.
TEST_F(HttpDownloadTest, APartialReplyGoesIntoTheRequestsBufferAndNoFurther) {
  struct Case {
    const char* name;
    const char* path;
    uint64_t first;
    uint64_t last;
    int64_t buffer_size;
    int code;
    int64_t buffered;  // -1: any part of the buffer
    size_t body;
  };
  const std::vector<Case> cases = {
      {"range", "/file/1000000", 1000, 5999, 5000, 206, 5000, 0},
      {"range at the end", "/file/1000000", 999000, 999999, 1000, 206, 1000, 0},
      {"no ranges: the whole file in the body", "/norange/3000", 1000, 1999, 1000, 200, 0, 3000},
      {"longer than the buffer", "/file/1000000", 0, 9999, 4000, 600, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(static_cast<size_t>(c.buffer_size) + 16, '#');
    HTTPConnectionRequest q(fake->url(c.path));
    q.headers["Range"] = "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last);
    q.body_buffer = buffer.data();
    q.body_buffer_size = c.buffer_size;
    const HTTPConnectionResponse r = conn->_perform(std::move(q));
    EXPECT_EQ(r.code, c.code);
    if (c.buffered >= 0) {
      EXPECT_EQ(r.buffered, c.buffered);
    }
    EXPECT_LE(r.buffered, c.buffer_size);
    EXPECT_EQ(r.body.size(), c.body);
    if (c.code == 206) {
      EXPECT_EQ(first_mismatch(buffer.data(), c.first, static_cast<size_t>(r.buffered)), -1);
    }
    // Nothing past the buffer's end.
    EXPECT_EQ(std::string(buffer.end() - 16, buffer.end()), std::string(16, '#'));
  }
}

TEST_F(HttpDownloadTest, ASequentialReadOfTwoHundredMegabytesIsOneRequestAndClosesAtTheEnd) {
  EXPECT_EQ(read_checked(kBigPath, 0, kBig, 128 * 1024, kBig), RESULT_SUCCESS);
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_FALSE(fake->requests()[0].has_header("Range"));
  EXPECT_EQ(conn->open_handles(), 0u);
}

TEST_F(HttpDownloadTest, AFileOfThreeAndAHalfMebibytesInSixtyFourKibibyteReads) {
  const uint64_t size = 7 * kMiB / 2;
  const std::string path = "/file/" + std::to_string(size);
  EXPECT_EQ(read_checked(path, 0, size, 64 * 1024, size), RESULT_SUCCESS);
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(conn->open_handles(), 0u);
}

TEST_F(HttpDownloadTest, RandomReadsOfTwoHundredMegabytesAreExact) {
  std::mt19937_64 random(42);
  for (int i = 0; i < 150; ++i) {
    const uint64_t length = 1 + random() % (300 * 1024);
    const uint64_t offset = random() % (kBig - length);
    ASSERT_EQ(read_checked(kBigPath, offset, length, length, kBig), RESULT_SUCCESS) << "read " << i;
  }
  // Every reopen asked from a block boundary.
  for (const auto& r : fake->requests()) {
    if (!r.has_header("Range")) continue;
    const uint64_t from = std::stoull(r.header("Range").substr(6));
    EXPECT_EQ(from % kMiB, 0u) << r.header("Range");
  }
}

TEST_F(HttpDownloadTest, TwoReadersOfOneFileAtOnceEachGetTheirOwnBytes) {
  std::atomic<int> failures{0};
  auto reader = [&](uint64_t from, uint64_t piece) {
    if (read_checked(kBigPath, from, kBig - from, piece, kBig) != RESULT_SUCCESS) ++failures;
  };
  std::thread a(reader, 0, 128 * 1024);
  std::thread b(reader, 150 * kMiB, 96 * 1024 + 13);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

// Readers that keep taking the stream from each other: each move lets the previous stream go while the
// reader still holds its read lock, the moment a freed handle's lock was once released.
TEST_F(HttpDownloadTest, ReadersThatKeepMovingTheStreamGetTheirBytes) {
  std::atomic<int> failures{0};
  auto reader = [&](uint64_t from) {
    if (read_checked(kBigPath, from, 12 * kMiB, 64 * 1024 + 7, kBig) != RESULT_SUCCESS) ++failures;
  };
  std::vector<std::thread> readers;
  for (uint64_t from : {0 * kMiB, 60 * kMiB, 120 * kMiB}) readers.emplace_back(reader, from);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(HttpDownloadTest, AFirstReadInsideTheFileAsksFromItsBlock) {
  const uint64_t size = 20 * kMiB;
  const std::string path = "/file/" + std::to_string(size);
  EXPECT_EQ(read_checked(path, 5'000'000, 4096, 4096, size), RESULT_SUCCESS);
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("Range"), "bytes=4194304-");
}

TEST_F(HttpDownloadTest, NearbyRereadsComeFromTheCacheAndFarJumpsReopen) {
  const uint64_t size = 20 * kMiB;
  const std::string path = "/file/" + std::to_string(size);
  ASSERT_EQ(read_checked(path, 0, 4 * kMiB, 64 * 1024, size), RESULT_SUCCESS);
  ASSERT_EQ(read_checked(path, kMiB + 5, 100'000, 100'000, size), RESULT_SUCCESS);
  EXPECT_EQ(fake->requests().size(), 1u);
  ASSERT_EQ(read_checked(path, 15 * kMiB + 3, 10, 10, size), RESULT_SUCCESS);
  ASSERT_EQ(fake->requests().size(), 2u);
  EXPECT_EQ(fake->requests()[1].header("Range"), "bytes=15728640-");
}

TEST_F(HttpDownloadTest, AServerThatIgnoresRangeStillGivesTheRightBytes) {
  const uint64_t size = 12 * kMiB;
  const std::string path = "/norange/" + std::to_string(size);
  EXPECT_EQ(read_checked(path, 5'000'000, 3 * kMiB, 256 * 1024, size), RESULT_SUCCESS);
  EXPECT_EQ(read_checked(path, kMiB, kMiB, kMiB, size), RESULT_SUCCESS);  // a move back: a new request
  EXPECT_EQ(fake->requests().size(), 2u);
}

TEST_F(HttpDownloadTest, ACutConnectionIsAskedAgainFromItsBlock) {
  cuts = 2;
  const uint64_t size = 8 * kMiB;
  const std::string path = "/flaky/" + std::to_string(size);
  EXPECT_EQ(read_checked(path, 0, size, 128 * 1024, size), RESULT_SUCCESS);
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=2097152-");
  EXPECT_EQ(requests[2].header("Range"), "bytes=4194304-");
}

TEST_F(HttpDownloadTest, AConnectionCutOnEveryTryFailsTheReadWithoutShortData) {
  fakes::Fault cut;
  cut.kind = fakes::Fault::cut;
  cut.path_prefix = "/file/";
  cut.times = 100;
  fake->add_fault(cut);
  std::vector<char> buffer(4 * kMiB);
  int64_t got = -1;
  ConnectionResult r = conn->download(kBigPath, "", buffer.data(), 0, 4 * kMiB, kBig, &got);
  EXPECT_EQ(r.code, RESULT_FAILURE);
  EXPECT_EQ(fake->requests().size(), 4u);  // the first try and three more
  EXPECT_EQ(conn->open_handles(), 0u);
}

// A streamed read whose server stops sending ends failed, each try given up as stalled, instead of
// holding its reader and its worker for ever; a read larger than any reply kept in memory still streams.
TEST_F(HttpDownloadTest, AStalledTransferIsGivenUpAndALargeOneStillStreams) {
  http_test::ScopedReplyLimits limits(http_test::small_reply_limits());
  fakes::Fault stall;
  stall.kind = fakes::Fault::stall;
  stall.path_prefix = "/file/";
  stall.code = 200;
  stall.body = std::string(1000, 'x');  // the reply has begun: only the data stops
  stall.delay = std::chrono::seconds(20);
  stall.times = 4;  // the read and each of its tries again
  fake->add_fault(stall);
  std::vector<char> buffer(kMiB);
  int64_t got = 0;
  ConnectionResult r;
  const std::string out = testing_support::capture_stdout(
      [&] { r = conn->download(kBigPath, "", buffer.data(), 0, kMiB, kBig, &got); });
  EXPECT_EQ(r.code, RESULT_FAILURE);
  EXPECT_NE(out.find("Transfer of " + kBigPath + " stalled"), std::string::npos) << out;
  EXPECT_EQ(conn->open_handles(), 0u);
  const uint64_t size = 7 * kMiB / 2;
  EXPECT_EQ(read_checked("/file/" + std::to_string(size), 0, size, 64 * 1024, size), RESULT_SUCCESS);
}

// A server that is slow to begin its reply (a busy one, or a loaded machine) is waited for: the read
// gets its bytes, not a failure, however long the status takes while the transfer is alive. The clock
// shortens every wait of the reader twentyfold; the server's delay is real.
TEST_F(HttpDownloadTest, AReplySlowToBeginIsWaitedFor) {
  platform::ScaledClock fast(20);
  platform::set_clock(&fast);
  fakes::Fault slow;
  slow.kind = fakes::Fault::slow;
  slow.path_prefix = "/file/";
  slow.delay = std::chrono::seconds(2);
  slow.times = 2;  // the first read's request and the one after a jump
  fake->add_fault(slow);
  EXPECT_EQ(read_checked(kBigPath, 0, 3 * kMiB, 256 * 1024, kBig), RESULT_SUCCESS);
  EXPECT_EQ(read_checked(kBigPath, 100 * kMiB, kMiB, kMiB, kBig), RESULT_SUCCESS);
  platform::set_clock(nullptr);
  EXPECT_EQ(requests_to("/file/"), 2u);
}

TEST_F(HttpDownloadTest, RefusalsGiveTheirCodesAndLeaveNoHandle) {
  struct Case {
    int status;
    int32_t code;
  };
  for (const Case& c : {Case{404, RESULT_NOT_FOUND}, Case{403, RESULT_FORBIDDEN}}) {
    fake->clear_requests();
    fake->add_fault(refusal(c.status));
    std::vector<char> buffer(10);
    int64_t got = 0;
    EXPECT_EQ(conn->download(kBigPath, "", buffer.data(), 0, 10, kBig, &got).code, c.code) << c.status;
    EXPECT_EQ(conn->open_handles(), 0u);
    // The next read asks the server again instead of reusing the refused transfer.
    EXPECT_EQ(read_checked(kBigPath, 0, 10, 10, kBig), RESULT_SUCCESS);
    EXPECT_EQ(fake->requests().size(), 2u);
    conn->close_handle(kBigPath);
  }
}

TEST_F(HttpDownloadTest, A429IsAskedAgainAfterTheBackOff) {
  fake->add_fault(refusal(429));
  EXPECT_EQ(read_checked(kBigPath, 0, 3 * kMiB, 3 * kMiB, kBig), RESULT_SUCCESS);
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 429);
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_GT(conn->delay_ms.load(), 0);
}

TEST_F(HttpDownloadTest, AnIdleReaderHoldsAtMostTheQueueLimitAndClosingEndsTheTransfer) {
  ASSERT_EQ(read_checked(kBigPath, 0, 1000, 1000, kBig), RESULT_SUCCESS);
  std::shared_ptr<HTTPDownloadHandle> h = conn->handle_of(kBigPath);
  ASSERT_TRUE(h);
  // Wait (bounded) until the transfer is held back by its limit.
  for (int i = 0; i < 2000 && h->queue.count() < kDownloadQueueLimit - 200'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(h->queue.count(), kDownloadQueueLimit + 128 * 1024);
  EXPECT_LE(h->block_cache->size(), kDownloadCacheBlocks);
  conn->close_handle(kBigPath);
  for (int i = 0; i < 1000 && h->finished.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h->finished.load(), 1);
  EXPECT_EQ(h->queue.count(), 0u);
}

TEST_F(HttpDownloadTest, ClosingAPathWithoutAHandleChangesNothing) {
  conn->close_handle("/nothing");
  EXPECT_EQ(conn->open_handles(), 0u);
  EXPECT_TRUE(fake->requests().empty());
}

TEST(BlockCacheTest, KeepsTheSixMostRecentlyUsedBlocks) {
  BlockCache cache(6);
  for (uint64_t i = 0; i < 6; ++i) cache.put(i, std::make_shared<DownloadBlock>());
  cache.get(0);  // 1 is now the least recently used
  cache.put(6, std::make_shared<DownloadBlock>());
  EXPECT_EQ(cache.size(), 6u);
  EXPECT_FALSE(cache.exists(1));
  EXPECT_TRUE(cache.exists(0));
  EXPECT_TRUE(cache.exists(6));
  EXPECT_EQ(cache.try_get(1), nullptr);
  EXPECT_THROW(cache.get(1), std::range_error);
  auto replacement = std::make_shared<DownloadBlock>();
  cache.put(6, replacement);
  EXPECT_EQ(cache.size(), 6u);
  EXPECT_EQ(cache.get(6), replacement);
}

TEST(ChunkQueueTest, ReadsAcrossChunksInOrder) {
  ChunkQueue q;
  q.append("abc", 3);
  q.append("defg", 4);
  char out[8] = {};
  EXPECT_EQ(q.read(out, 2), 2u);
  EXPECT_EQ(q.count(), 5u);
  EXPECT_EQ(q.read(out + 2, 10), 5u);
  EXPECT_EQ(std::string(out, 7), "abcdefg");
  EXPECT_EQ(q.read(out, 1), 0u);
  q.append("x", 1);
  q.clear();
  EXPECT_EQ(q.count(), 0u);
}

}  // namespace
