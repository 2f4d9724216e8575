// The FTP backend against real servers: pure-ftpd (MLSD) and vsftpd (LIST only), plain and with TLS;
// file operations checked in the server's own folder, reads at offsets, names that need escaping, the
// drive's remote folder, failures of single operations and of the start.
#include "connections/ftp_connection.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/cache_fd.h"
#include "core/network_state.h"
#include "core/transport.h"
#include "fakes/ftp_fake.h"
#include "fakes/http_fixture.h"
#include "fakes/scripted_parent.h"
#include "platform/clock.h"
#include "servers/ftp_servers.h"
#include "platform/folders.h"
#include "support/small_disk.h"
#include "support/test_data.h"
#include "support/test_env.h"

namespace {

using testing_support::FtpServer;
using testing_support::FtpTls;
using testing_support::HeldPort;
using testing_support::letter_pattern;
using testing_support::ProftpdServer;
using testing_support::PureFtpdServer;
using testing_support::TempDir;
using testing_support::VsftpdServer;

enum class Kind { kPure, kVsftpd, kProftpd };

struct FtpServerCase {
  const char* what;
  Kind kind;
  FtpTls tls;
  const char* authentication;  // the drive's option; "" = none
};

std::unique_ptr<FtpServer> make_server(Kind kind, FtpTls tls) {
  if (kind == Kind::kPure) return std::make_unique<PureFtpdServer>(tls);
  if (kind == Kind::kProftpd) return std::make_unique<ProftpdServer>(tls);
  return std::make_unique<VsftpdServer>(tls);
}

// A drive's connection to `server`, set up as the drive start-up does, with the controlling application
// answering the password and proxy prompts.
class Drive {
 public:
  Drive(const FtpServer& server, const std::string& authentication, const std::string& remote_path = "",
        const std::string& password = "")
      : parent_([pw = password.empty() ? server.password() : password](const std::string& line)
                    -> std::optional<std::string> {
          if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return pw;
          if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string();
          return std::nullopt;
        }) {
    TransportOverrides o;
    o.ca_file = server.ca_file();
    set_transport_overrides(o);
    platform::set_clock(&clock_);
    set_start_failure_exit([this](int code) { exits.push_back(code); });
    network_online = 1;
    c.options = {{"type", "ftp"}, {"id", "0123456789"}, {"host", server.host()}, {"username", server.user()}};
    if (!authentication.empty()) c.options["authentication"] = authentication;
    if (!remote_path.empty()) c.options["remotePath"] = remote_path;
    c.finish_setup();
    if (!remote_path.empty()) c.set_remote_path(remote_path);
  }
  ~Drive() {
    set_start_failure_exit({});
    platform::set_clock(nullptr);
    set_transport_overrides(TransportOverrides{});
    network_online = 1;
  }

  std::vector<std::string> lines() const { return parent_.lines(); }

  std::vector<RepoObject> list(const std::string& path, int* code = nullptr) {
    std::vector<RepoObject> entries;
    ConnectionResult r = c.listdir(path, "", entries);
    if (code) *code = r.code;
    return entries;
  }

  const RepoObject* find(const std::vector<RepoObject>& entries, const std::string& name) {
    for (const auto& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  // A cache file holding `content`, ready to be uploaded.
  std::shared_ptr<CacheFD> cache_file(const std::string& content) {
    const std::string file = dir_ / ("upload-" + std::to_string(++uploads_));
    testing_support::write_file(file, content);
    auto fd = std::make_shared<CacheFD>(::open(file.c_str(), O_RDONLY), file);
    fd->set_bytes_present(static_cast<int64_t>(content.size()));
    fd->set_position(0);
    return fd;
  }
  ConnectionResult upload(const std::string& path, const std::string& content, bool* cancel = nullptr) {
    return c.upload(path, "", "", cache_file(content), cancel);
  }

  std::string read(const std::string& path, int64_t offset, int64_t length, int64_t total, int* code = nullptr) {
    std::string buffer(static_cast<size_t>(length), '\0');
    int64_t count = -1;
    ConnectionResult r = c.download(path, "", buffer.data(), offset, length, total, &count);
    if (code) *code = r.code;
    buffer.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
    return buffer;
  }

  FTPConnection c;
  std::vector<int> exits;

 private:
  fakes::ScriptedParent parent_;
  // Shortens the back-off waits, but leaves a streaming read time to see its transfer start on a loaded
  // machine (the 5 s wait lasts 2.5 s).
  platform::ScaledClock clock_{2};
  TempDir dir_;
  int uploads_ = 0;
};

const FtpServerCase kServers[] = {
    {"pure-ftpd plain", Kind::kPure, FtpTls::kNone, ""},
    {"pure-ftpd TLS required, ENC_REQ", Kind::kPure, FtpTls::kRequired, "ENC_REQ"},
    {"pure-ftpd TLS optional, ENC_WANT", Kind::kPure, FtpTls::kOptional, "ENC_WANT"},
    {"vsftpd plain", Kind::kVsftpd, FtpTls::kNone, ""},
    {"vsftpd TLS required, ENC_REQ", Kind::kVsftpd, FtpTls::kRequired, "ENC_REQ"},
    {"ProFTPD TLS required, ENC_REQ", Kind::kProftpd, FtpTls::kRequired, "ENC_REQ"},
};

TEST(FtpConnection, EveryOperationOnEveryServer) {
  for (const auto& sc : kServers) {
    SCOPED_TRACE(sc.what);
    auto server = make_server(sc.kind, sc.tls);
    if (!server->running()) FAIL() << server->skip_reason();
    server->put_file("docs/readme.txt", "hello world\n");
    Drive d(*server, sc.authentication);
    d.c.ensure_authorization();
    ASSERT_TRUE(d.exits.empty()) << server->log();

    // Listing: MLSD on pure-ftpd and ProFTPD, the LIST fallback on vsftpd for good.
    int code = 0;
    auto root = d.list("/", &code);
    ASSERT_EQ(code, RESULT_SUCCESS) << server->log();
    ASSERT_NE(d.find(root, "docs"), nullptr);
    EXPECT_EQ(d.find(root, "docs")->isdir, 1);
    EXPECT_EQ(d.find(root, "."), nullptr);
    EXPECT_EQ(d.find(root, ".."), nullptr);
    EXPECT_EQ(d.c.listing_command(), sc.kind == Kind::kVsftpd ? "LIST -a" : "MLSD");
    auto docs = d.list("/docs", &code);
    ASSERT_EQ(code, RESULT_SUCCESS);
    ASSERT_NE(d.find(docs, "readme.txt"), nullptr);
    EXPECT_EQ(d.find(docs, "readme.txt")->size, 12);
    EXPECT_EQ(d.find(docs, "readme.txt")->isdir, 0);
    EXPECT_NEAR(d.find(docs, "readme.txt")->mtime, platform::unix_now(), 120);

    // Folder creation answers 257, which is success.
    ConnectionResult m = d.c.mkdir("new folder", "/docs", 0);
    EXPECT_EQ(m.code, RESULT_SUCCESS);
    EXPECT_EQ(m.object.isdir, 1);
    EXPECT_TRUE(server->exists("docs/new folder"));
    EXPECT_EQ(d.c.mkdir("top", "/", 0).code, RESULT_SUCCESS);
    EXPECT_TRUE(server->exists("top"));

    // Upload, then reads at offsets: each gives the bytes from that offset on.
    const std::string content = letter_pattern(3 << 20);
    ConnectionResult u = d.upload("/docs/new folder/data.bin", content);
    ASSERT_EQ(u.code, RESULT_SUCCESS) << server->log();
    EXPECT_EQ(u.object.name, "data.bin");
    EXPECT_EQ(u.object.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(server->server_file("docs/new folder/data.bin"), content);
    const int64_t total = static_cast<int64_t>(content.size());
    for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{1 << 20}, total - 100}) {
      SCOPED_TRACE(offset);
      const std::string got = d.read("/docs/new folder/data.bin", offset, 4096, total, &code);
      EXPECT_EQ(code, RESULT_SUCCESS);
      EXPECT_EQ(got, content.substr(static_cast<size_t>(offset), 4096));
    }
    EXPECT_EQ(d.read("/docs/new folder/data.bin", total, 10, total, &code), "");
    EXPECT_EQ(code, RESULT_SUCCESS);
    // Overwrite.
    ASSERT_EQ(d.upload("/docs/new folder/data.bin", "short").code, RESULT_SUCCESS);
    EXPECT_EQ(server->server_file("docs/new folder/data.bin"), "short");

    // Renames within a folder, across folders, and of a folder.
    ConnectionResult r = d.c.rename("/docs/readme.txt", "", "", "/docs/README", "", false);
    EXPECT_EQ(r.code, RESULT_SUCCESS);
    EXPECT_EQ(r.object.name, "README");
    EXPECT_TRUE(server->exists("docs/README"));
    EXPECT_FALSE(server->exists("docs/readme.txt"));
    EXPECT_EQ(d.c.rename("/docs/README", "", "", "/top/moved.txt", "", false).code, RESULT_SUCCESS);
    EXPECT_EQ(server->server_file("top/moved.txt"), "hello world\n");
    EXPECT_EQ(d.c.rename("/docs/new folder", "", "", "/top/sub", "", true).code, RESULT_SUCCESS);
    EXPECT_EQ(server->server_file("top/sub/data.bin"), "short");

    // Removals.
    EXPECT_EQ(d.c.remove("/top/sub/data.bin", "", false).code, RESULT_SUCCESS);
    EXPECT_FALSE(server->exists("top/sub/data.bin"));
    EXPECT_EQ(d.c.remove("/top/sub", "", true).code, RESULT_SUCCESS);
    EXPECT_FALSE(server->exists("top/sub"));

    // Failures of single operations are failures, never success.
    EXPECT_EQ(d.c.remove("/top/missing.txt", "", false).code, RESULT_FAILURE);
    EXPECT_EQ(d.c.remove("/top", "", true).code, RESULT_FAILURE);  // not empty
    EXPECT_TRUE(server->exists("top/moved.txt"));
    EXPECT_EQ(d.c.mkdir("top", "/", 0).code, RESULT_SUCCESS);     // a folder there already: made
    EXPECT_EQ(d.c.mkdir("moved.txt", "/top", 0).code, RESULT_FAILURE);  // a file in the way
    EXPECT_EQ(d.c.mkdir("x", "/missing", 0).code, RESULT_FAILURE);
    EXPECT_EQ(d.c.rename("/missing", "", "", "/other", "", false).code, RESULT_FAILURE);
    d.read("/missing.bin", 0, 10, 100, &code);
    EXPECT_EQ(code, RESULT_FAILURE);
    // A folder the server does not have, or whose folder above is gone too, is "not found" (the queue
    // makes it again); a file is no folder to list, and not missing either.
    for (const char* missing : {"/missing", "/missing/deeper", "/top/gone"}) {
      SCOPED_TRACE(missing);
      std::vector<RepoObject> none;
      const ConnectionResult listed = d.c.listdir(missing, "", none);
      EXPECT_EQ(listed.code, RESULT_NOT_FOUND) << "reply " << listed.reply;
      EXPECT_TRUE(none.empty());
    }
    std::vector<RepoObject> none;
    EXPECT_EQ(d.c.listdir("/top/moved.txt", "", none).code, RESULT_FAILURE);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(d.exits.empty());
  }
}

// What the server refuses with a permanent negative reply (5xx: here a folder of another account) is a
// refusal, which the queue tells and waits on; a transient one and no reply at all are not.
TEST(FtpConnection, PermanentNegativeRepliesAreRefusals) {
  for (const auto& sc : kServers) {
    if (sc.tls == FtpTls::kOptional) continue;
    SCOPED_TRACE(sc.what);
    auto server = make_server(sc.kind, sc.tls);
    if (!server->running()) FAIL() << server->skip_reason();
    server->put_file("locked/keep.txt", "kept");
    server->make_dir("locked/inner");
    server->put_file("shut/inner.txt", "inner");
    server->put_file("unreadable/inner.txt", "inner");  // may be entered, not read
    for (const char* theirs : {"locked/keep.txt", "locked/inner", "locked", "shut", "unreadable"}) {
      ASSERT_EQ(::chown((server->data_dir() + "/" + theirs).c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod((server->data_dir() + "/shut").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((server->data_dir() + "/unreadable").c_str(), 0711), 0);
    Drive d(*server, sc.authentication);
    d.c.ensure_authorization();
    ASSERT_TRUE(d.exits.empty()) << server->log();

    const struct {
      const char* what;
      ConnectionResult result;
      bool permanent;  // every server answers 5xx; pure-ftpd answers a failed rename with 451
    } refused[] = {
        // (ProFTPD with TLS fails the data connection of a transfer right after a refused one: the two
        // uploads are kept apart.)
        {"STOR over a file", d.upload("/locked/keep.txt", "new"), true},
        {"MKD", d.c.mkdir("sub", "/locked", 0), true},
        {"DELE", d.c.remove("/locked/keep.txt", "", false), true},
        {"RMD", d.c.remove("/locked/inner", "", true), true},
        {"RNFR/RNTO", d.c.rename("/locked/keep.txt", "", "", "/keep.txt", "", false), sc.kind != Kind::kPure},
        {"STOR", d.upload("/locked/new.txt", "new"), true},
    };
    // A folder that cannot be listed is never an empty folder.
    for (const char* folder : {"/shut", "/unreadable"}) {
      SCOPED_TRACE(folder);
      std::vector<RepoObject> none;
      const ConnectionResult listed = d.c.listdir(folder, "", none);
      EXPECT_TRUE(listed.refused()) << listed.code << " reply " << listed.reply;
      EXPECT_NE(listed.code, RESULT_NOT_FOUND);  // there, only not to be read: never made again
      EXPECT_TRUE(none.empty());
    }
    for (const auto& r : refused) {
      SCOPED_TRACE(r.what);
      EXPECT_FALSE(r.result.ok());
      EXPECT_EQ(r.result.refused(), r.permanent) << r.result.code << " reply " << r.result.reply;
      EXPECT_GE(r.result.reply, r.permanent ? 500 : 400);
      EXPECT_LE(r.result.reply, r.permanent ? 599 : 499);
    }
    EXPECT_EQ(server->server_file("locked/keep.txt"), "kept");
    EXPECT_FALSE(server->exists("locked/new.txt"));
    EXPECT_TRUE(server->exists("locked/inner"));

    // Without a reply: a transport failure, tried again.
    server->stop();
    const ConnectionResult gone = d.upload("/new.txt", "new");
    EXPECT_EQ(gone.code, RESULT_TRANSPORT);
    EXPECT_FALSE(gone.refused());
  }
}

// The drive's "port" names the server's port, also over a port the host names itself.
// A listing without end, or one whose data connection stays silent, fails its call instead of filling
// the memory or holding the thread for ever.
TEST(FtpConnection, AnEndlessOrStalledListingFails) {
  http_test::ScopedReplyLimits limits(http_test::small_reply_limits());
  fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::string("pw");
    if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string();
    return std::nullopt;
  });
  std::vector<int> exits;
  set_start_failure_exit([&](int code) { exits.push_back(code); });
  for (const auto kind : {fakes::FtpFake::Listing::endless, fakes::FtpFake::Listing::stall}) {
    SCOPED_TRACE(kind == fakes::FtpFake::Listing::endless ? "endless" : "stalled");
    fakes::FtpFake server(kind, 16 << 20);
    network_online = 1;
    FTPConnection c;
    c.options = {{"type", "ftp"}, {"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"username", "u"}};
    c.finish_setup();
    std::vector<RepoObject> entries;
    const ConnectionResult r = c.listdir("/", "", entries);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(entries.empty());
    EXPECT_GE(server.listings(), 1);
  }
  set_start_failure_exit({});
  network_online = 1;
  EXPECT_TRUE(exits.empty());
}

// A failed data connection leaves libcurl reading the upload's refusal as the answer to its fallback PASV,
// and the PASV's own reply unread: on that connection every later command would read the answer of the one
// before, so a refused MKD would count as made. The connection is closed instead, and each reply stays the
// answer of its own command.
TEST(FtpConnection, AControlConnectionLeftOutOfStepIsNotUsedAgain) {
  fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::string("pw");
    if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string();
    return std::nullopt;
  });
  fakes::FtpFake server(fakes::FtpFake::Listing::out_of_step);
  network_online = 1;
  FTPConnection c;
  c.options = {{"type", "ftp"}, {"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"username", "u"}};
  c.finish_setup();
  TempDir dir;
  const std::string file = dir / "upload";
  testing_support::write_file(file, "new");
  auto fd = std::make_shared<CacheFD>(::open(file.c_str(), O_RDONLY), file);
  fd->set_bytes_present(3);
  fd->set_position(0);
  const ConnectionResult stored = c.upload("/locked/keep.txt", "", "", fd, nullptr);
  EXPECT_FALSE(stored.ok());
  const ConnectionResult made = c.mkdir("sub", "/locked", 0);
  EXPECT_FALSE(made.ok()) << "a refused MKD counted as made";
  EXPECT_TRUE(made.refused()) << made.code << " reply " << made.reply;
  network_online = 1;
}

TEST(FtpConnection, PortOptionNamesTheServersPort) {
  auto server = make_server(Kind::kPure, FtpTls::kNone);
  if (!server->running()) FAIL() << server->skip_reason();
  server->put_file("a.txt", "x");
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* host;
    std::string url;
  };
  const Case cases[] = {
      {"127.0.0.1", "ftp://127.0.0.1:" + port},
      {"127.0.0.1:1", "ftp://127.0.0.1:" + port},
      {"[::1]", "ftp://[::1]:" + port},
      {"[::1]:21", "ftp://[::1]:" + port},
      {"::1", "ftp://[::1]:" + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Drive d(*server, "");
    d.c.options["host"] = c.host;
    d.c.options["port"] = port;
    d.c.finish_setup();
    EXPECT_EQ(d.c.base_url, c.url);
    if (std::string(c.host) == "127.0.0.1:1") {  // one live check: the drive reaches the server
      d.c.ensure_authorization();
      int code = 0;
      auto root = d.list("/", &code);
      EXPECT_EQ(code, RESULT_SUCCESS) << server->log();
      EXPECT_NE(d.find(root, "a.txt"), nullptr);
      EXPECT_TRUE(d.exits.empty()) << testing::PrintToString(d.lines());
    }
  }
}

// vsftpd and ProFTPD with TLS required refuse, by default, a data connection that does not resume the
// control connection's TLS session: uploads (whose data connections the client never reads from),
// listings and reads in turn all go through; so do uploads from several threads at once, which run on
// several control connections, each data connection resuming the session of its own. ProFTPD's log shows
// every data connection resumed.
TEST(FtpConnection, TlsDataConnectionsResumeTheControlConnectionsSession) {
  constexpr int kSequential = 3, kThreads = 3, kEach = 6;
  for (Kind kind : {Kind::kVsftpd, Kind::kProftpd}) {
    auto server = make_server(kind, FtpTls::kRequired);
    if (!server->running()) FAIL() << server->skip_reason();
    SCOPED_TRACE(kind == Kind::kVsftpd ? "vsftpd" : "ProFTPD");
    Drive d(*server, "ENC_REQ");
    d.c.ensure_authorization();
    ASSERT_TRUE(d.exits.empty()) << server->log();
    for (int i = 0; i < kSequential; ++i) {
      SCOPED_TRACE(i);
      const std::string name = "f" + std::to_string(i) + ".txt", content = "content " + std::to_string(i);
      ASSERT_EQ(d.upload("/" + name, content).code, RESULT_SUCCESS) << server->log();
      EXPECT_EQ(server->server_file(name), content);
      int code = 0;
      EXPECT_EQ(d.list("/", &code).size(), static_cast<size_t>(i + 1));
      EXPECT_EQ(code, RESULT_SUCCESS) << server->log();
      EXPECT_EQ(d.read("/" + name, 0, 100, static_cast<int64_t>(content.size()), &code), content);
      EXPECT_EQ(code, RESULT_SUCCESS) << server->log();
    }

    TempDir dir;
    auto content = [](int t, int i) { return std::string(40, static_cast<char>('a' + t)) + std::to_string(i); };
    std::vector<std::vector<int>> codes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string file = dir / ("t" + std::to_string(t) + "-" + std::to_string(i));
          testing_support::write_file(file, content(t, i));
          auto fd = std::make_shared<CacheFD>(::open(file.c_str(), O_RDONLY), file);
          fd->set_bytes_present(static_cast<int64_t>(content(t, i).size()));
          fd->set_position(0);
          codes[t].push_back(d.c.upload("/" + std::to_string(t) + "-" + std::to_string(i), "", "", fd, nullptr).code);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        SCOPED_TRACE(std::to_string(t) + "-" + std::to_string(i));
        EXPECT_EQ(codes[t][i], RESULT_SUCCESS) << server->log();
        EXPECT_EQ(server->server_file(std::to_string(t) + "-" + std::to_string(i)), content(t, i));
      }
    }
    int code = 0;
    EXPECT_EQ(d.list("/", &code).size(), static_cast<size_t>(kSequential + kThreads * kEach));
    EXPECT_EQ(code, RESULT_SUCCESS) << server->log();
    if (kind == Kind::kProftpd) {
      const std::string log = server->log();
      EXPECT_EQ(log.find("did not reuse"), std::string::npos) << log;
      size_t reused = 0;
      for (size_t at = log.find("reused TLS session for data connection"); at != std::string::npos;
           at = log.find("reused TLS session for data connection", at + 1)) {
        ++reused;
      }
      // Three per round in turn, one per upload from the threads and one for the last listing.
      EXPECT_GE(reused, static_cast<size_t>(3 * kSequential + kThreads * kEach + 1)) << log;
    }
  }
}

TEST(FtpConnection, NamesThatNeedEscapingAndNamesThatCannotBeSent) {
  for (Kind kind : {Kind::kPure, Kind::kVsftpd}) {
    auto server = make_server(kind, FtpTls::kNone);
    if (!server->running()) FAIL() << server->skip_reason();
    SCOPED_TRACE(kind == Kind::kPure ? "pure-ftpd" : "vsftpd");
    Drive d(*server, "");
    d.c.ensure_authorization();
    std::vector<std::string> names = {"a;b.txt", "100% #1 ?.txt", "caf\xc3\xa9 & co+.txt"};
    // pure-ftpd drops the blanks that open a file name in its commands; vsftpd keeps them.
    if (kind == Kind::kVsftpd) names.push_back("  two blanks");
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      ASSERT_EQ(d.upload("/" + name, "x" + name).code, RESULT_SUCCESS) << server->log();
      EXPECT_EQ(server->server_file(name), "x" + name);
      EXPECT_EQ(d.read("/" + name, 1, 100, static_cast<int64_t>(name.size()) + 1), name);
    }
    ASSERT_EQ(d.c.mkdir("dir #?%", "/", 0).code, RESULT_SUCCESS);
    ASSERT_EQ(d.c.rename("/a;b.txt", "", "", "/dir #?%/a;b c.txt", "", false).code, RESULT_SUCCESS);
    EXPECT_TRUE(server->exists("dir #?%/a;b c.txt"));
    auto listed = d.list("/dir #?%");
    ASSERT_NE(d.find(listed, "a;b c.txt"), nullptr);
    auto root = d.list("/");
    for (const std::string& name : names) {
      if (name != "a;b.txt") {
        EXPECT_NE(d.find(root, name), nullptr) << name;
      }
    }
    EXPECT_EQ(d.c.remove("/100% #1 ?.txt", "", false).code, RESULT_SUCCESS);
    EXPECT_FALSE(server->exists("100% #1 ?.txt"));

    // A name with CR or LF would end the command early: refused without reaching the server.
    server->put_file("victim", "keep");
    EXPECT_FALSE(d.c.valid_name("evil\r\nDELE victim"));
    EXPECT_FALSE(d.c.valid_name("line\nbreak"));
    EXPECT_TRUE(d.c.valid_name("plain name"));
    EXPECT_EQ(d.c.remove("/x\r\nDELE victim", "", false).code, RESULT_FAILURE);
    EXPECT_EQ(d.c.mkdir("x\r\nDELE victim", "/", 0).code, RESULT_FAILURE);
    EXPECT_EQ(d.c.rename("/victim", "", "", "/y\nDELE victim", "", false).code, RESULT_FAILURE);
    EXPECT_EQ(d.upload("/a\nb", "z").code, RESULT_FAILURE);
    EXPECT_EQ(server->server_file("victim"), "keep");
  }
}

TEST(FtpConnection, RemoteFolderBoundsEveryOperation) {
  for (Kind kind : {Kind::kPure, Kind::kVsftpd}) {
    auto server = make_server(kind, FtpTls::kNone);
    if (!server->running()) FAIL() << server->skip_reason();
    SCOPED_TRACE(kind == Kind::kPure ? "pure-ftpd" : "vsftpd");
    server->put_file("x.txt", "outside");
    server->put_file("pub/x.txt", "inside");
    server->make_dir("pub/sub");
    Drive d(*server, "", "/pub/");
    d.c.ensure_authorization();
    ASSERT_TRUE(d.exits.empty());
    EXPECT_EQ(d.c.url_for("/"), "ftp://" + server->host() + "/pub");
    auto root = d.list("/");
    ASSERT_NE(d.find(root, "x.txt"), nullptr);
    EXPECT_NE(d.find(root, "sub"), nullptr);
    EXPECT_EQ(d.read("/x.txt", 0, 100, 6), "inside");
    EXPECT_EQ(d.c.mkdir("made", "/sub", 0).code, RESULT_SUCCESS);
    EXPECT_TRUE(server->exists("pub/sub/made"));
    EXPECT_EQ(d.c.rename("/x.txt", "", "", "/sub/y.txt", "", false).code, RESULT_SUCCESS);
    EXPECT_EQ(server->server_file("pub/sub/y.txt"), "inside");
    EXPECT_EQ(d.c.remove("/sub/y.txt", "", false).code, RESULT_SUCCESS);
    // The file of the same name outside the drive's folder is never touched.
    EXPECT_EQ(server->server_file("x.txt"), "outside");
    EXPECT_EQ(d.c.remove("/x.txt", "", false).code, RESULT_FAILURE);
    EXPECT_EQ(server->server_file("x.txt"), "outside");
  }
}

TEST(FtpConnection, SizesPast4GiBAndReadsPast2GiB) {
  for (Kind kind : {Kind::kPure, Kind::kVsftpd}) {
    auto server = make_server(kind, FtpTls::kNone);
    if (!server->running()) FAIL() << server->skip_reason();
    SCOPED_TRACE(kind == Kind::kPure ? "pure-ftpd" : "vsftpd");
    // A sparse file of 5 GB whose last bytes are known.
    const int64_t size = 5'000'000'000;
    server->put_file("big.bin", "");
    const std::string path = server->data_dir() + "/big.bin";
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    {
      int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "tail-bytes", 10, size - 10), 10);
      ::close(fd);
    }
    Drive d(*server, "");
    d.c.ensure_authorization();
    auto root = d.list("/");
    ASSERT_NE(d.find(root, "big.bin"), nullptr);
    EXPECT_EQ(d.find(root, "big.bin")->size, size);
    EXPECT_EQ(d.read("/big.bin", size - 10, 10, size), "tail-bytes");
    EXPECT_EQ(d.read("/big.bin", size - 4, 100, size), "ytes");
  }
}

TEST(FtpConnection, CancelledUploadReportsCancelled) {
  PureFtpdServer server(FtpTls::kNone);
  if (!server.running()) FAIL() << server.skip_reason();
  Drive d(server, "");
  d.c.ensure_authorization();
  bool cancel = true;
  EXPECT_EQ(d.upload("/c.bin", letter_pattern(1 << 20), &cancel).code, RESULT_CANCELLED);
}

// The names in a folder of the server that are not the drive's own files: upload temporaries and the
// like. `keep` names the files expected there.
std::vector<std::string> strays(const FtpServer& server, const std::string& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(server.data_dir() + "/" + folder)) {
    const std::string name = e.path().filename();
    if (!name.starts_with(".filler-") && std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

// An upload of a file still being written ("first part;" so far), on a thread of its own: returns once its
// temporary shows on the server beside the names `keep`, with the upload still waiting for more.
std::thread growing_upload(Drive& d, const FtpServer& server, const std::shared_ptr<CacheFD>& growing,
                           const std::vector<std::string>& keep) {
  growing->add_open();  // the writer
  growing->add_open();  // the upload
  growing->attach_tail();
  std::thread upload([&d, growing] {
    EXPECT_EQ(d.c.upload("/docs/growing.txt", "", "", growing, nullptr).code, RESULT_SUCCESS);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (strays(server, "docs", keep).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return upload;
}

const FtpServerCase kDiskServers[] = {
    {"vsftpd plain", Kind::kVsftpd, FtpTls::kNone, ""},
    {"vsftpd TLS required, ENC_REQ", Kind::kVsftpd, FtpTls::kRequired, "ENC_REQ"},
    {"pure-ftpd plain", Kind::kPure, FtpTls::kNone, ""},
    {"ProFTPD plain", Kind::kProftpd, FtpTls::kNone, ""},
    {"ProFTPD TLS required, ENC_REQ", Kind::kProftpd, FtpTls::kRequired, "ENC_REQ"},
};

// On a full disk an upload fails as the server said, and leaves neither a cut-short file under the real
// name nor the temporary one taking the room; an overwrite that fails leaves the old version whole.
TEST(FtpConnection, AnUploadTheDiskCannotHoldLeavesTheOldFileWhole) {
  for (const auto& sc : kDiskServers) {
    SCOPED_TRACE(sc.what);
    auto server = make_server(sc.kind, sc.tls);
    if (!server->running()) FAIL() << server->skip_reason();
    server->make_dir("small");
    struct stat owner {};
    ASSERT_EQ(::stat((server->data_dir() + "/small").c_str(), &owner), 0);
    testing_support::SmallDisk disk(server->data_dir() + "/small", "size=1m");
    if (!disk.mounted()) FAIL() << disk.why();
    ASSERT_EQ(::chown((server->data_dir() + "/small").c_str(), owner.st_uid, owner.st_gid), 0);
    ASSERT_EQ(::chmod((server->data_dir() + "/small").c_str(), 0755), 0);
    const std::string old_content = letter_pattern(200 << 10);
    server->put_file("small/old.bin", old_content);
    Drive d(*server, sc.authentication);
    d.c.ensure_authorization();
    ASSERT_TRUE(d.exits.empty()) << server->log();

    for (const char* target : {"/small/new.bin", "/small/old.bin"}) {
      SCOPED_TRACE(target);
      const ConnectionResult r = d.upload(target, letter_pattern(3 << 20));
      // The server answered: told like any other refusal or server error, never tried for ever unseen.
      // Its reply is read where it can be; over TLS, where a server that cut the data connection has it
      // on a control connection libcurl closes unread, the upload is the server's error all the same.
      EXPECT_TRUE(r.code == RESULT_SERVER_ERROR || r.refused()) << r.code << " reply " << r.reply << "\n"
                                                                << server->log();
      if (sc.tls == FtpTls::kNone) {
        EXPECT_GE(r.reply, 400);
        EXPECT_LE(r.reply, 599);
      }
      EXPECT_EQ(server->server_file("small/old.bin"), old_content);
      EXPECT_FALSE(server->exists("small/new.bin"));
      EXPECT_EQ(strays(*server, "small", {"old.bin"}), std::vector<std::string>{});
    }
    // With the room back, the overwrite goes through and leaves nothing beside it.
    const std::string new_content = letter_pattern(300 << 10);
    ASSERT_EQ(d.upload("/small/old.bin", new_content).code, RESULT_SUCCESS) << server->log();
    EXPECT_EQ(server->server_file("small/old.bin"), new_content);
    EXPECT_EQ(strays(*server, "small", {"old.bin"}), std::vector<std::string>{});
  }
}

// Uploads write under a temporary name beside the target: listings leave out those the drive's list of
// them names (an upload's on its way), and those a crash left go at the next start; a name of the same
// form the list does not hold is not this drive's, and a file like any other. An overwrite replaces the
// file whole, on every server.
TEST(FtpConnection, UploadTemporariesAreHiddenAndThoseLeftAreRemoved) {
  for (const auto& sc : kDiskServers) {
    SCOPED_TRACE(sc.what);
    auto server = make_server(sc.kind, sc.tls);
    if (!server->running()) FAIL() << server->skip_reason();
    server->put_file("docs/report.txt", "r");
    server->put_file("docs/report.txt.0A1B2C3D4E.part", "not this drive's");
    server->put_file("docs/notes.part", "a file of its own");
    server->put_file("docs/left.bin.0123456789.part", "cut short");
    const std::string folder = platform::local_app_data() + "/Corvaltine/ftp-0123456789";
    std::filesystem::create_directories(folder);
    testing_support::write_file(folder + "/partial_uploads", "/docs/left.bin.0123456789.part\n");
    Drive d(*server, sc.authentication);
    d.c.ensure_authorization();
    ASSERT_TRUE(d.exits.empty()) << server->log();
    EXPECT_FALSE(server->exists("docs/left.bin.0123456789.part"));
    EXPECT_TRUE(server->exists("docs/report.txt.0A1B2C3D4E.part"));
    EXPECT_EQ(testing_support::read_file(folder + "/partial_uploads"), "");

    // A user's file named as a temporary one stays listed after its own upload; the temporary file of
    // an upload still on its way does not show.
    ASSERT_EQ(d.upload("/docs/movie.1700000000.part", "movie").code, RESULT_SUCCESS) << server->log();
    auto growing = d.cache_file("first part;");
    std::thread upload = growing_upload(
        d, *server, growing, {"report.txt", "report.txt.0A1B2C3D4E.part", "notes.part", "movie.1700000000.part"});
    std::vector<std::string> names;
    for (const auto& e : d.list("/docs")) names.push_back(e.name);
    growing->set_done_writing(1);
    upload.join();
    growing->detach_tail();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"movie.1700000000.part", "notes.part", "report.txt",
                                               "report.txt.0A1B2C3D4E.part"}));
    EXPECT_EQ(server->server_file("docs/growing.txt"), "first part;");

    ASSERT_EQ(d.upload("/docs/report.txt", "replaced").code, RESULT_SUCCESS) << server->log();
    EXPECT_EQ(server->server_file("docs/report.txt"), "replaced");
    EXPECT_EQ(strays(*server, "docs",
                     {"report.txt", "report.txt.0A1B2C3D4E.part", "notes.part", "movie.1700000000.part", "growing.txt"}),
              std::vector<std::string>{});
    EXPECT_EQ(testing_support::read_file(folder + "/partial_uploads"), "");
  }
}

// A listing runs while an upload's transfer does: the server may answer it with the upload's temporary
// name, and the upload may end (the temporary renamed and no longer listed as one) before that answer is
// filtered. The name stays hidden from that listing all the same.
TEST(FtpConnection, AListingAnsweredWhileAnUploadWasOnItsWayNeverShowsItsTemporary) {
  PureFtpdServer server(FtpTls::kNone);
  if (!server.running()) FAIL() << server.skip_reason();
  server.put_file("docs/report.txt", "r");
  Drive d(server, "");
  d.c.ensure_authorization();
  ASSERT_TRUE(d.exits.empty()) << server.log();

  auto growing = d.cache_file("first part;");
  std::thread upload = growing_upload(d, server, growing, {"report.txt"});
  ASSERT_EQ(strays(server, "docs", {"report.txt"}).size(), 1u) << "the temporary is on the server when listed";

  // The upload ends between the server's answer and its filtering.
  d.c.listing_answered = [&] {
    growing->set_done_writing(1);
    upload.join();
  };
  std::vector<std::string> names;
  for (const auto& e : d.list("/docs")) names.push_back(e.name);
  d.c.listing_answered = nullptr;
  if (upload.joinable()) upload.join();
  growing->detach_tail();
  EXPECT_EQ(names, std::vector<std::string>{"report.txt"});
  EXPECT_EQ(server.server_file("docs/growing.txt"), "first part;");

  names.clear();
  for (const auto& e : d.list("/docs")) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"growing.txt", "report.txt"}));
}

// A name up to the 255 bytes servers take goes up and is replaced whole: the temporary name beside it,
// and the name ProFTPD's old version is moved aside to, are cut short to fit.
TEST(FtpConnection, ANameOfUpTo255BytesGoesUpAndIsReplacedWhole) {
  for (const auto& sc : kDiskServers) {
    SCOPED_TRACE(sc.what);
    auto server = make_server(sc.kind, sc.tls);
    if (!server->running()) FAIL() << server->skip_reason();
    Drive d(*server, sc.authentication);
    d.c.ensure_authorization();
    ASSERT_TRUE(d.exits.empty()) << server->log();
    std::vector<std::string> names;
    for (size_t length : {239, 240, 250, 255}) {
      const std::string name = std::string(length - 4, 'n') + ".txt";
      SCOPED_TRACE(length);
      names.push_back(name);
      ASSERT_EQ(d.upload("/" + name, "first").code, RESULT_SUCCESS) << server->log();
      ASSERT_EQ(d.upload("/" + name, "second").code, RESULT_SUCCESS) << server->log();
      EXPECT_EQ(server->server_file(name), "second");
    }
    EXPECT_EQ(strays(*server, "", names), std::vector<std::string>{});
  }
}

// ProFTPD by its own default refuses a STOR or RNTO over an existing file: the old version is moved aside
// and removed once the new one has the name, so an overwrite still replaces the file whole.
TEST(FtpConnection, AServerThatWillNotRenameOverAFileStillGetsTheNewVersionWhole) {
  ProftpdServer server(FtpTls::kNone, false);
  if (!server.running()) FAIL() << server.skip_reason();
  server.put_file("docs/report.txt", "old");
  Drive d(server, "");
  d.c.ensure_authorization();
  ASSERT_TRUE(d.exits.empty()) << server.log();
  const ConnectionResult r = d.upload("/docs/report.txt", "new version");
  ASSERT_EQ(r.code, RESULT_SUCCESS) << r.reply << "\n" << server.log();
  EXPECT_EQ(server.server_file("docs/report.txt"), "new version");
  EXPECT_EQ(strays(server, "docs", {"report.txt"}), std::vector<std::string>{});
}

struct StartCase {
  const char* what;
  Kind kind;
  FtpTls tls;
  const char* authentication;
  const char* password;     // "" = the right one
  const char* remote_path;  // "" = none
  bool unreachable;
  const char* line_prefix;
  int exit_code;
  bool untrusted = false;  // the server's certificate is not given to the client
};

const StartCase kStarts[] = {
    {"wrong password, pure-ftpd", Kind::kPure, FtpTls::kNone, "", "wrong", "", false,
     "CORVALTINE_CONNECT_FAILURE:Invalid credentials", 0},
    {"wrong password, vsftpd", Kind::kVsftpd, FtpTls::kNone, "", "wrong", "", false,
     "CORVALTINE_CONNECT_FAILURE:Invalid credentials", 0},
    {"TLS asked of a server without it", Kind::kPure, FtpTls::kNone, "ENC_REQ", "", "", false,
     "CORVALTINE_CONNECT_FAILURE:This server doesn't support TLS/SSL connections", 0},
    {"no TLS against a server that requires it", Kind::kVsftpd, FtpTls::kRequired, "", "", "", false,
     "CORVALTINE_CONNECT_FAILURE:Invalid credentials", 0},
    {"missing remote folder", Kind::kPure, FtpTls::kNone, "", "", "/no/such/folder", false,
     "CORVALTINE_CONNECT_FAILURE:Could not open the folder", 0},
    {"nothing listening", Kind::kPure, FtpTls::kNone, "", "", "", true, "CORVALTINE_CONNECT_FAILURE:Could not connect",
     0},
    {"a certificate not trusted", Kind::kVsftpd, FtpTls::kRequired, "ENC_REQ", "", "", false,
     "CORVALTINE_CONNECT_FAILURE:SSL certificate problem: the certificate of", 0, true},
};

TEST(FtpConnection, MalformedHostSaysWhyOnce) {
  PureFtpdServer server(FtpTls::kNone);
  if (!server.running()) FAIL() << server.skip_reason();
  Drive d(server, "");
  d.c.options["host"] = "127.0.0.1:notaport";
  d.c.finish_setup();
  d.c.ensure_authorization();
  EXPECT_EQ(d.exits, std::vector<int>{0});
  int failures = 0;
  for (const std::string& line : d.lines()) {
    if (line.starts_with("CORVALTINE_CONNECT_FAILURE:")) {
      ++failures;
      EXPECT_TRUE(line.starts_with("CORVALTINE_CONNECT_FAILURE:Invalid server address")) << line;
    }
  }
  EXPECT_EQ(failures, 1);
}

TEST(FtpConnection, ServerGoneAfterTheStartFailsEveryOperationWithoutExit) {
  for (Kind kind : {Kind::kPure, Kind::kVsftpd}) {
    auto server = make_server(kind, FtpTls::kNone);
    if (!server->running()) FAIL() << server->skip_reason();
    server->put_file("f.txt", "content");
    Drive d(*server, "");
    d.c.ensure_authorization();
    ASSERT_EQ(d.list("/").size(), 1u);
    server->stop();  // cuts the open control connection too
    int code = 0;
    d.read("/f.txt", 0, 7, 7, &code);
    EXPECT_EQ(code, RESULT_FAILURE);
    // No reply at all: a transport failure, as the HTTP backends answer it.
    EXPECT_TRUE(d.list("/", &code).empty());
    EXPECT_EQ(code, RESULT_TRANSPORT);
    EXPECT_EQ(d.upload("/g.txt", "new").code, RESULT_TRANSPORT);
    EXPECT_EQ(d.c.mkdir("m", "/", 0).code, RESULT_TRANSPORT);
    EXPECT_EQ(d.c.remove("/f.txt", "", false).code, RESULT_TRANSPORT);
    EXPECT_EQ(network_online.load(), 0);
    EXPECT_TRUE(d.exits.empty());
    // The listing command survives the outage unchanged.
    EXPECT_EQ(d.c.listing_command(), kind == Kind::kPure ? "MLSD" : "LIST -a");
    ASSERT_TRUE(server->restart());
    EXPECT_EQ(d.list("/", &code).size(), 1u);
    EXPECT_EQ(code, RESULT_SUCCESS);
    EXPECT_EQ(network_online.load(), 1);
  }
}

TEST(FtpConnection, DriveThatCannotStartSaysWhyOnce) {
  for (const auto& sc : kStarts) {
    SCOPED_TRACE(sc.what);
    auto server = make_server(sc.kind, sc.tls);
    if (!server->running()) FAIL() << server->skip_reason();
    Drive d(*server, sc.authentication, sc.remote_path, sc.password);
    // A port bound and never listened on refuses connections, and no other test's server can take it
    // meanwhile (a stopped server's port could be taken, or still be held by its last session).
    std::optional<HeldPort> refusing;
    if (sc.unreachable) {
      refusing.emplace();
      d.c.options["host"] = "127.0.0.1:" + std::to_string(refusing->port());
      d.c.finish_setup();
    }
    if (sc.untrusted) set_transport_overrides(TransportOverrides{});
    d.c.ensure_authorization();
    ASSERT_EQ(d.exits, std::vector<int>{sc.exit_code});
    int failures = 0;
    for (const std::string& line : d.lines()) {
      if (line.starts_with("CORVALTINE_CONNECT_FAILURE:")) {
        ++failures;
        EXPECT_TRUE(line.starts_with(sc.line_prefix)) << line;
      }
    }
    EXPECT_EQ(failures, 1);
  }
}

TEST(FtpConnection, RefusedLoginAfterTheStartIsAnErrorResult) {
  PureFtpdServer server(FtpTls::kNone);
  if (!server.running()) FAIL() << server.skip_reason();
  Drive d(server, "");
  d.c.ensure_authorization();
  ASSERT_TRUE(d.exits.empty());
  {
    std::lock_guard lock(d.c.credentials_mutex);
    d.c.password = "changed meanwhile";
  }
  std::vector<RepoObject> entries;
  EXPECT_EQ(d.c.listdir("/", "", entries).code, RESULT_FAILURE);
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(d.exits.empty());
}

TEST(FtpMlsd, LinesOfTheMachineReadableListing) {
  const struct {
    const char* line;
    int result;
    const char* name;
    int isdir;
    int64_t size;
    int32_t mtime;
  } cases[] = {
      {"type=file;size=12;modify=20230101120000; a.txt", 1, "a.txt", 0, 12, 1672574400},
      {"type=file;size=12;modify=20230101120000.123; a.txt\r", 1, "a.txt", 0, 12, 1672574400},
      {"type=cdir;sizd=4096;modify=20261212173036; .", 0, nullptr, 0, 0, 0},
      {"type=pdir;sizd=4096;modify=20261212173036; ..", 0, nullptr, 0, 0, 0},
      {"type=OS.unix=symlink;size=7;modify=20261212173112; link", 0, nullptr, 0, 0, 0},
      // pure-ftpd's own lines: the name runs from the first "; " and may hold ";" and "; ".
      {"type=file;size=6;modify=20261212173034;UNIX.mode=0644;UNIX.uid=65534;unique=fe00ga7237e; a;b.txt", 1,
       "a;b.txt", 0, 6, 1797096634},
      {"type=file;size=1;modify=20230101120000; x; y", 1, "x; y", 0, 1, 1672574400},
      {"type=dir;sizd=4096;modify=20260102080900;UNIX.mode=0755; sub dir", 1, "sub dir", 1, 0, 1767341340},
      {"type=file;size=2;modify=20261212173112;   lead blanks", 1, "  lead blanks", 0, 2, 1797096672},
      // Fact names and the type's value in any case.
      {"Type=Dir;Modify=20230101120000; Folder", 1, "Folder", 1, 0, 1672574400},
      {"Type=cdir; .", 0, nullptr, 0, 0, 0},
      {"TYPE=FILE;SIZE=3000000000; big", 1, "big", 0, 3000000000LL, 0},
      {"size=5; no type", 1, "no type", 0, 5, 0},
      {" only a name", 1, "only a name", 0, 0, 0},
      // Malformed facts fail the listing; lines without a name add nothing.
      {"type=file;size=12x; bad", -1, nullptr, 0, 0, 0},
      {"type=file;size=-1; bad", -1, nullptr, 0, 0, 0},
      {"type=file;modify=2023; bad", -1, nullptr, 0, 0, 0},
      {"type=file;modify=20231301000000; bad", -1, nullptr, 0, 0, 0},
      {"", 0, nullptr, 0, 0, 0},
      {"type=file;size=1;", 0, nullptr, 0, 0, 0},
      {"type=file;size=1; ", 0, nullptr, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RepoObject e;
    ASSERT_EQ(FTPConnection::parse_mlsd_line(c.line, e), c.result);
    if (c.result != 1) continue;
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.isdir, c.isdir);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.mtime, c.mtime);
    EXPECT_EQ(e.permissions, 0755);
  }
}

TEST(FtpPaths, RelativePathsBetweenFolders) {
  const struct {
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"/", "/a.txt", "a.txt"},         {"/docs", "/docs/b.txt", "b.txt"}, {"/docs", "/top/c.txt", "../top/c.txt"},
      {"/a/b/c", "/x", "../../../x"}, {"/a/b", "/a/b2/y", "../b2/y"},    {"/", "/a/b/c", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(FTPConnection::relative_path(c.from, c.to), c.expected) << c.from << " " << c.to;
}

}  // namespace
