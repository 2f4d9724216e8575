// The cloud-drive backend against the fake cloud-drive API: the endpoint discovery (and its retry after
// a failure), the root lookup, paged children, the node model, folders, multipart uploads with the
// modification time in the application's properties, renames and moves, the trash, ranged reads, the
// quota, and the error paths (401 with a token refresh, 403, 404, 409, 429, an HTML 5xx, a cut
// connection, a reply that is not JSON).
#include <gtest/gtest.h>

#include "connections/clouddrive_connection.h"
#include "connections/oauth_connection_fixture.h"
#include "fakes/clouddrive_fake.h"

namespace {

using fakes::CloudDriveFake;

constexpr char kBoundary[] = "====ugJtyuuhLrKxfaiDew0fQHSqofPjhlz0Mckc";

using oauth_tests::cut;
using oauth_tests::pattern;

class CloudDrive : public oauth_tests::OAuthConnectionTest<CloudDriveFake, CloudDriveConnection> {
 protected:
  void SetUp() override {
    start_fake({CloudDriveFake::kOAuthHost, CloudDriveFake::kDiscoveryHost, CloudDriveFake::kMetadataHost,
                CloudDriveFake::kContentHost});
    conn_ = make_connection();
  }

  std::unique_ptr<CloudDriveConnection> make_connection() {
    return signed_in(std::make_unique<CloudDriveConnection>(), "clouddrive", {}, "cd-test-token", "cd-refresh-token");
  }

  std::vector<fakes::RecordedRequest> sent(const std::string& path, const std::string& method = "") {
    return requests_where(
        [&](const fakes::RecordedRequest& r) { return r.path == path && (method.empty() || r.method == method); });
  }
  std::vector<std::string> paths_sent() {
    std::vector<std::string> out;
    for (auto& r : fake_.core().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::string read_all(const std::string& path, const std::string& id, int64_t offset, int64_t length, int64_t total,
                       ConnectionResult* result = nullptr) {
    return read_range(*conn_, path, id, offset, length, total, result);
  }
};

TEST_F(CloudDrive, DiscoveryAndRootLookupRunOnceAndAreRetriedAfterAFailure) {
  fake_.put_file("/a.txt", "a");
  fake_.script(reply("/drive/v1/account/endpoint", 503, "<html>busy</html>", "text/html"));
  std::vector<RepoObject> entries;
  // The discovery fails: nothing else is asked, and the listing is a transport failure.
  EXPECT_EQ(conn_->listdir("", "", entries).code, RESULT_TRANSPORT);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(paths_sent(), std::vector<std::string>{"GET /drive/v1/account/endpoint"});
  EXPECT_EQ(conn_->metadata_url(), "");

  fake_.core().clear_requests();
  ASSERT_EQ(conn_->listdir("", "", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(names(entries), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(paths_sent(), (std::vector<std::string>{"GET /drive/v1/account/endpoint", "GET /drive/v1//nodes",
                                                    "GET /drive/v1/nodes/" + fake_.root() + "/children"}));
  // (The fake serves the root lookup only for "filters=isRoot:true".)
  EXPECT_EQ(conn_->metadata_url(), CloudDriveFake::kMetadataUrl);
  EXPECT_EQ(conn_->content_url(), CloudDriveFake::kContentUrl);
  EXPECT_EQ(conn_->root_id(), fake_.root());

  fake_.core().clear_requests();
  entries.clear();
  ASSERT_EQ(conn_->listdir("", "", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(paths_sent(), std::vector<std::string>{"GET /drive/v1/nodes/" + fake_.root() + "/children"});
}

TEST_F(CloudDrive, ChildrenArePagedByStartToken) {
  const std::string folder = fake_.put_folder("/many");
  for (int i = 0; i < 5; ++i) fake_.put_file("/many/f" + std::to_string(i), "x");
  fake_.set_page_size(2);
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("/many", folder, entries).code, RESULT_SUCCESS);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  const auto pages = sent("/drive/v1/nodes/" + folder + "/children");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].target.find("startToken"), std::string::npos);
  EXPECT_NE(pages[1].target.find("startToken=page-2"), std::string::npos) << pages[1].target;
  EXPECT_NE(pages[2].target.find("startToken=page-4"), std::string::npos) << pages[2].target;

  // A count equal to the entries ends the listing even with a token.
  const std::string kChildren = "/drive/v1/nodes/" + folder + "/children";
  const std::string node = R"({"id":"n1","name":"only","kind":"FILE","modifiedDate":"2020-01-02T03:04:05.000Z"})";
  fake_.script(reply(kChildren, 200, R"({"count":1,"nextToken":"more","data":[)" + node + "]}"));
  fake_.core().clear_requests();
  entries.clear();
  ASSERT_EQ(conn_->listdir("/many", folder, entries).code, RESULT_SUCCESS);
  EXPECT_EQ(names(entries), std::vector<std::string>{"only"});
  EXPECT_EQ(sent(kChildren).size(), 1u);
}

TEST_F(CloudDrive, NodeModel) {
  const nlohmann::json cases = nlohmann::json::parse(R"([
    {"node": {"id":"a","name":"d","kind":"FOLDER","modifiedDate":"2020-01-02T03:04:05.000Z"},
     "isdir":1,"mtime":1577934245,"size":0},
    {"node": {"id":"b","name":"f","kind":"FILE","modifiedDate":"2020-01-02T03:04:05.000Z","contentProperties":{"size":12}},
     "isdir":0,"mtime":1577934245,"size":12},
    {"node": {"id":"c","name":"g","kind":"FILE","modifiedDate":"2020-01-02T03:04:05.000Z","contentProperties":{"size":7},
              "properties":{"corvaltine":{"clientModifiedDate":"1600000000"}}},
     "isdir":0,"mtime":1600000000,"size":7},
    {"node": {"id":"d","name":"h","kind":"FILE","modifiedDate":"2020-01-02T03:04:05.000Z","contentProperties":{"size":9},
              "properties":{"corvaltine":{"clientModifiedDate":"yesterday"}}},
     "isdir":0,"mtime":1577934245,"size":9},
    {"node": {"id":"e","name":"i","kind":"FILE","modifiedDate":"2020-01-02T03:04:05.000Z","contentProperties":{},
              "properties":{"someone-else":{"clientModifiedDate":"1"}}},
     "isdir":0,"mtime":1577934245,"size":0}
  ])");
  for (const auto& c : cases) {
    const RepoObject ro = CloudDriveConnection::ro_from_json(c["node"]);
    EXPECT_EQ(ro.isdir, c["isdir"].get<int>()) << c["node"];
    EXPECT_EQ(ro.mtime, c["mtime"].get<int>()) << c["node"];
    EXPECT_EQ(ro.size, c["size"].get<int64_t>()) << c["node"];
    EXPECT_EQ(ro.permissions, 0755);
    EXPECT_EQ(ro.id, c["node"]["id"].get<std::string>());
    EXPECT_EQ(ro.name, c["node"]["name"].get<std::string>());
  }
  for (const char* missing :
       {R"({"name":"x","kind":"FILE","modifiedDate":"2020-01-02T03:04:05Z"})",
        R"({"id":"1","kind":"FILE","modifiedDate":"2020-01-02T03:04:05Z"})",
        R"({"id":"1","name":"x","modifiedDate":"2020-01-02T03:04:05Z"})", R"({"id":"1","name":"x","kind":"FILE"})"}) {
    EXPECT_THROW(CloudDriveConnection::ro_from_json(nlohmann::json::parse(missing)), nlohmann::json::exception)
        << missing;
  }
}

TEST_F(CloudDrive, MkdirRenameMoveAndTrash) {
  const std::string root = conn_->root_id();
  const ConnectionResult made = conn_->mkdir("new", root, 1600000000);
  ASSERT_EQ(made.code, RESULT_SUCCESS);
  EXPECT_EQ(made.object.name, "new");
  EXPECT_EQ(made.object.isdir, 1);
  EXPECT_TRUE(fake_.is_folder("/new"));
  const auto post = sent("/drive/v1/nodes", "POST");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(post[0].body),
            nlohmann::json::parse(R"({"parents":[")" + root +
                                  R"("],"name":"new","kind":"FOLDER","modifiedDate":"2020-09-13T12:26:40.00Z"})"));
  // A name already taken: the conflict code, nothing duplicated.
  EXPECT_EQ(conn_->mkdir("new", root, 0).code, RESULT_CONFLICT);
  EXPECT_EQ(fake_.paths(), std::vector<std::string>{"/new"});

  const std::string file = fake_.put_file("/new/a.txt", "abc");
  // Within one folder only the name is sent; an empty parent id means the root.
  ASSERT_EQ(conn_->rename("/new/a.txt", file, made.object.id, "/new/b.txt", made.object.id, false).code,
            RESULT_SUCCESS);
  EXPECT_EQ(sent("/drive/v1/nodes/" + file, "PATCH").back().body, R"({"name":"b.txt"})");
  const ConnectionResult moved = conn_->rename("/new/b.txt", file, made.object.id, "/c.txt", "", false);
  ASSERT_EQ(moved.code, RESULT_SUCCESS);
  EXPECT_EQ(moved.object.name, "c.txt");
  EXPECT_EQ(sent("/drive/v1/nodes/" + file, "PATCH").back().body, R"({"name":"c.txt","parents":[")" + root + "\"]}");
  EXPECT_EQ(fake_.file("/c.txt"), "abc");
  ASSERT_EQ(conn_->rename("/new", made.object.id, "", "/renamed", root, true).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.paths(), (std::vector<std::string>{"/c.txt", "/renamed"}));

  EXPECT_EQ(conn_->remove("/c.txt", file, false).code, RESULT_SUCCESS);
  EXPECT_TRUE(fake_.trashed(file));
  EXPECT_EQ(sent("/drive/v1/trash/" + file, "PUT").size(), 1u);
  EXPECT_EQ(conn_->remove("/c.txt", file, false).code, RESULT_NOT_FOUND);
  fake_.script(reply("/drive/v1/trash/", 204, ""));
  EXPECT_EQ(conn_->remove("/renamed", made.object.id, true).code, RESULT_SUCCESS);
}

TEST_F(CloudDrive, UploadsSendTheMetadataPartFirstAndKeepTheModificationTime) {
  const std::string root = conn_->root_id();
  struct Case {
    const char* what;
    std::string path;
    std::string content;
    std::string part_type;
  };
  const std::vector<Case> cases = {
      {"empty file", "/empty.txt", "", "text/plain"},
      {"small pdf", "/report.pdf", "%PDF-1", "application/pdf"},
      {"unknown extension", "/data.qqq", "123", "application/octet-stream"},
      {"no extension", "/README", "readme", "application/octet-stream"},
      {"upper-case extension", "/PHOTO.JPG", "jpg", "application/octet-stream"},
      {"large", "/big.bin", pattern(3'000'000, 7), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConnectionResult r = conn_->upload(c.path, "x__cvtemp__1", root, cached(c.content, 1500000000), nullptr);
    ASSERT_EQ(r.code, RESULT_SUCCESS);
    EXPECT_EQ(r.object.name, c.path.substr(1));
    EXPECT_EQ(r.object.mtime, 1500000000);
    EXPECT_EQ(r.object.size, static_cast<int64_t>(c.content.size()));
    EXPECT_TRUE(fake_.file(c.path) == c.content);
    const CloudDriveFake::UploadSeen seen = fake_.last_upload();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.filename, c.path.substr(1));
    EXPECT_EQ(seen.content_type, c.part_type);
    EXPECT_EQ(seen.metadata, R"({"kind":"FILE","name":")" + c.path.substr(1) + R"(","parents":[")" + root +
                                 R"("],"properties":{"corvaltine":{"clientModifiedDate":1500000000}}})");
    const auto request = sent("/cdproxy/nodes", "POST").back();
    EXPECT_NE(request.target.find("suppress=deduplication"), std::string::npos);
    EXPECT_EQ(request.header("Content-Type"), std::string("multipart/form-data; boundary=\"") + kBoundary + "\"");
    if (c.content.empty()) {
      // Only the framing: the two part headers, the metadata and the closing delimiter.
      const std::string framing =
          std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
          seen.metadata + "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"" +
          seen.filename + "\"\r\nContent-Type: " + seen.content_type + "\r\n\r\n\r\n--" + kBoundary + "--";
      EXPECT_EQ(seen.content_length, std::to_string(framing.size()));
    } else {
      EXPECT_EQ(request.header("Transfer-Encoding"), "chunked");
    }
  }
  EXPECT_EQ(fake_.client_modified("/report.pdf"), "1500000000");

  // The time comes back through the listing from the application's property.
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("", root, entries).code, RESULT_SUCCESS);
  for (const RepoObject& e : entries) EXPECT_EQ(e.mtime, 1500000000) << e.name;

  // New content of an existing file goes with PUT to its id.
  const std::string id = fake_.id_of("/report.pdf");
  const ConnectionResult again = conn_->upload("/report.pdf", id, root, cached("%PDF-2", 1600000001), nullptr);
  ASSERT_EQ(again.code, RESULT_SUCCESS);
  EXPECT_EQ(again.object.id, id);
  EXPECT_EQ(again.object.mtime, 1600000001);
  EXPECT_EQ(fake_.file("/report.pdf"), "%PDF-2");
  const auto put = sent("/cdproxy/nodes/" + id + "/content", "PUT");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_NE(put[0].target.find("suppress=deduplication"), std::string::npos);

  // A new file whose name is taken: the conflict code, the stored file untouched.
  EXPECT_EQ(conn_->upload("/report.pdf", "", root, cached("other"), nullptr).code, RESULT_CONFLICT);
  EXPECT_EQ(fake_.file("/report.pdf"), "%PDF-2");
  bool cancel = true;
  EXPECT_EQ(conn_->upload("/n", "", root, cached("n"), &cancel).code, RESULT_CANCELLED);
  EXPECT_FALSE(fake_.file("/n").has_value());
}

TEST_F(CloudDrive, ReadsRanges) {
  const std::string content = pattern(3'000'000, 3);
  const std::string id = fake_.put_file("/data.bin", content);
  EXPECT_TRUE(read_all("/data.bin", id, 0, 3'000'000, 3'000'000) == content);
  EXPECT_TRUE(read_all("/data.bin", id, 2'500'000, 100, 3'000'000) == content.substr(2'500'000, 100));
  EXPECT_FALSE(sent("/cdproxy/nodes/" + id + "/content", "GET").empty());
  ConnectionResult r;
  read_all("/gone", "no-such-node", 0, 10, 10, &r);
  EXPECT_NE(r.code, RESULT_SUCCESS);
}

TEST_F(CloudDrive, QuotaReportsAvailableAndTotal) {
  fake_.set_quota(600, 1000);
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{600, 1000}));
  fake_.set_quota(0, 1000);
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{0, 1000}));
  const char* kQuota = "/drive/v1/account/quota";
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {500, "<html>down</html>"}, {200, R"({"quota":1000})"}, {200, "not json"}, {200, R"({"other":1})"}}) {
    fake_.script(reply(kQuota, status, body));
    EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{0, 0})) << body;
  }
}

TEST_F(CloudDrive, RefusedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  fake_.put_file("/a", "1");
  fake_.revoke_tokens();
  std::vector<RepoObject> entries;
  ASSERT_EQ(conn_->listdir("", "", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(fake_.token_requests(), 1);
  EXPECT_EQ(conn_->access_token, "cd-access-1");
  // A refresh the service refuses ends in the status result, not in a listing.
  fake_.revoke_tokens();
  fake_.set_refresh_token("something-else");
  entries.clear();
  EXPECT_NE(conn_->listdir("", "", entries).code, RESULT_SUCCESS);
  EXPECT_TRUE(entries.empty());
}

TEST_F(CloudDrive, ErrorsGiveTheirCodesAndNeverAListing) {
  const std::string root = conn_->root_id();
  ASSERT_FALSE(root.empty());
  fake_.put_file("/a", "1");
  fake_.put_file("/b", "2");
  fake_.put_file("/c", "3");
  fake_.set_page_size(2);
  const std::string html = "<html><body>Bad gateway</body></html>";
  const std::string kChildren = "/drive/v1/nodes/" + root + "/children";
  struct Case {
    const char* name;
    std::vector<CloudDriveFake::Scripted> replies;
    int code;
  };
  const std::string page1 =
      R"({"count":3,"nextToken":"page-2","data":[{"id":"n1","name":"a","kind":"FILE","modifiedDate":"2020-01-02T03:04:05Z"}]})";
  const std::vector<Case> cases = {
      {"403", {reply(kChildren, 403, R"({"message":"no"})")}, RESULT_FORBIDDEN},
      {"404", {reply(kChildren, 404, R"({"message":"no"})")}, RESULT_NOT_FOUND},
      {"429 stays",
       {reply(kChildren, 429, "{}", "application/json", "", 3, {{"Retry-After", "0"}})},
       RESULT_RATE_LIMITED},
      {"502 html", {reply(kChildren, 502, html, "text/html")}, RESULT_SERVER_ERROR},
      {"not json", {reply(kChildren, 200, html, "text/html")}, RESULT_FAILURE},
      {"node without an id", {reply(kChildren, 200, R"({"count":1,"data":[{"name":"x"}]})")}, RESULT_FAILURE},
      {"token without a count", {reply(kChildren, 200, R"({"nextToken":"t","data":[]})")}, RESULT_FAILURE},
      {"token not text", {reply(kChildren, 200, R"({"nextToken":5,"count":9,"data":[]})")}, RESULT_FAILURE},
      {"second page fails",
       {reply(kChildren, 200, page1), reply(kChildren, 500, html, "text/html")},
       RESULT_SERVER_ERROR},
  };
  for (const Case& c : cases) {
    for (const auto& r : c.replies) fake_.script(r);
    std::vector<RepoObject> entries;
    EXPECT_EQ(conn_->listdir("", root, entries).code, c.code) << c.name;
    EXPECT_TRUE(entries.empty()) << c.name;
  }

  // A pushed-back request is sent again after the wait it asks for.
  fake_.script(reply(kChildren, 429, "{}", "application/json", "", 1, {{"Retry-After", "1"}}));
  std::vector<RepoObject> entries;
  EXPECT_EQ(conn_->listdir("", root, entries).code, RESULT_SUCCESS);
  EXPECT_EQ(entries.size(), 3u);

  // A connection cut in the middle of the reply is a transport failure.
  fake_.core().add_fault(cut(kChildren));
  entries.clear();
  EXPECT_EQ(conn_->listdir("", root, entries).code, RESULT_TRANSPORT);
  EXPECT_TRUE(entries.empty());

  // Changes answer with the code of the refusal, and a malformed success is no success.
  fake_.script(reply("/drive/v1/nodes", 403, "{}", "application/json", "POST"));
  EXPECT_EQ(conn_->mkdir("x", root, 0).code, RESULT_FORBIDDEN);
  fake_.script(reply("/drive/v1/nodes", 201, "[]", "application/json", "POST"));
  EXPECT_EQ(conn_->mkdir("x", root, 0).code, RESULT_FAILURE);
  fake_.script(reply("/cdproxy/nodes", 503, html, "text/html"));
  EXPECT_EQ(conn_->upload("/n", "", root, cached("n"), nullptr).code, RESULT_SERVER_ERROR);
  fake_.script(reply("/cdproxy/nodes", 201, "{}"));
  EXPECT_EQ(conn_->upload("/n", "", root, cached("n"), nullptr).code, RESULT_FAILURE);
  fake_.script(reply("/cdproxy/nodes", 429, "{}"));
  EXPECT_EQ(conn_->upload("/n", "", root, cached("n"), nullptr).code, RESULT_RATE_LIMITED);
  EXPECT_EQ(conn_->upload("/n", "", "no-such-folder", cached("n"), nullptr).code, RESULT_NOT_FOUND);
  EXPECT_EQ(conn_->rename("/a", "no-such-node", root, "/z", root, false).code, RESULT_NOT_FOUND);
  fake_.script(reply("/drive/v1/nodes/", 502, html, "text/html", "PATCH"));
  EXPECT_EQ(conn_->rename("/a", fake_.id_of("/a"), root, "/z", root, false).code, RESULT_SERVER_ERROR);
  EXPECT_FALSE(fake_.file("/n").has_value());
  EXPECT_EQ(fake_.paths(), (std::vector<std::string>{"/a", "/b", "/c"}));
}

}  // namespace
