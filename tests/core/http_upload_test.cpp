// Uploads through `_perform` from a `ReadStream` over a `CacheFD`, against the TLS fake: a file sent
// while it is still being written, a cancel while the upload waits for more, a cache file that cannot
// be read, and a body sent again after an authentication round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/aws_sign.h"
#include "core/cache_fd.h"
#include "core/http_connection.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "fakes/http_fixture.h"
#include "support/test_env.h"

namespace {

std::string content_of(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) + (i >> 10)) & 0xFF);
  return s;
}

class HttpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<fakes::FakeService>();
    auto store = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      stored[req.path] = req.body;
      res.set_content("ok", "text/plain");
    };
    fake->server().Put(R"(/store/.*)", store);
    fake->server().Put(R"(/basic/.*)", [store](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") !=
          "Basic " + base64_encode(std::string(http_test::kUser) + ":" + http_test::kPassword)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"qorm\"");
        return;
      }
      store(req, res);
    });
    fake->start();
    TransportOverrides o;
    o.ca_file = fake->ca_file();
    set_transport_overrides(o);
  }
  void TearDown() override {
    set_transport_overrides(TransportOverrides{});
    fake.reset();
  }

  std::shared_ptr<CacheFD> cache_file(const std::string& content) {
    const std::string path = dir / ("f" + std::to_string(files++));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    auto cfd = std::make_shared<CacheFD>(fd, path);
    if (!content.empty()) cfd->pwrite(content.data(), static_cast<int64_t>(content.size()), 0);
    return cfd;
  }

  HTTPConnectionResponse put(http_test::TestConnection& conn, const std::string& path, ReadStream& stream,
                             int64_t length = -1) {
    HTTPConnectionRequest request(fake->url(path));
    request.method = "PUT";
    request.content_type = "application/octet-stream";
    request.content_length = length;
    request.upload_stream = &stream;
    return conn._perform(std::move(request));
  }

  std::string stored_at(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = stored.find(path);
    return it == stored.end() ? "<none>" : it->second;
  }

  testing_support::TempDir dir;
  int files = 0;
  std::mutex mutex;
  std::map<std::string, std::string> stored;
  std::unique_ptr<fakes::FakeService> fake;
};

TEST_F(HttpUploadTest, AFileIsSentWhileItIsStillBeingWritten) {
  const std::string content = content_of(6 << 20, 1);
  auto fd = cache_file(content.substr(0, 1 << 20));
  fd->add_open(2);  // the writer's open and the upload's own
  fd->attach_tail();
  std::thread writer([&] {
    for (size_t at = 1 << 20; at < content.size(); at += 64 * 1024) {
      fd->pwrite(content.data() + at, 64 * 1024, static_cast<int64_t>(at));
      if (at % (1 << 20) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fd->add_open(-1);  // the writer closes: done writing
  });
  bool cancel = false;
  ReadStream stream("/f", &cancel);
  stream.prefix = "PRE-";
  stream.suffix = "-SUF";
  stream.fd = fd;
  http_test::TestConnection conn;
  const HTTPConnectionResponse r = put(conn, "/store/tail", stream);
  writer.join();
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(stored_at("/store/tail") == "PRE-" + content + "-SUF");
  EXPECT_EQ(fake->requests().at(0).header("Transfer-Encoding"), "chunked");
}

TEST_F(HttpUploadTest, ACancelIsSeenWhileTheUploadWaitsForMore) {
  auto fd = cache_file(content_of(100'000, 2));
  fd->add_open(2);
  fd->attach_tail();  // the writer never finishes
  bool cancel = false;
  ReadStream stream("/f", &cancel);
  stream.fd = fd;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  http_test::TestConnection conn;
  const HTTPConnectionResponse r = put(conn, "/store/cancelled", stream);
  canceller.join();
  EXPECT_EQ(r.code, 600);
  EXPECT_EQ(stored_at("/store/cancelled"), "<none>");
}

TEST_F(HttpUploadTest, ACacheFileThatCannotBeReadAbortsInsteadOfStoringACutFile) {
  auto fd = cache_file(content_of(100'000, 3));
  fd->set_bytes_present(1'000'000);  // more than the file holds
  bool cancel = false;
  ReadStream stream("/f", &cancel);
  stream.fd = fd;
  http_test::TestConnection conn;
  const HTTPConnectionResponse r = put(conn, "/store/short", stream);
  EXPECT_EQ(r.code, 600);
  EXPECT_EQ(stored_at("/store/short"), "<none>");
}

TEST_F(HttpUploadTest, ABodySentAgainAfterAnAuthenticationRoundTripIsWhole) {
  const std::string content = content_of(3 << 20, 4);
  auto fd = cache_file(content);
  bool cancel = false;
  ReadStream stream("/f", &cancel);
  stream.prefix = "PRE-";
  stream.suffix = "-SUF";
  stream.fd = fd;
  http_test::TestConnection conn(AUTH_ANY);
  conn.user = http_test::kUser;
  conn.password = http_test::kPassword;
  const HTTPConnectionResponse r = put(conn, "/basic/rewound", stream, static_cast<int64_t>(content.size() + 8));
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(stored_at("/basic/rewound") == "PRE-" + content + "-SUF");
  EXPECT_EQ(fake->requests().size(), 2u);
}

}  // namespace
