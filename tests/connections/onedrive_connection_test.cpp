// The OneDrive backend against the fake OneDrive API: endpoints per drive type, names, paged listings
// with "Shared with Me", SharePoint sites and libraries, versions, uploads in one PUT and in sessions,
// folders, renames and moves, deletions, reads through the content redirect, the quota, and the error
// paths (a stale token renewed, 403, 404, 409, 429, an HTML 500, a cut connection, a malformed reply),
// the change feed of the SharePoint libraries, and bad start input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/nativity.h"
#include "connections/oauth_connection_fixture.h"
#include "connections/onedrive_connection.h"
#include "core/cache_fd.h"
#include "core/transport.h"
#include "fakes/onedrive_fake.h"
#include "fakes/scripted_parent.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace {

using fakes::OneDriveFake;

using oauth_tests::pattern;

class OneDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock_);
    fake_.start();
    set_transport_overrides(fake_overrides());
    conn_ = make_connection({{"type", "onedrive"}, {"username", "me@example.com"}});
  }
  void TearDown() override {
    conn_.reset();
    set_transport_overrides(TransportOverrides{});
    platform::set_clock(nullptr);
  }

  TransportOverrides fake_overrides() {
    TransportOverrides o;
    o.connect_to = {fake_.core().connect_to(OneDriveFake::kPersonalHost),
                    fake_.core().connect_to(OneDriveFake::kLiveLogin),
                    fake_.core().connect_to(OneDriveFake::kOrgLogin),
                    fake_.core().connect_to(OneDriveFake::kSharePointHost)};
    o.ca_file = fake_.core().ca_file();
    return o;
  }

  std::unique_ptr<OneDriveConnection> make_connection(const std::map<std::string, std::string>& options) {
    auto c = std::make_unique<OneDriveConnection>();
    for (const auto& [k, v] : options) c->options[k] = v;
    c->finish_setup();
    c->access_token = fake_.token();
    c->refresh_token = fake_.refresh_token();
    c->token_expiry = static_cast<int32_t>(platform::unix_now() + 3600);
    c->authorized = 1;
    c->started = true;
    c->proxy_queried = 1;
    return c;
  }

  std::shared_ptr<CacheFD> cached(const std::string& content) {
    const std::string path = tmp_ / ("cache" + std::to_string(++files_));
    testing_support::write_file(path, content);
    auto fd = std::make_shared<CacheFD>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    fd->set_bytes_present(static_cast<int64_t>(content.size()));
    return fd;
  }

  size_t count(const std::string& prefix, const std::string& method = "") {
    size_t n = 0;
    for (const auto& r : fake_.core().requests()) {
      n += r.path.starts_with(prefix) && (method.empty() || r.method == method) ? 1 : 0;
    }
    return n;
  }

  std::string drive_qualified(const std::string& path) {
    return fake_.id_of(path) + "|" + std::string(OneDriveFake::kPersonalDrive);
  }

  platform::ManualClock clock_;
  testing_support::TempDir tmp_;
  int files_ = 0;
  OneDriveFake fake_;
  std::unique_ptr<OneDriveConnection> conn_;
};

TEST(OneDriveNames, SanitizingValidityAndPaths) {
  OneDriveConnection c;
  EXPECT_EQ(c.sanitize_name("a|b*c<d>e?f"), "abcdef");
  EXPECT_EQ(c.sanitize_name(" x:y "), "x y");
  EXPECT_EQ(c.sanitize_name("\\\"%"), "\\\"%");
  EXPECT_EQ(c.sanitize_name("::"), "");
  EXPECT_EQ(c.sanitized_name("a:b"), "a b");
  for (char bad : std::string("|\\:*?\"<>%")) EXPECT_FALSE(c.valid_name(std::string("a") + bad)) << bad;
  EXPECT_TRUE(c.valid_name("Report 2 (final).docx"));
  EXPECT_TRUE(c.valid_name(""));
  EXPECT_EQ(OneDriveConnection::item_id("A|B"), "A");
  EXPECT_EQ(OneDriveConnection::item_id("A|B|C"), "A");
  EXPECT_EQ(OneDriveConnection::item_id("A"), "A");
  EXPECT_EQ(split_path(""), "");
  EXPECT_EQ(split_path("/"), "");
  EXPECT_EQ(split_path("/a"), "a");
  EXPECT_EQ(split_path("/a/b/c"), "a");
  EXPECT_EQ(split_path("ab/c"), "b");
  std::string t = " \t\n x y \v\f\r";
  trim(t);
  EXPECT_EQ(t, "x y");
  EXPECT_EQ(c.max_cache_filesize(), 10'000'000'000);
}

TEST_F(OneDrive, EndpointsAndCredentialsPerDriveType) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string api_base;
    std::string resource;
    std::string token_url;
    bool announced;
  };
  const Case cases[] = {
      {{{"type", "onedrive"}, {"username", "me"}, {"remotePath", "Docs"}}, "https://api.onedrive.com/v1.0", "",
       "https://login.live.com/oauth20_token.srf", true},
      {{{"type", "onedrivebusiness"}, {"username", "https://contoso-my.sharepoint.com/ rest"},
        {"host", "https://contoso-my.sharepoint.com/_api/v2.0xyz"}},
       "https://contoso-my.sharepoint.com/_api/v2.0", "https://contoso-my.sharepoint.com/",
       "https://login.microsoftonline.com/common/oauth2/token", true},
      {{{"type", "sharepoint"}, {"username", "oauth"}, {"host", "https://contoso.sharepoint.com"}},
       "https://contoso.sharepoint.com/_api/v2.0", "oauth", "https://login.microsoftonline.com/common/oauth2/token",
       false},
      {{{"type", "sharepoint"}, {"username", "R"}, {"host", "https://contoso.sharepoint.com/sites/x/_api"}},
       "https://contoso.sharepoint.com/sites/x/_api/v2.0", "R", "https://login.microsoftonline.com/common/oauth2/token",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.at("type"));
    fakes::ScriptedParent parent;
    auto conn = make_connection(c.options);
    EXPECT_EQ(conn->api_base(), c.api_base);
    EXPECT_EQ(conn->account_name, c.resource);
    EXPECT_EQ(conn->token_url, c.token_url);
    auto lines = parent.lines();
    const bool announced =
        std::find(lines.begin(), lines.end(), "CORVALTINE_UPDATE_API_ENDPOINT:" + c.api_base) != lines.end();
    EXPECT_EQ(announced, c.announced);
    if (c.options.contains("remotePath")) {
      EXPECT_EQ(conn->path_prefix, "/Docs");
    }
  }
}

TEST_F(OneDrive, ListsEveryPageAndSharedWithMe) {
  fake_.put_file("a.txt", "abc");
  fake_.put_file(".DS_Store", "x");
  fake_.put_folder("Docs");
  fake_.put_file("b.txt", "hello");
  fake_.share("theirs.txt", "shared!");
  fake_.set_page_size(1);
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("", "root", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(count("/v1.0/drives/d0001/items/root/children"), 4u);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "Docs");
  EXPECT_EQ(entries[0].isdir, 1);
  EXPECT_EQ(entries[1].name, "a.txt");
  EXPECT_EQ(entries[1].size, 3);
  EXPECT_EQ(entries[1].id, drive_qualified("a.txt"));
  EXPECT_EQ(entries[1].permissions, 0755);
  EXPECT_EQ(entries[3].name, "Shared with Me");
  EXPECT_EQ(entries[3].id, "sharedWithMe");
  EXPECT_EQ(entries[3].permissions, 0550);
  EXPECT_EQ(conn_->drive_id(), "d0001");

  std::vector<RepoObject> shared;
  ASSERT_EQ(conn_->listdir("/Shared with Me", "sharedWithMe", shared).code, RESULT_SUCCESS);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].name, "theirs.txt");
  EXPECT_EQ(shared[0].id, fake_.id_of("theirs.txt", "shared-drive") + "|shared-drive");
  std::vector<char> buf(7);
  int64_t n = 0;
  platform::set_clock(nullptr);  // streaming reads wait on the real clock
  ASSERT_EQ(conn_->download("/Shared with Me/theirs.txt", shared[0].id, buf.data(), 0, 7, 7, &n).code, RESULT_SUCCESS);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), "shared!");
}

TEST_F(OneDrive, ListingErrorsGiveTheirCodeAndNoRows) {
  struct Case {
    const char* what;
    fakes::Fault fault;
    ResultCode code;
  };
  const std::string at = "/v1.0/drives/";
  const Case cases[] = {
      {"403", {fakes::Fault::status, at, 403, R"({"error":{"code":"accessDenied"}})", {}, 1}, RESULT_FORBIDDEN},
      {"404", {fakes::Fault::status, at, 404, R"({"error":{"code":"itemNotFound"}})", {}, 1}, RESULT_NOT_FOUND},
      {"409", {fakes::Fault::status, at, 409, "{}", {}, 1}, RESULT_CONFLICT},
      {"429 every time", {fakes::Fault::status, at, 429, "{}", {}, 10}, RESULT_RATE_LIMITED},
      {"HTML 500", {fakes::Fault::status, at, 500, "<html><body>down</body></html>", {}, 10}, RESULT_SERVER_ERROR},
      {"cut connection", {fakes::Fault::cut, at, 0, "", {}, 10}, RESULT_TRANSPORT},
      {"malformed reply", {fakes::Fault::non_json, at, 0, "", {}, 1}, RESULT_FAILURE},
  };
  fake_.put_file("d/one", "1");
  fake_.put_file("d/two", "2");
  const std::string id = drive_qualified("d");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.core().add_fault(c.fault);
    std::vector<RepoObject> entries;
    EXPECT_EQ(conn_->listdir("/d", id, entries).code, c.code);
    EXPECT_TRUE(entries.empty());
    fake_.core().clear_faults();
  }
  // A failed later page keeps nothing of the earlier ones.
  fake_.set_page_size(1);
  std::vector<RepoObject> entries;
  fake_.core().add_fault({fakes::Fault::slow, at, 0, "", std::chrono::milliseconds(0), 1});
  fake_.core().add_fault({fakes::Fault::status, at, 503, "<html>busy</html>", {}, 10});
  EXPECT_EQ(conn_->listdir("/d", id, entries).code, RESULT_SERVER_ERROR);
  EXPECT_TRUE(entries.empty());
  fake_.core().clear_faults();
  // One 429 passes after a pause.
  fake_.core().add_fault({fakes::Fault::status, at, 429, "{}", {}, 1});
  ASSERT_EQ(conn_->listdir("/d", id, entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 2u);
}

TEST_F(OneDrive, AStaleTokenIsRenewedAndTheRequestSentAgain) {
  fake_.put_file("d/one", "1");
  fake_.set_token("newer-than-ours");
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("/d", drive_qualified("d"), entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(fake_.refreshes(), 1);
}

TEST_F(OneDrive, UploadsFoldersRenamesMovesDeletesAndReads) {
  ConnectionResult folder = conn_->mkdir("Docs:x", "", 0);
  ASSERT_EQ(folder.code, RESULT_SUCCESS);
  EXPECT_EQ(folder.object.name, "Docs x");
  EXPECT_TRUE(fake_.is_folder("Docs x"));
  ConnectionResult sub = conn_->mkdir("sub", folder.object.id, 0);
  ASSERT_EQ(sub.code, RESULT_SUCCESS);

  ConnectionResult small = conn_->upload("/Docs x/naïve ☃.txt", "", folder.object.id, cached("small"), nullptr);
  ASSERT_EQ(small.code, RESULT_SUCCESS);
  EXPECT_EQ(small.object.size, 5);
  EXPECT_EQ(fake_.file("Docs x/naïve ☃.txt"), "small");
  EXPECT_EQ(count("/v1.0/drives/d0001/items/", "PUT"), 1u);

  // 3,932,160 bytes and more go through a session in pieces of 7,864,320 bytes.
  const std::string big = pattern(2 * OneDriveConnection::kPieceSize + 1000, 7);
  ConnectionResult large = conn_->upload("/big.bin", "", "", cached(big), nullptr);
  ASSERT_EQ(large.code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.file("big.bin"), big);
  EXPECT_EQ(count("/_upload/", "PUT"), 3u);
  const auto edge = pattern(OneDriveConnection::kSessionThreshold, 8);
  ASSERT_EQ(conn_->upload("/edge.bin", "", "", cached(edge), nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(count("/_upload/", "PUT"), 4u);
  EXPECT_EQ(fake_.file("edge.bin"), edge);

  // Reads follow the content redirect, from any offset.
  platform::set_clock(nullptr);  // streaming reads wait on the real clock
  std::vector<char> buf(10);
  int64_t n = 0;
  ASSERT_EQ(conn_->download("/big.bin", large.object.id, buf.data(), 8'000'000, 10, big.size(), &n).code,
            RESULT_SUCCESS);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), big.substr(8'000'000, 10));
  conn_->close_handle("/big.bin");

  // A rename in place, then a move into the sub-folder.
  ConnectionResult renamed = conn_->rename("/big.bin", large.object.id, "", "/large.bin", "", false);
  ASSERT_EQ(renamed.code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.file("large.bin").has_value());
  ConnectionResult moved =
      conn_->rename("/large.bin", large.object.id, "", "/Docs x/sub/moved.bin", sub.object.id, false);
  ASSERT_EQ(moved.code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.file("Docs x/sub/moved.bin"), big);
  EXPECT_EQ(moved.object.parent_id, sub.object.id);

  // A clash is a conflict; a removed item is gone, and removing it again is not found.
  fake_.put_file("taken.txt", "t");
  EXPECT_EQ(conn_->rename("/edge.bin", drive_qualified("edge.bin"), "", "/taken.txt", "", false).code, RESULT_CONFLICT);
  ASSERT_EQ(conn_->remove("/Docs x", folder.object.id, true).code, RESULT_SUCCESS);
  EXPECT_FALSE(fake_.is_folder("Docs x"));
  EXPECT_FALSE(fake_.file("Docs x/sub/moved.bin").has_value());
  EXPECT_EQ(conn_->remove("/Docs x", folder.object.id, true).code, RESULT_NOT_FOUND);
}

TEST_F(OneDrive, AFailedSessionPieceIsSentAgainFromItsStartThenGivesUp) {
  const std::string big = pattern(OneDriveConnection::kPieceSize + 5000, 3);
  // The second piece twice refused by an HTML 500: each retry carries the same bytes from its start.
  fake_.fail_pieces(1, 2, 500);
  ASSERT_EQ(conn_->upload("/s.bin", "", "", cached(big), nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.file("s.bin"), big);
  fake_.core().clear_faults();

  // A piece that keeps failing ends the upload with the failure, never a success.
  fake_.fail_pieces(0, 100, 503);
  EXPECT_EQ(conn_->upload("/t.bin", "", "", cached(big), nullptr).code, RESULT_SERVER_ERROR);
  EXPECT_FALSE(fake_.file("t.bin").has_value());
  fake_.fail_pieces(0, 0, 0);

  // A session reply without its address is a failure, and the temporary is cleaned up.
  fake_.set_session_without_url(true);
  EXPECT_EQ(conn_->upload("/u.bin", "", "", cached(big), nullptr).code, RESULT_FAILURE);
  fake_.set_session_without_url(false);
  EXPECT_EQ(count("/v1.0/drive/root:/~temp_u.bin", "DELETE"), 1u);

  // A cancelled upload ends with the cancelled code.
  bool cancel = true;
  EXPECT_EQ(conn_->upload("/v.bin", "", "", cached(big), &cancel).code, RESULT_CANCELLED);
}

TEST_F(OneDrive, QuotaAndVersions) {
  fake_.set_quota(1000, 400);
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{400, 1000}));
  // A full drive is reported as it is.
  fake_.set_quota(1000, 0);
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{0, 1000}));
  fake_.core().add_fault({fakes::Fault::non_json, "/v1.0/drive", 0, "", {}, 1});
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{UINT64_MAX, UINT64_MAX}));

  fake_.put_file("docs/report.docx", "now");
  fake_.add_version("docs/report.docx", "2021-03-04T05:06:07Z", "then");
  std::vector<RepoObject> versions;
  // The revisions folder exists only under a controlling application.
  const bool standalone = standalone_mode;
  standalone_mode = false;
  ASSERT_EQ(conn_->listdir("/.corvaltine/docs/report.docx", "!!!" + drive_qualified("docs/report.docx"), versions)
                .code,
            RESULT_SUCCESS);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].name, "report.docx2021-03-04T05-06-07Z");
  EXPECT_EQ(versions[0].permissions, 0555);
  EXPECT_EQ(versions[0].mtime, 1614834367);
  std::vector<char> buf(4);
  int64_t n = 0;
  platform::set_clock(nullptr);  // streaming reads wait on the real clock
  ASSERT_EQ(conn_->download("/v", versions[0].id, buf.data(), 0, 4, 4, &n).code, RESULT_SUCCESS);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), "then");
  standalone_mode = standalone;
}

TEST_F(OneDrive, SharePointSitesAndLibraries) {
  const std::string root_lib = fake_.add_library("/", "Documents");
  const std::string sales = fake_.add_library("Sales", "Shared Documents");
  fake_.put_file("plan.txt", "p", sales);
  const std::string host = std::string("https://") + OneDriveFake::kSharePointHost;

  // One site: its libraries at the drive root.
  auto single = make_connection({{"type", "sharepoint"}, {"username", "u"}, {"host", host}});
  std::vector<RepoObject> libs;
  ASSERT_EQ(single->listdir("", "root", libs).code, RESULT_SUCCESS);
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0].name, "Documents");
  EXPECT_EQ(libs[0].id, "root|" + root_lib);
  EXPECT_EQ(libs[0].permissions, 0700);
  EXPECT_EQ(single->options["region"], "/");

  // Several sites: a folder each, then the site's libraries, then a library's files.
  auto multi = make_connection({{"type", "sharepoint"}, {"username", "u"}, {"host", host}, {"region", "/,Sales,,"}});
  std::vector<RepoObject> sites;
  ASSERT_EQ(multi->listdir("", "root", sites).code, RESULT_SUCCESS);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].name, "Team Site");
  EXPECT_EQ(sites[1].name, "Sales");
  EXPECT_EQ(sites[1].id, "site@Sales");
  EXPECT_EQ(sites[1].permissions, 0550);
  std::vector<RepoObject> sales_libs;
  ASSERT_EQ(multi->listdir("/Sales", "site@Sales", sales_libs).code, RESULT_SUCCESS);
  ASSERT_EQ(sales_libs.size(), 1u);
  EXPECT_EQ(count("/sites/Sales/_api/v2.0/drives"), 1u);
  std::vector<RepoObject> files;
  ASSERT_EQ(multi->listdir("/Sales/Shared Documents", sales_libs[0].id, files).code, RESULT_SUCCESS);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "plan.txt");

  // A refused library listing is an error, never an empty site.
  std::vector<RepoObject> none;
  EXPECT_EQ(multi->listdir("/Missing", "site@Missing", none).code, RESULT_NOT_FOUND);
  fake_.core().add_fault({fakes::Fault::status, "/sites/Sales/", 500, "<html>x</html>", {}, 10});
  EXPECT_EQ(multi->listdir("/Sales", "site@Sales", none).code, RESULT_SERVER_ERROR);
  EXPECT_TRUE(none.empty());
}

TEST_F(OneDrive, LibrariesAndVersionsAreListedToTheLastPage) {
  fake_.set_page_size(2);
  std::set<std::string> made;
  for (int i = 0; i < 5; ++i) made.insert("root|" + fake_.add_library("/", "Library " + std::to_string(i)));
  const std::string host = std::string("https://") + OneDriveFake::kSharePointHost;
  auto site = make_connection({{"type", "sharepoint"}, {"username", "u"}, {"host", host}});
  std::vector<RepoObject> libs;
  ASSERT_EQ(site->listdir("", "root", libs).code, RESULT_SUCCESS);
  std::set<std::string> listed;
  for (const RepoObject& lib : libs) listed.insert(lib.id);
  EXPECT_EQ(listed, made);
  EXPECT_EQ(count("/_api/v2.0/drives"), 3u);

  fake_.put_file("log.txt", "now");
  for (int i = 1; i <= 5; ++i) fake_.add_version("log.txt", "2021-03-0" + std::to_string(i) + "T00:00:00Z", "v");
  const bool standalone = standalone_mode;
  standalone_mode = false;
  std::vector<RepoObject> versions;
  EXPECT_EQ(conn_->listdir("/.corvaltine/log.txt", "!!!" + drive_qualified("log.txt"), versions).code, RESULT_SUCCESS);
  standalone_mode = standalone;
  EXPECT_EQ(versions.size(), 5u);
  size_t pages = 0;
  for (const auto& r : fake_.core().requests()) pages += r.path.ends_with("/versions") ? 1 : 0;
  EXPECT_EQ(pages, 3u);
}

std::vector<std::string> split_cursor(const std::string& cursor) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = cursor.find('|', start)) != std::string::npos; start = at + 1) {
    out.push_back(cursor.substr(start, at - start));
  }
  out.push_back(cursor.substr(start));
  return out;
}

const RepoObject* named(const std::vector<RepoObject>& entries, const std::string& name) {
  for (const RepoObject& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST_F(OneDrive, TheChangeFeedFollowsEveryListedLibrary) {
  const std::string docs = fake_.add_library("/", "Documents");
  const std::string sales = fake_.add_library("Sales", "Shared Documents");
  fake_.put_file("a.txt", "a", docs);
  fake_.put_file("f/b.txt", "b", docs);
  fake_.put_file("plan.txt", "p", sales);
  const std::string host = std::string("https://") + OneDriveFake::kSharePointHost;
  auto conn = make_connection({{"type", "sharepoint"}, {"username", "u"}, {"host", host}, {"region", "/,Sales"}});

  // No library listed yet: nothing asked, the cursor stays.
  std::vector<RepoObject> changes;
  std::string cursor = "latest";
  EXPECT_EQ(conn->list_changes(changes, &cursor).code, 0);
  EXPECT_EQ(cursor, "latest");
  EXPECT_EQ(count("/_api/v2.0/drives/", "GET"), 0u);

  std::vector<RepoObject> listed;
  ASSERT_EQ(conn->listdir("/Team Site", "site@/", listed).code, RESULT_SUCCESS);
  ASSERT_EQ(conn->listdir("/Sales", "site@Sales", listed).code, RESULT_SUCCESS);
  ASSERT_EQ(conn->listdir("/Sales", "site@Sales", listed).code, RESULT_SUCCESS);  // listed twice, followed once

  // From the start: every item, the roots' children under their library.
  EXPECT_EQ(conn->list_changes(changes, &cursor).code, 0);
  EXPECT_EQ(count("/_api/v2.0/drives/" + docs + "/root/oneDrive.delta"), 1u);
  EXPECT_EQ(count("/_api/v2.0/drives/" + sales + "/root/oneDrive.delta"), 1u);
  std::vector<std::string> tokens = split_cursor(cursor);
  ASSERT_EQ(tokens.size(), 2u) << cursor;
  for (const std::string& t : tokens) EXPECT_TRUE(t.starts_with("https://")) << t;
  ASSERT_EQ(changes.size(), 4u);
  ASSERT_NE(named(changes, "a.txt"), nullptr);
  EXPECT_EQ(named(changes, "a.txt")->parent_id, "root|" + docs);
  ASSERT_NE(named(changes, "f"), nullptr);
  EXPECT_EQ(named(changes, "f")->parent_id, "root|" + docs);
  EXPECT_GT(named(changes, "f")->last_poll, 0);
  ASSERT_NE(named(changes, "b.txt"), nullptr);
  EXPECT_EQ(named(changes, "b.txt")->parent_id, named(changes, "f")->id);
  ASSERT_NE(named(changes, "plan.txt"), nullptr);
  EXPECT_EQ(named(changes, "plan.txt")->parent_id, "root|" + sales);
  EXPECT_EQ(named(changes, "plan.txt")->id, fake_.id_of("plan.txt", sales) + "|" + sales);

  // What changed since: a new file in one library, a removal in the other.
  fake_.put_file("c.txt", "c", docs);
  const std::string plan = named(changes, "plan.txt")->id;
  fake_.remove("plan.txt", sales);
  changes.clear();
  conn->list_changes(changes, &cursor);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "c.txt");
  EXPECT_EQ(changes[0].parent_id, "root|" + docs);
  EXPECT_EQ(changes[1].id, plan);
  EXPECT_EQ(changes[1].deleted, 1);
  const std::string settled = cursor;

  // A failed request keeps that library's place; the other moves on.
  fake_.put_file("d.txt", "d", docs);
  fake_.put_file("e.txt", "e", sales);
  fake_.core().add_fault({fakes::Fault::status, "/_api/v2.0/drives/" + docs + "/root/", 503, "<html>busy</html>", {}, 10});
  changes.clear();
  conn->list_changes(changes, &cursor);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "e.txt");
  EXPECT_EQ(split_cursor(cursor)[0], split_cursor(settled)[0]);
  EXPECT_NE(split_cursor(cursor)[1], split_cursor(settled)[1]);
}

TEST_F(OneDrive, TheChangeFeedPagesAndStartsALibraryWithoutAToken) {
  const std::string docs = fake_.add_library("/", "Documents");
  for (int i = 0; i < 5; ++i) fake_.put_file("n" + std::to_string(i), "x", docs);
  const std::string host = std::string("https://") + OneDriveFake::kSharePointHost;
  auto conn = make_connection({{"type", "sharepoint"}, {"username", "u"}, {"host", host}});
  std::vector<RepoObject> listed;
  ASSERT_EQ(conn->listdir("", "root", listed).code, RESULT_SUCCESS);
  fake_.set_page_size(2);
  // One request per call: the root comes on the first page, its children on later ones too.
  std::vector<RepoObject> changes;
  std::string cursor = "latest";
  for (int call = 0; call < 2; ++call) {
    conn->list_changes(changes, &cursor);
    EXPECT_NE(cursor.find("skiptoken"), std::string::npos) << call;
  }
  conn->list_changes(changes, &cursor);
  EXPECT_EQ(cursor.find("skiptoken"), std::string::npos) << cursor;
  ASSERT_EQ(changes.size(), 5u);
  for (const RepoObject& e : changes) EXPECT_EQ(e.parent_id, "root|" + docs) << e.name;

  // A cursor that names no token for the library starts it afresh; a plain token is sent as one.
  changes.clear();
  cursor = "";
  conn->list_changes(changes, &cursor);
  EXPECT_EQ(changes.size(), 1u);  // the first page again: the root and one item
  changes.clear();
  cursor = "9999";
  conn->list_changes(changes, &cursor);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(cursor, "9999");  // refused (410): the place is kept
  EXPECT_EQ(count("/_api/v2.0/drives/" + docs + "/root/oneDrive.delta"), 5u);
}

TEST_F(OneDrive, BadStartInputEndsWithOneFailureLine) {
  fake_.put_folder("Work");
  fake_.add_library("Sales", "Shared Documents");
  const std::string sharepoint = std::string("https://") + OneDriveFake::kSharePointHost;
  const std::string good = fake_.refresh_token();
  struct Case {
    const char* what;
    std::map<std::string, std::string> options;
    std::string refresh_token;
    bool unreachable;
    std::string says;  // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"a host that is no address", {{"type", "onedrivebusiness"}, {"host", "contoso-my.sharepoint.com/xyz"}}, good,
       false, "Invalid server address contoso-my.sharepoint.com/xyz"},
      {"a site list naming no site", {{"type", "sharepoint"}, {"host", sharepoint}, {"region", ","}}, good, false,
       "names no site"},
      {"a site name that cannot be one", {{"type", "sharepoint"}, {"host", sharepoint}, {"region", "Sales@x"}}, good,
       false, "\"Sales@x\" is not a SharePoint site"},
      {"a refused refresh token", {{"type", "onedrive"}}, "not-the-token", false, "OneDrive refused the sign-in"},
      {"nothing listens", {{"type", "onedrive"}}, good, true, "Could not connect to api.onedrive.com"},
      {"a missing folder", {{"type", "onedrive"}, {"remotePath", "/Nowhere"}}, good, false,
       "The folder /Nowhere does not exist on OneDrive"},
      {"a missing site", {{"type", "sharepoint"}, {"host", sharepoint}, {"region", "Sales,Nowhere"}}, good, false,
       "The site Nowhere does not exist on SharePoint"},
      {"a good folder", {{"type", "onedrive"}, {"remotePath", "Work"}}, good, false, ""},
      {"a good site", {{"type", "sharepoint"}, {"host", sharepoint}, {"region", "Sales"}}, good, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unreachable) {
      TransportOverrides o;
      o.connect_to = {"::127.0.0.1:" + std::to_string(testing_support::free_port())};
      o.ca_file = fake_.core().ca_file();
      set_transport_overrides(o);
    }
    std::vector<int> exits;
    set_start_failure_exit([&](int code) { exits.push_back(code); });
    fakes::ScriptedParent parent([&](const std::string& line) -> std::optional<std::string> {
      if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string("DIRECT");
      if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return c.refresh_token;
      return std::nullopt;
    });
    auto conn = std::make_unique<OneDriveConnection>();
    conn->options = c.options;
    conn->options["username"] = "me@example.com";
    conn->finish_setup();
    if (auto it = c.options.find("remotePath"); it != c.options.end()) conn->set_remote_path(it->second);
    if (c.says.empty()) {
      EXPECT_NO_THROW(conn->ensure_authorization());
      EXPECT_TRUE(exits.empty());
      EXPECT_EQ(conn->authorized.load(), 1);
    } else {
      EXPECT_THROW(conn->ensure_authorization(), std::runtime_error);
      EXPECT_EQ(exits, std::vector<int>{0});
    }
    int failures = 0;
    for (const std::string& l : parent.lines()) {
      if (!l.starts_with("CORVALTINE_CONNECT_FAILURE:")) continue;
      ++failures;
      EXPECT_NE(l.find(c.says), std::string::npos) << l;
    }
    EXPECT_EQ(failures, c.says.empty() ? 0 : 1);
    set_start_failure_exit(nullptr);
    if (c.unreachable) set_transport_overrides(fake_overrides());
  }
}

}  // namespace
