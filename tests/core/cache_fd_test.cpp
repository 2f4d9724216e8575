#include "core/cache_fd.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "connections/upload_source.h"
#include "fakes/fake_connection.h"
#include "support/test_env.h"

namespace {

using testing_support::TempDir;

class CacheFDTest : public ::testing::Test {
 protected:
  std::shared_ptr<CacheFD> make(const std::string& content = "") {
    const std::string path = dir_ / ("f" + std::to_string(count_++));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    auto cfd = std::make_shared<CacheFD>(fd, path);
    if (!content.empty()) {
      EXPECT_EQ(cfd->pwrite(content.data(), static_cast<int64_t>(content.size()), 0),
                static_cast<int64_t>(content.size()));
    }
    return cfd;
  }

  // Everything the stream yields until its end; "<abort>" appended when it aborts.
  static std::string drain(ReadStream& s, size_t piece = 7) {
    std::string out;
    std::string buf(piece, '\0');
    for (;;) {
      size_t n = s.read(buf.data(), piece);
      if (n == CURL_READFUNC_ABORT) return out + "<abort>";
      if (n == 0) return out;
      out.append(buf.data(), n);
    }
  }

  TempDir dir_;
  int count_ = 0;
};

TEST_F(CacheFDTest, PositionedWritesAndReadsShareNoOffset) {
  auto fd = make();
  EXPECT_EQ(fd->pwrite("world", 5, 6), 5);
  EXPECT_EQ(fd->bytes_present(), 11);  // a write past the end extends the file
  EXPECT_EQ(fd->pwrite("hello ", 6, 0), 6);
  EXPECT_EQ(fd->bytes_present(), 11);  // never lowered by a write inside the file
  EXPECT_EQ(fd->file_size(), 11);

  char buf[16] = {};
  EXPECT_EQ(fd->pread(buf, 5, 6), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(fd->pread(buf, 16, 0), 11);  // short at the end
  EXPECT_EQ(std::string(buf, 11), "hello world");
  EXPECT_EQ(fd->pread(buf, 4, 11), 0);
  EXPECT_EQ(fd->pread(buf, 0, 0), 0);

  EXPECT_EQ(fd->truncate(5), 0);
  EXPECT_EQ(fd->file_size(), 5);
  EXPECT_EQ(fd->bytes_present(), 5);
  EXPECT_GT(fd->generation(), 0u);
}

TEST_F(CacheFDTest, ConcurrentWritersOfDisjointBlocksKeepEveryByte) {
  auto fd = make();
  constexpr int kThreads = 8, kBlock = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string block(kBlock, static_cast<char>('a' + t));
      for (int round = 0; round < 20; ++round) fd->pwrite(block.data(), kBlock, int64_t{t} * kBlock);
    });
  }
  for (auto& th : threads) th.join();
  std::string all(kThreads * kBlock, '\0');
  ASSERT_EQ(fd->pread(all.data(), static_cast<int64_t>(all.size()), 0), static_cast<int64_t>(all.size()));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(all.substr(t * kBlock, kBlock), std::string(kBlock, 'a' + t));
  EXPECT_EQ(fd->bytes_present(), kThreads * kBlock);
}

TEST_F(CacheFDTest, DescriptorIsClosedWithTheLastReference) {
  auto fd = make("x");
  const int raw = fd->get_fd();
  ASSERT_GE(raw, 0);
  fd.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(CacheFDTest, Sha1CoversThePresentBytes) {
  EXPECT_EQ(make()->sha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(make("abc")->sha1(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string big(300000, 'q');  // several hash pieces
  auto fd = make(big);
  auto mem = std::make_shared<CacheFD>();
  mem->set_memory_buffer(std::make_shared<const std::string>(big));
  EXPECT_EQ(fd->sha1(), mem->sha1());
}

struct StreamCase {
  const char* name;
  std::string prefix;
  std::string content;  // empty: no CacheFD
  uint64_t limit;
  std::string suffix;
  std::string expected;
};

class ReadStreamTable : public CacheFDTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ReadStreamTable, YieldsPrefixContentAndSuffix) {
  const StreamCase& c = GetParam();
  ReadStream s("/p", nullptr);
  s.prefix = c.prefix;
  s.suffix = c.suffix;
  s.limit = c.limit;
  if (!c.content.empty()) s.fd = make(c.content);
  EXPECT_EQ(drain(s), c.expected);
  if (s.fd) {
    EXPECT_EQ(s.fd->uploading(), 1);
  }
  EXPECT_EQ(s.read(nullptr, 0), 0u);
}

const std::string k1000 = [] {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStreamTable,
    ::testing::Values(StreamCase{"prefix_suffix_only", "0123456789", "", 0, "ABCDE", "0123456789ABCDE"},
                      StreamCase{"content_with_limit", "", k1000, 600, "END", k1000.substr(0, 600) + "END"},
                      StreamCase{"whole_content", "<", k1000, 0, ">", "<" + k1000 + ">"},
                      StreamCase{"limit_above_content", "", "abc", 10, "", "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheFDTest, StreamReadsFromTheReadPositionAndAdvancesIt) {
  ReadStream s("/p", nullptr);
  s.fd = make("0123456789");
  s.fd->set_position(4);
  s.limit = 3;
  EXPECT_EQ(drain(s), "456");
  EXPECT_EQ(s.fd->read_position(), 7);
  EXPECT_EQ(s.bytes_sent, 3u);
}

TEST_F(CacheFDTest, CancelAbortsTheNextRead) {
  bool cancel = false;
  ReadStream s("/p", &cancel);
  s.fd = make("abcdef");
  char buf[2];
  EXPECT_EQ(s.read(buf, 2), 2u);
  cancel = true;
  EXPECT_EQ(s.read(buf, 2), static_cast<size_t>(CURL_READFUNC_ABORT));
}

TEST_F(CacheFDTest, AFileShorterThanItsPresentBytesAbortsInsteadOfSendingACutBody) {
  ReadStream s("/p", nullptr);
  s.fd = make("abcdef");
  ASSERT_EQ(::ftruncate(s.fd->get_fd(), 3), 0);  // behind the CacheFD's back
  EXPECT_EQ(drain(s, 100), "abc<abort>");
}

TEST_F(CacheFDTest, RewindSendsTheWholeBodyAgainAndOtherSeeksAreRefused) {
  ReadStream s("/p", nullptr);
  s.prefix = "P:";
  s.suffix = ":S";
  s.fd = make("xyz0123");
  s.fd->set_position(3);  // a later part of the file, as a multipart upload sends it
  EXPECT_EQ(drain(s), "P:0123:S");
  EXPECT_EQ(s.seek(5, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
  EXPECT_EQ(s.seek(0, SEEK_CUR), CURL_SEEKFUNC_CANTSEEK);
  EXPECT_EQ(s.seek(0, SEEK_SET), CURL_SEEKFUNC_OK);
  EXPECT_EQ(s.bytes_sent, 0u);
  EXPECT_EQ(drain(s), "P:0123:S");
}

TEST_F(CacheFDTest, TailingUploadFollowsTheWriterUntilItIsDone) {
  auto fd = make("head-");
  fd->add_open();  // the writer's handle
  fd->add_open();  // the upload's own
  fd->attach_tail();
  EXPECT_TRUE(fd->has_queue());
  EXPECT_TRUE(fd->more_may_come());
  EXPECT_EQ(fd->uploading(), 1);

  std::atomic<bool> finished{false};
  std::string body;
  std::thread upload([&] {
    ReadStream s("/p", nullptr);
    s.fd = fd;
    s.suffix = "|";
    body = drain(s, 3);
    finished = true;
  });
  // Writes land in the cache file at their offsets; the upload picks them up as they come.
  for (int i = 0; i < 5; ++i) {
    const std::string part = "part" + std::to_string(i) + ";";
    fd->pwrite(part.data(), static_cast<int64_t>(part.size()), fd->bytes_present());
  }
  EXPECT_FALSE(finished.load());  // still waiting: the writer has not closed
  fd->add_open(-1);               // the writer closes: only the upload's open is left
  upload.join();
  EXPECT_EQ(body, "head-part0;part1;part2;part3;part4;|");
  EXPECT_EQ(fd->done_writing(), 1);
  // Every byte is in the cache file too.
  std::string all(64, '\0');
  all.resize(static_cast<size_t>(fd->pread(all.data(), 64, 0)));
  EXPECT_EQ(all, "head-part0;part1;part2;part3;part4;");
}

TEST_F(CacheFDTest, TailingOfAFileNoWriterHoldsEndsAtItsEnd) {
  auto fd = make("all");
  fd->add_open();  // the upload's own open only
  fd->attach_tail();
  EXPECT_FALSE(fd->more_may_come());
  ReadStream s("/p", nullptr);
  s.fd = fd;
  EXPECT_EQ(drain(s), "all");
}

// A writer held back until an upload starts goes on when it starts, not at the end of its pause (a
// wake-up that never came would hold this test for an hour).
TEST_F(CacheFDTest, AWaitForTheUploadEndsWhenItStarts) {
  for (bool tail : {false, true}) {
    SCOPED_TRACE(tail ? "tailing upload" : "plain upload");
    auto h = make("data");
    std::atomic<bool> started{false};
    std::thread writer([&] { started = h->wait_uploading(std::chrono::hours(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (tail) h->attach_tail();
    else h->set_uploading(1);
    writer.join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(h->wait_uploading(std::chrono::hours(1)));  // already running: no wait at all
  }
}

TEST_F(CacheFDTest, CancelEndsAWaitForMoreBytes) {
  auto fd = make("a");
  fd->add_open(2);
  fd->attach_tail();
  bool cancel = false;
  std::string body;
  std::thread upload([&] {
    ReadStream s("/p", &cancel);
    s.fd = fd;
    body = drain(s);
  });
  while (fd->read_position() < 1) std::this_thread::yield();
  cancel = true;
  upload.join();
  EXPECT_EQ(body, "a<abort>");
}

TEST_F(CacheFDTest, QueueVocabularyReadsTheTailOfTheCacheFile) {
  auto fd = make("0123456789");
  EXPECT_EQ(fd->queued_bytes(), 0);  // not tailing
  fd->add_open(2);
  fd->attach_tail();
  fd->set_position(4);
  EXPECT_EQ(fd->queued_bytes(), 6);
  char buf[4];
  EXPECT_EQ(fd->read_queued(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(fd->queued_bytes(), 2);
  EXPECT_EQ(fd->read_at(8, buf, 4), 2);
  EXPECT_EQ(fd->read_at(10, buf, 4), 0);
  fd->detach_tail();
  EXPECT_FALSE(fd->has_queue());
}

TEST_F(CacheFDTest, FakeBackendUploadsWhatTheCacheFileHolds) {
  fakes::FakeConnection remote;
  auto fd = make("uploaded bytes");
  fd->set_mtime(1234567);
  EXPECT_TRUE(remote.upload("/a.txt", "", "root", fd, nullptr).ok());
  EXPECT_EQ(remote.content("/a.txt"), "uploaded bytes");
  EXPECT_EQ(remote.entry("/a.txt")->mtime, 1234567);
  EXPECT_EQ(fd->uploading(), 0);

  bool cancel = true;
  EXPECT_EQ(remote.upload("/b.txt", "", "root", fd, &cancel).code, RESULT_CANCELLED);
  EXPECT_FALSE(remote.exists("/b.txt"));
}

TEST_F(CacheFDTest, BackendUploadSourceReadsAndFollowsTheCacheFile) {
  auto fd = make("abcdef");
  fd->set_mtime(42);
  fd->add_open(2);  // a writer and the upload
  fd->attach_tail();
  auto source = upload_source_for(fd);
  ASSERT_TRUE(source);
  char buf[8] = {};
  EXPECT_EQ(source->read_at(2, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(source->read_at(6, buf, 8), 0);
  EXPECT_TRUE(source->more_may_come());
  source->sent_up_to(6);
  EXPECT_EQ(fd->read_position(), 6);
  EXPECT_EQ(source->mtime(), 42);
  fd->add_open(-1);  // the writer closes
  EXPECT_FALSE(source->more_may_come());
  EXPECT_FALSE(upload_source_for(nullptr));
}

}  // namespace
