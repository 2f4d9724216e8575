// The Bramblecove backend against the fake service: set-up from the options, the item model, listings
// with lock files, folders, uploads as chunked form-data, moves, deletions, ranged reads, the activity
// feed, the "remotePath" folder applied to every request, and the error paths (401 with a token
// refresh, 403, 404, 409, 429, an HTML 5xx, a cut connection, a reply that is not JSON).
#include <gtest/gtest.h>

#include "connections/bramblecove_connection.h"
#include "connections/oauth_connection_fixture.h"
#include "fakes/bramblecove_fake.h"

namespace {

using fakes::BramblecoveFake;

using oauth_tests::pattern;

class Bramblecove : public oauth_tests::OAuthConnectionTest<BramblecoveFake, BramblecoveConnection> {
 protected:
  void SetUp() override {
    start_fake({BramblecoveFake::kHost});
    conn_ = make_connection();
  }

  std::unique_ptr<BramblecoveConnection> make_connection(const std::string& remote = "") {
    std::map<std::string, std::string> options = {{"host", BramblecoveFake::kHost}};
    if (!remote.empty()) options["remotePath"] = remote;
    return signed_in(std::make_unique<BramblecoveConnection>(), "bramblecove", options, "bramblecove-test-token",
                     "bramblecove-refresh-token");
  }

  std::vector<fakes::RecordedRequest> sent(const std::string& method) {
    return requests_where([&](const fakes::RecordedRequest& r) { return r.method == method; });
  }

  std::string read_all(BramblecoveConnection& c, const std::string& path, int64_t offset, int64_t length,
                       int64_t total, ConnectionResult* result = nullptr) {
    return read_range(c, path, "", offset, length, total, result);
  }

  static std::map<std::string, const RepoObject*> by_name(const std::vector<RepoObject>& entries) {
    std::map<std::string, const RepoObject*> out;
    for (const RepoObject& e : entries) out[e.name] = &e;
    return out;
  }
};

TEST_F(Bramblecove, SetUpFromTheOptions) {
  struct Case {
    const char* host;
    const char* remote;  // nullptr: option absent
    std::string base;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"", nullptr, "", ""},
      {"files.example.org", "Work", "https://files.example.org", "/Work"},
      {"https://files.example.org/", "/Work/", "https://files.example.org", "/Work"},
      {"HTTPS://files.example.org:8443/bc", "/", "HTTPS://files.example.org:8443/bc", ""},
      {"http://127.0.0.1:8000", "/a b/#c", "http://127.0.0.1:8000", "/a b/#c"},
      {"ftp://files.example.org", nullptr, "", ""},
      {"files example.org", nullptr, "", ""},
      {"https://", nullptr, "", ""},
      {"http:///files", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    BramblecoveConnection conn;
    conn.options["host"] = c.host;
    if (c.remote != nullptr) conn.options["remotePath"] = c.remote;
    conn.finish_setup();
    EXPECT_EQ(conn.api_base(), c.base) << c.host;
    EXPECT_EQ(conn.token_url, c.base + "/oauth/token") << c.host;
    EXPECT_EQ(conn.path_prefix, c.prefix) << c.host;
  }
  BramblecoveConnection conn;
  EXPECT_EQ(conn.root_id(), "0");
  EXPECT_TRUE(conn.uses_listdirfull());
  EXPECT_EQ(conn.uses_root_path, 0);
  EXPECT_EQ(conn.auth_type.load(), AUTH_OAUTH2);
  EXPECT_EQ(conn.client_id, BramblecoveFake::kClientId);
  EXPECT_EQ(conn.client_secret, BramblecoveFake::kClientSecret);
  EXPECT_EQ(conn.get_quota(), (std::pair<uint64_t, uint64_t>{10'995'116'277'760, 10'995'116'277'760}));
}

TEST_F(Bramblecove, ItemModel) {
  const int64_t before = platform::unix_now();
  const nlohmann::json cases = nlohmann::json::parse(R"([
    {"entry": {"name":"n","id":42,"parent_id":7,"folder":false,"size":12,"mtime":1600000000},
     "id":"42","parent":"7","isdir":0,"size":12,"mtime":1600000000},
    {"entry": {"name":"s","id":"ab-1","parent_id":"root","folder":false,"size":"big","etag":"e1","path":"/s"},
     "id":"ab-1","parent":"root","isdir":0,"size":0,"mtime":0,"etag":"e1","path":"/s"},
    {"entry": {"name":"d","id":1,"parent_id":0,"mtime":"late"},
     "id":"1","parent":"0","isdir":1,"size":0,"mtime":0},
    {"entry": {"name":"x","id":"1","parent_id":"0","folder":"no","symlink":true,"deleted":true,"operation":"update"},
     "id":"1","parent":"0","isdir":1,"size":0,"symlink":1,"deleted":1,"operation":"update"},
    {"entry": {"name":"f","id":"1","parent_id":"0","folder":false,"deleted":"yes","symlink":false},
     "id":"1","parent":"0","isdir":0,"size":0,"mtime":0}
  ])");
  for (const auto& c : cases) {
    const RepoObject ro = BramblecoveConnection::ro_from_json(c["entry"]);
    SCOPED_TRACE(c["entry"].dump());
    EXPECT_EQ(ro.name, c["entry"]["name"].get<std::string>());
    EXPECT_EQ(ro.id, c["id"].get<std::string>());
    EXPECT_EQ(ro.parent_id, c["parent"].get<std::string>());
    EXPECT_EQ(ro.isdir, c["isdir"].get<int>());
    EXPECT_EQ(ro.size, c["size"].get<int64_t>());
    EXPECT_EQ(ro.permissions, 0755);
    EXPECT_EQ(ro.symlink, c.value("symlink", 0));
    EXPECT_EQ(ro.deleted, c.value("deleted", 0));
    EXPECT_EQ(ro.etag, c.value("etag", std::string()));
    EXPECT_EQ(ro.path, c.value("path", std::string()));
    EXPECT_EQ(ro.operation, c.value("operation", std::string()));
    if (c.contains("mtime")) {
      EXPECT_EQ(ro.mtime, c["mtime"].get<int32_t>());
    } else {
      EXPECT_GE(ro.mtime, before);  // a folder without a time is as new as now
    }
  }
  for (const char* bad : {R"({"id":1,"parent_id":2})", R"({"name":"a","parent_id":2})",
                          R"({"name":"a","id":1,"parent_id":"2"})", R"({"name":"a","id":"1","parent_id":2})"}) {
    EXPECT_THROW(BramblecoveConnection::ro_from_json(nlohmann::json::parse(bad)), nlohmann::json::exception) << bad;
  }
}

TEST_F(Bramblecove, ListsFoldersWithEscapedPathsAndBothKindsOfIds) {
  fake_.put_file("/a b/#1 x.txt", "one", 1600000001);
  fake_.put_folder("/a b/sub");
  for (const bool string_ids : {false, true}) {
    SCOPED_TRACE(string_ids);
    fake_.set_string_ids(string_ids);
    fake_.core().clear_requests();
    std::vector<RepoObject> entries;
    ASSERT_EQ(conn_->listdir("/a b", "", entries).code, RESULT_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    auto named = by_name(entries);
    ASSERT_TRUE(named.contains("#1 x.txt") && named.contains("sub"));
    EXPECT_EQ(named["#1 x.txt"]->size, 3);
    EXPECT_EQ(named["#1 x.txt"]->isdir, 0);
    EXPECT_EQ(named["#1 x.txt"]->mtime, 1600000001);
    EXPECT_EQ(named["sub"]->isdir, 1);
    EXPECT_EQ(named["sub"]->parent_id, named["#1 x.txt"]->parent_id);
    EXPECT_EQ(named["sub"]->id.starts_with("s"), string_ids) << named["sub"]->id;
    const auto gets = sent("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].target, "/api/v2/files/a%20b?verb=ls");
  }
  // The root, named "" or "/".
  for (const char* root : {"", "/"}) {
    std::vector<RepoObject> entries;
    ASSERT_EQ(conn_->listdir(root, "0", entries).code, RESULT_SUCCESS);
    ASSERT_EQ(entries.size(), 1u) << root;
    EXPECT_EQ(entries[0].name, "a b");
  }
  std::vector<RepoObject> entries;
  EXPECT_EQ(conn_->listdir("/missing", "", entries).code, RESULT_NOT_FOUND);
  EXPECT_TRUE(entries.empty());
}

TEST_F(Bramblecove, LockFilesMakeTheLockedDocumentReadOnlyInEitherOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // in the order the service lists them
    std::map<std::string, int32_t> permissions;
  };
  const std::vector<Case> cases = {
      {"document first", {"report.docx", "~$report.docx", "other.docx"},
       {{"report.docx", 0555}, {"~$report.docx", 0555}, {"other.docx", 0755}}},
      {"lock first", {"~$report.docx", "report.docx"}, {{"report.docx", 0555}, {"~$report.docx", 0555}}},
      {"lock without its document", {"~$gone.docx", "gone.docx.bak"}, {{"~$gone.docx", 0555}, {"gone.docx.bak", 0755}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json contents = nlohmann::json::array();
    uint64_t id = 1;
    for (const std::string& n : c.names) contents.push_back({{"name", n}, {"id", ++id}, {"parent_id", 1}, {"folder", false}});
    fake_.script(reply("/api/v2/files", 200, nlohmann::json{{"contents", contents}}.dump(), "application/json", "GET"));
    std::vector<RepoObject> entries;
    ASSERT_EQ(conn_->listdir("/docs", "", entries).code, RESULT_SUCCESS);
    ASSERT_EQ(entries.size(), c.names.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, c.names[i]);  // the service's order is kept
      EXPECT_EQ(entries[i].permissions, c.permissions.at(entries[i].name)) << entries[i].name;
    }
  }
}

TEST_F(Bramblecove, UploadsAsChunkedFormDataWithTheFilePartFirst) {
  fake_.put_folder("/docs dir");
  struct Case {
    std::string path;
    std::string content;
    std::string part_type;
  };
  const std::vector<Case> cases = {
      {"/docs dir/notes #1.txt", "hello", "text/plain"},
      {"/docs dir/empty", "", "application/octet-stream"},
      {"//docs dir//photo.JPG", "jpeg?", "application/octet-stream"},  // looked up case-sensitively
      {"/docs dir/big.bin", pattern(3'000'000, 5), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ConnectionResult r = conn_->upload(c.path, "", "", cached(c.content, 1600000123), nullptr);
    ASSERT_EQ(r.code, RESULT_SUCCESS);
    const std::string stored_path = "/docs dir/" + c.path.substr(c.path.rfind('/') + 1);
    EXPECT_EQ(r.object.name, stored_path.substr(10));
    EXPECT_EQ(r.object.size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(r.object.mtime, 1600000123);
    EXPECT_EQ(r.object.isdir, 0);
    EXPECT_TRUE(fake_.file(stored_path) == c.content);
    const BramblecoveFake::Upload u = fake_.uploads().back();
    EXPECT_EQ(u.filename, stored_path.substr(10));
    EXPECT_EQ(u.content_type, c.part_type);
    EXPECT_EQ(u.attributes, (nlohmann::json{{"created_at", "1600000123"}, {"modified_at", "1600000123"}}));
    EXPECT_TRUE(u.chunked);
    const auto posts = sent("POST");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back().header("Content-Type"),
              "multipart/form-data; boundary=\"====ugJtyuuhLrKxfaiDew0fQHSqofPjhlz0Mckc\"");
    EXPECT_FALSE(posts.back().has_header("Content-Length"));
    EXPECT_EQ(posts.back().header("Authorization"), "Bearer bramblecove-test-token");
  }
  EXPECT_EQ(sent("POST").back().target, "/api/v2/files/bramblecove/docs%20dir/big.bin");
  // A new content replaces the old one; a parent that is gone and a folder in the way are refused.
  ASSERT_EQ(conn_->upload("/docs dir/empty", "", "", cached("now full"), nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.file("/docs dir/empty"), "now full");
  EXPECT_EQ(conn_->upload("/nowhere/a", "", "", cached("a"), nullptr).code, RESULT_NOT_FOUND);
  EXPECT_EQ(conn_->upload("/docs dir", "", "", cached("a"), nullptr).code, RESULT_CONFLICT);
  bool cancel = true;
  EXPECT_EQ(conn_->upload("/docs dir/c", "", "", cached("c"), &cancel).code, RESULT_CANCELLED);
  EXPECT_FALSE(fake_.file("/docs dir/c").has_value());
}

TEST_F(Bramblecove, MkdirMoveAndRemove) {
  ASSERT_EQ(conn_->mkdir("new dir", "", 1600000000).code, RESULT_SUCCESS);
  ASSERT_EQ(conn_->mkdir("inner#1", "/new dir", 1600000001).code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.is_folder("/new dir/inner#1"));
  EXPECT_EQ(fake_.mtime_of("/new dir/inner#1"), 1600000001);
  const auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].target, "/api/v2/mkdir_batch");
  EXPECT_EQ(posts[1].header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(posts[1].body),
            nlohmann::json::parse(R"([{"name":"inner#1","parent_id":"/new dir","modified_at":"1600000001"}])"));
  EXPECT_EQ(conn_->mkdir("new dir", "/", 0).code, RESULT_CONFLICT);
  EXPECT_EQ(conn_->mkdir("x", "/missing", 0).code, RESULT_NOT_FOUND);

  fake_.put_file("/a/x", "ex");
  fake_.core().clear_requests();
  const ConnectionResult moved = conn_->rename("/a/x", "1", "2", "/new dir/y #2", "3", false);
  ASSERT_EQ(moved.code, RESULT_SUCCESS);
  EXPECT_EQ(moved.object.name, "y #2");
  EXPECT_EQ(moved.object.size, 2);
  EXPECT_EQ(fake_.file("/new dir/y #2"), "ex");
  EXPECT_FALSE(fake_.file("/a/x").has_value());
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/v2/files/new%20dir/y%20%232?op=move&srcpath=/a/x");
  EXPECT_TRUE(puts[0].body.empty());
  // A folder moves with what it holds.
  ASSERT_EQ(conn_->rename("/new dir", "", "", "/a/moved", "", true).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.file("/a/moved/y #2"), "ex");
  EXPECT_TRUE(fake_.is_folder("/a/moved/inner#1"));
  EXPECT_EQ(conn_->rename("/nothing", "", "", "/a/z", "", false).code, RESULT_NOT_FOUND);
  fake_.put_file("/a/taken", "t");
  EXPECT_EQ(conn_->rename("/a/moved/y #2", "", "", "/a/taken", "", false).code, RESULT_CONFLICT);

  ASSERT_EQ(conn_->remove("/a/moved", "", true).code, RESULT_SUCCESS);
  EXPECT_EQ(sent("DELETE").back().target, "/api/v2/files/bramblecove/a/moved");
  EXPECT_EQ(fake_.paths(), (std::vector<std::string>{"/a", "/a/taken"}));
  EXPECT_EQ(conn_->remove("/a/moved", "", true).code, RESULT_NOT_FOUND);
}

TEST_F(Bramblecove, ReadsRangesWithAltMedia) {
  const std::string content = pattern(3'000'000, 3);
  fake_.put_file("/data #1.bin", content);
  EXPECT_TRUE(read_all(*conn_, "/data #1.bin", 0, 3'000'000, 3'000'000) == content);
  EXPECT_TRUE(read_all(*conn_, "/data #1.bin", 2'500'000, 100, 3'000'000) == content.substr(2'500'000, 100));
  bool seen = false;
  for (const auto& r : sent("GET")) seen |= r.target == "/api/v2/files/bramblecove/data%20%231.bin?alt=media";
  EXPECT_TRUE(seen);
  ConnectionResult missing;
  EXPECT_TRUE(read_all(*conn_, "/none", 0, 10, 10, &missing).empty());
  EXPECT_NE(missing.code, RESULT_SUCCESS);
}

TEST_F(Bramblecove, ThePrefixFolderHoldsEveryRequest) {
  fake_.put_folder("/Work");
  fake_.put_file("/outside.txt", "not the drive's");
  auto work = make_connection("Work");
  std::vector<RepoObject> entries;
  ASSERT_EQ(work->listdir("", "0", entries).code, RESULT_SUCCESS);
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(work->mkdir("d", "/", 0).code, RESULT_SUCCESS);
  ASSERT_EQ(work->upload("/d/f.txt", "", "", cached("in"), nullptr).code, RESULT_SUCCESS);
  ASSERT_EQ(work->upload("/g.txt", "", "", cached("gee"), nullptr).code, RESULT_SUCCESS);
  entries.clear();
  ASSERT_EQ(work->listdir("/d", "", entries).code, RESULT_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "f.txt");
  EXPECT_EQ(read_all(*work, "/d/f.txt", 0, 2, 2), "in");
  ASSERT_EQ(work->rename("/d/f.txt", "", "", "/h.txt", "", false).code, RESULT_SUCCESS);
  EXPECT_EQ(sent("PUT").back().target, "/api/v2/files/Work/h.txt?op=move&srcpath=/Work/d/f.txt");
  ASSERT_EQ(work->remove("/g.txt", "", false).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.paths(), (std::vector<std::string>{"/Work", "/Work/d", "/Work/h.txt", "/outside.txt"}));
  EXPECT_EQ(fake_.file("/outside.txt"), "not the drive's");
  // The same paths without the prefix reach the account's root.
  entries.clear();
  ASSERT_EQ(conn_->listdir("/", "0", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 2u);
}

TEST_F(Bramblecove, ActivityFeedNewestFirstWithItsCursor) {
  fake_.put_file("/one", "1");
  fake_.put_file("/a:b", "2");  // names with ":" are left out of the feed
  fake_.put_file("/two", "3");
  std::vector<RepoObject> entries;
  std::string cursor;
  ASSERT_EQ(conn_->listdirfull(entries, cursor).code, RESULT_SUCCESS);
  EXPECT_NE(sent("GET").back().target.find("activityCursor=0"), std::string::npos);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "two");
  EXPECT_EQ(entries[1].name, "one");
  for (const RepoObject& e : entries) EXPECT_EQ(e.operation, "");
  EXPECT_EQ(cursor, "3");

  ASSERT_EQ(conn_->rename("/one", "", "", "/uno", "", false).code, RESULT_SUCCESS);
  ASSERT_EQ(conn_->remove("/two", "", false).code, RESULT_SUCCESS);
  entries.clear();
  ASSERT_EQ(conn_->listdirfull(entries, cursor).code, RESULT_SUCCESS);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "two");
  EXPECT_EQ(entries[0].operation, "delete");
  EXPECT_EQ(entries[1].name, "uno");
  EXPECT_EQ(entries[1].operation, "move");
  EXPECT_EQ(cursor, "5");
  // The ":" rule belongs to the feed only.
  std::vector<RepoObject> listed;
  ASSERT_EQ(conn_->listdir("/", "0", listed).code, RESULT_SUCCESS);
  EXPECT_TRUE(by_name(listed).contains("a:b"));

  // A refused or malformed feed leaves the cursor where it was.
  for (const auto& r : {reply("/api/v2/activity", 503, "<html>down</html>", "text/html", "", 3),
                        reply("/api/v2/activity", 200, R"({"contents":[]})"),
                        reply("/api/v2/activity", 200, R"({"activityCursor":"9","contents":[{"File":{"name":"x","id":1,"parent_id":0},"Operation":5}]})")}) {
    fake_.script(r);
    entries.clear();
    EXPECT_NE(conn_->listdirfull(entries, cursor).code, RESULT_SUCCESS) << r.body;
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(cursor, "5");
  }
}

TEST_F(Bramblecove, RefusedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  fake_.put_file("/a", "1");
  fake_.revoke_tokens();
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("/", "0", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(fake_.token_requests(), 1);
  EXPECT_EQ(conn_->access_token, "bramblecove-access-1");
  EXPECT_EQ(conn_->refresh_token, "bramblecove-refresh-1");
  // A refresh the service refuses ends in a failure, not in a listing.
  fake_.revoke_tokens();
  fake_.set_refresh_token("something-else");
  entries.clear();
  EXPECT_NE(conn_->listdir("/", "0", entries).code, RESULT_SUCCESS);
  EXPECT_TRUE(entries.empty());
}

TEST_F(Bramblecove, ErrorsGiveTheirCodesAndNeverAListing) {
  fake_.put_file("/a", "1");
  const std::string html = "<html><body>Bad gateway</body></html>";
  const std::string kFiles = "/api/v2/files";
  struct Case {
    const char* name;
    BramblecoveFake::Scripted reply;
    int code;
  };
  const std::vector<Case> cases = {
      {"403", reply(kFiles, 403, R"({"error":{"code":403}})"), RESULT_FORBIDDEN},
      {"404", reply(kFiles, 404, R"({"error":{"code":404}})"), RESULT_NOT_FOUND},
      {"429 stays", reply(kFiles, 429, "{}", "application/json", "", 3, {{"Retry-After", "0"}}), RESULT_RATE_LIMITED},
      {"502 html stays", reply(kFiles, 502, html, "text/html", "", 3), RESULT_SERVER_ERROR},
      {"not json", reply(kFiles, 200, html, "text/html"), RESULT_FAILURE},
      {"contents not a list", reply(kFiles, 200, R"({"contents":{"name":"a","id":1,"parent_id":0}})"), RESULT_FAILURE},
      {"entry without a name", reply(kFiles, 200, R"({"contents":[{"id":1,"parent_id":0}]})"), RESULT_FAILURE},
      {"mixed ids", reply(kFiles, 200, R"({"contents":[{"name":"a","id":1,"parent_id":"0"}]})"), RESULT_FAILURE},
  };
  for (const Case& c : cases) {
    fake_.script(c.reply);
    std::vector<RepoObject> entries;
    EXPECT_EQ(conn_->listdir("/", "0", entries).code, c.code) << c.name;
    EXPECT_TRUE(entries.empty()) << c.name;
  }
  // Pushed back or failing once: sent again, after the wait asked for.
  for (const auto& r : {reply(kFiles, 429, "{}", "application/json", "", 1, {{"Retry-After", "1"}}),
                        reply(kFiles, 503, html, "text/html")}) {
    fake_.script(r);
    std::vector<RepoObject> entries;
    EXPECT_EQ(conn_->listdir("/", "0", entries).code, RESULT_SUCCESS) << r.status;
    EXPECT_EQ(entries.size(), 1u);
  }
  // A connection cut in the middle of the reply: a read is sent again; one cut each time is a
  // transport failure, and so is a change cut once (it may have been made).
  fakes::Fault cut;
  cut.kind = fakes::Fault::cut;
  cut.path_prefix = kFiles;
  for (const int times : {1, BramblecoveConnection::kCallAttempts}) {
    cut.times = times;
    fake_.core().add_fault(cut);
    std::vector<RepoObject> entries;
    EXPECT_EQ(conn_->listdir("/", "0", entries).code, times == 1 ? RESULT_SUCCESS : RESULT_TRANSPORT) << times;
    EXPECT_EQ(entries.size(), times == 1 ? 1u : 0u);
  }
  cut.times = 1;
  fake_.core().add_fault(cut);
  EXPECT_EQ(conn_->rename("/a", "", "", "/b", "", false).code, RESULT_TRANSPORT);
  EXPECT_EQ(fake_.file("/a"), "1");

  // Changes answer with the code of the refusal, and a malformed success is no success.
  fake_.script(reply("/api/v2/mkdir_batch", 403, "{}"));
  EXPECT_EQ(conn_->mkdir("x", "/", 0).code, RESULT_FORBIDDEN);
  fake_.script(reply("/api/v2/mkdir_batch", 200, html, "text/html"));
  EXPECT_EQ(conn_->mkdir("x", "/", 0).code, RESULT_FAILURE);
  fake_.script(reply("/api/v2/files/bramblecove/n", 503, html, "text/html", "POST"));
  EXPECT_EQ(conn_->upload("/n", "", "", cached("n"), nullptr).code, RESULT_SERVER_ERROR);
  fake_.script(reply("/api/v2/files/bramblecove/n", 200, "[]", "application/json", "POST"));
  EXPECT_EQ(conn_->upload("/n", "", "", cached("n"), nullptr).code, RESULT_FAILURE);
  fake_.script(reply("/api/v2/files/b", 200, html, "text/html", "PUT"));
  EXPECT_EQ(conn_->rename("/a", "", "", "/b", "", false).code, RESULT_FAILURE);
  fake_.script(reply("/api/v2/files/bramblecove/a", 500, html, "text/html", "DELETE", 3));
  EXPECT_EQ(conn_->remove("/a", "", false).code, RESULT_SERVER_ERROR);
  EXPECT_EQ(fake_.file("/a"), "1");
}

}  // namespace
