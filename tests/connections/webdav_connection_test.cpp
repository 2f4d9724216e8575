// The WebDAV backend: addresses and reply parsing on their own, every operation against a real Apache
// httpd with mod_dav (Basic over HTTP, Digest over HTTPS with the test CA) and a real nginx with its dav
// modules (Basic over both; it refuses a folder's URL without the trailing "/"), each checked in the
// server's folder, their refusals (401, 403, 404, 409, 412, 423), and replies no WebDAV server should send
// (a 5xx with an HTML page, a body that is not a multistatus document) from a canned loopback server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/webdav_connection.h"
#include "core/cache_fd.h"
#include "core/transport.h"
#include "fakes/fake_service.h"
#include "servers/apache_server.h"
#include "servers/nginx_dav_server.h"
#include "support/small_disk.h"
#include "support/test_env.h"

namespace {

using testing_support::ApacheServer;
using testing_support::DavServer;
using testing_support::NginxDavServer;
using testing_support::read_file;
using testing_support::write_file;

std::shared_ptr<CacheFD> memory_fd(const std::string& content) {
  auto fd = std::make_shared<CacheFD>();
  fd->set_memory_buffer(std::make_shared<const std::string>(content));
  fd->set_bytes_present(static_cast<int64_t>(content.size()));
  return fd;
}

// A connection to `base` as the drive start-up leaves it, without the prompt and the folder check.
std::unique_ptr<WebDAVConnection> connect(const std::string& base, const std::string& password) {
  auto c = std::make_unique<WebDAVConnection>();
  c->options = {{"type", "webdav"}, {"username", DavServer::kUser}};
  c->user = DavServer::kUser;
  c->password = password;
  c->base_url = base;
  c->authorized = 1;
  c->started = true;
  c->proxy_queried = 1;
  return c;
}

std::map<std::string, RepoObject> by_name(const std::vector<RepoObject>& entries) {
  std::map<std::string, RepoObject> m;
  for (const RepoObject& e : entries) m[e.name] = e;
  return m;
}

// ---- Addresses and replies

TEST(WebDavAddress, UrlForEscapesEveryNameByteAndKeepsOnlyTheSchemesDoubleSlash) {
  struct Case {
    const char* base;
    std::string path;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"https://dav.example.test/remote.php/dav", "/", "https://dav.example.test/remote.php/dav"},
      {"https://dav.example.test", "/a b/c#d.txt", "https://dav.example.test/a%20b/c%23d.txt"},
      {"http://h:8080/x", "/100% done?.txt", "http://h:8080/x/100%25%20done%3F.txt"},
      {"http://h/x", "//double//slash", "http://h/x/double/slash"},
      {"https://h/x", "/caf\xc3\xa9", "https://h/x/caf%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = connect(c.base, "");
    EXPECT_EQ(conn->url_for(c.path), c.url);
  }
}

TEST(WebDavAddress, FinishSetupPutsHttpsInFrontOnlyWithoutAScheme) {
  struct Case {
    const char* host;
    const char* remote;  // nullptr: no option
    const char* base;
  };
  const std::vector<Case> cases = {
      {"dav.example.test", nullptr, "https://dav.example.test"},
      {"http://127.0.0.1:8080/", nullptr, "http://127.0.0.1:8080"},
      {"https://h/dav/", "/My Files/", "https://h/dav/My%20Files"},
      {"h", "sub", "https://h/sub"},
      {"h", "/", "https://h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    WebDAVConnection conn;
    conn.options = {{"type", "webdav"}, {"host", c.host}, {"username", "u"}, {"bramblesync", "1"}};
    if (c.remote != nullptr) conn.options["remotePath"] = c.remote;
    conn.finish_setup();
    EXPECT_EQ(conn.base(), c.base);
    EXPECT_EQ(conn.user, "u");
  }
}

// Apache's form: "D:" on the root, "lp1:" again for DAV on the properties, the folder first.
const char kApacheStyle[] = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:"><D:href>/dav/docs/</D:href><D:propstat><D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</lp1:getlastmodified></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response xmlns:lp1="DAV:"><D:href>/dav/docs/a%20b%23.txt</D:href><D:propstat><D:prop>
<lp1:resourcetype/><lp1:getcontentlength>12</lp1:getcontentlength>
<lp1:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</lp1:getlastmodified></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response xmlns:lp1="DAV:"><D:href>/dav/docs/sub/</D:href><D:propstat><D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
</D:multistatus>)";

// No prefix (default namespace), the folder last, absolute hrefs with "http" for an "https" request,
// and the missing length in a 404 propstat before the found properties.
const char kDefaultNamespace[] = R"(<?xml version="1.0"?>
<multistatus xmlns="DAV:">
<response><href>http://h/dav/docs/a%20b%23.txt</href>
<propstat><prop><getcontentlength/></prop><status>HTTP/1.1 404 Not Found</status></propstat>
<propstat><prop><resourcetype/><getcontentlength>12</getcontentlength>
<getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</getlastmodified></prop><status>HTTP/1.1 200 OK</status></propstat>
</response>
<response><href>http://h/dav/docs/sub</href><propstat><prop><resourcetype><collection/></resourcetype></prop>
<status>HTTP/1.1 200 OK</status></propstat></response>
<response><href>http://h/dav/docs/</href><propstat><prop><resourcetype><collection/></resourcetype></prop>
<status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)";

// Another prefix, folder in the middle, a non-DAV element named like a DAV one that must not count.
const char kOtherPrefix[] = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:x="urn:other">
<d:response><d:href>/dav/docs/sub/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/dav/docs</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/dav/docs/a%20b%23.txt</d:href><d:propstat><d:prop><d:resourcetype/>
<x:getcontentlength>999</x:getcontentlength><d:getcontentlength>12</d:getcontentlength>
<d:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</d:getlastmodified></d:prop>
<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)";

TEST(WebDavReply, EveryPrefixStyleListsTheSameEntriesWithoutTheFolderItself) {
  for (const char* body : {kApacheStyle, kDefaultNamespace, kOtherPrefix}) {
    SCOPED_TRACE(body);
    std::vector<RepoObject> entries;
    ASSERT_TRUE(parse_multistatus(body, "https://h/dav/docs/", entries));
    ASSERT_EQ(entries.size(), 2u);
    auto m = by_name(entries);
    ASSERT_TRUE(m.count("a b#.txt"));
    EXPECT_EQ(m["a b#.txt"].size, 12);
    EXPECT_EQ(m["a b#.txt"].isdir, 0);
    EXPECT_EQ(m["a b#.txt"].mtime, 784111777);
    ASSERT_TRUE(m.count("sub"));
    EXPECT_EQ(m["sub"].isdir, 1);
  }
}

// Behind a proxy that rewrites the address: the hrefs carry another prefix than the request.
const char kRewritten[] = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:">
<d:response><d:href>/remote.php/webdav/docs/a%20b%23.txt</d:href><d:propstat><d:prop><d:resourcetype/>
<d:getcontentlength>12</d:getcontentlength><d:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</d:getlastmodified>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/remote.php/webdav/docs/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>
</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/remote.php/webdav/docs/sub/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>
</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)";

TEST(WebDavReply, TheFolderItselfIsKnownUnderARewrittenAddressToo) {
  std::vector<RepoObject> entries;
  ASSERT_TRUE(parse_multistatus(kRewritten, "https://h/dav/docs/", entries));
  auto m = by_name(entries);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.count("a b#.txt"));
  EXPECT_TRUE(m.count("sub"));
  EXPECT_FALSE(m.count("docs"));
}

// Entries of another folder, a deeper one, a parent, or another host are not entries of this folder,
// whatever their last name; the folder's own entries stay.
TEST(WebDavReply, EntriesOutsideTheFolderAreLeftOut) {
  const std::vector<std::string> outside = {
      "/dav/other/stolen.txt",
      "/dav/docs/sub/deeper.txt",
      "/dav/docs/../secret.txt",
      "/dav/docs/%2E%2E/secret.txt",
      "/dav/docs/a%2Fb.txt",
      "/dav/docs2/near.txt",
      "/secret.txt",
      "https://elsewhere.example/dav/docs/foreign.txt",
      "http://evil.h/dav/docs/foreign.txt",
  };
  for (const bool rewritten : {false, true}) {
    const std::string folder = rewritten ? "/remote.php/webdav/docs" : "/dav/docs";
    std::string body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
    auto response = [&](const std::string& href, bool dir) {
      body += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
              (dir ? "<d:collection/>" : "") + "</d:resourcetype><d:getcontentlength>" + (dir ? "" : "5") +
              "</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    response(folder + "/", true);
    response(folder + "/kept.txt", false);
    response("https://H:443" + folder + "/sub/", true);
    for (const std::string& href : outside) response(href, false);
    body += "</d:multistatus>";
    SCOPED_TRACE(body);
    std::vector<RepoObject> entries;
    ASSERT_TRUE(parse_multistatus(body, "https://h/dav/docs/", entries));
    auto m = by_name(entries);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_TRUE(m.count("kept.txt"));
    EXPECT_TRUE(m.count("sub"));
  }
}

TEST(WebDavReply, ABodyThatIsNotAMultistatusIsRefusedAndAddsNothing) {
  const std::vector<std::string> bodies = {
      "",
      "<html><body><h1>Internal Server Error</h1></body></html>",
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>",  // cut short
      "<?xml version=\"1.0\"?><error xmlns=\"DAV:\"/>",
      "not xml at all",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    std::vector<RepoObject> entries(1);
    EXPECT_FALSE(parse_multistatus(body, "https://h/dav/docs/", entries));
    EXPECT_EQ(entries.size(), 1u);
  }
}

// ---- Against real servers: Apache (mod_dav) and nginx (dav, dav_ext), which insists on the "/" that
// ends a folder's URL. Each server starts once per test program; each test works in a folder of its own.

enum class Server { kApache, kNginx };

DavServer& server(Server which) {
  static std::unique_ptr<DavServer> servers[2];
  std::unique_ptr<DavServer>& s = servers[static_cast<int>(which)];
  if (!s) {
    if (which == Server::kApache) {
      s = std::make_unique<ApacheServer>();
    } else {
      s = std::make_unique<NginxDavServer>();
    }
  }
  return *s;
}

struct ServerCase {
  Server server;
  bool https;
};

void PrintTo(const ServerCase& c, std::ostream* out) {
  *out << (c.server == Server::kApache ? "Apache" : "nginx") << (c.https ? " over HTTPS" : " over HTTP");
}

class WebDavServer : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    server_ = &server(GetParam().server);
    if (!server_->running()) FAIL() << server_->skip_reason();
    TransportOverrides o;
    o.ca_file = fakes::test_ca_file();
    set_transport_overrides(o);
    https_ = GetParam().https;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::string(info->name()) + "-" + std::to_string(++made_);
    for (char& c : folder_) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    std::filesystem::create_directory(server_->dav_dir() + "/" + folder_);
    ::chmod((server_->dav_dir() + "/" + folder_).c_str(), 0777);
    conn_ = connect(base(), DavServer::kPassword);
  }
  void TearDown() override { set_transport_overrides(TransportOverrides{}); }

  std::string base() const { return (https_ ? server_->https_url() : server_->http_url()) + "/dav/" + folder_; }
  std::string on_server(const std::string& path) const { return server_->dav_dir() + "/" + folder_ + path; }
  std::string log() const { return server_->log(); }

  static inline int made_ = 0;
  DavServer* server_ = nullptr;
  std::string folder_;
  bool https_ = false;
  std::unique_ptr<WebDAVConnection> conn_;
};

INSTANTIATE_TEST_SUITE_P(ApacheAndNginx, WebDavServer,
                         ::testing::Values(ServerCase{Server::kApache, false}, ServerCase{Server::kApache, true},
                                           ServerCase{Server::kNginx, false}, ServerCase{Server::kNginx, true}),
                         [](const auto& info) {
                           const bool apache = info.param.server == Server::kApache;
                           return std::string(apache ? "Apache" : "Nginx") +
                                  (info.param.https ? (apache ? "DigestOverHttps" : "BasicOverHttps")
                                                    : "BasicOverHttp");
                         });

TEST_P(WebDavServer, EveryOperationReachesTheServerWithNamesAsTheyAre) {
  const std::vector<std::string> names = {"plain.txt", "with space.txt", "100%.txt", "hash#tag.txt",
                                          "what?.txt", "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6.txt"};
  ASSERT_TRUE(conn_->mkdir("Folder One", "/", 0).ok()) << log();
  EXPECT_EQ(conn_->auth_type.load(), https_ && server_->digest_on_https() ? AUTH_DIGEST : AUTH_BASIC);
  ASSERT_TRUE(std::filesystem::is_directory(on_server("/Folder One")));
  ConnectionResult again = conn_->mkdir("Folder One", "/", 0);
  EXPECT_TRUE(again.ok()) << "an existing folder counts as made";

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    bool cancel = false;
    ConnectionResult up = conn_->upload("/Folder One/" + name, "", "", memory_fd("content of " + name), &cancel);
    ASSERT_TRUE(up.ok()) << up.code;
    EXPECT_EQ(up.object.name, name);
    EXPECT_EQ(read_file(on_server("/Folder One/" + name)), "content of " + name);
  }

  std::vector<RepoObject> entries;
  ASSERT_TRUE(conn_->listdir("/Folder One", "", entries).ok());
  auto m = by_name(entries);
  ASSERT_EQ(m.size(), names.size());
  for (const std::string& name : names) {
    ASSERT_TRUE(m.count(name)) << name;
    EXPECT_EQ(m[name].size, static_cast<int64_t>(("content of " + name).size()));
    EXPECT_EQ(m[name].isdir, 0);
  }
  entries.clear();
  ASSERT_TRUE(conn_->listdir("/", "", entries).ok());
  m = by_name(entries);
  ASSERT_TRUE(m.count("Folder One"));
  EXPECT_EQ(m["Folder One"].isdir, 1);
  EXPECT_FALSE(m.count("dav")) << "the drive's folder itself is not listed";

  // Ranged reads: the middle, and past the end.
  char buffer[64] = {};
  int64_t count = -1;
  ASSERT_TRUE(conn_->download("/Folder One/hash#tag.txt", "", buffer, 3, 7, 0, &count).ok());
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "tent of");
  ASSERT_TRUE(conn_->download("/Folder One/hash#tag.txt", "", buffer, 1000, 10, 0, &count).ok());
  EXPECT_EQ(count, 0);

  // Renames within a folder, across folders, and onto an existing file (which it replaces).
  ASSERT_TRUE(conn_->mkdir("Other", "/", 0).ok());
  EXPECT_TRUE(conn_->rename("/Folder One/plain.txt", "", "", "/Folder One/renamed 1%.txt", "", false).ok());
  EXPECT_EQ(read_file(on_server("/Folder One/renamed 1%.txt")), "content of plain.txt");
  EXPECT_TRUE(conn_->rename("/Folder One/what?.txt", "", "", "/Other/moved?.txt", "", false).ok());
  EXPECT_EQ(read_file(on_server("/Other/moved?.txt")), "content of what?.txt");
  EXPECT_FALSE(std::filesystem::exists(on_server("/Folder One/what?.txt")));
  EXPECT_TRUE(conn_->rename("/Folder One/100%.txt", "", "", "/Other/moved?.txt", "", false).ok());
  EXPECT_EQ(read_file(on_server("/Other/moved?.txt")), "content of 100%.txt");
  EXPECT_TRUE(conn_->rename("/Other", "", "", "/Folder One/Other moved", "", true).ok());
  EXPECT_TRUE(std::filesystem::is_directory(on_server("/Folder One/Other moved")));

  // Deletions: a file, then a whole folder.
  EXPECT_TRUE(conn_->remove("/Folder One/with space.txt", "", false).ok());
  EXPECT_FALSE(std::filesystem::exists(on_server("/Folder One/with space.txt")));
  EXPECT_TRUE(conn_->remove("/Folder One", "", true).ok());
  EXPECT_FALSE(std::filesystem::exists(on_server("/Folder One")));
}

TEST_P(WebDavServer, RefusalsGiveTheirResultCodesAndNeverSuccess) {
  ASSERT_TRUE(conn_->mkdir("kept", "/", 0).ok());
  ASSERT_TRUE(conn_->mkdir("other", "/", 0).ok());
  bool cancel = false;
  ASSERT_TRUE(conn_->upload("/kept/file.txt", "", "", memory_fd("kept"), &cancel).ok());

  // A file locked by someone else refuses a write: 423.
  HTTPConnectionRequest lock(conn_->url_for("/kept/file.txt"));
  lock.method = "LOCK";
  lock.content_type = "application/xml";
  lock.body = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
              "<D:locktype><D:write/></D:locktype><D:owner>test</D:owner></D:lockinfo>";
  ASSERT_EQ(conn_->_perform(lock).code, 200) << log();

  std::vector<RepoObject> entries(1);
  int64_t count = 0;
  char buffer[8];
  struct Case {
    const char* name;
    std::function<ConnectionResult()> run;
    int32_t code;
    int32_t nginx_code = -1;  // where nginx answers otherwise
  };
  const std::vector<Case> cases = {
      {"listing of a missing folder", [&] { return conn_->listdir("/missing", "", entries); }, RESULT_NOT_FOUND},
      {"listing of a forbidden folder", [&] { return conn_->listdir("/forbidden", "", entries); }, RESULT_FORBIDDEN},
      {"read of a missing file", [&] { return conn_->download("/kept/none", "", buffer, 0, 8, 0, &count); },
       RESULT_NOT_FOUND},
      {"upload into a missing folder",
       [&] { return conn_->upload("/missing/f.txt", "", "", memory_fd("x"), &cancel); }, RESULT_CONFLICT,
       RESULT_SERVER_ERROR},
      {"folder in a missing folder", [&] { return conn_->mkdir("f", "/missing", 0); }, RESULT_CONFLICT},
      {"upload onto a locked file",
       [&] { return conn_->upload("/kept/file.txt", "", "", memory_fd("over"), &cancel); }, RESULT_LOCKED},
      {"folder renamed onto a folder", [&] { return conn_->rename("/other", "", "", "/kept", "", true); },
       RESULT_CONFLICT},
      {"removal of a missing file", [&] { return conn_->remove("/kept/none", "", false); }, RESULT_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionResult r = c.run();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.code, GetParam().server == Server::kNginx && c.nginx_code >= 0 ? c.nginx_code : c.code);
  }
  EXPECT_EQ(entries.size(), 1u) << "a failed listing adds nothing";
  EXPECT_EQ(read_file(on_server("/kept/file.txt")), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(on_server("/other")));

  // A refused login: every operation fails, none succeeds.
  auto wrong = connect(base(), "wrong password");
  EXPECT_EQ(wrong->listdir("/", "", entries).code, RESULT_FAILURE);
  EXPECT_EQ(wrong->mkdir("x", "/", 0).code, RESULT_FAILURE);
  EXPECT_EQ(wrong->remove("/kept/file.txt", "", false).code, RESULT_FAILURE);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(on_server("/kept/file.txt")));
}

// A server whose disk is full refuses the upload as full (507), which the drive tells as such. Apache
// only: nginx keeps an upload in a folder of its own and moves it in, which a second file system refuses.
TEST_P(WebDavServer, AFullServerRefusesTheUploadAsFull) {
  if (GetParam().server != Server::kApache) return;
  testing_support::SmallDisk disk(on_server("/full"), "size=2m");
  if (!disk.mounted()) GTEST_FAIL() << disk.why();
  ::chmod(on_server("/full").c_str(), 0777);
  bool cancel = false;
  ConnectionResult r = conn_->upload("/full/big.bin", "", "", memory_fd(std::string(4 << 20, 'b')), &cancel);
  EXPECT_EQ(r.status, 507);
  EXPECT_TRUE(r.refused());
  EXPECT_EQ(refusal_suffix(r), " - server full");
  disk.make_room();
  EXPECT_TRUE(conn_->upload("/full/small.txt", "", "", memory_fd("fits"), &cancel).ok()) << log();
}

// ---- Replies no WebDAV server should send

// Answers every request on a loopback port with one fixed reply.
class CannedServer {
 public:
  // No status: the connection is cut without a reply.
  CannedServer(int status, std::string content_type, std::string body)
      : reply_(status == 0 ? std::string()
                           : "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Type: " + content_type +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads of a file of known size stream: one transfer serves a sequential reader, a jump starts another,
// and the last byte closes it. Every byte is checked.
TEST_P(WebDavServer, ReadsOfAKnownSizeStreamThroughOneTransfer) {
  const int64_t size = (3 << 20) + 5;
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) content[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 4099) & 0xFF);
  testing_support::write_file(on_server("/big.bin"), content);
  std::vector<char> buffer(2 << 20);
  auto read = [&](int64_t offset, int64_t length) {
    int64_t count = -1;
    const ConnectionResult r = conn_->download("/big.bin", "", buffer.data(), offset, length, size, &count);
    return r.ok() ? std::string(buffer.data(), static_cast<size_t>(count)) : "<code " + std::to_string(r.code) + ">";
  };
  auto open_streams = [&] {
    std::lock_guard lock(conn_->download_handles_mutex);
    return conn_->download_handles.count("/big.bin");
  };
  EXPECT_TRUE(read(0, 1 << 20) == content.substr(0, 1 << 20));
  EXPECT_EQ(open_streams(), 1u) << "the transfer stays open for the next read";
  EXPECT_TRUE(read(1 << 20, 1 << 20) == content.substr(1 << 20, 1 << 20));
  EXPECT_TRUE(read(100, 1000) == content.substr(100, 1000)) << "a move back";
  EXPECT_TRUE(read((2 << 20) + 3, 1 << 20) == content.substr((2 << 20) + 3, 1 << 20));
  EXPECT_TRUE(read((3 << 20) + 3, 100) == content.substr((3 << 20) + 3)) << "a read past the end gets what there is";
  EXPECT_EQ(open_streams(), 0u) << "the last byte closes the transfer";
  EXPECT_EQ(read(size, 10), "");
  conn_->close_handle("/big.bin");
}

TEST(WebDavBadReplies, AListingOfAnythingButAMultistatusFailsAndAddsNoRow) {
  struct Case {
    const char* name;
    int status;
    const char* type;
    const char* body;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"503 with an HTML page", 503, "text/html", "<html><body>Service Unavailable</body></html>",
       RESULT_SERVER_ERROR},
      {"500 with an HTML page", 500, "text/html", "<html><body><h1>Oops</h1></body></html>", RESULT_SERVER_ERROR},
      {"207 with broken XML", 207, "application/xml",
       "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/x", RESULT_FAILURE},
      {"207 that is no multistatus", 207, "application/xml", "<?xml version=\"1.0\"?><html/>", RESULT_FAILURE},
      {"200 with a web page", 200, "text/html", "<html><body>login here</body></html>", RESULT_FAILURE},
      {"a cut connection", 0, "", "", RESULT_TRANSPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.status, c.type, c.body);
    auto conn = connect(server.url(), "x");
    std::vector<RepoObject> entries(2);
    ConnectionResult r = conn->listdir("/docs", "", entries);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(entries.size(), 2u);
  }
}

TEST(WebDavBadReplies, ServerErrorsOnChangesAreErrorResults) {
  CannedServer server(502, "text/html", "<html><body>Bad Gateway</body></html>");
  auto conn = connect(server.url(), "x");
  bool cancel = false;
  char buffer[4];
  int64_t count = 0;
  EXPECT_EQ(conn->mkdir("a", "/", 0).code, RESULT_SERVER_ERROR);
  EXPECT_EQ(conn->upload("/a.txt", "", "", memory_fd("abc"), &cancel).code, RESULT_SERVER_ERROR);
  EXPECT_EQ(conn->rename("/a.txt", "", "", "/b.txt", "", false).code, RESULT_SERVER_ERROR);
  EXPECT_EQ(conn->remove("/a.txt", "", false).code, RESULT_SERVER_ERROR);
  EXPECT_EQ(conn->download("/a.txt", "", buffer, 0, 4, 4, &count).code, RESULT_SERVER_ERROR);
  EXPECT_EQ(count, 0);
}

}  // namespace
