// The B2 backend against the B2 fake: buckets, folders as ".bzEmpty" markers, paged listings, uploads
// with their SHA-1 (one request, or the large-file calls in parallel parts), ranged reads by id and by
// name, removals, token renewal, and the refusals each giving its own result code.
#include "connections/b2_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/nativity.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/sha.h"
#include "core/transport.h"
#include "fakes/b2_fake.h"
#include "fakes/scripted_parent.h"
#include "support/connection_helpers.h"
#include "support/test_env.h"

using fakes::B2Fake;
using testing_support::cache_file;
using testing_support::names;
using testing_support::TempDir;

namespace {

// The modification time of the files uploaded (an upload sends it in milliseconds).
constexpr int64_t kB2UploadMtime = 1650000000;

std::string read_all(B2Connection& c, const std::string& path, const std::string& id, int64_t offset, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  int64_t count = 0;
  ConnectionResult r = c.download(path, id, out.data(), offset, size, offset + size, &count);
  c.close_handle(path);
  if (!r.ok()) return "<code " + std::to_string(r.code) + ">";
  out.resize(static_cast<size_t>(count));
  return out;
}

std::string b2_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

class B2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportOverrides o;
    o.connect_to = {fake_.service().connect_to(B2Fake::kAuthHost)};
    o.ca_file = fake_.service().ca_file();
    set_transport_overrides(o);
    set_start_failure_exit([this](int code) { start_failures_.push_back(code); });
    bucket_id_ = fake_.add_bucket("photos");
  }
  void TearDown() override {
    set_start_failure_exit(nullptr);
    set_transport_overrides(TransportOverrides{});
  }

  std::unique_ptr<B2Connection> connect(const std::string& key = B2Fake::kApplicationKey,
                                        const std::string& remote_path = "") {
    auto c = std::make_unique<B2Connection>();
    c->options = {{"type", "b2"}, {"username", B2Fake::kAccountId}};
    if (!remote_path.empty()) c->options["remotePath"] = remote_path;
    c->user = B2Fake::kAccountId;
    c->password = key;
    if (!remote_path.empty()) c->path_prefix = remote_path;
    c->proxy_queried = 1;
    c->started = true;  // past the drive's start: failures are results
    return c;
  }

  B2Fake fake_;
  std::string bucket_id_;
  std::vector<int> start_failures_;
  TempDir dir_;
};

TEST_F(B2Test, BucketsFoldersUploadsReadsAndRemovals) {
  auto c = connect();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("", "", entries).ok());
  ASSERT_EQ(names(entries), (std::vector<std::string>{"photos/"}));
  EXPECT_EQ(entries[0].id, bucket_id_);

  ASSERT_TRUE(c->mkdir("docs", "/photos", 0).ok());
  EXPECT_EQ(fake_.names("photos"), (std::vector<std::string>{"docs/.bzEmpty"}));
  const std::string text = "0123456789abcdefghij";
  ConnectionResult up = c->upload("/photos/docs/a b.txt", "", "", cache_file(dir_, "a", text, kB2UploadMtime), nullptr);
  ASSERT_TRUE(up.ok()) << up.code << " " << up.message;
  EXPECT_EQ(up.object.size, 20);
  EXPECT_FALSE(up.object.id.empty());
  std::string stored;
  ASSERT_TRUE(fake_.get("photos", "docs/a b.txt", &stored));
  EXPECT_EQ(stored, text);
  // The upload carried the escaped name, the content's SHA-1 and the time in milliseconds.
  bool seen = false;
  for (const auto& r : fake_.service().requests()) {
    if (r.path.find("b2_upload_file") == std::string::npos || url_unescape(r.header("X-Bz-File-Name")) != "docs/a b.txt") continue;
    seen = true;
    class SHA1 digest;
    digest.add(text);
    EXPECT_EQ(r.header("X-Bz-Content-Sha1"), digest.hex_digest());
    EXPECT_EQ(r.header("X-Bz-Info-src_last_modified_millis"), "1650000000000");
    EXPECT_FALSE(r.has_header("Transfer-Encoding"));
  }
  EXPECT_TRUE(seen);

  entries.clear();
  ASSERT_TRUE(c->listdir("/photos", "", entries).ok());
  EXPECT_EQ(names(entries), (std::vector<std::string>{"docs/"}));
  entries.clear();
  ASSERT_TRUE(c->listdir("/photos/docs", "", entries).ok());
  ASSERT_EQ(names(entries), (std::vector<std::string>{"a b.txt"}));
  EXPECT_EQ(entries[0].size, 20);
  EXPECT_EQ(entries[0].mtime, 1650000000);
  const std::string id = entries[0].id;

  EXPECT_EQ(read_all(*c, "/photos/docs/a b.txt", id, 0, 20), text);
  EXPECT_EQ(read_all(*c, "/photos/docs/a b.txt", id, 10, 10), "abcdefghij");
  // Without an id (uploaded, not listed yet) the file is read by name.
  EXPECT_EQ(read_all(*c, "/photos/docs/a b.txt", "", 0, 20), text);
  // Both reads went to the account's download host, which is not its API host.
  size_t reads = 0;
  for (const auto& r : fake_.service().requests()) {
    if (r.path.find("b2_download_file_by_id") == std::string::npos && r.path.rfind("/file/", 0) != 0) continue;
    ++reads;
    EXPECT_EQ("https://" + r.header("Host"), fake_.download_url()) << r.path;
  }
  EXPECT_GE(reads, 3u);

  // Removal without an id looks the version up; a folder removes its marker.
  ASSERT_TRUE(c->remove("/photos/docs/a b.txt", "", false).ok());
  ASSERT_TRUE(c->remove("/photos/docs", "", true).ok());
  EXPECT_TRUE(fake_.names("photos").empty());
  EXPECT_EQ(c->remove("/photos/docs/gone.txt", "", false).code, RESULT_NOT_FOUND);
  EXPECT_FALSE(c->rename("/photos/a", "", "", "/photos/b", "", false).ok());
  EXPECT_FALSE(c->can_rename());
}

TEST_F(B2Test, ListingsFollowNextFileNameAndKeepNothingOfAFailedPage) {
  for (int i = 0; i < 1005; ++i) fake_.put("photos", "many/f" + std::to_string(10000 + i), "x");
  auto c = connect();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("/photos/many", "", entries).ok());
  EXPECT_EQ(entries.size(), 1005u);
  int pages = 0;
  for (const auto& r : fake_.service().requests()) pages += r.path.ends_with("b2_list_file_names");
  EXPECT_EQ(pages, 2);

  // The second page fails: a failure, and no rows of the first page.
  entries.clear();
  fake_.fail_list_page(1);
  const ConnectionResult r = c->listdir("/photos/many", "", entries);
  EXPECT_EQ(r.code, RESULT_SERVER_ERROR);
  EXPECT_TRUE(entries.empty());
}

TEST_F(B2Test, RefusalsGiveTheirOwnCodes) {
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
      {fakes::Fault::status, 403, R"({"status":403,"code":"access_denied","message":"no"})", RESULT_FORBIDDEN},
      {fakes::Fault::status, 404, R"({"status":404,"code":"not_found","message":"no"})", RESULT_NOT_FOUND},
      {fakes::Fault::status, 409, R"({"status":409,"code":"conflict","message":"no"})", RESULT_CONFLICT},
      {fakes::Fault::status, 429, R"({"status":429,"code":"too_many_requests","message":"slow"})", RESULT_RATE_LIMITED},
      {fakes::Fault::status, 500, "<html><body>Internal error</body></html>", RESULT_SERVER_ERROR},
      {fakes::Fault::cut, 0, "", RESULT_TRANSPORT},
      {fakes::Fault::non_json, 0, "", RESULT_FAILURE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    fakes::Fault f;
    f.kind = k.kind;
    f.code = k.status;
    f.body = k.body;
    f.path_prefix = "/b2api/v1/b2_list_file_names";
    fake_.service().add_fault(f);
    entries.clear();
    const ConnectionResult r = c->listdir("/photos", "", entries);
    EXPECT_EQ(r.code, k.expected);
    EXPECT_TRUE(entries.empty());
    fake_.service().clear_faults();
    // Uploads see the same codes.
    f.path_prefix = "/b2api/v1/b2_get_upload_url";
    fake_.service().add_fault(f);
    EXPECT_EQ(c->upload("/photos/x.txt", "", "", cache_file(dir_, "x", "x", kB2UploadMtime), nullptr).code, k.expected);
    fake_.service().clear_faults();
  }
  // A folder in an unknown bucket.
  EXPECT_EQ(c->mkdir("d", "/nobucket", 0).code, RESULT_NOT_FOUND);
}

TEST_F(B2Test, AnExpiredTokenIsRenewedOnce) {
  auto c = connect();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("", "", entries).ok());
  EXPECT_EQ(fake_.authorizations(), 1);
  fake_.expire_tokens();
  entries.clear();
  ASSERT_TRUE(c->listdir("/photos", "", entries).ok());
  EXPECT_EQ(fake_.authorizations(), 2);
  ASSERT_TRUE(c->upload("/photos/after.txt", "", "", cache_file(dir_, "y", "renewed", kB2UploadMtime), nullptr).ok());
}

TEST_F(B2Test, LargeFilesGoUpInPartsAndFailedOnesAreCancelled) {
  auto c = connect();
  c->large_file_threshold = 6'000'000;
  const std::string content = b2_pattern(12'345'678);
  ConnectionResult r = c->upload("/photos/big.bin", "", "", cache_file(dir_, "big", content, kB2UploadMtime), nullptr);
  ASSERT_TRUE(r.ok()) << r.code << " " << r.message;
  std::string stored;
  ASSERT_TRUE(fake_.get("photos", "big.bin", &stored));
  EXPECT_TRUE(stored == content);
  EXPECT_EQ(fake_.unfinished_large_files(), 0u);

  // Finishing is refused: the large file is cancelled, and the result is a failure.
  fakes::Fault f;
  f.code = 400;
  f.body = R"({"status":400,"code":"bad_request","message":"no"})";
  f.path_prefix = "/b2api/v1/b2_finish_large_file";
  fake_.service().add_fault(f);
  r = c->upload("/photos/big2.bin", "", "", cache_file(dir_, "big2", content, kB2UploadMtime), nullptr);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(c->cancelled_large_files.load(), 1);
  EXPECT_EQ(fake_.unfinished_large_files(), 0u);
  EXPECT_FALSE(fake_.get("photos", "big2.bin", &stored));
}

TEST_F(B2Test, RemotePathNarrowsTheDrive) {
  fake_.put("photos", "2020/a.jpg", "jpg");
  auto c = connect(B2Fake::kApplicationKey, "/photos/2020");
  std::vector<RepoObject> entries;
  ASSERT_TRUE(c->listdir("", "", entries).ok());
  EXPECT_EQ(names(entries), (std::vector<std::string>{"a.jpg"}));
  ASSERT_TRUE(c->upload("/b.jpg", "", "", cache_file(dir_, "b", "bb", kB2UploadMtime), nullptr).ok());
  std::string stored;
  EXPECT_TRUE(fake_.get("photos", "2020/b.jpg", &stored));
}

TEST_F(B2Test, ARefusedKeyEndsTheStartWithOneLine) {
  const bool was = std::exchange(standalone_mode, false);
  fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string("DIRECT");
    return std::nullopt;
  });
  auto c = connect("wrong-key");
  c->started = false;
  c->ensure_authorization();
  standalone_mode = was;
  int failures = 0;
  for (const auto& l : parent.lines()) failures += l.starts_with("CORVALTINE_CONNECT_FAILURE:");
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(start_failures_.size(), 1u);
}

}  // namespace
