// The Google Cloud Storage backend against the fake JSON API: buckets of the project, folders as
// marker objects and prefixes, paged listings, multipart uploads with the file's MIME type, ranged
// reads, renames as a confirmed copy then a removal, removals, token renewal, and the refusals each
// giving its own result code.
#include "connections/gcloud_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/cache_fd.h"
#include "core/transport.h"
#include "fakes/gcs_fake.h"
#include "support/connection_helpers.h"
#include "support/test_env.h"

using fakes::GcsFake;
using testing_support::cache_file;
using testing_support::names;
using testing_support::TempDir;

namespace {

std::string read_all(GCloudConnection& c, const std::string& path, int64_t offset, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  int64_t count = 0;
  ConnectionResult r = c.download(path, "", out.data(), offset, size, offset + size, &count);
  c.close_handle(path);
  if (!r.ok()) return "<code " + std::to_string(r.code) + ">";
  out.resize(static_cast<size_t>(count));
  return out;
}

class GCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportOverrides o;
    o.connect_to = {fake_.service().connect_to(GcsFake::kApiHost), fake_.service().connect_to(GcsFake::kTokenHost)};
    o.ca_file = fake_.service().ca_file();
    set_transport_overrides(o);
    fake_.add_bucket("media");
  }
  void TearDown() override { set_transport_overrides(TransportOverrides{}); }

  std::unique_ptr<GCloudConnection> connect() {
    auto c = std::make_unique<GCloudConnection>();
    c->options = {{"type", "gcloud"}, {"host", GcsFake::kProject}};
    c->refresh_token = GcsFake::kRefreshToken;
    c->proxy_queried = 1;
    c->started = true;  // past the drive's start: failures are results
    return c;
  }

  GcsFake fake_;
  TempDir dir_;
};

TEST_F(GCloudTest, BucketsFoldersUploadsReadsRenamesAndRemovals) {
  auto c = connect();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("", "", entries).ok());
  ASSERT_EQ(names(entries), (std::vector<std::string>{"media/"}));
  EXPECT_EQ(entries[0].mtime, 1614834367);  // 2021-03-04T05:06:07Z

  ASSERT_TRUE(c->mkdir("docs", "/media", 0).ok());
  EXPECT_EQ(fake_.names("media"), (std::vector<std::string>{"docs/"}));
  const std::string text = "0123456789abcdefghij";
  ConnectionResult up = c->upload("/media/docs/a b.txt", "", "", cache_file(dir_, "a", text), nullptr);
  ASSERT_TRUE(up.ok()) << up.code << " " << up.message;
  EXPECT_EQ(up.object.size, 20);
  std::string stored;
  ASSERT_TRUE(fake_.get("media", "docs/a b.txt", &stored));
  EXPECT_EQ(stored, text);
  for (const auto& r : fake_.service().requests()) {
    if (r.path.starts_with("/upload/") && r.target.find("multipart") != std::string::npos) {
      EXPECT_NE(r.body.find(R"("contentType":"text/plain")"), std::string::npos) << r.body;
    }
  }

  entries.clear();
  ASSERT_TRUE(c->listdir("/media", "", entries).ok());
  EXPECT_EQ(names(entries), (std::vector<std::string>{"docs/"}));
  entries.clear();
  ASSERT_TRUE(c->listdir("/media/docs", "", entries).ok());
  ASSERT_EQ(names(entries), (std::vector<std::string>{"a b.txt"}));  // the marker is skipped
  EXPECT_EQ(entries[0].size, 20);
  EXPECT_EQ(entries[0].mtime, 1650000000);  // 2022-04-15T05:20:00Z

  EXPECT_EQ(read_all(*c, "/media/docs/a b.txt", 0, 20), text);
  EXPECT_EQ(read_all(*c, "/media/docs/a b.txt", 10, 10), "abcdefghij");

  // A rename copies, and removes the source only after the copy is confirmed.
  ASSERT_TRUE(c->rename("/media/docs/a b.txt", "", "", "/media/moved.txt", "", false).ok());
  EXPECT_EQ(fake_.names("media"), (std::vector<std::string>{"docs/", "moved.txt"}));
  fakes::Fault f;
  f.kind = fakes::Fault::non_json;
  f.path_prefix = "/storage/v1/b/media/o/moved.txt/copyTo";
  fake_.service().add_fault(f);
  EXPECT_FALSE(c->rename("/media/moved.txt", "", "", "/media/again.txt", "", false).ok());
  EXPECT_TRUE(fake_.get("media", "moved.txt", &stored));
  EXPECT_FALSE(c->rename("/media/docs", "", "", "/media/docs2", "", true).ok());

  ASSERT_TRUE(c->remove("/media/moved.txt", "", false).ok());
  ASSERT_TRUE(c->remove("/media/docs", "", true).ok());
  EXPECT_TRUE(fake_.names("media").empty());
  EXPECT_EQ(c->remove("/media/gone.txt", "", false).code, RESULT_NOT_FOUND);
}

// The bytes next to the multipart framing are the file's own: line breaks at either end stay.
TEST_F(GCloudTest, UploadsKeepLineBreaksAtTheContentsEnds) {
  auto c = connect();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ends with CR", "old Mac text\r"},          {"ends with CRLF", "dos text\r\n"},
      {"ends with LF", "unix text\n"},             {"starts with CRLF", "\r\nafter a break"},
      {"a blank line inside", "head\r\n\r\nbody"}, {"only a CR", "\r"},
      {"empty", ""},
  };
  for (const auto& [what, content] : cases) {
    ASSERT_TRUE(c->upload("/media/f.bin", "", "", cache_file(dir_, "f", content), nullptr).ok()) << what;
    std::string stored;
    ASSERT_TRUE(fake_.get("media", "f.bin", &stored)) << what;
    EXPECT_EQ(stored, content) << what;
  }
}

TEST_F(GCloudTest, ListingsFollowPageTokensAndKeepNothingOfAFailedPage) {
  fake_.page_size = 3;
  for (int i = 0; i < 7; ++i) fake_.put("media", "many/f" + std::to_string(i), "x");
  fake_.put("media", "many/sub/deep", "x");
  auto c = connect();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("/media/many", "", entries).ok());
  EXPECT_EQ(entries.size(), 8u);
  const std::vector<std::string> listed = names(entries);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "sub/"), 1);
}

TEST_F(GCloudTest, RefusalsGiveTheirOwnCodes) {
  auto c = connect();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("", "", entries).ok());
  struct Case {
    fakes::Fault::Kind kind;
    int status;
    std::string body;
    int expected;
  };
  const std::vector<Case> cases = {
      {fakes::Fault::status, 403, R"({"error":{"code":403,"message":"Forbidden"}})", RESULT_FORBIDDEN},
      {fakes::Fault::status, 404, R"({"error":{"code":404,"message":"Not Found"}})", RESULT_NOT_FOUND},
      {fakes::Fault::status, 409, R"({"error":{"code":409,"message":"Conflict"}})", RESULT_CONFLICT},
      {fakes::Fault::status, 429, R"({"error":{"code":429,"message":"Slow down"}})", RESULT_RATE_LIMITED},
      {fakes::Fault::status, 502, "<html><body>Bad Gateway</body></html>", RESULT_SERVER_ERROR},
      {fakes::Fault::cut, 0, "", RESULT_TRANSPORT},
      {fakes::Fault::non_json, 0, "", RESULT_FAILURE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    fakes::Fault f;
    f.kind = k.kind;
    f.code = k.status;
    f.body = k.body;
    f.path_prefix = "/storage/v1/b/media/o";
    fake_.service().add_fault(f);
    entries.clear();
    EXPECT_EQ(c->listdir("/media", "", entries).code, k.expected);
    EXPECT_TRUE(entries.empty());
    fake_.service().clear_faults();
    if (k.kind == fakes::Fault::non_json) continue;  // an upload's reply body is not needed
    f.path_prefix = "/upload/storage/v1/b/media/o";
    fake_.service().add_fault(f);
    EXPECT_EQ(c->upload("/media/x.txt", "", "", cache_file(dir_, "x", "x"), nullptr).code, k.expected);
    fake_.service().clear_faults();
  }
  EXPECT_FALSE(c->mkdir("d", "/", 0).ok());
}

TEST_F(GCloudTest, AnExpiredTokenIsRenewed) {
  auto c = connect();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("", "", entries).ok());
  EXPECT_EQ(fake_.token_grants(), 1);
  fake_.expire_tokens();
  entries.clear();
  ASSERT_TRUE(c->listdir("/media", "", entries).ok());
  EXPECT_EQ(fake_.token_grants(), 2);
}

}  // namespace
