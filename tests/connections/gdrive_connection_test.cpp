// The Google Drive backend against the fake Drive API: listings with pages, duplicate names, shortcuts,
// capabilities, the virtual root folders, shared drives, the revisions view, multipart uploads, folders,
// renames and moves, trashing, ranged reads, the quota, and the error paths (a revoked token with and
// without a working refresh, 403, 404, 429, an HTML 5xx, a cut connection, a reply that is not JSON).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "connections/gdrive_connection.h"
#include "connections/oauth_connection_fixture.h"
#include "fakes/gdrive_fake.h"
#include "fs/files_db.h"

namespace {

using fakes::GDriveFake;

class GDrive : public oauth_tests::OAuthConnectionTest<GDriveFake, GDriveConnection> {
 protected:
  void SetUp() override {
    saved_standalone_ = standalone_mode;
    standalone_mode = false;
    start_fake({GDriveFake::kHost}, /*manual_clock=*/true);
    std::filesystem::create_directories(tmp_ / "drive");
    db_ = std::make_unique<FilesDB>(tmp_ / "drive", tmp_ / "drive/", "/mnt", nullptr, FilesDB::Options{});
    conn_ = make_connection();
  }
  void TearDown() override {
    conn_.reset();
    db_.reset();
    standalone_mode = saved_standalone_;
    OAuthConnectionTest::TearDown();
  }

  std::unique_ptr<GDriveConnection> make_connection(const std::string& remote_path = "") {
    std::map<std::string, std::string> options;
    if (!remote_path.empty()) options["remotePath"] = remote_path;
    return signed_in(std::make_unique<GDriveConnection>(db_.get()), "gdrive", options, fake_.token(),
                     GDriveFake::kRefreshToken, 3000);
  }

  std::vector<fakes::RecordedRequest> sent(const std::string& method, const std::string& path) {
    return requests_where([&](const fakes::RecordedRequest& r) { return r.method == method && r.path == path; });
  }
  static std::string query_of(const fakes::RecordedRequest& r, const std::string& key) {
    httplib::Params params;
    const size_t q = r.target.find('?');
    if (q != std::string::npos) httplib::detail::parse_query_text(r.target.substr(q + 1), params);
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }
  // Streaming reads wait for the transfer on the real clock.
  std::string read(const std::string& path, const std::string& id, int64_t offset, int64_t length, int64_t total) {
    platform::set_clock(nullptr);
    std::string buffer(static_cast<size_t>(length), '\0');
    int64_t count = 0;
    const ConnectionResult r = conn_->download(path, id, buffer.data(), offset, length, total, &count);
    conn_->close_handle(path);
    platform::set_clock(&clock_);
    if (r.code != RESULT_SUCCESS) return "code " + std::to_string(r.code);
    buffer.resize(static_cast<size_t>(count));
    return buffer;
  }
  static std::map<std::string, RepoObject> by_name(const std::vector<RepoObject>& entries) {
    std::map<std::string, RepoObject> out;
    for (const auto& e : entries) out[e.name] = e;
    return out;
  }

  bool saved_standalone_ = true;
  std::unique_ptr<FilesDB> db_;
};

TEST_F(GDrive, TheRootListsEveryPageSortedWithShortcutsCapabilitiesAndTheVirtualFolders) {
  fake_.add_file("", "b.txt", "hello", "2021-03-04T05:06:07.890Z");
  fake_.add_folder("", "Locked", {{"capabilities", {{"canAddChildren", false}, {"canModifyContent", false}}}});
  fake_.add_file("", "ro.bin", "x", "2021-01-01T00:00:00Z", {{"capabilities", {{"canModifyContent", false}}}});
  const std::string doc = fake_.add_document("", "Plan", "application/vnd.google-apps.document");
  fake_.set_page_size(2);
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("", "", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Locked", "Plan.url", "b.txt", "ro.bin", ".corvaltine",
                                                      "Shared with Me", "Shared Drives"}));
  EXPECT_EQ(conn_->root_id(), GDriveFake::kRootId);
  EXPECT_EQ(sent("GET", "/drive/v3/files/root").size(), 1u);
  const auto lists = sent("GET", "/drive/v3/files");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(query_of(lists[0], "q"), std::string("'") + GDriveFake::kRootId + "' in parents and trashed = false");
  EXPECT_EQ(query_of(lists[0], "pageSize"), "1000");
  EXPECT_EQ(query_of(lists[0], "fields"), "*");
  EXPECT_EQ(query_of(lists[0], "supportsTeamDrives"), "true");
  EXPECT_EQ(query_of(lists[0], "pageToken"), "");
  EXPECT_EQ(query_of(lists[1], "pageToken"), "page:2");

  auto m = by_name(entries);
  EXPECT_EQ(m["b.txt"].size, 5);
  EXPECT_EQ(m["b.txt"].mtime, 1614834367);
  EXPECT_EQ(m["b.txt"].permissions, 0755);
  EXPECT_EQ(m["b.txt"].parent_id, GDriveFake::kRootId);
  EXPECT_EQ(m["Locked"].isdir, 1);
  EXPECT_EQ(m["Locked"].permissions, 0555);
  EXPECT_EQ(m["ro.bin"].permissions, 0444);
  const std::string shortcut = "[InternetShortcut]\nURL=https://docs.google.com/document/d/" + doc + "/edit\n";
  EXPECT_EQ(m["Plan.url"].isdir, 0);
  EXPECT_EQ(m["Plan.url"].cache_file, shortcut);
  EXPECT_EQ(m["Plan.url"].size, static_cast<int64_t>(shortcut.size()));
  for (const char* v : {".corvaltine", "Shared with Me", "Shared Drives"}) {
    EXPECT_EQ(m[v].isdir, 1) << v;
    EXPECT_EQ(m[v].permissions, 0550) << v;
  }
  EXPECT_EQ(m["Shared with Me"].id, "sharedWithMe");
  EXPECT_EQ(m["Shared Drives"].id, "teamDrives");
}

TEST_F(GDrive, StandaloneRootShowsOnlySharedWithMeAndASubfolderRootNone) {
  const std::string sub = fake_.add_folder("", "Sub");
  fake_.add_file(sub, "in.txt", "1");
  standalone_mode = true;
  std::vector<RepoObject> root;
  ASSERT_EQ(conn_->listdir("", "", root).code, RESULT_SUCCESS);
  EXPECT_EQ(names(root), (std::vector<std::string>{"Sub", "Shared with Me"}));
  // A "/.corvaltine" path is an ordinary path then, an id with the marker an ordinary id.
  std::vector<RepoObject> marked;
  EXPECT_EQ(conn_->listdir("/Sub", "!!!" + sub, marked).code, RESULT_NOT_FOUND);

  conn_->root_folder_id = sub;
  std::vector<RepoObject> below;
  ASSERT_EQ(conn_->listdir("", "", below).code, RESULT_SUCCESS);
  EXPECT_EQ(names(below), (std::vector<std::string>{"in.txt"}));
}

TEST_F(GDrive, SameNamesKeepTheLaterTimeAndOnEqualTimesTheFirst) {
  struct Case {
    std::vector<std::string> times;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {{"1970-01-01T00:01:40Z", "1970-01-01T00:03:20Z"}, "1"},
      {{"1970-01-01T00:03:20Z", "1970-01-01T00:01:40Z"}, "0"},
      {{"1970-01-01T00:03:20Z", "1970-01-01T00:03:20Z"}, "0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string folder = fake_.add_folder("", "case" + std::to_string(i));
    std::vector<std::string> ids;
    for (size_t k = 0; k < cases[i].times.size(); ++k) {
      ids.push_back(fake_.add_file(folder, "same.txt", std::to_string(k), cases[i].times[k]));
    }
    std::vector<RepoObject> entries;
    ASSERT_EQ(conn_->listdir("/case" + std::to_string(i), folder, entries).code, RESULT_SUCCESS);
    ASSERT_EQ(entries.size(), 1u) << i;
    EXPECT_EQ(entries[0].id, ids[std::stoul(cases[i].kept)]) << i;
    // Nothing is removed on the server.
    for (const auto& id : ids) EXPECT_FALSE(fake_.resource(id)["trashed"].get<bool>());
  }
}

TEST_F(GDrive, SharedWithMeAndSharedDrivesListTheirContents) {
  fake_.add_file("", "theirs.txt", "t", "2021-01-01T00:00:00Z", {{"sharedWithMe", true}});
  const std::string drive = fake_.add_shared_drive("Team");
  const std::string inner = fake_.add_folder(drive, "Inner");
  fake_.add_file(inner, "deep.txt", "deep");
  fake_.add_file(drive, "top.txt", "top");
  conn_->root_id();

  std::vector<RepoObject> shared;
  ASSERT_EQ(conn_->listdir("/Shared with Me", "sharedWithMe", shared).code, RESULT_SUCCESS);
  EXPECT_EQ(names(shared), (std::vector<std::string>{"theirs.txt"}));
  EXPECT_EQ(query_of(sent("GET", "/drive/v3/files").back(), "q"),
            std::string("sharedWithMe = true and trashed = false and not '") + GDriveFake::kRootId + "' in parents");

  // A drive whose row is not stored yet lists nothing, with code 0.
  std::vector<RepoObject> early;
  EXPECT_EQ(conn_->listdir("/Shared Drives/Team", drive, early).code, RESULT_FAILURE);
  EXPECT_TRUE(early.empty());

  std::vector<RepoObject> drives;
  ASSERT_EQ(conn_->listdir("/Shared Drives", "teamDrives", drives).code, RESULT_SUCCESS);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].name, "Team");
  EXPECT_EQ(drives[0].id, drive);
  EXPECT_EQ(drives[0].permissions, 0775);
  db_->put("/Shared Drives/Team", drives[0], true);

  std::vector<RepoObject> top;
  ASSERT_EQ(conn_->listdir("/Shared Drives/Team", drive, top).code, RESULT_SUCCESS);
  EXPECT_EQ(names(top), (std::vector<std::string>{"Inner", "top.txt"}));
  const auto req = sent("GET", "/drive/v3/files").back();
  EXPECT_EQ(query_of(req, "q"), "'" + drive + "' in parents and trashed = false");
  EXPECT_EQ(query_of(req, "teamDriveId"), drive);
  EXPECT_EQ(query_of(req, "corpora"), "teamDrive");
  EXPECT_EQ(query_of(req, "includeTeamDriveItems"), "true");

  std::vector<RepoObject> deep;
  ASSERT_EQ(conn_->listdir("/Shared Drives/Team/Inner", inner, deep).code, RESULT_SUCCESS);
  EXPECT_EQ(names(deep), (std::vector<std::string>{"deep.txt"}));
}

TEST_F(GDrive, TheRevisionsViewListsFilesAsFoldersAndReadsEachRevision) {
  const std::string docs = fake_.add_folder("", "Docs");
  const std::string file = fake_.add_file("", "report.pdf", "new bytes", "2022-01-01T00:00:00Z");
  fake_.add_revision(file, "rOld", "2021-03-04T05:06:07.890Z", "report.pdf", "old");
  fake_.add_revision(file, "rNote", "2020-01-02T03:04:05Z", "notes", "n", false);

  std::vector<RepoObject> view;
  ASSERT_EQ(conn_->listdir("/.corvaltine", "corvaltine", view).code, RESULT_SUCCESS);
  auto m = by_name(view);
  EXPECT_EQ(names(view), (std::vector<std::string>{"Docs", "report.pdf", "Shared with Me", "Shared Drives"}));
  EXPECT_EQ(m["Docs"].id, docs);
  EXPECT_EQ(m["report.pdf"].isdir, 1);
  EXPECT_EQ(m["report.pdf"].id, "!!!" + file);

  std::vector<RepoObject> revisions;
  ASSERT_EQ(conn_->listdir("/.corvaltine/report.pdf", "!!!" + file, revisions).code, RESULT_SUCCESS);
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions[0].name, "notes - 2020-01-02T03-04-05Z");
  EXPECT_EQ(revisions[0].size, 0);
  EXPECT_EQ(revisions[1].name, "report - 2021-03-04T05-06-07.890Z.pdf");
  EXPECT_EQ(revisions[1].id, file + "|rOld");
  EXPECT_EQ(revisions[1].size, 3);
  EXPECT_EQ(revisions[1].permissions, 0550);
  EXPECT_EQ(revisions[1].isdir, 0);
  EXPECT_EQ(query_of(sent("GET", "/drive/v3/files/" + file + "/revisions").at(0), "fields"),
            "kind,nextPageToken,revisions(id,modifiedTime,originalFilename,size)");

  EXPECT_EQ(read("/.corvaltine/report.pdf/r", file + "|rOld", 0, 3, 3), "old");
  EXPECT_EQ(sent("GET", "/drive/v3/files/" + file + "/revisions/rOld").size(), 1u);

  // An id with the marker later in it is an ordinary id.
  std::vector<RepoObject> odd;
  EXPECT_EQ(conn_->listdir("/x", "x!!!", odd).code, RESULT_NOT_FOUND);
}

TEST_F(GDrive, SharedDrivesAndRevisionsAreListedToTheLastPage) {
  fake_.set_page_size(5);
  std::set<std::string> made;
  for (int i = 0; i < 12; ++i) made.insert(fake_.add_shared_drive("Team " + std::to_string(i)));
  const std::string file = fake_.add_file("", "log.txt", "now", "2022-01-01T00:00:00Z");
  for (int i = 0; i < 6; ++i) {
    fake_.add_revision(file, "r" + std::to_string(i), "2021-01-0" + std::to_string(i + 1) + "T00:00:00Z", "log.txt",
                       std::string(static_cast<size_t>(i), 'x'));
  }
  conn_->root_id();

  std::vector<RepoObject> drives;
  ASSERT_EQ(conn_->listdir("/Shared Drives", "teamDrives", drives).code, RESULT_SUCCESS);
  std::set<std::string> listed;
  for (const RepoObject& d : drives) listed.insert(d.id);
  EXPECT_EQ(listed, made);
  EXPECT_EQ(sent("GET", "/drive/v3/teamdrives").size(), 3u);
  EXPECT_EQ(query_of(sent("GET", "/drive/v3/teamdrives").at(1), "pageToken"), "page:5");

  std::vector<RepoObject> revisions;
  ASSERT_EQ(conn_->listdir("/.corvaltine/log.txt", "!!!" + file, revisions).code, RESULT_SUCCESS);
  EXPECT_EQ(revisions.size(), 7u);  // the six earlier ones and the current one
  EXPECT_EQ(sent("GET", "/drive/v3/files/" + file + "/revisions").size(), 2u);

  // A page that fails fails the whole list, with nothing added.
  fake_.script({"/drive/v3/teamdrives", 200, R"({"teamDrives":[{"id":"d1","name":"One"}],"nextPageToken":"page:1"})"});
  fake_.script({"/drive/v3/teamdrives", 404, R"({"error":{"code":404,"message":"gone"}})"});
  std::vector<RepoObject> cut;
  EXPECT_EQ(conn_->listdir("/Shared Drives", "teamDrives", cut).code, RESULT_NOT_FOUND);
  EXPECT_TRUE(cut.empty());
  fake_.script({"/drive/v3/files/" + file + "/revisions", 200,
                R"({"revisions":[{"id":"a","modifiedTime":"2020-01-01T00:00:00Z","originalFilename":"log.txt"}],)"
                R"("nextPageToken":"page:1"})"});
  fake_.script({"/drive/v3/files/" + file + "/revisions", 404, R"({"error":{"code":404,"message":"gone"}})"});
  EXPECT_EQ(conn_->listdir("/.corvaltine/log.txt", "!!!" + file, cut).code, RESULT_NOT_FOUND);
  EXPECT_TRUE(cut.empty());
}

TEST_F(GDrive, UploadsNewAndExistingFilesAsMultipartWithLineFeeds) {
  const std::string docs = fake_.add_folder("", "Docs");
  auto fd = cached("first content", 1614834367);
  bool cancel = false;
  ConnectionResult created = conn_->upload("/Docs/notes.txt", "__cvtemp__0123456789", docs, fd, &cancel);
  ASSERT_EQ(created.code, RESULT_SUCCESS);
  EXPECT_EQ(created.object.name, "notes.txt");
  EXPECT_EQ(created.object.parent_id, docs);
  EXPECT_EQ(fake_.content(created.object.id), "first content");
  const auto post = sent("POST", "/upload/drive/v3/files").at(0);
  EXPECT_EQ(post.header("Content-Type"), "multipart/related;boundary=tgAuubftOwXzilzUce7rGMBkedDwxjt6Ewqj");
  EXPECT_EQ(query_of(post, "uploadType"), "multipart");
  EXPECT_EQ(post.body,
            "--tgAuubftOwXzilzUce7rGMBkedDwxjt6Ewqj\nContent-Type: application/json; charset=UTF-8\n\n"
            "{\"mimeType\":\"text/plain\",\"modifiedTime\":\"2021-03-04T05:06:07.00Z\",\"name\":\"notes.txt\","
            "\"parents\":[\"" + docs + "\"]}\n\n--tgAuubftOwXzilzUce7rGMBkedDwxjt6Ewqj\n\nfirst content\n"
            "--tgAuubftOwXzilzUce7rGMBkedDwxjt6Ewqj--");

  ConnectionResult replaced = conn_->upload("/Docs/README", created.object.id, docs, cached("second"), &cancel);
  ASSERT_EQ(replaced.code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.content(created.object.id), "second");
  const auto patch = sent("PATCH", "/upload/drive/v3/files/" + created.object.id).at(0);
  EXPECT_EQ(patch.body.find("parents"), std::string::npos);
  EXPECT_EQ(patch.body.find("mimeType"), std::string::npos);
}

TEST_F(GDrive, FoldersRenamesMovesTrashAndRangedReads) {
  const std::string a = fake_.add_folder("", "A");
  ConnectionResult made = conn_->mkdir("B", GDriveFake::kRootId, 1600000000);
  ASSERT_EQ(made.code, RESULT_SUCCESS);
  EXPECT_EQ(made.object.isdir, 1);
  EXPECT_EQ(fake_.find_path("B"), made.object.id);
  EXPECT_EQ(conn_->mkdir("C", "missing", 1600000000).code, RESULT_NOT_FOUND);

  const std::string f = fake_.add_file(a, "f.txt", "0123456789");
  ASSERT_EQ(conn_->rename("/A/f.txt", f, a, "/A/g.txt", a, false).code, RESULT_SUCCESS);
  const auto within = sent("PATCH", "/drive/v3/files/" + f).back();
  EXPECT_EQ(query_of(within, "addParents"), "");
  EXPECT_EQ(query_of(within, "removeParents"), "");
  ConnectionResult moved = conn_->rename("/A/g.txt", f, a, "/B/h.txt", made.object.id, false);
  ASSERT_EQ(moved.code, RESULT_SUCCESS);
  EXPECT_EQ(moved.object.parent_id, made.object.id);
  EXPECT_EQ(fake_.find_path("B/h.txt"), f);
  EXPECT_EQ(fake_.find_path("A/g.txt"), "");

  struct Name {
    std::string to;
    std::string sent;
  };
  for (const Name& n : std::vector<Name>{{"/B/Plan.url", "Plan"},
                                         {"/B/Plan.webloc", "Plan"},
                                         {"/B/a.url.webloc", "a"},
                                         {"/B/x.url.txt", "x.url.txt"}}) {
    ASSERT_EQ(conn_->rename("", f, made.object.id, n.to, made.object.id, false).code, RESULT_SUCCESS);
    EXPECT_EQ(fake_.resource(f)["name"], n.sent) << n.to;
  }

  EXPECT_EQ(read("/B/x.url.txt", f, 4, 4, 10), "4567");
  EXPECT_EQ(read("/B/x.url.txt", f, 0, 10, 10), "0123456789");

  ASSERT_EQ(conn_->remove("/B/x.url.txt", f, false).code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.resource(f)["trashed"].get<bool>());
  EXPECT_EQ(conn_->remove("/gone", "nope", false).code, RESULT_NOT_FOUND);
}

TEST_F(GDrive, QuotaWithAndWithoutALimit) {
  struct Case {
    int64_t limit;
    int64_t usage;
    std::pair<uint64_t, uint64_t> expected;
  };
  for (const Case& c : std::vector<Case>{{-1, 5, {GDriveConnection::kDefaultLimit - 5, GDriveConnection::kDefaultLimit}},
                                         {1000, 1000, {1000, 1000}},
                                         {1000, 400, {600, 1000}}}) {
    fake_.set_quota(c.limit, c.usage);
    EXPECT_EQ(conn_->get_quota(), c.expected) << c.limit << " " << c.usage;
  }
  fake_.core().add_fault({fakes::Fault::status, "/drive/v3/about", 403, "", {}, 1});
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(GDrive, ARevokedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  fake_.add_file("", "a.txt", "a");
  fake_.revoke_access_token();
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("/x", GDriveFake::kRootId, entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(fake_.refreshes(), 1u);
  EXPECT_EQ(conn_->access_token, fake_.token());

  // A refresh the service refuses too: a failure, never an empty listing.
  fake_.revoke_access_token();
  conn_->refresh_token = "withdrawn";
  std::vector<RepoObject> refused;
  const ConnectionResult r = conn_->listdir("/x", GDriveFake::kRootId, refused);
  EXPECT_NE(r.code, RESULT_SUCCESS);
  EXPECT_TRUE(refused.empty());
  bool cancel = false;
  EXPECT_NE(conn_->upload("/n.txt", "", GDriveFake::kRootId, cached("n"), &cancel).code, RESULT_SUCCESS);
}

TEST_F(GDrive, ListingFailuresGiveTheirCodesAndAddNothing) {
  const std::string folder = fake_.add_folder("", "F");
  for (int i = 0; i < 5; ++i) fake_.add_file(folder, "f" + std::to_string(i), "x");
  fake_.set_page_size(2);
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  struct Case {
    const char* what;
    std::vector<fakes::Fault> faults;
    int code;
    size_t entries;
  };
  using fakes::Fault;
  const std::vector<Case> cases = {
      {"403", {{Fault::status, "/drive/v3/files", 403, "", {}, 1}}, RESULT_FORBIDDEN, 0},
      {"404", {{Fault::status, "/drive/v3/files", 404, "", {}, 1}}, RESULT_NOT_FOUND, 0},
      {"429 once", {{Fault::status, "/drive/v3/files", 429, "", {}, 1}}, RESULT_SUCCESS, 5},
      {"429 always", {{Fault::status, "/drive/v3/files", 429, "", {}, 10}}, RESULT_RATE_LIMITED, 0},
      {"HTML 502", {{Fault::status, "/drive/v3/files", 502, html, {}, 10}}, RESULT_SERVER_ERROR, 0},
      {"HTML 502 once", {{Fault::status, "/drive/v3/files", 502, html, {}, 1}}, RESULT_SUCCESS, 5},
      {"cut", {{Fault::cut, "/drive/v3/files", 0, "", {}, 1}}, RESULT_SUCCESS, 5},
      {"cut always", {{Fault::cut, "/drive/v3/files", 0, "", {}, 10}}, RESULT_TRANSPORT, 0},
      {"not JSON", {{Fault::non_json, "/drive/v3/files", 0, "", {}, 1}}, RESULT_FAILURE, 0},
      {"third page 403",
       {{Fault::slow, "/drive/v3/files", 0, "", {}, 2}, {Fault::status, "/drive/v3/files", 403, "", {}, 1}},
       RESULT_FORBIDDEN,
       0},
  };
  for (const Case& c : cases) {
    fake_.core().clear_faults();
    for (const auto& f : c.faults) fake_.core().add_fault(f);
    std::vector<RepoObject> entries;
    EXPECT_EQ(conn_->listdir("/F", folder, entries).code, c.code) << c.what;
    EXPECT_EQ(entries.size(), c.entries) << c.what;
  }
}

TEST_F(GDrive, UploadFailuresMarkTheFileFailedAndGiveTheirCodes) {
  const std::string html = "<html><body>Server Error</body></html>";
  using Scripted = GDriveFake::Scripted;
  struct Case {
    const char* what;
    std::optional<Scripted> reply;
    std::string parent;
    int code;
  };
  const std::vector<Case> cases = {
      {"missing parent", std::nullopt, "gone", RESULT_NOT_FOUND},
      {"HTML 500", Scripted{"/upload/", 500, html, "text/html", 1}, GDriveFake::kRootId, RESULT_SERVER_ERROR},
      {"429", Scripted{"/upload/", 429, "", "application/json", 1}, GDriveFake::kRootId, RESULT_RATE_LIMITED},
      {"403", Scripted{"/upload/", 403, "", "application/json", 1}, GDriveFake::kRootId, RESULT_FORBIDDEN},
      {"not JSON", Scripted{"/upload/", 200, html, "text/html", 1}, GDriveFake::kRootId, RESULT_FAILURE},
      // Last: the server may drop the connection or refuse the unread body first; any failure will do.
      {"cut", std::nullopt, GDriveFake::kRootId, -1},
  };
  for (const Case& c : cases) {
    if (c.reply) fake_.script(*c.reply);
    if (std::string(c.what) == "cut") fake_.core().add_fault({fakes::Fault::cut, "/upload/", 0, "", {}, 1});
    auto fd = cached("body");
    bool cancel = false;
    ConnectionResult r;
    EXPECT_NO_THROW(r = conn_->upload("/u.txt", "", c.parent, fd, &cancel)) << c.what;
    if (c.code < 0) {
      EXPECT_NE(r.code, RESULT_SUCCESS) << c.what;
    } else {
      EXPECT_EQ(r.code, c.code) << c.what;
    }
    EXPECT_EQ(fd->upload_failed(), 1) << c.what;
  }
  EXPECT_EQ(fake_.find_path("u.txt"), "");
}

TEST_F(GDrive, AFolderIsCreatedOnceWhateverTheFailure) {
  using Scripted = GDriveFake::Scripted;
  struct Case {
    const char* name;
    std::optional<Scripted> reply;
    int code;
  };
  const std::vector<Case> cases = {
      {"after429", Scripted{"/drive/v3/files", 429, "", "application/json", 1}, RESULT_SUCCESS},
      {"after502", Scripted{"/drive/v3/files", 502, "<html>Bad Gateway</html>", "text/html", 1}, RESULT_SERVER_ERROR},
      // Last (see the upload failures).
      {"afterCut", std::nullopt, -1},
  };
  for (const Case& c : cases) {
    if (c.reply) {
      fake_.script(*c.reply);
    } else {
      fake_.core().add_fault({fakes::Fault::cut, "/drive/v3/files", 0, "", {}, 1});
    }
    fake_.core().clear_requests();
    const ConnectionResult r = conn_->mkdir(c.name, GDriveFake::kRootId, 1600000000);
    if (c.code < 0) {
      EXPECT_NE(r.code, RESULT_SUCCESS) << c.name;
    } else {
      EXPECT_EQ(r.code, c.code) << c.name;
    }
    // Only a request the service pushed back is sent again.
    EXPECT_EQ(sent("POST", "/drive/v3/files").size(), c.code == RESULT_SUCCESS ? 2u : 1u) << c.name;
  }
}

TEST_F(GDrive, RootIdAsksOnceAndRewritesTheRootRow) {
  RepoObject root;
  root.id = "root";
  root.isdir = 1;
  db_->put("", root, true);
  EXPECT_EQ(conn_->root_id(), GDriveFake::kRootId);
  EXPECT_EQ(conn_->root_id(), GDriveFake::kRootId);
  EXPECT_EQ(sent("GET", "/drive/v3/files/root").size(), 1u);
  EXPECT_EQ(db_->get("").second.id, GDriveFake::kRootId);
  EXPECT_EQ(conn_->cached_root_id(), GDriveFake::kRootId);
}

}  // namespace
