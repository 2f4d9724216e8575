// The S3 backend against a real S3 server (Swift's s3api on loopback), with both signature kinds:
// buckets, folders, listings, ranged reads, uploads (one PUT and multipart following a file still being
// written), the versions view, renames of files and folders, removals, and the error paths.
#include "connections/s3_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/nativity.h"
#include "core/cache_fd.h"
#include "core/sha.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "fakes/scripted_parent.h"
#include "servers/swift_server.h"
#include "support/capture_stdout.h"
#include "support/connection_helpers.h"
#include "support/test_data.h"
#include "support/test_env.h"

using testing_support::cache_file;
using testing_support::names;
using testing_support::sha256_hex;
using testing_support::SwiftServer;
using testing_support::TempDir;

namespace {

// A controlling application (not standalone) that answers the secret prompt with `secret` (the first
// `wrong_first` prompts with a wrong one).
struct SecretParent {
  explicit SecretParent(std::string secret, int wrong_first = 0)
      : was_standalone(std::exchange(standalone_mode, false)),
        parent([this, secret, wrong_first](const std::string& line) -> std::optional<std::string> {
          if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string("DIRECT");
          if (!line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::nullopt;
          return prompts++ < wrong_first ? std::string("wrong-secret") : secret;
        }) {}
  ~SecretParent() {
    set_start_failure_exit(nullptr);
    standalone_mode = was_standalone;
  }
  // A failed start check is recorded instead of ending the test program.
  std::vector<int> start_failures;
  const bool hooked = [this] {
    set_start_failure_exit([this](int code) { start_failures.push_back(code); });
    return true;
  }();
  bool was_standalone;
  std::atomic<int> prompts{0};
  fakes::ScriptedParent parent;
};

std::unique_ptr<S3Connection> connect(const std::string& endpoint, int32_t kind, const std::string& remote_path = "") {
  auto c = std::make_unique<S3Connection>();
  c->options = {{"type", "s3"}, {"host", endpoint}, {"username", SwiftServer::kS3AccessKey}};
  if (!remote_path.empty()) c->options["remotePath"] = remote_path;
  c->finish_setup();
  // The loopback endpoint carries no marker of the Version 4 services: the test picks the kind.
  c->auth_type = kind;
  return c;
}

std::string read_all(S3Connection& c, const std::string& path, const std::string& id, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  int64_t count = 0;
  ConnectionResult r = c.download(path, id, out.data(), 0, size, size, &count);
  if (!r.ok()) return "<code " + std::to_string(r.code) + ">";
  out.resize(static_cast<size_t>(count));
  return out;
}

class S3Test : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    if (!server().running()) FAIL() << server().skip_reason();
  }
  static SwiftServer& server() { return SwiftServer::shared(); }
  std::string bucket(const std::string& base) const { return base + (GetParam() == AUTH_AWS_V2 ? "-v2" : "-v4"); }
  TempDir dir_;
  SecretParent secret_{SwiftServer::kS3SecretKey};
};

std::string kind_name(const ::testing::TestParamInfo<int32_t>& info) {
  return info.param == AUTH_AWS_V2 ? "V2" : "V4";
}

// Reads of an object of known size stream: one transfer serves a sequential reader and stays open
// between its reads; a move back starts another. Every byte is checked.
TEST_P(S3Test, ReadsOfAKnownSizeStreamThroughOneTransfer) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("readstream");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok());
  const int64_t size = (2 << 20) + 11;
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) content[static_cast<size_t>(i)] = static_cast<char>((i * 13 + i / 5003) & 0xFF);
  ASSERT_TRUE(c->upload("/" + b + "/o.bin", "", "", cache_file(dir_, "o", content), nullptr).ok());
  const std::string path = "/" + b + "/o.bin";
  std::vector<char> buffer(1 << 20);
  auto read = [&](int64_t offset, int64_t length) {
    int64_t count = -1;
    const ConnectionResult r = c->download(path, "", buffer.data(), offset, length, size, &count);
    return r.ok() ? std::string(buffer.data(), static_cast<size_t>(count)) : "<code " + std::to_string(r.code) + ">";
  };
  auto open_streams = [&] {
    std::lock_guard lock(c->download_handles_mutex);
    return c->download_handles.count(path);
  };
  EXPECT_TRUE(read(0, 700'000) == content.substr(0, 700'000));
  EXPECT_EQ(open_streams(), 1u) << "the transfer stays open for the next read";
  EXPECT_TRUE(read(700'000, 1 << 20) == content.substr(700'000, 1 << 20));
  EXPECT_TRUE(read(5, 10) == content.substr(5, 10)) << "a move back";
  EXPECT_TRUE(read(1 << 20, 1 << 20) == content.substr(1 << 20, 1 << 20));
  EXPECT_TRUE(read(2 << 20, 100) == content.substr(2 << 20));
  EXPECT_EQ(open_streams(), 0u) << "the last byte closes the transfer";
}

TEST_P(S3Test, FoldersFilesRangedReadsRenamesAndRemovals) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("drive");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok()) << server().log().substr(0, 4000);
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("/", "", entries).ok());
  EXPECT_NE(std::find(names(entries).begin(), names(entries).end(), b + "/"), names(entries).end());

  ASSERT_TRUE(c->mkdir("docs", "/" + b, 0).ok());
  const std::string text = "0123456789abcdefghij";
  ConnectionResult up = c->upload("/" + b + "/docs/a b.txt", "", "", cache_file(dir_, "a", text), nullptr);
  ASSERT_TRUE(up.ok()) << up.code;
  EXPECT_EQ(up.object.id, "/" + b + "/docs/a b.txt");
  EXPECT_EQ(up.object.size, 20);
  ASSERT_TRUE(c->upload("/" + b + "/top.txt", "", "", cache_file(dir_, "t", "top"), nullptr).ok());
  std::string stored;
  ASSERT_TRUE(server().object(b, "docs/a b.txt", &stored));
  EXPECT_EQ(stored, text);
  // A bucket that holds objects is refused (409) and stays.
  EXPECT_FALSE(c->remove("/" + b, "", true).ok());
  EXPECT_EQ(server().swift("HEAD", "/" + b).status / 100, 2);

  entries.clear();
  ASSERT_TRUE(c->listdir("/" + b, "", entries).ok());
  EXPECT_EQ(names(entries), (std::vector<std::string>{".versions/", "docs/", "top.txt"}));
  entries.clear();
  ASSERT_TRUE(c->listdir("/" + b + "/docs", "", entries).ok());
  ASSERT_EQ(names(entries), (std::vector<std::string>{"a b.txt"}));
  EXPECT_EQ(entries[0].size, 20);
  EXPECT_GT(entries[0].mtime, 1600000000);

  // Ranged reads, including at an offset (a signed Range header).
  char buf[8];
  int64_t count = 0;
  ASSERT_TRUE(c->download("/" + b + "/docs/a b.txt", up.object.id, buf, 5, 8, 20, &count).ok());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "56789abc");
  ASSERT_TRUE(c->download("/" + b + "/docs/a b.txt", "", buf, 16, 8, 20, &count).ok());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "ghij");
  ASSERT_TRUE(c->download("/" + b + "/docs/a b.txt", "", buf, 20, 8, 20, &count).ok());
  EXPECT_EQ(count, 0);

  // A read of more than the object holds gets what there is, and leaves no transfer open.
  ASSERT_TRUE(c->download("/" + b + "/docs/a b.txt", "", buf, 14, 8, 20, &count).ok());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "efghij");
  // Ranges of their own (the read-ahead's, side by side): the bytes asked for, what there is at the end,
  // nothing past it.
  ASSERT_TRUE(c->download_range("/" + b + "/docs/a b.txt", "", buf, 3, 8, &count).ok());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "3456789a");
  ASSERT_TRUE(c->download_range("/" + b + "/docs/a b.txt", "", buf, 17, 8, &count).ok());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "hij");
  ASSERT_TRUE(c->download_range("/" + b + "/docs/a b.txt", "", buf, 20, 8, &count).ok());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(c->download_range("/" + b + "/docs/missing.txt", "", buf, 0, 8, &count).code, RESULT_NOT_FOUND);
  {
    std::lock_guard lock(c->download_handles_mutex);
    EXPECT_TRUE(c->download_handles.empty());
  }

  // A file moves between folders; the copy lands before the source goes.
  ASSERT_TRUE(c->rename("/" + b + "/top.txt", "", "", "/" + b + "/docs/moved.txt", "", false).ok());
  EXPECT_FALSE(server().object(b, "top.txt", nullptr));
  ASSERT_TRUE(server().object(b, "docs/moved.txt", &stored));
  EXPECT_EQ(stored, "top");

  // A folder with its contents (and its marker object) moves whole.
  ASSERT_TRUE(c->rename("/" + b + "/docs", "", "", "/" + b + "/papers", "", true).ok());
  EXPECT_EQ(server().object_names(b),
            (std::vector<std::string>{"papers/", "papers/a b.txt", "papers/moved.txt"}));

  ASSERT_TRUE(c->remove("/" + b + "/papers/a b.txt", "", false).ok());
  ASSERT_TRUE(c->remove("/" + b + "/papers/moved.txt", "", false).ok());
  ASSERT_TRUE(c->remove("/" + b + "/papers", "", true).ok());
  EXPECT_TRUE(server().object_names(b).empty());
  ASSERT_TRUE(c->remove("/" + b, "", true).ok());
  EXPECT_EQ(server().swift("HEAD", "/" + b).status, 404);
}

// A copy names its source in the x-amz-copy-source header, URL-encoded: files and folders whose names hold
// what that encoding must carry ("#", "&", "%", "+", "?", "=", spaces, non-ASCII) move, and the store
// holds them under the new names only.
TEST_P(S3Test, NamesTheCopySourceMustEncodeMove) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("oddnames");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok());
  ASSERT_TRUE(c->mkdir("dir#1", "/" + b, 0).ok());
  const std::vector<std::string> odd{"a#1", "b&c",  "100%", "100%25", "x+y", "two  words", "caf\xC3\xA9 \xE6\x96\x87",
                                     "why?", "k=v;w"};
  for (const std::string& n : odd) {
    ASSERT_TRUE(c->upload("/" + b + "/dir#1/" + n, "", "", cache_file(dir_, "f", n), nullptr).ok()) << n;
  }
  std::vector<std::string> expected{"moved & 100% #1/"};
  for (const std::string& n : odd) {
    const std::string from = "/" + b + "/dir#1/" + n;
    const ConnectionResult moved = c->rename(from, "", "", from + " +", "", false);
    EXPECT_TRUE(moved.ok()) << n << ": " << moved.code << " " << moved.message;
    expected.push_back("moved & 100% #1/" + n + " +");
  }
  const ConnectionResult moved = c->rename("/" + b + "/dir#1", "", "", "/" + b + "/moved & 100% #1", "", true);
  ASSERT_TRUE(moved.ok()) << moved.code << " " << moved.message;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(server().object_names(b), expected);
  for (const std::string& n : odd) {
    std::string stored;
    EXPECT_TRUE(server().object(b, "moved & 100% #1/" + n + " +", &stored)) << n;
    EXPECT_EQ(stored, n);
  }
  for (const std::string& key : server().object_names(b)) {
    EXPECT_TRUE(c->remove("/" + b + "/" + key, "", false).ok()) << key;
  }
  ASSERT_TRUE(c->remove("/" + b, "", true).ok());
}

// A server that refuses a copy: one that leaves "%23" and "%26" encoded in the name it looks for (not
// found), or refuses it (403) or fails (500). The move says so, and the bucket keeps the files and the
// folder under their old names only, with no copy left at the new one.
TEST_P(S3Test, ACopyTheServerRefusesLeavesEverythingWhereItWas) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("refusedcopy");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok());
  ASSERT_TRUE(c->mkdir("dir#1", "/" + b, 0).ok());
  for (const char* name : {"a.txt", "in.txt", "z.txt"}) {
    ASSERT_TRUE(c->upload("/" + b + "/dir#1/" + name, "", "", cache_file(dir_, "f", name), nullptr).ok());
  }
  const std::vector<std::string> held{"dir#1/", "dir#1/a.txt", "dir#1/in.txt", "dir#1/z.txt"};
  struct Case {
    const char* fault;
    int32_t code;
  } cases[] = {{"keeps-escapes", RESULT_NOT_FOUND}, {"403", RESULT_FORBIDDEN}, {"500", RESULT_SERVER_ERROR}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    server().fault_copies(k.fault);
    const ConnectionResult file = c->rename("/" + b + "/dir#1/in.txt", "", "", "/" + b + "/dir#1/out.txt", "", false);
    const ConnectionResult folder = c->rename("/" + b + "/dir#1", "", "", "/" + b + "/moved#1", "", true);
    server().fault_copies("");
    EXPECT_EQ(file.code, k.code);
    EXPECT_EQ(folder.code, k.code);
    EXPECT_EQ(server().object_names(b), held);
  }
  for (const std::string& key : held) EXPECT_TRUE(c->remove("/" + b + "/" + key, "", false).ok()) << key;
  ASSERT_TRUE(c->remove("/" + b, "", true).ok());
}

TEST_P(S3Test, ARemotePathMakesABucketTheRoot) {
  auto setup = connect(server().endpoint(), GetParam());
  const std::string b = bucket("rooted");
  ASSERT_TRUE(setup->mkdir(b, "/", 0).ok());
  auto c = connect(server().endpoint(), GetParam(), b);
  ASSERT_TRUE(c->mkdir("sub", "/", 0).ok());
  ASSERT_TRUE(c->upload("/sub/f.txt", "", "", cache_file(dir_, "f", "in sub"), nullptr).ok());
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("", "", entries).ok());  // the file system names its root ""
  EXPECT_EQ(names(entries), (std::vector<std::string>{".versions/", "sub/"}));
  std::string stored;
  ASSERT_TRUE(server().object(b, "sub/f.txt", &stored));
  EXPECT_EQ(stored, "in sub");
  EXPECT_EQ(read_all(*c, "/sub/f.txt", "", 6), "in sub");
  // The versions view at the drive's root mirrors the bucket's folders.
  entries.clear();
  ASSERT_TRUE(c->listdir("/.versions/sub", "", entries).ok());
  ASSERT_EQ(names(entries), (std::vector<std::string>{"f.txt/"}));
  EXPECT_EQ(entries[0].id, "!!!/sub/f.txt");
}

TEST_P(S3Test, ListingsPageThroughEveryObject) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("paged");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok());
  // More objects than one page of the server (1,000), put natively to save time.
  for (int i = 0; i < 1010; ++i) {
    ASSERT_EQ(server().swift("PUT", "/" + b + "/many/f" + std::to_string(i), "x").status, 201);
  }
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("/" + b + "/many", "", entries).ok());
  EXPECT_EQ(entries.size(), 1010u);
}

TEST_P(S3Test, VersionsOfExactlyOneObjectAreListedAndRead) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("versioned");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok());
  ASSERT_EQ(server().swift("POST", "/" + b, "", {{"X-Versions-Enabled", "true"}}).status / 100, 2);
  ASSERT_TRUE(c->upload("/" + b + "/x.txt", "", "", cache_file(dir_, "1", "first"), nullptr).ok());
  ASSERT_TRUE(c->upload("/" + b + "/x.txt", "", "", cache_file(dir_, "2", "second!"), nullptr).ok());
  ASSERT_TRUE(c->upload("/" + b + "/x.txt.bak", "", "", cache_file(dir_, "3", "backup"), nullptr).ok());

  std::vector<RepoObject> view;
  ASSERT_TRUE(c->listdir("/" + b + "/.versions", "", view).ok());
  EXPECT_EQ(names(view), (std::vector<std::string>{"x.txt.bak/", "x.txt/"}));
  auto x = std::find_if(view.begin(), view.end(), [](const RepoObject& e) { return e.name == "x.txt"; });
  ASSERT_NE(x, view.end());
  EXPECT_EQ(x->id, "!!!/" + b + "/x.txt");

  std::vector<RepoObject> versions;
  ASSERT_TRUE(c->listdir("/" + b + "/.versions/x.txt", x->id, versions).ok());
  ASSERT_EQ(versions.size(), 2u);  // not x.txt.bak's
  std::map<int64_t, RepoObject> by_size;
  for (const auto& v : versions) {
    EXPECT_TRUE(v.name.starts_with("x.txt - ")) << v.name;
    EXPECT_EQ(v.name, "x.txt - " + v.id);
    by_size[v.size] = v;
  }
  ASSERT_EQ(by_size.count(5), 1u);
  const RepoObject old = by_size[5];
  EXPECT_EQ(read_all(*c, "/" + b + "/.versions/x.txt/" + old.name, old.id, 5), "first");
  // A file whose id is its own path (an upload of this drive) reads the current object.
  EXPECT_EQ(read_all(*c, "/" + b + "/x.txt", "/" + b + "/x.txt", 7), "second!");
}

TEST_P(S3Test, AMultipartUploadFollowsAFileWhileItIsWritten) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("stream");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok());
  const std::string path = dir_ / "big";
  const int fd_num = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd_num, 0);
  auto fd = std::make_shared<CacheFD>(fd_num, path);
  fd->add_open();  // the writer
  fd->add_open();  // the upload
  fd->attach_tail();
  constexpr int64_t kTotal = 200LL << 20;
  constexpr int64_t kBlock = 1 << 20;
  std::thread writer([&] {
    std::string block(kBlock, '\0');
    for (int64_t at = 0; at < kTotal; at += kBlock) {
      for (int64_t i = 0; i < kBlock; i += 4096) block[static_cast<size_t>(i)] = static_cast<char>((at + i) / 4096);
      ASSERT_EQ(fd->pwrite(block.data(), kBlock, at), kBlock);
      // Now and then the writer pauses with exactly a part's worth present (the early end of old).
      if ((at + kBlock) % S3Connection::kPartSize < kBlock) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    fd->set_done_writing(1);
  });
  ConnectionResult r = c->upload("/" + b + "/big.bin", "", "", fd, nullptr);
  writer.join();
  fd->detach_tail();
  ASSERT_TRUE(r.ok()) << r.code;
  EXPECT_EQ(r.object.size, kTotal);
  std::string stored;
  ASSERT_TRUE(server().object(b, "big.bin", &stored));
  ASSERT_EQ(static_cast<int64_t>(stored.size()), kTotal);
  EXPECT_EQ(sha256_hex(stored), sha256_hex(testing_support::read_file(path)));
  EXPECT_EQ(c->aborted_uploads.load(), 0);
}

TEST_P(S3Test, ACancelledMultipartUploadIsAborted) {
  auto c = connect(server().endpoint(), GetParam());
  const std::string b = bucket("aborted");
  ASSERT_TRUE(c->mkdir(b, "/", 0).ok());
  auto fd = cache_file(dir_, "partial", std::string(60'000'000, 'p'));
  fd->add_open();
  fd->add_open();
  fd->attach_tail();  // the writer never finishes
  bool cancel = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel = true;
  });
  ConnectionResult r = c->upload("/" + b + "/partial.bin", "", "", fd, &cancel);
  canceller.join();
  EXPECT_EQ(r.code, RESULT_CANCELLED);
  EXPECT_EQ(c->aborted_uploads.load(), 1);
  EXPECT_FALSE(server().object(b, "partial.bin", nullptr));
  // No upload is left open on the server.
  auto segments = server().object_names(b + "+segments");
  EXPECT_TRUE(segments.empty()) << segments.size() << " segments left";
}

TEST_P(S3Test, ARefusedSecretIsAskedForAgainOnceThenWorks) {
  SecretParent parent(SwiftServer::kS3SecretKey, 1);
  auto c = connect(server().endpoint(), GetParam());
  std::vector<RepoObject> entries;
  EXPECT_TRUE(c->listdir("/", "", entries).ok());
  EXPECT_EQ(parent.prompts.load(), 2);
  EXPECT_EQ(c->credential_renewals.load(), 1);
  // A plain failure (no such bucket) does not ask again.
  entries.clear();
  ConnectionResult r = c->listdir("/no-such-bucket-" + bucket("x"), "", entries);
  EXPECT_EQ(r.code, RESULT_NOT_FOUND);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(parent.prompts.load(), 2);
}

TEST_P(S3Test, AWrongSecretFailsWithForbiddenNeverAnEmptyListing) {
  SecretParent parent("wrong-secret", 0);
  auto c = connect(server().endpoint(), GetParam());
  std::vector<RepoObject> entries;
  ConnectionResult r = c->listdir("/", "", entries);
  EXPECT_EQ(r.code, RESULT_FORBIDDEN);
  EXPECT_TRUE(entries.empty());
  // The start check said why, once, and ended the start.
  EXPECT_EQ(parent.start_failures, std::vector<int>{0});
  auto lines = parent.parent.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CORVALTINE_CONNECT_FAILURE:Invalid credentials"), 1);
  int64_t count = 0;
  char buf[4];
  EXPECT_FALSE(c->download("/any/x", "", buf, 0, 4, 4, &count).ok());
  EXPECT_FALSE(c->upload("/any/y", "", "", cache_file(dir_, "y", "y"), nullptr).ok());
  // A refused copy says so (the queue tells a refusal from a failure worth retrying at once).
  ConnectionResult moved = c->rename("/any/a", "", "", "/any/b", "", false);
  EXPECT_TRUE(moved.refused()) << moved.code << " " << moved.status;
  EXPECT_EQ(moved.status, 403);
}

INSTANTIATE_TEST_SUITE_P(Signatures, S3Test, ::testing::Values(AUTH_AWS_V2, AUTH_AWS_V4), kind_name);

// Replies no real server gives on demand: a server error page, a malformed listing, a page that does not
// advance, a reply cut short, a copy that fails inside a 200 reply, nothing listening.
TEST(S3Faults, BrokenRepliesAreFailuresNotListings) {
  SecretParent parent("secret");
  httplib::Server fake;
  std::atomic<int> mode{0};
  fake.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    switch (mode.load()) {
      case 0:
        res.status = 503;
        res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
        break;
      case 1:
        res.set_content("<ListBucketResult><Contents><Key>a", "application/xml");
        break;
      case 2:
        res.set_content("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", "application/xml");
        break;
      case 4:
        res.set_content("<ListBucketResult><Contents><Key>f/1</Key></Contents><Contents><Key>f/2</Key></Contents>"
                        "</ListBucketResult>",
                        "application/xml");
        break;
      default:
        // 1,000 bytes announced, 18 sent, then the connection closes.
        res.set_content_provider(1000, "application/xml", [](size_t, size_t, httplib::DataSink& sink) {
          sink.write("<ListBucketResult>", 18);
          return false;
        });
        break;
    }
  });
  // A copy that answers 200 with an error in its body, and a record of deletions.
  std::atomic<int> deletes{0};
  std::atomic<int> puts{0};
  std::mutex deleted_mutex;
  std::vector<std::string> deleted;
  fake.Put(".*", [&](const httplib::Request&, httplib::Response& res) {
    // Folder moves (mode 4): the first copy goes, the second is refused.
    if (mode.load() == 4 && puts++ == 0) {
      res.set_content("<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>", "application/xml");
    } else if (mode.load() == 4) {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "application/xml");
    } else {
      res.set_content("<Error><Code>InternalError</Code><Message>copy failed</Message></Error>", "application/xml");
    }
  });
  fake.Delete(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++deletes;
    std::lock_guard lock(deleted_mutex);
    deleted.push_back(req.path);
    res.status = 204;
  });
  const int port = fake.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto c = connect("http://127.0.0.1:" + std::to_string(port), AUTH_AWS_V2);
  struct Case {
    int mode;
    int32_t code;
  } cases[] = {{0, RESULT_SERVER_ERROR}, {1, RESULT_FAILURE}, {2, RESULT_FAILURE}, {3, RESULT_TRANSPORT}};
  for (const Case& k : cases) {
    mode = k.mode;
    std::vector<RepoObject> entries;
    ConnectionResult r = c->listdir("/b/f", "", entries);
    EXPECT_EQ(r.code, k.code) << "mode " << k.mode;
    EXPECT_TRUE(entries.empty()) << "mode " << k.mode;
  }
  // Only a confirmed copy lets the source go.
  EXPECT_FALSE(c->rename("/b/a.txt", "", "", "/b/c.txt", "", false).ok());
  EXPECT_EQ(deletes.load(), 0);
  // A folder move whose second copy is refused: the refusal comes back, the copy made goes again and
  // the source stays whole, so the bucket holds the folder under one name.
  mode = 4;
  ConnectionResult moved = c->rename("/b/f", "", "", "/b/g", "", true);
  EXPECT_TRUE(moved.refused());
  EXPECT_EQ(moved.message, "AccessDenied");
  {
    std::lock_guard lock(deleted_mutex);
    EXPECT_EQ(deleted, std::vector<std::string>{"/b/g/1"});
  }
  fake.stop();
  serving.join();

  // Nobody listens any more.
  std::vector<RepoObject> entries;
  ConnectionResult r = c->listdir("/b/f", "", entries);
  EXPECT_EQ(r.code, RESULT_TRANSPORT);
  EXPECT_TRUE(entries.empty());
}

// S3-compatible servers without versions answer the versions listing with 405 MethodNotAllowed or 501
// NotImplemented. The view's files then list as empty folders at once, the request is not sent again,
// and the log says why once.
TEST(S3Faults, AServerThatDoesNotListVersionsShowsEmptyVersionFolders) {
  struct Case {
    int status;
    const char* code;
  } cases[] = {{405, "MethodNotAllowed"}, {501, "NotImplemented"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    SecretParent parent("secret");
    httplib::Server fake;
    fake.set_keep_alive_max_count(1);  // no idle connection for `stop` to wait out
    std::atomic<int> versions_requests{0};
    fake.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("versions")) {
        ++versions_requests;
        res.status = k.status;
        res.set_content(std::string("<Error><Code>") + k.code + "</Code><Message>no versions</Message></Error>",
                        "application/xml");
        return;
      }
      res.set_content("<ListBucketResult><IsTruncated>false</IsTruncated>"
                      "<Contents><Key>x.txt</Key><Size>1</Size></Contents>"
                      "<Contents><Key>y.txt</Key><Size>2</Size></Contents></ListBucketResult>",
                      "application/xml");
    });
    const int port = fake.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { fake.listen_after_bind(); });
    while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto c = connect("http://127.0.0.1:" + std::to_string(port), AUTH_AWS_V4);

    std::vector<RepoObject> view;
    std::vector<ConnectionResult> listed;
    const std::string log = testing_support::capture_stdout([&] {
      ASSERT_TRUE(c->listdir("/b/.versions", "", view).ok());
      for (const char* name : {"x.txt", "y.txt", "x.txt"}) {
        std::vector<RepoObject> versions;
        listed.push_back(c->listdir(std::string("/b/.versions/") + name, std::string("!!!/b/") + name, versions));
        EXPECT_TRUE(versions.empty()) << name;
      }
    });
    fake.stop();
    serving.join();

    EXPECT_EQ(names(view), (std::vector<std::string>{"x.txt/", "y.txt/"}));
    for (const ConnectionResult& r : listed) EXPECT_EQ(r.code, RESULT_SUCCESS);
    EXPECT_EQ(versions_requests.load(), 1);
    const std::string said =
        "does not list object versions (it answered " + std::to_string(k.status) + " " + k.code + ")";
    size_t lines = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
  }
}

// A fake S3 server for multipart uploads: it starts an upload ("U1"), refuses parts or a start as a
// server that denies the write does (403 AccessDenied), and answers aborts with `abort_status`.
struct MultipartFake {
  MultipartFake() {
    server.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++starts;
      if (refuse_start) return deny(res);
      res.set_content("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>U1</UploadId>"
                      "</InitiateMultipartUploadResult>",
                      "application/xml");
    });
    server.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("partNumber")) return deny(res);
      res.set_header("ETag", "\"e\"");
    });
    server.Delete(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("uploadId") != "U1") return;
      ++aborts;
      if (abort_status == 403) return deny(res);
      res.status = abort_status;
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", "application/xml");
    });
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~MultipartFake() {
    server.stop();
    serving.join();
  }
  static void deny(httplib::Response& res) {
    res.status = 403;
    res.set_content("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "application/xml");
  }
  std::unique_ptr<S3Connection> drive() {
    auto c = connect("http://127.0.0.1:" + std::to_string(port), AUTH_AWS_V4);
    c->options["id"] = id;
    return c;
  }
  // A file of more than one part: the upload goes in parts.
  ConnectionResult upload_big(S3Connection& c, const TempDir& dir) {
    return c.upload("/b/big.bin", "", "", cache_file(dir, "big", std::string(S3Connection::kPartSize + 10, 'g')),
                    nullptr);
  }

  httplib::Server server;
  std::thread serving;
  int port = 0;
  std::string id = "multipart-fake";  // the drive's: its folder keeps the aborts to send again
  std::atomic<bool> refuse_start{false};
  std::atomic<int> abort_status{204};
  std::atomic<int> starts{0};
  std::atomic<int> aborts{0};
};

// A refused start of a multipart upload is the server's answer: sent once, and given back with its
// status, so that the queue tells the refusal (and waits) instead of sending it again at once.
TEST(S3Faults, ARefusedMultipartUploadIsSentOnceAndAnswersItsStatus) {
  SecretParent parent("secret");
  TempDir dir;
  MultipartFake fake;
  auto c = fake.drive();
  fake.refuse_start = true;
  ConnectionResult r = fake.upload_big(*c, dir);
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.refused());
  EXPECT_EQ(r.message, "AccessDenied");
  EXPECT_EQ(fake.starts.load(), 1);
  // A refused part ends the upload the same way, once, and the upload is aborted.
  fake.refuse_start = false;
  r = fake.upload_big(*c, dir);
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.refused());
  EXPECT_EQ(fake.aborts.load(), 1);
}

// The parts of an upload that was neither completed nor aborted stay on the server (and are billed): an
// abort that fails is sent again at the next upload, and by the next run of the drive, until it goes.
TEST(S3Faults, AnAbortThatFailsIsSentAgainLaterAndAfterARestart) {
  SecretParent parent("secret");
  TempDir dir;
  MultipartFake fake;
  fake.abort_status = 503;
  {
    auto c = fake.drive();
    EXPECT_FALSE(fake.upload_big(*c, dir).ok());
    EXPECT_EQ(fake.aborts.load(), 1);
    // A later upload sends it again; it fails again and stays listed.
    EXPECT_TRUE(c->upload("/b/small.txt", "", "", cache_file(dir, "small", "small"), nullptr).ok());
    EXPECT_EQ(fake.aborts.load(), 2);
  }
  // The drive starts again: its first listing sends the abort, which now goes through.
  fake.abort_status = 204;
  {
    auto c = fake.drive();
    std::vector<RepoObject> entries;
    EXPECT_TRUE(c->listdir("/b", "", entries).ok());
    EXPECT_EQ(fake.aborts.load(), 3);
  }
  // Done: the next run sends nothing.
  {
    auto c = fake.drive();
    std::vector<RepoObject> entries;
    EXPECT_TRUE(c->listdir("/b", "", entries).ok());
    EXPECT_TRUE(c->upload("/b/small.txt", "", "", cache_file(dir, "small2", "small"), nullptr).ok());
    EXPECT_EQ(fake.aborts.load(), 3);
  }
}

// An abort the server refuses for good is not sent again, and one it keeps failing is given up after
// its tries: neither is sent before every upload for ever, nor by the next run of the drive.
TEST(S3Faults, AnAbortRefusedForGoodOrFailingTooOftenIsGivenUp) {
  struct Case {
    const char* what;
    int status;
    int sent;  // aborts that reach the server
  } cases[] = {{"refused for good (403 AccessDenied)", 403, 1},
               {"a server error each time (503)", 503, S3Connection::kAbortTries}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecretParent parent("secret");
    TempDir dir;
    MultipartFake fake;
    fake.id = "given-up-" + std::to_string(c.status);
    fake.abort_status = c.status;
    {
      auto conn = fake.drive();
      EXPECT_FALSE(fake.upload_big(*conn, dir).ok());
      for (int i = 0; i <= S3Connection::kAbortTries; ++i) {
        const std::string name = "small" + std::to_string(i);
        EXPECT_TRUE(conn->upload("/b/" + name, "", "", cache_file(dir, name, "small"), nullptr).ok());
      }
    }
    auto next = fake.drive();
    std::vector<RepoObject> entries;
    EXPECT_TRUE(next->listdir("/b", "", entries).ok());
    EXPECT_EQ(fake.aborts.load(), c.sent);
  }
}

// The global endpoint answers a bucket of another region with 301 and the region's name; the bucket is
// then served at s3.<region>.amazonaws.com (no "s3-<region>" host exists for regions opened since 2019).
TEST(S3Setup, APermanentRedirectTeachesTheBucketsRegion) {
  SecretParent parent("secret");
  const std::string regional = "s3.eu-south-2.amazonaws.com";
  fakes::FakeService aws({"s3.amazonaws.com", regional});
  aws.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") == regional) {
      res.set_content("<ListBucketResult><Name>moved-bucket</Name><IsTruncated>false</IsTruncated><Contents>"
                      "<Key>a.txt</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><Size>3</Size>"
                      "</Contents></ListBucketResult>",
                      "application/xml");
      return;
    }
    if (req.path == "/") {
      res.set_content("<ListAllMyBucketsResult><Buckets><Bucket><Name>moved-bucket</Name>"
                      "<CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>"
                      "</ListAllMyBucketsResult>",
                      "application/xml");
      return;
    }
    res.status = 301;
    res.set_header("x-amz-bucket-region", "eu-south-2");
    res.set_content("<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be "
                    "addressed using the specified endpoint.</Message><Endpoint>" +
                        regional + "</Endpoint><Bucket>moved-bucket</Bucket></Error>",
                    "application/xml");
  });
  aws.start();
  testing_support::HeldPort nowhere;  // stands in for a host name that does not resolve
  TransportOverrides o;
  o.connect_to = {aws.connect_to("s3.amazonaws.com"), aws.connect_to(regional),
                  "s3-eu-south-2.amazonaws.com:443:127.0.0.1:" + std::to_string(nowhere.port())};
  o.ca_file = aws.ca_file();
  set_transport_overrides(o);
  auto c = connect("https://s3.amazonaws.com/", AUTH_AWS_V4);
  std::vector<RepoObject> entries;
  const ConnectionResult r = c->listdir("/moved-bucket", "", entries);
  set_transport_overrides(TransportOverrides{});
  EXPECT_EQ(r.code, RESULT_SUCCESS);
  const std::vector<std::string> listed = names(entries);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "a.txt"), listed.end());
  EXPECT_EQ(S3Connection::bucket_region("moved-bucket"), "eu-south-2");
  std::vector<fakes::RecordedRequest> sent;
  for (const fakes::RecordedRequest& q : aws.requests()) {
    if (q.path == "/moved-bucket") sent.push_back(q);
  }
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Host"), "s3.amazonaws.com");
  EXPECT_EQ(sent[0].status, 301);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].header("Host"), regional);
}

TEST(S3Setup, EndpointsSignaturesAndTargets) {
  SecretParent parent("secret");
  struct Case {
    std::string host;
    std::string endpoint;
    int32_t kind;
  } cases[] = {
      {"", "https://s3.amazonaws.com/", AUTH_AWS_V4},
      {"minio.example:9000", "https://minio.example:9000/", AUTH_AWS_V2},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/", AUTH_AWS_V2},
      {"objectstorage.eu-frankfurt-1.oraclecloud.com", "https://objectstorage.eu-frankfurt-1.oraclecloud.com/", AUTH_AWS_V4},
      {"https://kms.us-east-1.amazonaws.com", "https://kms.us-east-1.amazonaws.com/", AUTH_AWS_V4_FIXED_REGION},
  };
  for (const Case& k : cases) {
    S3Connection c;
    c.options = {{"type", "s3"}, {"username", "AKID"}};
    if (!k.host.empty()) c.options["host"] = k.host;
    c.finish_setup();
    EXPECT_EQ(c.preserves_mtime, 0) << "the store stamps its own times";
    EXPECT_EQ(c.endpoint(), k.endpoint) << k.host;
    EXPECT_EQ(c.auth_type.load(), k.kind) << k.host;
    EXPECT_EQ(c.credentials().aws_access_key, "AKID");
    EXPECT_EQ(c.credentials().aws_secret_key, "secret");
  }
  EXPECT_EQ(bucket_from_path("/"), "");
  EXPECT_EQ(bucket_from_path("/b"), "b");
  EXPECT_EQ(bucket_from_path("/b/c/d"), "b");

  S3Connection::S3Location plain("http://h/", "", "/b/x y");
  EXPECT_EQ(plain.object_url(), "http://h/b/x%20y");
  S3Connection::S3Location prefixed("http://h/", "/b", "/");
  EXPECT_EQ(prefixed.bucket, "b");
  EXPECT_EQ(prefixed.key, "");
  S3Connection::S3Location aws("https://s3.amazonaws.com/", "", "/region-test-bucket/k");
  EXPECT_EQ(aws.url, "https://s3.amazonaws.com/region-test-bucket");
  S3Connection::set_bucket_region("region-test-bucket", "eu-west-1");
  S3Connection::S3Location regional("https://s3.amazonaws.com/", "", "/region-test-bucket/k");
  EXPECT_EQ(regional.url, "https://s3.eu-west-1.amazonaws.com/region-test-bucket");
  EXPECT_EQ(regional.region, "eu-west-1");

  S3Connection unprefixed;
  unprefixed.options = {{"type", "s3"}};
  unprefixed.finish_setup();
  EXPECT_EQ(unprefixed.version_object_path("/b/.versions/docs/x.txt/x.txt - v1"), "/b/docs/x.txt");
  EXPECT_EQ(unprefixed.version_object_path("/b/docs/x.txt"), "");
  EXPECT_EQ(unprefixed.strip_versions("/b/.versions"), "/b");
  S3Connection prefixed_drive;
  prefixed_drive.options = {{"type", "s3"}, {"remotePath", "b"}};
  prefixed_drive.finish_setup();
  EXPECT_EQ(prefixed_drive.version_object_path("/.versions/docs/x.txt/x.txt - v1"), "/docs/x.txt");
  EXPECT_EQ(prefixed_drive.strip_versions("/.versions"), "/");
  EXPECT_EQ(prefixed_drive.strip_versions("/.versions/docs"), "/docs");
}

TEST(S3Setup, TemporaryAndPipeSeparatedCredentials) {
  {
    fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
      if (line == "CORVALTINE_TEMPORARY_CREDENTIALS") return std::string("KEY|SECRET|TOKEN");
      return std::nullopt;
    });
    S3Connection c;
    c.options = {{"type", "s3"}, {"requireMFA", "true"}};
    c.finish_setup();
    EXPECT_EQ(c.credentials().aws_access_key, "KEY");
    EXPECT_EQ(c.credentials().aws_secret_key, "SECRET");
    EXPECT_EQ(c.credentials().aws_session_token, "TOKEN");
  }
  {
    SecretParent parent("OTHERKEY|other-secret");
    S3Connection c;
    c.options = {{"type", "s3"}, {"username", "AKID"}, {"requireMFA", "TRUE"}};
    c.finish_setup();
    EXPECT_EQ(c.credentials().aws_access_key, "OTHERKEY");
    EXPECT_EQ(c.credentials().aws_secret_key, "other-secret");
  }
}

}  // namespace
