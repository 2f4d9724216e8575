// The Box backend against the fake Box API: paged listings, the item model, folders, uploads of new
// files and new versions, moves, deletions, ranged reads through the content redirect, the quota, the
// versions view, and the error paths (401 with a token refresh, 403, 404, 409, 429, an HTML 5xx, a cut
// connection, a reply that is not JSON).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "connections/box_connection.h"
#include "connections/oauth_connection_fixture.h"
#include "fakes/box_fake.h"
#include "fs/files_db.h"

namespace {

using fakes::BoxFake;

using oauth_tests::cut;
using oauth_tests::pattern;
using oauth_tests::StandaloneScope;

class Box : public oauth_tests::OAuthConnectionTest<BoxFake, BoxConnection> {
 protected:
  void SetUp() override {
    start_fake({BoxFake::kApiHost, BoxFake::kUploadHost, BoxFake::kWebHost, BoxFake::kDownloadHost});
    conn_ = make_connection();
  }

  std::unique_ptr<BoxConnection> make_connection() {
    return signed_in(std::make_unique<BoxConnection>(), "box", {}, "box-test-token", "box-refresh-token");
  }

  std::vector<fakes::RecordedRequest> sent(const std::string& path) {
    return requests_where([&](const fakes::RecordedRequest& r) { return r.path == path; });
  }

  std::string read_all(const std::string& path, const std::string& id, int64_t offset, int64_t length,
                       int64_t total, ConnectionResult* result = nullptr) {
    return read_range(*conn_, path, id, offset, length, total, result);
  }
};

TEST_F(Box, ListsTwoThousandFiveHundredItemsInThreePages) {
  StandaloneScope standalone(true);
  for (int i = 0; i < 2500; ++i) fake_.put_file("/big/f" + std::to_string(i), "x");
  std::vector<RepoObject> entries;
  fake_.core().clear_requests();
  ASSERT_EQ(conn_->listdir("/big", fake_.id_of("/big"), entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 2500u);
  const auto pages = sent("/2.0/folders/" + fake_.id_of("/big") + "/items");
  ASSERT_EQ(pages.size(), 3u);
  const char* offsets[] = {"offset=0", "offset=1000", "offset=2000"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(pages[i].target.find(offsets[i]), std::string::npos) << pages[i].target;
    EXPECT_NE(pages[i].target.find("limit=1000"), std::string::npos);
    EXPECT_NE(pages[i].target.find("fields=size%2Cmodified_at%2Cname%2Cpermissions%2Cid%2Ctype%2Ccontent_modified_at"),
              std::string::npos)
        << pages[i].target;
  }
}

TEST_F(Box, ItemModel) {
  const nlohmann::json cases = nlohmann::json::parse(R"([
    {"item": {"type":"folder","id":"5","name":"d","modified_at":"2020-01-02T03:04:05Z","permissions":{"can_upload":false}},
     "isdir":1,"perm":365,"mtime":1577934245,"size":0,"deleted":0},
    {"item": {"type":"file","id":"6","name":"f","size":12.0,"modified_at":"2020-01-02T03:04:05Z","permissions":{"can_upload":false}},
     "isdir":0,"perm":292,"mtime":1577934245,"size":12,"deleted":0},
    {"item": {"type":"file","id":"7","name":"g","size":7,"modified_at":"2020-01-02T03:04:05Z","content_modified_at":"2021-01-02T03:04:05Z"},
     "isdir":0,"perm":493,"mtime":1609556645,"size":7,"deleted":0},
    {"item": {"type":"file","id":"8","name":"h","modified_at":"2020-01-02T03:04:05Z","item_status":"trashed","permissions":{"can_upload":true}},
     "isdir":0,"perm":493,"mtime":1577934245,"size":0,"deleted":1}
  ])");
  for (const auto& c : cases) {
    const RepoObject ro = BoxConnection::ro_from_json(c["item"]);
    EXPECT_EQ(ro.isdir, c["isdir"].get<int>()) << c["item"];
    EXPECT_EQ(ro.permissions, c["perm"].get<int>()) << c["item"];
    EXPECT_EQ(ro.mtime, c["mtime"].get<int>()) << c["item"];
    EXPECT_EQ(ro.size, c["size"].get<int64_t>()) << c["item"];
    EXPECT_EQ(ro.deleted, c["deleted"].get<int>()) << c["item"];
    EXPECT_EQ(ro.id, c["item"]["id"].get<std::string>());
  }
  EXPECT_THROW(BoxConnection::ro_from_json(nlohmann::json::parse(R"({"id":"1","name":"x"})")), nlohmann::json::exception);
}

TEST_F(Box, RootListingEndsWithTheVersionsViewWhichListsFilesAsFolders) {
  StandaloneScope standalone(false);
  fake_.put_folder("/docs");
  fake_.put_file("/a.txt", "one");
  std::vector<RepoObject> root;
  ASSERT_EQ(conn_->listdir("", "0", root).code, RESULT_SUCCESS);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.back().name, ".corvaltine");
  EXPECT_EQ(root.back().id, "");
  EXPECT_EQ(root.back().permissions, 0550);
  EXPECT_EQ(root.back().isdir, 1);

  std::vector<RepoObject> view;
  ASSERT_EQ(conn_->listdir("/.corvaltine", "", view).code, RESULT_SUCCESS);
  ASSERT_EQ(view.size(), 2u);  // no second ".corvaltine"
  for (const RepoObject& ro : view) {
    EXPECT_EQ(ro.isdir, 1);
    EXPECT_EQ(ro.id, ro.name == "a.txt" ? "!!!" + fake_.id_of("/a.txt") : fake_.id_of("/docs")) << ro.name;
  }
}

TEST_F(Box, StandaloneModeHasNoVersionsView) {
  StandaloneScope standalone(true);
  fake_.put_file("/a.txt", "one");
  std::vector<RepoObject> root;
  ASSERT_EQ(conn_->listdir("", "0", root).code, RESULT_SUCCESS);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "a.txt");
  std::vector<RepoObject> marked;
  // An id beginning with the marker is an ordinary (here unknown) folder id.
  EXPECT_EQ(conn_->listdir("/.corvaltine/a.txt", "!!!" + fake_.id_of("/a.txt"), marked).code, RESULT_NOT_FOUND);
}

TEST_F(Box, VersionsAreListedReadOnlyAndReadBack) {
  StandaloneScope standalone(false);
  fake_.put_file("/r.txt", "first", "2021-03-04T05:06:07Z");
  fake_.put_file("/r.txt", "second", "2021-03-05T05:06:07Z");
  fake_.put_file("/r.txt", "third");
  const std::string id = fake_.id_of("/r.txt");
  std::vector<RepoObject> versions;
  ASSERT_EQ(conn_->listdir("/.corvaltine/r.txt", "!!!" + id, versions).code, RESULT_SUCCESS);
  ASSERT_EQ(versions.size(), 2u);
  std::map<std::string, RepoObject> by_name;
  for (const RepoObject& v : versions) by_name[v.name] = v;
  ASSERT_TRUE(by_name.contains("r.txt - 2021-03-04T05-06-07Z"));
  const RepoObject& first = by_name["r.txt - 2021-03-04T05-06-07Z"];
  EXPECT_EQ(first.permissions, 0555);
  EXPECT_EQ(first.isdir, 0);
  EXPECT_EQ(first.size, 5);
  EXPECT_EQ(read_all("/.corvaltine/r.txt/v1", first.id, 0, 5, 5), "first");
  EXPECT_EQ(read_all("/.corvaltine/r.txt/v2", by_name["r.txt - 2021-03-05T05-06-07Z"].id, 0, 6, 6), "second");

  std::vector<RepoObject> none;
  EXPECT_EQ(conn_->listdir("/.corvaltine/gone", "!!!999999", none).code, RESULT_NOT_FOUND);
  EXPECT_TRUE(none.empty());
}

TEST_F(Box, MkdirRenameMoveAndRemove) {
  const ConnectionResult made = conn_->mkdir("new", "0", 0);
  ASSERT_EQ(made.code, RESULT_SUCCESS);
  EXPECT_EQ(made.object.name, "new");
  EXPECT_EQ(made.object.isdir, 1);
  EXPECT_TRUE(fake_.is_folder("/new"));
  // A name already taken: the conflict code, nothing duplicated.
  EXPECT_EQ(conn_->mkdir("new", "0", 0).code, RESULT_CONFLICT);
  EXPECT_EQ(fake_.paths(), std::vector<std::string>{"/new"});

  const std::string file = fake_.put_file("/new/a.txt", "abc");
  const std::string other = fake_.put_folder("/other");
  const ConnectionResult moved = conn_->rename("/new/a.txt", file, made.object.id, "/other/b.txt", other, false);
  ASSERT_EQ(moved.code, RESULT_SUCCESS);
  EXPECT_EQ(moved.object.name, "b.txt");
  EXPECT_EQ(fake_.file("/other/b.txt"), "abc");
  const auto put = sent("/2.0/files/" + file);
  ASSERT_FALSE(put.empty());
  EXPECT_EQ(put.back().method, "PUT");
  EXPECT_EQ(put.back().body, R"({"name":"b.txt","parent":{"id":")" + other + R"("}})");

  ASSERT_EQ(conn_->rename("/new", made.object.id, "0", "/other/renamed", other, true).code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.is_folder("/other/renamed"));

  EXPECT_EQ(conn_->remove("/other/b.txt", file, false).code, RESULT_SUCCESS);
  EXPECT_EQ(sent("/2.0/files/" + file).back().header("if-match"), "*");
  fake_.put_file("/other/renamed/x", "x");
  EXPECT_EQ(conn_->remove("/other", other, true).code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.paths().empty());
  EXPECT_EQ(conn_->remove("/other", other, true).code, RESULT_NOT_FOUND);
}

TEST_F(Box, UploadsNewFilesAndNewVersionsAsFormData) {
  const ConnectionResult created = conn_->upload("/report.pdf", "x__cvtemp__1", "0", cached("%PDF-1"), nullptr);
  ASSERT_EQ(created.code, RESULT_SUCCESS);
  EXPECT_EQ(created.object.name, "report.pdf");
  EXPECT_EQ(created.object.mtime, 1600000000);
  EXPECT_EQ(fake_.file("/report.pdf"), "%PDF-1");
  const auto first = sent("/api/2.0/files/content");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("if-match"), "*");
  EXPECT_EQ(first[0].header("Content-Type"),
            "multipart/form-data; boundary=\"====ugJtyuuhLrKxfaiDew0fQHSqofPjhlz0Mckc\"");

  const ConnectionResult again = conn_->upload("/report.pdf", created.object.id, "0", cached("%PDF-2"), nullptr);
  ASSERT_EQ(again.code, RESULT_SUCCESS);
  EXPECT_EQ(again.object.id, created.object.id);
  EXPECT_EQ(fake_.file("/report.pdf"), "%PDF-2");
  EXPECT_EQ(fake_.versions("/report.pdf"), std::vector<std::string>{"%PDF-1"});
  EXPECT_EQ(sent("/api/2.0/files/" + created.object.id + "/content").size(), 1u);

  // A new file whose name is taken: the conflict code, the stored file untouched.
  EXPECT_EQ(conn_->upload("/report.pdf", "", "0", cached("other"), nullptr).code, RESULT_CONFLICT);
  EXPECT_EQ(fake_.file("/report.pdf"), "%PDF-2");

  const std::string big = pattern(3'000'000, 7);
  const ConnectionResult large = conn_->upload("/big.bin", "", "0", cached(big), nullptr);
  ASSERT_EQ(large.code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.file("/big.bin") == big);
}

TEST_F(Box, FilesAboveTheDirectLimitGoUpInAChunkedSession) {
  // Small limits stand in for the service's 50 MB, 8 MiB parts and 20 MB session minimum.
  fake_.set_upload_limits(1000, 256, 500);
  conn_->direct_upload_limit = 1000;
  const std::string content = pattern(1100, 11);
  fake_.core().clear_requests();
  const ConnectionResult created = conn_->upload("/movie.bin", "x__cvtemp__2", "0", cached(content), nullptr);
  ASSERT_EQ(created.code, RESULT_SUCCESS);
  EXPECT_EQ(created.object.name, "movie.bin");
  EXPECT_EQ(created.object.mtime, 1600000000);
  EXPECT_TRUE(fake_.file("/movie.bin") == content);
  EXPECT_EQ(sent("/api/2.0/files/content").size(), 0u);
  const auto opened = sent("/api/2.0/files/upload_sessions");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(opened[0].body),
            nlohmann::json::parse(R"({"file_size":1100,"file_name":"movie.bin","folder_id":"0"})"));
  const auto parts = requests_where([](const fakes::RecordedRequest& r) { return r.method == "PUT"; });
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].header("Content-Range"), "bytes 0-255/1100");
  EXPECT_EQ(parts[4].header("Content-Range"), "bytes 1024-1099/1100");
  EXPECT_EQ(parts[4].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(fake_.open_sessions(), 0u);

  // A new version; a smaller file still goes in one form.
  const std::string second = pattern(2000, 12);
  const ConnectionResult again = conn_->upload("/movie.bin", created.object.id, "0", cached(second), nullptr);
  ASSERT_EQ(again.code, RESULT_SUCCESS);
  EXPECT_EQ(again.object.id, created.object.id);
  EXPECT_TRUE(fake_.file("/movie.bin") == second);
  EXPECT_EQ(sent("/api/2.0/files/" + created.object.id + "/upload_sessions").size(), 1u);
  ASSERT_EQ(conn_->upload("/small.bin", "", "0", cached(pattern(999, 13)), nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(sent("/api/2.0/files/content").size(), 1u);

  // A taken name is the conflict code; a part that keeps failing ends the upload and its session;
  // so does a cancel.
  EXPECT_EQ(conn_->upload("/movie.bin", "", "0", cached(content), nullptr).code, RESULT_CONFLICT);
  fake_.script(reply("/api/2.0/files/upload_sessions/", 500, "<html>down</html>", "text/html", "PUT",
                     BoxConnection::kPartAttempts));
  EXPECT_EQ(conn_->upload("/other.bin", "", "0", cached(content), nullptr).code, RESULT_SERVER_ERROR);
  fake_.script(reply("/api/2.0/files/upload_sessions/", 412, R"({"code":"sha1_mismatch"})", "application/json", "POST"));
  EXPECT_EQ(conn_->upload("/other.bin", "", "0", cached(content), nullptr).code, ConnectionResult(412).code);
  bool cancel = true;
  EXPECT_EQ(conn_->upload("/other.bin", "", "0", cached(content), &cancel).code, RESULT_CANCELLED);
  EXPECT_FALSE(fake_.file("/other.bin").has_value());
  EXPECT_EQ(fake_.open_sessions(), 0u);
}

TEST_F(Box, TheFakeRefusesWhatTheServiceRefuses) {
  fake_.set_upload_limits(1000, 256, 500);
  // A form above the direct limit.
  EXPECT_NE(conn_->upload("/big.bin", "", "0", cached(pattern(1001, 1)), nullptr).code, RESULT_SUCCESS);
  // Parts off the part size or boundary, or with a wrong digest.
  std::unique_ptr<BoxConnection> probe = make_connection();
  HTTPConnectionRequest open(std::string(BoxConnection::kUploadBase) + "api/2.0/files/upload_sessions");
  open.method = "POST";
  open.json_body = {{"file_size", 600}, {"file_name", "p.bin"}, {"folder_id", "0"}};
  const HTTPConnectionResponse opened = probe->_perform(open);
  ASSERT_EQ(opened.code, 201);
  const std::string url =
      std::string(BoxConnection::kUploadBase) + "api/2.0/files/upload_sessions/" + nlohmann::json::parse(opened.body)["id"].get<std::string>();
  struct Case {
    const char* range;
    size_t size;
    const char* digest;
    int status;
  };
  const std::string part = pattern(256, 2);
  const Case cases[] = {
      {"bytes 0-99/600", 100, nullptr, 416},      // not the part size
      {"bytes 100-355/600", 256, nullptr, 416},   // off a boundary
      {"bytes 0-255/700", 256, nullptr, 416},     // not the session's size
      {"bytes 0-255/600", 256, "sha=AAAA", 412},  // wrong digest
  };
  for (const Case& c : cases) {
    HTTPConnectionRequest put(url);
    put.method = "PUT";
    put.body = part.substr(0, c.size);
    put.content_type = "application/octet-stream";
    put.headers["Content-Range"] = c.range;
    if (c.digest != nullptr) put.headers["Digest"] = c.digest;
    EXPECT_EQ(probe->_perform(put).code, c.status) << c.range;
  }
  // A listing offset above 10,000, and both ways of paging at once.
  for (const std::map<std::string, std::string>& query :
       {std::map<std::string, std::string>{{"offset", "10001"}}, {{"offset", "0"}, {"usemarker", "true"}}}) {
    HTTPConnectionRequest list(std::string(BoxConnection::kApiBase) + "2.0/folders/0/items");
    list.query = query;
    EXPECT_EQ(probe->_perform(list).code, 400) << query.begin()->second;
  }
}

TEST_F(Box, FoldersBeyondTheOffsetLimitArePagedByMarker) {
  StandaloneScope standalone(true);
  // A limit of 10 and pages of 4 stand in for the service's 10,000 and 1,000.
  fake_.set_max_offset(10);
  fake_.set_page_size(4);
  conn_->max_list_offset = 10;
  const std::string big = fake_.put_folder("/huge");
  for (int i = 0; i < 30; ++i) fake_.put_file("/huge/f" + std::to_string(i), "");
  fake_.core().clear_requests();
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("/huge", big, entries).code, RESULT_SUCCESS);
  std::set<std::string> names;
  for (const RepoObject& ro : entries) names.insert(ro.name);
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(entries.size(), 30u);
  const auto pages = sent("/2.0/folders/" + big + "/items");
  ASSERT_EQ(pages.size(), 1u + 8u);  // the first page by offset tells the size
  for (size_t i = 1; i < pages.size(); ++i) {
    EXPECT_NE(pages[i].target.find("usemarker=true"), std::string::npos) << pages[i].target;
    EXPECT_EQ(pages[i].target.find("offset="), std::string::npos) << pages[i].target;
    EXPECT_EQ(pages[i].target.find("marker=m") != std::string::npos, i > 1) << pages[i].target;
  }
  // A folder within the limit keeps offset paging.
  fake_.core().clear_requests();
  entries.clear();
  fake_.put_file("/small/a", "");
  ASSERT_EQ(conn_->listdir("/small", fake_.id_of("/small"), entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(sent("/2.0/folders/" + fake_.id_of("/small") + "/items").at(0).target.find("usemarker"), std::string::npos);
}

TEST_F(Box, ReadsRangesThroughTheContentRedirectWhateverTheHeaderCase) {
  const std::string content = pattern(3'000'000, 3);
  const std::string id = fake_.put_file("/data.bin", content);
  for (const char* header : {"Location", "location"}) {
    fake_.set_location_header(header);
    EXPECT_TRUE(read_all("/data.bin", id, 0, 3'000'000, 3'000'000) == content) << header;
    EXPECT_TRUE(read_all("/data.bin", id, 2'500'000, 100, 3'000'000) == content.substr(2'500'000, 100)) << header;
  }
  // Content answered without a redirect is read as it comes.
  fake_.set_content_redirect(false);
  EXPECT_TRUE(read_all("/data.bin", id, 0, 1000, 3'000'000) == content.substr(0, 1000));
  EXPECT_EQ(conn_->content_url(id), "");
}

TEST_F(Box, QuotaReportsWhatIsLeft) {
  fake_.set_space(400, 1000);
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{600, 1000}));
  fake_.set_space(1500, 1000);
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{0, 1000}));
  fake_.script(reply("/2.0/users/me", 500, "<html>down</html>", "text/html"));
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(Box, RefusedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  fake_.put_file("/a", "1");
  fake_.revoke_tokens();
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("", "0", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.token_requests(), 1);
  EXPECT_EQ(conn_->access_token, "box-access-1");
  // A refresh the service refuses ends in the status result, not in a listing.
  fake_.revoke_tokens();
  fake_.set_refresh_token("something-else");
  entries.clear();
  EXPECT_NE(conn_->listdir("", "0", entries).code, RESULT_SUCCESS);
  EXPECT_TRUE(entries.empty());
}

TEST_F(Box, ErrorsGiveTheirCodesAndNeverAListing) {
  StandaloneScope standalone(true);
  fake_.put_file("/a", "1");
  fake_.put_file("/b", "2");
  fake_.put_file("/c", "3");
  fake_.set_page_size(2);
  struct Case {
    const char* name;
    BoxFake::Scripted reply;
    int code;
  };
  const std::string html = "<html><body>Bad gateway</body></html>";
  const std::string kItems = "/2.0/folders/0/items";
  const std::vector<Case> cases = {
      {"403", reply(kItems, 403, R"({"type":"error","status":403})"), RESULT_FORBIDDEN},
      {"404", reply(kItems, 404, R"({"type":"error","status":404})"), RESULT_NOT_FOUND},
      {"429 stays", reply(kItems, 429, "{}", "application/json", "", 3, {{"Retry-After", "0"}}), RESULT_RATE_LIMITED},
      {"502 html", reply(kItems, 502, html, "text/html"), RESULT_SERVER_ERROR},
      {"not json", reply(kItems, 200, html, "text/html"), RESULT_FAILURE},
  };
  for (const Case& c : cases) {
    fake_.script(c.reply);
    std::vector<RepoObject> entries;
    EXPECT_EQ(conn_->listdir("", "0", entries).code, c.code) << c.name;
    EXPECT_TRUE(entries.empty()) << c.name;
  }
  // The second page fails: no short listing comes back.
  std::vector<RepoObject> entries;
  fake_.script(reply(kItems, 200,
                     R"({"total_count":3,"entries":[{"type":"file","id":"1","name":"a","modified_at":"2020-01-02T03:04:05Z"}],)"
                     R"("offset":0,"limit":1})"));
  fake_.script(reply(kItems, 500, html, "text/html"));
  EXPECT_EQ(conn_->listdir("", "0", entries).code, RESULT_SERVER_ERROR);
  EXPECT_TRUE(entries.empty());

  // A pushed-back request is sent again after the wait it asks for.
  fake_.script(reply(kItems, 429, "{}", "application/json", "", 1, {{"Retry-After", "1"}}));
  entries.clear();
  EXPECT_EQ(conn_->listdir("", "0", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 3u);

  // A connection cut in the middle of the reply is a transport failure.
  fake_.core().add_fault(cut(kItems));
  entries.clear();
  EXPECT_EQ(conn_->listdir("", "0", entries).code, RESULT_TRANSPORT);
  EXPECT_TRUE(entries.empty());

  // Changes answer with the code of the refusal, and a malformed success is no success.
  fake_.script(reply("/2.0/folders", 403, "{}", "application/json", "POST"));
  EXPECT_EQ(conn_->mkdir("x", "0", 0).code, RESULT_FORBIDDEN);
  fake_.script(reply("/2.0/folders", 201, "[]", "application/json", "POST"));
  EXPECT_EQ(conn_->mkdir("x", "0", 0).code, RESULT_FAILURE);
  fake_.script(reply("/api/2.0/files/content", 503, html, "text/html"));
  EXPECT_EQ(conn_->upload("/n", "", "0", cached("n"), nullptr).code, RESULT_SERVER_ERROR);
  fake_.script(reply("/api/2.0/files/content", 201, R"({"total_count":0})"));
  EXPECT_EQ(conn_->upload("/n", "", "0", cached("n"), nullptr).code, RESULT_FAILURE);
  bool cancel = true;
  EXPECT_EQ(conn_->upload("/n", "", "0", cached("n"), &cancel).code, RESULT_CANCELLED);
  EXPECT_FALSE(fake_.file("/n").has_value());
  EXPECT_EQ(conn_->rename("/a", "424242", "0", "/z", "0", false).code, RESULT_NOT_FOUND);
}

// A file whose size is negative could only be listed and then not found: the listing hands it on as the
// server gives it, and the merge leaves it out while the rest of the listing becomes rows. A folder's
// size means nothing.
TEST_F(Box, AFileOfNegativeSizeIsLeftOutOfTheListing) {
  StandaloneScope standalone(true);
  fake_.script(reply("/2.0/folders/0/items", 200,
                     R"({"total_count":4,"offset":0,"limit":1000,"entries":[)"
                     R"({"type":"file","id":"1","name":"minus","size":-1,"modified_at":"2020-01-02T03:04:05Z"},)"
                     R"({"type":"file","id":"2","name":"far minus","size":-9223372036854775807,)"
                     R"("modified_at":"2020-01-02T03:04:05Z"},)"
                     R"({"type":"folder","id":"3","name":"dir","size":-1,"modified_at":"2020-01-02T03:04:05Z"},)"
                     R"({"type":"file","id":"4","name":"kept","size":7,"modified_at":"2020-01-02T03:04:05Z"}]})"));
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("", "0", entries).code, RESULT_SUCCESS);
  std::map<std::string, int64_t> listed;
  for (const RepoObject& e : entries) listed[e.name] = e.isdir ? 0 : e.size;
  EXPECT_EQ(listed, (std::map<std::string, int64_t>{
                        {"minus", -1}, {"far minus", -9223372036854775807}, {"dir", 0}, {"kept", 7}}));

  ::mkdir((tmp_ / "drive").c_str(), 0755);
  FilesDB db(tmp_ / "drive", tmp_ / "drive/", "/mnt", nullptr, FilesDB::Options{});
  db.merge_listing("", std::move(entries));
  std::map<std::string, int64_t> rows;
  for (const RepoObject& r : db.list_dir("/").second) {
    if (r.name != "." && r.name != "..") rows[r.name] = r.size;
  }
  EXPECT_EQ(rows, (std::map<std::string, int64_t>{{"dir", 0}, {"kept", 7}}));
}

}  // namespace
