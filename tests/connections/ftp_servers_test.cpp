// The FTP test servers themselves, checked with plain libcurl: logins, listings, TLS levels and the
// passive data ports, and the LIST lines whose forms the LIST-line parser's table holds.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

#include "connections/ftp_list_parser.h"
#include "servers/ftp_servers.h"

namespace {

using testing_support::FtpServer;
using testing_support::FtpTls;
using testing_support::PureFtpdServer;
using testing_support::VsftpdServer;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; `command` is the custom listing command ("" = retrieve the URL), `tls` the use-SSL level.
Reply request(const FtpServer& server, const std::string& url_host, const std::string& path,
              const std::string& command, long tls, const std::string& password) {
  Reply r;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "ftp://" + url_host + ":" + std::to_string(server.port()) + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, server.user().c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
  if (!command.empty()) curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, command.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USE_SSL, tls);
  const std::string ca = server.ca_file();
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

Reply request(const FtpServer& server, const std::string& path, const std::string& command, long tls = CURLUSESSL_NONE) {
  return request(server, "127.0.0.1", path, command, tls, server.password());
}

#define REQUIRE_SERVER(s) \
  if (!(s).running()) FAIL() << (s).skip_reason()

TEST(FtpServers, PureFtpdListsByMlsdWithTheNameAfterTheFirstBlank) {
  PureFtpdServer server(FtpTls::kNone);
  REQUIRE_SERVER(server);
  server.put_file("a;b.txt", "hello\n");
  server.make_dir("sub dir");
  Reply r = request(server, "/", "MLSD");
  ASSERT_EQ(r.code, CURLE_OK) << server.log();
  EXPECT_NE(r.body.find("type=file;size=6;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("; a;b.txt\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("; sub dir\n"), std::string::npos) << r.body;
}

TEST(FtpServers, VsftpdHasNoMlsdAndListsInTheUnixForm) {
  VsftpdServer server(FtpTls::kNone);
  REQUIRE_SERVER(server);
  server.put_file("a;b.txt", "hello\n");
  server.make_dir("sub dir");
  Reply mlsd = request(server, "/", "MLSD");
  EXPECT_NE(mlsd.code, CURLE_OK);
  EXPECT_EQ(mlsd.status, 500);
  Reply list = request(server, "/", "LIST -a");
  ASSERT_EQ(list.code, CURLE_OK) << server.log();
  // Every line the server sends is one the parser reads, and the names come out whole.
  std::set<std::string> names;
  size_t start = 0;
  while (start < list.body.size()) {
    size_t end = list.body.find('\n', start);
    if (end == std::string::npos) end = list.body.size();
    std::string line = list.body.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    FtpListEntry e;
    ASSERT_EQ(parse_ftp_list_line(e, line.data(), line.size()), 1) << line;
    names.insert(std::string(e.name, static_cast<size_t>(e.name_length)));
    EXPECT_EQ(e.size_type, 1) << line;
    EXPECT_EQ(e.time_type, 2) << line;
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a;b.txt", "sub dir"}));
}

TEST(FtpServers, WrongPasswordIsRefused) {
  PureFtpdServer pure(FtpTls::kNone);
  VsftpdServer vs(FtpTls::kNone);
  for (FtpServer* server : {static_cast<FtpServer*>(&pure), static_cast<FtpServer*>(&vs)}) {
    if (!server->running()) FAIL() << server->skip_reason();
    Reply r = request(*server, "127.0.0.1", "/", "LIST", CURLUSESSL_NONE, "wrong");
    EXPECT_EQ(r.code, CURLE_LOGIN_DENIED);
    EXPECT_EQ(r.status, 530);
  }
}

TEST(FtpServers, TlsLevels) {
  for (bool pure : {true, false}) {
    SCOPED_TRACE(pure ? "pure-ftpd" : "vsftpd");
    std::unique_ptr<FtpServer> required;
    std::unique_ptr<FtpServer> optional;
    if (pure) {
      required = std::make_unique<PureFtpdServer>(FtpTls::kRequired);
      optional = std::make_unique<PureFtpdServer>(FtpTls::kOptional);
    } else {
      required = std::make_unique<VsftpdServer>(FtpTls::kRequired);
      optional = std::make_unique<VsftpdServer>(FtpTls::kOptional);
    }
    REQUIRE_SERVER(*required);
    REQUIRE_SERVER(*optional);
    required->put_file("f.txt", "secret");
    optional->put_file("f.txt", "open");
    // Required: a plain session is refused, a TLS one (certificate checked for "localhost") works.
    EXPECT_NE(request(*required, "/f.txt", "").code, CURLE_OK);
    Reply tls = request(*required, "localhost", "/f.txt", "", CURLUSESSL_ALL, required->password());
    EXPECT_EQ(tls.code, CURLE_OK) << required->log();
    EXPECT_EQ(tls.body, "secret");
    // Optional: both work.
    EXPECT_EQ(request(*optional, "/f.txt", "").body, "open");
    Reply opt_tls = request(*optional, "localhost", "/f.txt", "", CURLUSESSL_ALL, optional->password());
    EXPECT_EQ(opt_tls.code, CURLE_OK);
    EXPECT_EQ(opt_tls.body, "open");
  }
}

TEST(FtpServers, StopEndsTheServerAndItsSessions) {
  PureFtpdServer server(FtpTls::kNone);
  REQUIRE_SERVER(server);
  const int port = server.port();
  server.stop();
  EXPECT_FALSE(server.running());
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  std::string ignored;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &ignored);
  EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_COULDNT_CONNECT);
}

}  // namespace
