// The Swift backend against a real Swift proxy on loopback: the v1.0 login (tempauth), and Keystone v2
// (password and Rackspace API-key forms) and hubiC through small token-service fakes that hand out real
// tempauth tokens. Containers, folders, paged listings, streamed reads, uploads (segmented above the
// object limit), renames of files and folders, removals, token renewal and the error paths.
#include "connections/swift_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "app/nativity.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "fakes/scripted_parent.h"
#include "fakes/swift_auth_fake.h"
#include "servers/swift_server.h"
#include "support/connection_helpers.h"
#include "support/test_env.h"

using testing_support::cache_file;
using testing_support::names;
using testing_support::SwiftServer;
using testing_support::TempDir;

namespace {

// A controlling application that answers the password prompt with `secret` and a refresh-token prompt
// likewise; a failed start is recorded instead of ending the test program.
struct Parent {
  explicit Parent(std::string secret)
      : was_standalone(std::exchange(standalone_mode, false)),
        parent([this, secret](const std::string& line) -> std::optional<std::string> {
          if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string("DIRECT");
          if (!line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::nullopt;
          ++prompts;
          return secret;
        }) {
    set_start_failure_exit([this](int code) { start_failures.push_back(code); });
  }
  ~Parent() {
    set_start_failure_exit(nullptr);
    standalone_mode = was_standalone;
  }
  int failure_lines() const {
    int n = 0;
    for (const std::string& l : parent.lines()) n += l.starts_with("CORVALTINE_CONNECT_FAILURE:") ? 1 : 0;
    return n;
  }
  std::vector<int> start_failures;
  bool was_standalone;
  std::atomic<int> prompts{0};
  fakes::ScriptedParent parent;
};

std::unique_ptr<SwiftConnection> connect(const Connection::OptionMap& options) {
  auto c = std::make_unique<SwiftConnection>();
  c->options = options;
  c->finish_setup();
  return c;
}

std::unique_ptr<SwiftConnection> connect_v1(const std::string& remote_path = "") {
  Connection::OptionMap o{{"type", "swift"},
                          {"host", SwiftServer::shared().auth_url()},
                          {"username", SwiftServer::kS3AccessKey}};
  if (!remote_path.empty()) o["remotePath"] = remote_path;
  return connect(o);
}

std::vector<std::string> list(SwiftConnection& c, const std::string& path, int32_t* code = nullptr) {
  std::vector<RepoObject> entries;
  ConnectionResult r = c.listdir(path, "", entries);
  if (code != nullptr) *code = r.code;
  if (!r.ok()) return {"<code " + std::to_string(r.code) + ">"};
  return names(entries);
}

// Name -> size of each entry of a fresh listing.
std::map<std::string, int64_t> sizes(SwiftConnection& c, const std::string& path) {
  std::vector<RepoObject> entries;
  std::map<std::string, int64_t> out;
  if (!c.listdir(path, "", entries).ok()) return {{"<failed>", -1}};
  for (const auto& e : entries) out[e.name] = e.size;
  return out;
}

std::string read_all(SwiftConnection& c, const std::string& path, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  int64_t count = 0;
  ConnectionResult r = c.download(path, "", out.data(), 0, size, size, &count);
  c.close_handle(path);
  if (!r.ok()) return "<code " + std::to_string(r.code) + ">";
  out.resize(static_cast<size_t>(count));
  return out;
}

std::string stored(const std::string& container, const std::string& name) {
  std::string content;
  if (!SwiftServer::shared().object(container, name, &content)) return "<missing>";
  return content;
}

class SwiftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SwiftServer::shared().running()) FAIL() << SwiftServer::shared().skip_reason();
  }
  TempDir dir_;
  Parent parent_{SwiftServer::kS3SecretKey};
};

TEST(SwiftSetup, LoginKindsUrlsAndPrefixes) {
  Parent parent("pw");
  struct Case {
    Connection::OptionMap options;
    int32_t kind;
    std::string auth_url;
    std::string prefix;
    std::string tenant;
    std::string region;
  } cases[] = {
      {{{"type", "swift"}, {"host", "https://keystone.example/v2.0"}}, AUTH_KEYSTONE,
       "https://keystone.example/v2.0/tokens", "", "blank", "blank"},
      {{{"type", "swift"}, {"host", "http://127.0.0.1:8080/auth/v1.0"}, {"remotePath", "photos"}}, AUTH_SWIFT_V1,
       "http://127.0.0.1:8080/auth/v1.0", "/photos", "blank", "blank"},
      {{{"type", "cloudfiles"}, {"host", "https://identity.api.rackspacecloud.com/v2.0"}, {"tenant", "t"},
        {"region", "DFW"}, {"remotePath", "/c/d/"}},
       AUTH_KEYSTONE, "https://identity.api.rackspacecloud.com/v2.0/tokens", "/c/d", "t", "DFW"},
      {{{"type", "hubic"}}, AUTH_HUBIC, "/tokens", "/default", "blank", "blank"},
      {{{"type", "swift"}, {"host", "https://api.hubic.com/v2"}, {"remotePath", "/x"}}, AUTH_HUBIC,
       "https://api.hubic.com/v2/tokens", "/default", "blank", "blank"},
  };
  for (const Case& k : cases) {
    const int before = parent.prompts.load();
    auto c = connect(k.options);
    EXPECT_EQ(c->auth_type.load(), k.kind) << k.auth_url;
    EXPECT_EQ(c->auth_url, k.auth_url);
    EXPECT_EQ(c->prefix(), k.prefix) << k.auth_url;
    EXPECT_EQ(c->tenant, k.tenant);
    EXPECT_EQ(c->region, k.region);
    EXPECT_EQ(c->preserves_mtime, 0);
    // hubiC asks for no password; the others do.
    EXPECT_EQ(parent.prompts.load() - before, k.kind == AUTH_HUBIC ? 0 : 1) << k.auth_url;
    if (k.kind == AUTH_HUBIC) {
      EXPECT_EQ(c->token_url, kHubicTokenUrl);
      EXPECT_EQ(c->scope, "usage.r,account.r,getAllLinks.r,credentials.r,activate.w,links.drw");
    } else {
      EXPECT_EQ(c->keystone_password, "pw");
    }
  }
}

TEST(SwiftSetup, ListingElements) {
  struct Case {
    const char* json;
    bool ok;
    std::string name;
    int isdir;
    int64_t size;
  } cases[] = {
      {R"({"name":"photos","count":3,"bytes":1234})", true, "photos", 1, 1234},
      {R"({"subdir":"2020/summer/"})", true, "summer", 1, 0},
      {R"({"name":"2020/a.jpg","bytes":7,"last_modified":"2026-12-12T06:35:07.987370","content_type":"image/jpeg"})",
       true, "a.jpg", 0, 7},
      {R"({"name":"2020/b","bytes":0,"last_modified":"2026-12-12T06:35:07","content_type":"application/directory"})",
       true, "b", 1, 0},
      {R"({"name":"/lead","bytes":2.9,"last_modified":"2026-12-12T06:35:07"})", true, "/lead", 0, 2},
      {R"({"name":"x","bytes":"7","last_modified":"2026-12-12T06:35:07"})", false, "", 0, 0},
      {R"({"name":5,"bytes":7,"last_modified":"2026-12-12T06:35:07"})", false, "", 0, 0},
      {R"({"subdir":7})", false, "", 0, 0},
      {R"("text")", false, "", 0, 0},
  };
  for (const Case& k : cases) {
    RepoObject o;
    std::string error;
    EXPECT_EQ(SwiftConnection::ro_from_json(nlohmann::json::parse(k.json), o, &error), k.ok) << k.json;
    if (!k.ok) continue;
    EXPECT_EQ(o.name, k.name) << k.json;
    EXPECT_EQ(o.isdir, k.isdir) << k.json;
    EXPECT_EQ(o.size, k.size) << k.json;
    EXPECT_EQ(o.permissions, 0755);
  }
  RepoObject o;
  std::string error;
  ASSERT_TRUE(SwiftConnection::ro_from_json(
      nlohmann::json::parse(R"({"name":"f","bytes":1,"last_modified":"2026-12-12T06:35:07.987370"})"), o, &error));
  EXPECT_EQ(o.mtime, 1797057307);  // UTC, the fraction dropped
}

TEST_F(SwiftTest, ContainersFoldersFilesReadsRenamesAndRemovals) {
  auto c = connect_v1();
  ASSERT_TRUE(c->mkdir("drive", "/", 0).ok()) << SwiftServer::shared().log().substr(0, 3000);
  EXPECT_EQ(c->auth_type.load(), AUTH_SWIFT_V1);
  EXPECT_EQ(c->authorized.load(), 1);
  auto root = list(*c, "");
  EXPECT_NE(std::find(root.begin(), root.end(), "drive/"), root.end());

  ASSERT_TRUE(c->mkdir("docs", "/drive", 0).ok());
  ASSERT_TRUE(c->mkdir("sub", "/drive/docs", 0).ok());
  const std::string text = "0123456789abcdefghij";
  ConnectionResult up = c->upload("/drive/docs/a b%#.txt", "", "", cache_file(dir_, "a", text), nullptr);
  ASSERT_TRUE(up.ok()) << up.code;
  EXPECT_EQ(up.object.name, "a b%#.txt");
  EXPECT_EQ(up.object.size, 20);
  ASSERT_TRUE(c->upload("/drive/docs/sub/deep.txt", "", "", cache_file(dir_, "d", "deep"), nullptr).ok());
  EXPECT_EQ(stored("drive", "docs/a b%#.txt"), text);

  // The marker object and the name prefix of the folder's contents are one folder.
  EXPECT_EQ(list(*c, "/drive"), std::vector<std::string>{"docs/"});
  EXPECT_EQ(list(*c, "/drive/docs"), (std::vector<std::string>{"a b%#.txt", "sub/"}));
  EXPECT_EQ(read_all(*c, "/drive/docs/a b%#.txt", 20), text);
  // A read in the middle of the file.
  char part[5] = {};
  int64_t count = 0;
  ASSERT_TRUE(c->download("/drive/docs/a b%#.txt", "", part, 10, 4, 20, &count).ok());
  c->close_handle("/drive/docs/a b%#.txt");
  EXPECT_EQ(std::string(part, static_cast<size_t>(count)), "abcd");

  // A file rename copies and then deletes.
  ASSERT_TRUE(c->rename("/drive/docs/a b%#.txt", "", "", "/drive/docs/sub/c.txt", "", false).ok());
  EXPECT_EQ(stored("drive", "docs/sub/c.txt"), text);
  EXPECT_EQ(stored("drive", "docs/a b%#.txt"), "<missing>");
  // A folder rename moves every object under it, its marker included.
  ASSERT_TRUE(c->rename("/drive/docs", "", "", "/drive/moved", "", true).ok());
  EXPECT_EQ(SwiftServer::shared().object_names("drive"),
            (std::vector<std::string>{"moved", "moved/sub", "moved/sub/c.txt", "moved/sub/deep.txt"}));
  EXPECT_EQ(list(*c, "/drive/moved/sub"), (std::vector<std::string>{"c.txt", "deep.txt"}));
  // A folder that exists only as a name prefix moves too, and gains a marker.
  SwiftServer::shared().swift("PUT", "/drive/implied/x.txt", "x");
  ASSERT_TRUE(c->rename("/drive/implied", "", "", "/drive/moved/implied", "", true).ok());
  EXPECT_EQ(stored("drive", "moved/implied/x.txt"), "x");
  EXPECT_EQ(stored("drive", "implied/x.txt"), "<missing>");

  // Removals, bottom up as the queue sends them; a name already gone is no failure.
  for (const char* p : {"/drive/moved/sub/c.txt", "/drive/moved/sub/deep.txt", "/drive/moved/implied/x.txt"}) {
    EXPECT_TRUE(c->remove(p, "", false).ok()) << p;
  }
  for (const char* p : {"/drive/moved/sub", "/drive/moved/implied", "/drive/moved"}) {
    EXPECT_TRUE(c->remove(p, "", true).ok()) << p;
  }
  EXPECT_TRUE(SwiftServer::shared().object_names("drive").empty());
  EXPECT_TRUE(c->remove("/drive/never-there.txt", "", false).ok());
  EXPECT_TRUE(c->remove("/drive", "", true).ok());
  root = list(*c, "/");
  EXPECT_EQ(std::find(root.begin(), root.end(), "drive/"), root.end());
  // Containers cannot be renamed.
  EXPECT_FALSE(c->rename("/a", "", "", "/b", "", true).ok());
}

// A server that refuses a copy part way through a folder (one that leaves "%23" encoded in the name it
// looks for): the move says so, and the copies made go again, the destination's marker too, so that the
// container keeps the folder under its old name only.
TEST_F(SwiftTest, AFolderMoveWhoseCopyIsRefusedLeavesNoCopies) {
  auto c = connect_v1();
  ASSERT_TRUE(c->mkdir("refusing", "/", 0).ok());
  ASSERT_TRUE(c->mkdir("dir", "/refusing", 0).ok());
  for (const char* name : {"a.txt", "b#1.txt", "c.txt"}) {
    ASSERT_TRUE(c->upload(std::string("/refusing/dir/") + name, "", "", cache_file(dir_, "f", name), nullptr).ok());
  }
  // A folder that is a name prefix only: the move makes a marker at the destination first.
  ASSERT_EQ(SwiftServer::shared().swift("PUT", "/refusing/implied/a.txt", "a").status, 201);
  ASSERT_EQ(SwiftServer::shared().swift("PUT", "/refusing/implied/b%231.txt", "b").status, 201);
  const std::vector<std::string> held{"dir",          "dir/a.txt",    "dir/b#1.txt",
                                      "dir/c.txt",    "implied/a.txt", "implied/b#1.txt"};
  ASSERT_EQ(SwiftServer::shared().object_names("refusing"), held);
  SwiftServer::shared().fault_copies("keeps-escapes");
  for (const char* folder : {"dir", "implied"}) {
    const ConnectionResult moved =
        c->rename(std::string("/refusing/") + folder, "", "", std::string("/refusing/moved-") + folder, "", true);
    EXPECT_EQ(moved.code, RESULT_NOT_FOUND) << folder;
  }
  SwiftServer::shared().fault_copies("");
  EXPECT_EQ(SwiftServer::shared().object_names("refusing"), held);
  for (const std::string& name : held) {
    EXPECT_EQ(SwiftServer::shared().swift("DELETE", "/refusing/" + url_escape(name)).status, 204) << name;
  }
  EXPECT_TRUE(c->remove("/refusing", "", true).ok());
}

TEST_F(SwiftTest, ARemotePathIsTheRootAndListingsPageThroughEveryObject) {
  auto c = connect_v1("/paged/in");
  ASSERT_EQ(SwiftServer::shared().swift("PUT", "/paged").status / 100, 2);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(c->upload("/f" + std::to_string(i), "", "", cache_file(dir_, "f", "x"), nullptr).ok());
  }
  ASSERT_TRUE(c->mkdir("d", "/", 0).ok());
  ASSERT_TRUE(c->upload("/d/inner", "", "", cache_file(dir_, "i", "y"), nullptr).ok());
  EXPECT_EQ(stored("paged", "in/f3"), "x");
  c->listing_page_size = 2;
  const std::vector<std::string> want{"d/", "f0", "f1", "f2", "f3", "f4", "f5", "f6"};
  EXPECT_EQ(list(*c, ""), want);
  c->listing_page_size = 0;
  EXPECT_EQ(list(*c, "/"), want);
  EXPECT_EQ(read_all(*c, "/d/inner", 1), "y");
}

TEST_F(SwiftTest, AFileAboveTheObjectLimitGoesUpInSegments) {
  auto c = connect_v1();
  ASSERT_TRUE(c->mkdir("seg", "/", 0).ok());
  EXPECT_GT(c->object_limit(), 1'000'000);  // from the server's /info
  c->object_limit_override = 1000;
  std::string content;
  for (int i = 0; i < 2500; ++i) content += static_cast<char>('a' + i % 26);
  ConnectionResult up = c->upload("/seg/big.bin", "", "", cache_file(dir_, "big", content), nullptr);
  ASSERT_TRUE(up.ok()) << up.code;
  EXPECT_EQ(up.object.size, 2500);
  EXPECT_EQ(SwiftServer::shared().object_names("seg_segments").size(), 3u);
  EXPECT_EQ(stored("seg", "big.bin"), content);
  EXPECT_EQ(list(*c, "/seg"), std::vector<std::string>{"big.bin"});
  // A listing shows the whole size, so a new drive reads the file whole.
  EXPECT_EQ(sizes(*connect_v1(), "/seg"), (std::map<std::string, int64_t>{{"big.bin", 2500}}));
  EXPECT_EQ(read_all(*c, "/seg/big.bin", 2500), content);
  // Renamed as its manifest; removed with its segments.
  ASSERT_TRUE(c->rename("/seg/big.bin", "", "", "/seg/moved.bin", "", false).ok());
  EXPECT_EQ(stored("seg", "moved.bin"), content);
  EXPECT_EQ(sizes(*c, "/seg"), (std::map<std::string, int64_t>{{"moved.bin", 2500}}));
  ASSERT_TRUE(c->remove("/seg/moved.bin", "", false).ok());
  EXPECT_TRUE(SwiftServer::shared().object_names("seg_segments").empty());
  // The limit of the cache is refused before any request.
  auto huge = cache_file(dir_, "h", "h");
  huge->set_bytes_present(5'000'000'000);
  EXPECT_EQ(c->upload("/seg/huge", "", "", huge, nullptr).code, RESULT_FAILURE);
}

// A file still being written may grow past the server's object limit (the server refuses a larger single
// object): it is sent as it grows, as segments of at most the limit, and its name holds the manifest.
TEST_F(SwiftTest, AFileStillBeingWrittenGoesUpAsSegmentsWhateverItsEndSize) {
  constexpr int64_t kLimit = 1 << 20;
  SwiftServer small(kLimit);
  ASSERT_TRUE(small.running()) << small.skip_reason();
  ASSERT_EQ(small.swift("PUT", "/grow").status / 100, 2);
  // Far past the limit: the proxy answers before it has read the body, and the answer is still seen.
  EXPECT_EQ(small.swift("PUT", "/grow/too-big", std::string(64 * kLimit + 1, 'x')).status, 413);
  auto c = connect({{"type", "swift"}, {"host", small.auth_url()}, {"username", SwiftServer::kS3AccessKey}});
  EXPECT_EQ(c->object_limit(), kLimit);

  // A cache file its writer fills block by block, pausing now and then so that the upload waits on it;
  // `total` < 0: the writer never finishes.
  struct Writer {
    std::shared_ptr<CacheFD> fd;
    std::thread thread;
  };
  auto start_writer = [&](const std::string& name, int64_t total) {
    const std::string path = dir_ / name;
    const int fd_num = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto fd = std::make_shared<CacheFD>(fd_num, path);
    fd->add_open();  // the writer
    fd->add_open();  // the upload
    fd->attach_tail();
    std::thread thread([fd, total] {
      constexpr int64_t kBlock = 64 << 10;
      std::string block(kBlock, '\0');
      const int64_t end = total < 0 ? 3 * kLimit : total;
      for (int64_t at = 0; at < end; at += kBlock) {
        const int64_t n = std::min(kBlock, end - at);
        for (int64_t i = 0; i < n; ++i) block[static_cast<size_t>(i)] = static_cast<char>('a' + (at + i) / 997 % 26);
        if (fd->pwrite(block.data(), n, at) != n) return;
        if ((at / kBlock) % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (total >= 0) fd->set_done_writing(1);
    });
    return Writer{fd, std::move(thread)};
  };
  auto segments_of = [&](const std::string& name) {
    size_t n = 0;
    for (const std::string& s : small.object_names("grow_segments")) n += s.starts_with(name + "/") ? 1 : 0;
    return n;
  };

  struct Case {
    const char* name;
    int64_t total;
    size_t segments;
  } cases[] = {
      {"within", kLimit - 1000, 1},
      {"exactly", kLimit, 1},
      {"past", kLimit * 5 / 2, 3},
      {"twice", 2 * kLimit, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Writer w = start_writer(k.name, k.total);
    ConnectionResult r = c->upload(std::string("/grow/") + k.name, "", "", w.fd, nullptr);
    w.thread.join();
    w.fd->detach_tail();
    ASSERT_TRUE(r.ok()) << r.code;
    EXPECT_EQ(r.object.size, k.total);
    std::string content;
    ASSERT_TRUE(small.object("grow", k.name, &content));
    EXPECT_EQ(content, testing_support::read_file(dir_ / k.name));
    EXPECT_EQ(segments_of(k.name), k.segments);
    EXPECT_EQ(small.swift("HEAD", std::string("/grow/") + k.name).headers["x-static-large-object"], "True");
    EXPECT_EQ(sizes(*c, "/grow")[k.name], k.total);
  }

  // Cancelled while the writer goes on past the limit: no segment stays behind.
  Writer w = start_writer("cancelled", -1);
  bool cancel = false;
  std::thread canceller([&] {
    while (w.fd->bytes_present() < 2 * kLimit + 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  ConnectionResult r = c->upload("/grow/cancelled", "", "", w.fd, &cancel);
  canceller.join();
  w.thread.join();
  w.fd->detach_tail();
  EXPECT_EQ(r.code, RESULT_CANCELLED);
  EXPECT_EQ(segments_of("cancelled"), 0u);
  EXPECT_FALSE(small.object("grow", "cancelled", nullptr));
}

// Replacing or removing a segmented file frees its segments, whatever replaces it; two uploads of one name
// never share segments.
TEST_F(SwiftTest, ReplacedAndRemovedSegmentedFilesLeaveNoSegmentBehind) {
  auto c = connect_v1();
  ASSERT_TRUE(c->mkdir("slo", "/", 0).ok());
  c->object_limit_override = 1000;
  auto content = [](size_t size, char first) {
    std::string out;
    for (size_t i = 0; i < size; ++i) out += static_cast<char>(first + i % 7);
    return out;
  };
  auto segments = [] { return SwiftServer::shared().object_names("slo_segments").size(); };
  auto upload = [&](const std::string& path, const std::string& data) {
    return c->upload(path, "", "", cache_file(dir_, "up", data), nullptr).ok();
  };

  // Replaced by a segmented file, then by a plain one, then removed.
  struct Step {
    const char* what;
    size_t size;
    size_t segments;
  } steps[] = {{"segmented", 2500, 3}, {"segmented again", 1800, 2}, {"plain", 10, 0}, {"segmented once more", 1001, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string data = content(step.size, 'a');
    ASSERT_TRUE(upload("/slo/f", data));
    EXPECT_EQ(segments(), step.segments);
    EXPECT_EQ(stored("slo", "f"), data);
    EXPECT_EQ(sizes(*connect_v1(), "/slo")["f"], static_cast<int64_t>(step.size));
  }
  ASSERT_TRUE(c->remove("/slo/f", "", false).ok());
  EXPECT_EQ(segments(), 0u);
  EXPECT_FALSE(SwiftServer::shared().object("slo", "f", nullptr));

  // A move onto a segmented file frees the segments of the file it replaces.
  ASSERT_TRUE(upload("/slo/a", content(1500, 'a')));
  ASSERT_TRUE(upload("/slo/b", content(2500, 'b')));
  EXPECT_EQ(segments(), 5u);
  ASSERT_TRUE(c->rename("/slo/a", "", "", "/slo/b", "", false).ok());
  EXPECT_EQ(segments(), 2u);
  EXPECT_EQ(stored("slo", "b"), content(1500, 'a'));
  ASSERT_TRUE(c->remove("/slo/b", "", false).ok());
  EXPECT_EQ(segments(), 0u);

  // Two uploads of one name in a row (most often within one second), then at once: the name holds one of
  // them whole.
  const std::string first = content(2500, 'a'), second = content(2400, 'k');
  ASSERT_TRUE(upload("/slo/twice", first));
  ASSERT_TRUE(upload("/slo/twice", second));
  EXPECT_EQ(stored("slo", "twice"), second);
  EXPECT_EQ(read_all(*c, "/slo/twice", 2400), second);
  EXPECT_EQ(segments(), 3u);
  auto fd_one = cache_file(dir_, "one", first), fd_two = cache_file(dir_, "two", second);
  std::thread other([&] { EXPECT_TRUE(c->upload("/slo/together", "", "", fd_one, nullptr).ok()); });
  EXPECT_TRUE(c->upload("/slo/together", "", "", fd_two, nullptr).ok());
  other.join();
  const std::string together = stored("slo", "together");
  EXPECT_TRUE(together == first || together == second) << together.size();
  EXPECT_EQ(sizes(*c, "/slo")["together"], static_cast<int64_t>(together.size()));

  // A file segmented with a dynamic manifest (by another client) is freed as well.
  SwiftServer& server = SwiftServer::shared();
  for (const char* name : {"old/s/1", "old/s/2"}) {
    ASSERT_EQ(server.swift("PUT", std::string("/slo_segments/") + name, "xyz").status / 100, 2);
  }
  ASSERT_EQ(server.swift("PUT", "/slo/old", "", {{"X-Object-Manifest", "slo_segments/old/s/"}}).status / 100, 2);
  EXPECT_EQ(stored("slo", "old"), "xyzxyz");
  ASSERT_TRUE(c->remove("/slo/old", "", false).ok());
  for (const std::string& name : server.object_names("slo_segments")) EXPECT_FALSE(name.starts_with("old/")) << name;
  // One whose prefix names files outside a segments container leaves them alone.
  ASSERT_TRUE(upload("/slo/keep/1", "kept"));
  ASSERT_EQ(server.swift("PUT", "/slo/view", "", {{"X-Object-Manifest", "slo/keep/"}}).status / 100, 2);
  EXPECT_EQ(stored("slo", "view"), "kept");
  ASSERT_TRUE(c->remove("/slo/view", "", false).ok());
  EXPECT_EQ(stored("slo", "keep/1"), "kept");
}

TEST_F(SwiftTest, AnExpiredOrRevokedTokenIsRenewed) {
  auto c = connect_v1();
  ASSERT_TRUE(c->mkdir("renew", "/", 0).ok());
  const uint64_t generation = c->login_generation.load();
  {
    std::lock_guard lock(c->credentials_mutex);
    c->auth_token = "AUTH_tk00000000000000000000000000000000";  // revoked
  }
  EXPECT_EQ(list(*c, "/renew"), std::vector<std::string>{});
  EXPECT_EQ(c->login_generation.load(), generation + 1);
  {
    std::lock_guard lock(c->credentials_mutex);
    c->auth_token_expiry = 1;  // expired
  }
  EXPECT_TRUE(c->upload("/renew/x", "", "", cache_file(dir_, "x", "x"), nullptr).ok());
  EXPECT_EQ(c->login_generation.load(), generation + 2);
}

TEST_F(SwiftTest, RefusalsMissingNamesAndForbiddenAccountsAreFailures) {
  {
    Parent wrong("wrong-key");
    auto c = connect_v1();
    EXPECT_ANY_THROW(c->ensure_authorization());
    EXPECT_EQ(c->authorized.load(), 0);
    int32_t code = 0;
    list(*c, "/", &code);
    EXPECT_FALSE(ConnectionResult(static_cast<ResultCode>(code)).ok());
    EXPECT_EQ(wrong.start_failures, std::vector<int>{0});
    EXPECT_EQ(wrong.failure_lines(), 1);
    auto lines = wrong.parent.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CORVALTINE_CONNECT_FAILURE:Invalid credentials"), lines.end());
  }
  auto c = connect_v1();
  int32_t code = 0;
  EXPECT_EQ(list(*c, "/no-such-container", &code), std::vector<std::string>{"<code 4>"});
  EXPECT_EQ(code, RESULT_NOT_FOUND);
  EXPECT_EQ(read_all(*c, "/no-such-container/x", 4).substr(0, 6), "<code ");
  EXPECT_EQ(c->upload("/no-such-container/x", "", "", cache_file(dir_, "x", "x"), nullptr).code, RESULT_NOT_FOUND);
  // A drive whose folder does not exist does not start.
  {
    Parent p(SwiftServer::kS3SecretKey);
    auto missing = connect_v1("/no-such-container");
    EXPECT_ANY_THROW(missing->ensure_authorization());
    EXPECT_EQ(p.start_failures, std::vector<int>{0});
    auto lines = p.parent.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CORVALTINE_CONNECT_FAILURE:No such container or folder: /no-such-container"),
              lines.end());
  }
  // Another account's containers are forbidden to a user without rights there.
  ASSERT_TRUE(c->mkdir("private", "/", 0).ok());
  Parent other(SwiftServer::kOtherKey);
  auto o = std::make_unique<SwiftConnection>();
  o->options = {{"type", "swift"}, {"host", SwiftServer::shared().auth_url()}, {"username", SwiftServer::kOtherUser},
                {"deferAuthorization", ""}};
  o->finish_setup();
  o->ensure_authorization();
  ASSERT_EQ(o->authorized.load(), 1);
  {
    std::lock_guard lock(o->credentials_mutex);
    std::lock_guard lock2(c->credentials_mutex);
    o->storage_url = c->storage_url;
  }
  EXPECT_EQ(list(*o, "/private"), std::vector<std::string>{"<code 8>"});
  EXPECT_EQ(o->mkdir("x", "/private", 0).code, RESULT_FORBIDDEN);
}

TEST_F(SwiftTest, KeystonePasswordAndApiKeyLoginsReachRealSwift) {
  fakes::SwiftAuthFake keystone(SwiftServer::shared(), {"RegionOne", "DFW"});
  TransportOverrides o;
  o.connect_to = {keystone.service().connect_to("identity.api.rackspacecloud.com")};
  o.ca_file = keystone.service().ca_file();
  set_transport_overrides(o);
  struct Case {
    Connection::OptionMap options;
    std::string body_key;
  } cases[] = {
      {{{"type", "swift"}, {"host", keystone.keystone_url()}, {"username", "tester"}, {"tenant", "test"},
        {"region", "RegionOne"}},
       "passwordCredentials"},
      {{{"type", "cloudfiles"}, {"host", "https://identity.api.rackspacecloud.com/v2.0"},
        {"username", SwiftServer::kS3AccessKey}, {"region", "DFW"}},
       "RAX-KSKEY:apiKeyCredentials"},
  };
  for (const Case& k : cases) {
    keystone.service().clear_requests();
    auto c = connect(k.options);
    ASSERT_TRUE(c->mkdir("keystone", "/", 0).ok()) << k.body_key;
    ASSERT_TRUE(c->upload("/keystone/" + k.body_key, "", "", cache_file(dir_, "k", "k"), nullptr).ok());
    EXPECT_EQ(stored("keystone", k.body_key), "k");
    auto requests = keystone.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v2.0/tokens");
    EXPECT_NE(requests[0].body.find(k.body_key), std::string::npos) << requests[0].body;
    // A token the proxy no longer knows is replaced by a new login.
    {
      std::lock_guard lock(c->credentials_mutex);
      c->auth_token = "AUTH_tk11111111111111111111111111111111";
    }
    const auto listed = list(*c, "/keystone");
    EXPECT_NE(std::find(listed.begin(), listed.end(), k.body_key), listed.end());
    EXPECT_EQ(keystone.service().requests().size(), 2u);
  }
  // A refused password, and a region the catalogue does not have, leave the drive unauthorized.
  for (const auto& [user, region] : {std::pair{"nobody", "RegionOne"}, std::pair{"tester", "blank"}}) {
    Parent p(SwiftServer::kS3SecretKey);
    Connection::OptionMap opts{{"type", "swift"}, {"host", keystone.keystone_url()}, {"username", user},
                               {"tenant", "test"}};
    if (std::string(region) != "blank") opts["region"] = region;
    auto c = connect(opts);
    EXPECT_ANY_THROW(c->ensure_authorization());
    EXPECT_EQ(c->authorized.load(), 0) << user;
    EXPECT_EQ(p.failure_lines(), 1) << user;
  }
  set_transport_overrides(TransportOverrides{});
}

TEST_F(SwiftTest, HubicLogsInWithOAuthAndItsCredentialsCall) {
  fakes::SwiftAuthFake hubic(SwiftServer::shared());
  TransportOverrides o;
  o.connect_to = {hubic.service().connect_to("api.hubic.com")};
  o.ca_file = hubic.service().ca_file();
  set_transport_overrides(o);
  ASSERT_EQ(SwiftServer::shared().swift("PUT", "/default").status / 100, 2);
  {
    Parent p(fakes::SwiftAuthFake::kHubicRefreshToken);
    auto c = connect({{"type", "hubic"}, {"username", "me@example.org"}});
    c->ensure_authorization();
    ASSERT_EQ(c->authorized.load(), 1);
    EXPECT_EQ(c->auth_type.load(), AUTH_HUBIC);
    EXPECT_EQ(hubic.access_tokens.load(), 1);
    ASSERT_TRUE(c->mkdir("docs", "/", 0).ok());
    ASSERT_TRUE(c->upload("/docs/h.txt", "", "", cache_file(dir_, "h", "hubic"), nullptr).ok());
    EXPECT_EQ(stored("default", "docs/h.txt"), "hubic");
    EXPECT_EQ(list(*c, "/docs"), std::vector<std::string>{"h.txt"});
    // The storage token is renewed through the credentials call when it is refused.
    {
      std::lock_guard lock(c->credentials_mutex);
      c->auth_token = "AUTH_tk22222222222222222222222222222222";
    }
    EXPECT_EQ(read_all(*c, "/docs/h.txt", 5), "hubic");
    EXPECT_EQ(hubic.logins.load(), 2);
    EXPECT_TRUE(c->remove("/docs/h.txt", "", false).ok());
    EXPECT_TRUE(c->remove("/docs", "", true).ok());
  }
  {
    // A refresh token the service refuses.
    Parent p("not-the-token");
    auto c = connect({{"type", "hubic"}, {"username", "me@example.org"}});
    EXPECT_ANY_THROW(c->ensure_authorization());
    EXPECT_EQ(p.failure_lines(), 1);
  }
  set_transport_overrides(TransportOverrides{});
}

fakes::Fault fault(fakes::Fault::Kind kind, int code = 500, std::string body = std::string(), int times = 1) {
  fakes::Fault f;
  f.kind = kind;
  f.path_prefix = "/v1/";
  f.code = code;
  f.body = std::move(body);
  f.times = times;
  return f;
}

// Replies the real proxy gives only under load or breakage, from a stand-in Swift on the fake core: each
// is the failure its status names, never an empty listing.
TEST(SwiftFaults, BrokenRepliesAreFailuresNotListings) {
  Parent parent("key");
  fakes::FakeService fake({}, false);
  fake.server().Get("/auth/v1.0", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Auth-Token", "AUTH_tkfake");
    res.set_header("X-Storage-Url", fake.url("/v1/AUTH_fake"));
    res.status = 204;
  });
  fake.server().Get("/v1/AUTH_fake/c", [](const httplib::Request& req, httplib::Response& res) {
    // One page, then the empty page after its last name.
    res.set_content(req.has_param("marker") ? "[]" : R"([{"name":"a","bytes":1,"last_modified":"2026-12-12T06:35:07"}])",
                    "application/json");
  });
  std::atomic<int> deletes{0};
  fake.server().Put(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  fake.server().Delete(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++deletes;
    res.status = 204;
  });
  fake.start();
  auto c = connect({{"type", "swift"}, {"host", fake.url("/auth/v1.0")}, {"username", "u"},
                    {"deferAuthorization", ""}});
  EXPECT_EQ(list(*c, "/c"), std::vector<std::string>{"a"});
  struct Case {
    fakes::Fault fault;
    int32_t code;
  } cases[] = {
      {fault(fakes::Fault::status, 429, R"({"error":"slow down"})"), RESULT_RATE_LIMITED},
      {fault(fakes::Fault::status, 503, "<html><body>Service Unavailable</body></html>"), RESULT_SERVER_ERROR},
      {fault(fakes::Fault::status, 403, "<html><h1>Forbidden</h1></html>"), RESULT_FORBIDDEN},
      {fault(fakes::Fault::status, 409, "Conflict"), RESULT_CONFLICT},
      {fault(fakes::Fault::cut), RESULT_TRANSPORT},
      {fault(fakes::Fault::non_json), RESULT_FAILURE},
      {fault(fakes::Fault::status, 200, R"({"name":"a"})"), RESULT_FAILURE},
      {fault(fakes::Fault::status, 200, R"([{"name":"a","bytes":"1","last_modified":"x"}])"), RESULT_FAILURE},
  };
  for (const Case& k : cases) {
    fake.add_fault(k.fault);
    int32_t code = -1;
    auto got = list(*c, "/c", &code);
    EXPECT_EQ(code, k.code) << k.fault.code << " " << k.fault.body;
    EXPECT_EQ(got.size(), 1u);
    fake.clear_faults();
  }
  // Changes: each failure is the code of its status; a copy that failed deletes nothing.
  TempDir dir;
  struct Change {
    fakes::Fault fault;
    int32_t code;
  } changes[] = {
      {fault(fakes::Fault::status, 503, "<html><body>Service Unavailable</body></html>"), RESULT_SERVER_ERROR},
      {fault(fakes::Fault::status, 429, "Too Many Requests"), RESULT_RATE_LIMITED},
      {fault(fakes::Fault::status, 409, "Conflict"), RESULT_CONFLICT},
      {fault(fakes::Fault::cut), RESULT_TRANSPORT},
  };
  for (const Change& k : changes) {
    // An upload or a move first looks at what it replaces: the fault hits that look and the change itself.
    fakes::Fault twice = k.fault;
    twice.times = 2;
    fake.add_fault(twice);
    EXPECT_EQ(c->upload("/c/u.txt", "", "", cache_file(dir, "u", "upload"), nullptr).code, k.code) << k.fault.code;
    fake.clear_faults();
    fake.add_fault(k.fault);
    EXPECT_EQ(c->mkdir("d", "/c", 0).code, k.code) << k.fault.code;
    fake.clear_faults();
    fake.add_fault(twice);
    EXPECT_EQ(c->rename("/c/a", "", "", "/c/b", "", false).code, k.code) << k.fault.code;
    fake.clear_faults();
  }
  EXPECT_EQ(deletes.load(), 0);
  EXPECT_TRUE(c->upload("/c/u.txt", "", "", cache_file(dir, "u", "upload"), nullptr).ok());

  // A 401 that persists after a new login is a failure, not the success its code would map to.
  fake.add_fault(fault(fakes::Fault::status, 401, "Unauthorized", 2));
  int32_t code = -1;
  list(*c, "/c", &code);
  EXPECT_EQ(code, RESULT_FAILURE);
  fake.clear_faults();
  fake.stop();
  // Nobody listens any more.
  EXPECT_EQ(list(*c, "/c", &code), std::vector<std::string>{"<code 1>"});
}

}  // namespace
