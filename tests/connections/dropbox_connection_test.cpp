// The Dropbox backend against the fake Dropbox API: listings with pages and mapped names, folders,
// uploads in one request and in sessions, moves, deletions, ranged reads, the space usage, and the
// error paths (a revoked token, 409, 429, an HTML 503, a cut connection, a reply that is not JSON).
#include <gtest/gtest.h>

#include "connections/dropbox_connection.h"
#include "connections/oauth_connection_fixture.h"
#include "fakes/dropbox_fake.h"
#include "fakes/scripted_parent.h"

namespace {

using fakes::DropboxFake;

using oauth_tests::pattern;

class Dropbox : public oauth_tests::OAuthConnectionTest<DropboxFake, DropboxConnection> {
 protected:
  void SetUp() override {
    start_fake({DropboxFake::kApiHost, DropboxFake::kContentHost}, /*manual_clock=*/true);
    conn_ = make_connection();
  }

  std::unique_ptr<DropboxConnection> make_connection(const std::string& remote_path = "") {
    std::map<std::string, std::string> options;
    if (!remote_path.empty()) options["remotePath"] = remote_path;
    return signed_in(std::make_unique<DropboxConnection>(), "dropbox", options, fake_.token());
  }

  size_t count(const std::string& path) { return sent(path).size(); }
  std::vector<fakes::RecordedRequest> sent(const std::string& path) {
    return requests_where([&](const fakes::RecordedRequest& r) { return r.path == path; });
  }
};

TEST_F(Dropbox, ListsEveryPageWithMappedNamesAndTimes) {
  fake_.put_file("/Docs/~!report.docx", "abc", "2021-03-04T05:06:07Z");
  fake_.put_folder("/Docs/sub");
  fake_.put_file("/Docs/b.txt", "hello");
  fake_.set_page_size(1);
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("/Docs", "", entries).code, RESULT_SUCCESS);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(count("/2/files/list_folder"), 1u);
  EXPECT_EQ(count("/2/files/list_folder/continue"), 2u);
  std::map<std::string, RepoObject> by_name;
  for (auto& e : entries) by_name[e.name] = e;
  ASSERT_TRUE(by_name.contains("~$report.docx"));
  EXPECT_EQ(by_name["~$report.docx"].size, 3);
  EXPECT_EQ(by_name["~$report.docx"].mtime, 1614834367);
  EXPECT_EQ(by_name["~$report.docx"].permissions, 0755);
  EXPECT_EQ(by_name["sub"].isdir, 1);
  EXPECT_TRUE(by_name["b.txt"].id.starts_with("id:"));
}

TEST_F(Dropbox, TheRootIsTheEmptyPathAndThePrefixIsPutInFront) {
  fake_.put_folder("/Docs/x");
  std::vector<RepoObject> root;
  ASSERT_EQ(conn_->listdir("/", "", root).code, RESULT_SUCCESS);
  EXPECT_EQ(nlohmann::json::parse(sent("/2/files/list_folder").at(0).body)["path"], "");
  auto prefixed = make_connection("Docs");
  std::vector<RepoObject> docs;
  ASSERT_EQ(prefixed->listdir("/", "", docs).code, RESULT_SUCCESS);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "x");
  EXPECT_EQ(nlohmann::json::parse(sent("/2/files/list_folder").at(1).body)["path"], "/Docs");
}

TEST_F(Dropbox, DeletedEntriesAreMarkedAndCarryTheirPathAsId) {
  nlohmann::json e = {{".tag", "deleted"}, {"name", "x"}, {"path_display", "/A/x"}};
  RepoObject ro = DropboxConnection::ro_from_json(e);
  EXPECT_EQ(ro.deleted, 1);
  EXPECT_EQ(ro.isdir, 1);
  EXPECT_EQ(ro.id, "/A/x");
}

TEST_F(Dropbox, NonAsciiNamesTravelEscapedInTheArgumentHeader) {
  platform::set_clock(nullptr);  // streaming reads wait on the real clock
  EXPECT_EQ(DropboxConnection::api_arg({{"path", "/é\x7f"}}), "{\"path\":\"/\\u00e9\\u007f\"}");
  ASSERT_EQ(conn_->upload("/Über/naïve ☃.txt", "", "", cached("snow"), nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.file("/Über/naïve ☃.txt"), "snow");
  std::vector<char> buf(16);
  int64_t n = 0;
  const std::string id = fake_.metadata("/Über/naïve ☃.txt")["id"];
  ASSERT_EQ(conn_->download("/Über/naïve ☃.txt", id, buf.data(), 0, 4, 4, &n).code, RESULT_SUCCESS);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), "snow");
}

TEST_F(Dropbox, FoldersMovesAndDeletionsReachTheStore) {
  ConnectionResult made = conn_->mkdir("~$x", "/", 0);
  ASSERT_EQ(made.code, RESULT_SUCCESS);
  EXPECT_TRUE(made.object.isdir);
  EXPECT_TRUE(fake_.is_folder("/~$x"));  // folders keep the name as given
  ASSERT_EQ(conn_->mkdir("a", "/", 0).code, RESULT_SUCCESS);
  EXPECT_EQ(conn_->mkdir("a", "/", 0).code, RESULT_CONFLICT);
  fake_.put_file("/a/f.txt", "f");
  ConnectionResult moved = conn_->rename("/a/f.txt", "", "", "/a/g.txt", "", false);
  ASSERT_EQ(moved.code, RESULT_SUCCESS);
  EXPECT_EQ(moved.object.name, "g.txt");
  ASSERT_EQ(conn_->rename("/a", "", "", "/b", "", true).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.file("/b/g.txt"), "f");
  fake_.put_file("/c.txt", "c");
  EXPECT_EQ(conn_->rename("/b/g.txt", "", "", "/c.txt", "", false).code, RESULT_CONFLICT);
  ASSERT_EQ(conn_->remove("/b", "", true).code, RESULT_SUCCESS);
  EXPECT_FALSE(fake_.exists("/b/g.txt"));
  EXPECT_EQ(conn_->remove("/b", "", true).code, RESULT_CONFLICT);  // the service answers 409 not_found
  fake_.put_file("/~!lock", "l");
  ASSERT_EQ(conn_->remove("/~$lock", "", false).code, RESULT_SUCCESS);
  EXPECT_FALSE(fake_.exists("/~!lock"));
}

TEST_F(Dropbox, ASmallFileGoesInOneRequestWithItsLengthAndTime) {
  const std::string content = pattern(100000, 1);
  ConnectionResult r = conn_->upload("/a/~$b.docx", "", "", cached(content, 1600000000), nullptr);
  ASSERT_EQ(r.code, RESULT_SUCCESS);
  EXPECT_EQ(r.object.name, "~$b.docx");
  EXPECT_EQ(fake_.file("/a/~!b.docx"), content);
  auto up = sent("/2/files/upload");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("Content-Length"), "100000");
  auto arg = nlohmann::json::parse(up[0].header("Dropbox-API-Arg"));
  EXPECT_EQ(arg["mode"], "overwrite");
  EXPECT_EQ(arg["client_modified"], "2020-09-13T12:26:40Z");
}

TEST_F(Dropbox, ALargeFileGoesInSessionPiecesAndIsCommittedWhole) {
  const std::string content = pattern(120'000'000, 2);
  ConnectionResult r = conn_->upload("/big.bin", "", "", cached(content), nullptr);
  ASSERT_EQ(r.code, RESULT_SUCCESS) << r.message;
  EXPECT_EQ(count("/2/files/upload_session/start"), 1u);
  auto appends = sent("/2/files/upload_session/append_v2");
  ASSERT_EQ(appends.size(), 2u);
  const nlohmann::json first = nlohmann::json::parse(appends[0].header("Dropbox-API-Arg"));
  EXPECT_EQ(first, nlohmann::json({{"cursor", {{"session_id", first["cursor"]["session_id"]}, {"offset", 50000000}}}}));
  EXPECT_TRUE(first["cursor"]["session_id"].is_string());
  EXPECT_EQ(nlohmann::json::parse(appends[1].header("Dropbox-API-Arg"))["cursor"]["offset"], 100000000);
  auto finish = sent("/2/files/upload_session/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(finish[0].header("Dropbox-API-Arg"))["cursor"]["offset"], 120000000);
  EXPECT_TRUE(fake_.file("/big.bin") == content);
  EXPECT_EQ(fake_.open_sessions(), 0u);
}

TEST_F(Dropbox, ExactlyTheThresholdIsOneStartPieceAndTheCommit) {
  const std::string content = pattern(50'000'000, 3);
  ASSERT_EQ(conn_->upload("/edge.bin", "", "", cached(content), nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(count("/2/files/upload_session/start"), 1u);
  EXPECT_EQ(count("/2/files/upload_session/append_v2"), 0u);
  EXPECT_TRUE(fake_.file("/edge.bin") == content);
}

TEST_F(Dropbox, AFailedPieceEndsTheSessionWithoutACommit) {
  fake_.script({"/2/files/upload_session/append_v2", 503, "<html><body>Service Unavailable</body></html>", "text/html", {},
                DropboxConnection::kPieceAttempts});
  ConnectionResult r = conn_->upload("/big.bin", "", "", cached(pattern(60'000'000, 4)), nullptr);
  EXPECT_EQ(r.code, RESULT_SERVER_ERROR);
  EXPECT_EQ(count("/2/files/upload_session/finish"), 0u);
  EXPECT_FALSE(fake_.exists("/big.bin"));
}

TEST_F(Dropbox, APieceRefusedOnceIsSentAgainWithTheSameBytes) {
  fake_.script({"/2/files/upload_session/append_v2", 429, R"({"error_summary":"too_many_requests/.."})", "application/json",
                {{"Retry-After", "3"}}, 1});
  const std::string content = pattern(60'000'000, 5);
  ASSERT_EQ(conn_->upload("/big.bin", "", "", cached(content), nullptr).code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.file("/big.bin") == content);
  auto sleeps = clock_.sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::seconds(3)), sleeps.end());
}

TEST_F(Dropbox, ACancelledSessionIsNotCommitted) {
  bool cancel = true;
  EXPECT_EQ(conn_->upload("/big.bin", "", "", cached(pattern(60'000'000, 6)), &cancel).code, RESULT_CANCELLED);
  EXPECT_EQ(count("/2/files/upload_session/finish"), 0u);
  EXPECT_EQ(conn_->upload("/small.bin", "", "", cached("x"), &cancel).code, RESULT_CANCELLED);
}

TEST_F(Dropbox, RangedReadsGetTheAskedBytes) {
  platform::set_clock(nullptr);  // streaming reads wait on the real clock
  const std::string content = pattern(10'000'000, 7);
  fake_.put_file("/r.bin", content);
  const std::string id = fake_.metadata("/r.bin")["id"];
  std::vector<char> buf(9'500'000);
  int64_t n = 0;
  ASSERT_EQ(conn_->download("/r.bin", id, buf.data(), 400'000, 9'500'000, 10'000'000, &n).code, RESULT_SUCCESS);
  ASSERT_EQ(n, 9'500'000);
  EXPECT_TRUE(std::string(buf.data(), 9'500'000) == content.substr(400'000, 9'500'000));
  ASSERT_EQ(conn_->download("/r.bin", id, buf.data(), 9'999'990, 10, 10'000'000, &n).code, RESULT_SUCCESS);
  EXPECT_EQ(n, 10);
  auto reads = sent("/2/files/download");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(nlohmann::json::parse(reads.at(0).header("Dropbox-API-Arg"))["path"], id);
  EXPECT_FALSE(reads.at(0).has_header("Content-Type"));
}

TEST_F(Dropbox, SpaceUsageAndAFullAccount) {
  fake_.set_space(500, 2000);
  EXPECT_EQ(conn_->get_quota(), std::make_pair(uint64_t{1500}, uint64_t{2000}));
  fake_.set_space(2000, 2000);
  EXPECT_EQ(conn_->get_quota(), std::make_pair(uint64_t{0}, uint64_t{2000}));
  fake_.script({"/2/users/get_space_usage", 200, "<html>maintenance</html>", "text/html", {}, 1});
  EXPECT_EQ(conn_->get_quota().first, UINT64_MAX);  // unknown: the drive keeps its figures
}

// Each failure gives its code, and a listing that failed hands back no rows at all.
TEST_F(Dropbox, ErrorPathsGiveTheirCodeAndNeverAnEmptyListing) {
  struct Case {
    const char* what;
    std::function<void()> inject;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"409 not found", [] {}, RESULT_CONFLICT},
      {"HTML 503 every time",
       [&] {
         fake_.script({"/2/files/list_folder", 503, "<html>down</html>", "text/html", {}, 10});
       },
       RESULT_SERVER_ERROR},
      {"429 with a long Retry-After",
       [&] {
         fake_.script({"/2/files/list_folder", 429, R"({"error":{"retry_after":600}})", "application/json",
                       {{"Retry-After", "600"}}, 1});
       },
       RESULT_RATE_LIMITED},
      {"malformed JSON",
       [&] { fake_.script({"/2/files/list_folder", 200, "<html>maintenance</html>", "text/html", {}, 1}); },
       RESULT_FAILURE},
      {"entries without names",
       [&] { fake_.script({"/2/files/list_folder", 200, R"({"entries":[{"id":"id:9"}],"has_more":false})", "application/json", {}, 1}); },
       RESULT_FAILURE},
      {"second page refused",
       [&] {
         fake_.set_page_size(1);
         fake_.script({"/2/files/list_folder/continue", 403, R"({"error_summary":"x"})", "application/json", {}, 1});
       },
       RESULT_FORBIDDEN},
      {"cut connection", [&] { fake_.core().add_fault({fakes::Fault::cut, "/2/files/list_folder", 0, "", {}, 10}); },
       RESULT_TRANSPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.put_file("/d/one", "1");
    fake_.put_file("/d/two", "2");
    c.inject();
    std::vector<RepoObject> entries;
    const std::string path = std::string(c.what) == "409 not found" ? "/missing" : "/d";
    EXPECT_EQ(conn_->listdir(path, "", entries).code, c.code);
    EXPECT_TRUE(entries.empty());
    fake_.core().clear_faults();
    fake_.clear_scripts();
    fake_.set_page_size(1000);
  }
}

TEST_F(Dropbox, ATransientFailureIsRetriedAfterTheAskedPause) {
  fake_.put_file("/d/one", "1");
  fake_.script({"/2/files/list_folder", 429, "{}", "application/json", {{"Retry-After", "2"}}, 1});
  fake_.script({"/2/files/list_folder", 503, "<html>busy</html>", "text/html", {}, 1});
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("/d", "", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
  auto sleeps = clock_.sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::seconds(2)), sleeps.end());
}

TEST_F(Dropbox, ARevokedTokenIsReportedAndANewOneAskedFor) {
  fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::string("second-token");
    return std::nullopt;
  });
  fake_.put_file("/d/one", "1");
  fake_.set_token("other");
  std::vector<RepoObject> entries;
  EXPECT_EQ(conn_->listdir("/d", "", entries).code, RESULT_FAILURE);
  EXPECT_TRUE(entries.empty());
  auto lines = parent.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CORVALTINE_UPDATE_ACCESS_TOKEN:invalid"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CORVALTINE_CONNECT_OAUTHFAILURE"), lines.end());
  EXPECT_EQ(conn_->authorized.load(), 0);
  // The next request asks the controlling application and goes out with its answer.
  fake_.set_token("second-token");
  ASSERT_EQ(conn_->listdir("/d", "", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
  lines = parent.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CORVALTINE_UPDATE_ACCESS_TOKEN:second-token"), lines.end());
}

TEST_F(Dropbox, AnUploadRefusedByAnHtmlPageFailsWithoutThrowing) {
  fake_.script({"/2/files/upload", 503, "<html>down</html>", "text/html", {}, 1});
  EXPECT_EQ(conn_->upload("/x.txt", "", "", cached("x"), nullptr).code, RESULT_SERVER_ERROR);
  fake_.put_folder("/x.txt");
  EXPECT_EQ(conn_->upload("/x.txt", "", "", cached("x"), nullptr).code, RESULT_CONFLICT);
}

}  // namespace
