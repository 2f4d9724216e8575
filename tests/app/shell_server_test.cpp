// The shell-integration server with a real TCP client on loopback: the token, the commands in both
// directions, lines split across writes, disconnects and reconnects, and other clients (of this account
// and of another) that must not hold up the real one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/nativity.h"
#include "app/nativity_server.h"
#include "core/network_state.h"
#include "fakes/line_sink.h"
#include "fs/files_db.h"
#include "platform/clock.h"
#include "platform/shell_notify.h"
#include "support/as_nobody.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A blocking client socket that reads "\r\n"-ended lines.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // The next line without "\r\n"; "" at end of stream or after a minute without data.
  std::string line() {
    for (;;) {
      if (auto p = buf_.find("\r\n"); p != std::string::npos) {
        std::string l = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return l;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 60000) <= 0) return "";
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return "";
      buf_.append(c, static_cast<size_t>(n));
    }
  }
  // Sends `size` bytes without a line end for as long as the server takes them.
  void flood(size_t size) {
    const std::string block(4096, 'A');
    for (size_t sent = 0; sent < size; sent += block.size()) {
      if (::send(fd_, block.data(), std::min(block.size(), size - sent), MSG_NOSIGNAL) <= 0) return;
    }
  }
  // True when the server closed the connection (waits up to a minute). Unread data makes the close a reset.
  bool closed_by_server() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 60000) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

std::string cmd(const std::string& command, const json& value) {
  return json{{"command", command}, {"value", value}}.dump() + "\n";
}

class ShellServerTest : public testing::Test {
 protected:
  ShellServerTest() : clock_(100) {
    platform::set_clock(&clock_);
    standalone_mode = false;
    base_port_ = testing_support::free_port();
    ShellServer::set_port_range(base_port_, base_port_ + 20);
    drive_ = dir_ / "drive";
    ::mkdir(drive_.c_str(), 0755);
    db_ = std::make_unique<FilesDB>(drive_, drive_ + "/", "X:", nullptr, FilesDB::Options{});
    for (int state : {0, 1, 2}) {
      RepoObject r;
      r.name = "s" + std::to_string(state);
      r.id = "id" + std::to_string(state);
      r.sync_state = state;
      r.permissions = 0755;
      db_->put("/docs/" + r.name, r, true);
    }
    RepoObject d;
    d.name = "docs";
    d.isdir = 1;
    d.id = "docs-id";
    db_->put("/docs", d, true);
    nativity_ = std::make_unique<Nativity>("X:", "1", db_.get(), "", &lines_.stream());
    platform::set_shell_notify_hook([this](platform::ShellChange kind, const std::string& p) {
      std::lock_guard lock(mutex_);
      if (kind == platform::ShellChange::item) items_.push_back(p);
    });
  }
  ~ShellServerTest() override {
    nativity_.reset();
    platform::set_shell_notify_hook({});
    ShellServer::set_port_range(34001, 35000);
    ShellServer::set_token_time(5s);
    standalone_mode = true;
    network_online = 1;
    platform::set_clock(nullptr);
  }
  // Starts the server and returns the announced port (token in `token_`).
  int start() {
    nativity_->start_server();
    std::string line = lines_.wait_for_prefix("CORVALTINE_START_EXSHELL:");
    EXPECT_FALSE(line.empty());
    auto rest = line.substr(std::string("CORVALTINE_START_EXSHELL:").size());
    auto colon = rest.find(':');
    token_ = rest.substr(colon + 1);
    return std::stoi(rest.substr(0, colon));
  }
  std::unique_ptr<Client> connect_authenticated(int port) {
    auto c = std::make_unique<Client>(port);
    c->send(token_ + "\n");
    // An answered command proves the token was taken.
    c->send(cmd("getFileIconId", "X:\\docs\\s0"));
    EXPECT_EQ(c->line(), R"({"command":"setFileIcons","value":{"X:\\docs\\s0":2}})");
    return c;
  }

  platform::ScaledClock clock_;
  testing_support::TempDir dir_;
  std::string drive_;
  int base_port_ = 0;
  std::string token_;
  fakes::LineSink lines_;
  std::unique_ptr<FilesDB> db_;
  std::unique_ptr<Nativity> nativity_;
  std::mutex mutex_;
  std::vector<std::string> items_;
};

TEST_F(ShellServerTest, AnnouncesAFreshTokenAndSkipsTakenPorts) {
  // Hold the first two ports of the range.
  int held[2];
  for (int i = 0; i < 2; ++i) {
    held[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(base_port_ + i));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(held[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const int port = start();
  EXPECT_GT(port, base_port_ + 1);
  EXPECT_EQ(token_.size(), 16u);
  EXPECT_EQ(token_.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "x"}}), -1);  // no client yet
}

TEST_F(ShellServerTest, StandaloneStartsNothingAndSendsNothing) {
  standalone_mode = true;
  nativity_->start_server();
  EXPECT_EQ(nativity_->shell_server(), nullptr);
  EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "x"}}), 0);
  EXPECT_TRUE(lines_.lines().empty());
}

struct FirstLine {
  const char* text;  // "TOKEN" stands for the token
  bool accepted;
};

class TokenGate : public ShellServerTest, public testing::WithParamInterface<FirstLine> {};

TEST_P(TokenGate, OnlyTheExactTokenOpensTheChannel) {
  const int port = start();
  Client c(port);
  std::string first = GetParam().text;
  if (first.rfind("TOKEN", 0) == 0) first = token_ + first.substr(5);
  c.send(first + "\n" + cmd("setOnlineStatus", "offline"));
  if (GetParam().accepted) {
    c.send(cmd("getFileIconId", "X:\\docs\\s1"));
    EXPECT_EQ(c.line(), R"({"command":"setFileIcons","value":{"X:\\docs\\s1":3}})");
    EXPECT_EQ(network_online.load(), 0);
  } else {
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(network_online.load(), 1);
    EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "x"}}), -1);
    // The server is still there for the real client.
    auto good = connect_authenticated(port);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, TokenGate,
                         testing::Values(FirstLine{"TOKEN", true}, FirstLine{"TOKEN\r", false},
                                         FirstLine{R"({"command":"setOnlineStatus","value":"offline"})", false},
                                         FirstLine{"", false}));

TEST_F(ShellServerTest, IconsPinsIdsAndObservedFolders) {
  auto c = connect_authenticated(start());
  c->send(cmd("getFileIconId", "X:\\docs\\s2") + cmd("getFileIconId", "X:") + cmd("getFileIconId", "X:\\") +
          cmd("getFileIconId", "Y:\\docs\\s2") + cmd("getFileIconId", "X:\\docs\\none"));
  EXPECT_EQ(c->line(), R"({"command":"setFileIcons","value":{"X:\\docs\\s2":1}})");
  EXPECT_EQ(c->line(), R"({"command":"setFileIcons","value":{"X:\\docs\\none":2}})");

  c->send(cmd("setSyncStateOffline", json{{"files", {"X:\\docs\\s0", "X:\\docs\\s2"}}}) +
          cmd("setSyncStateOffline", json{{"files", json::array()}}) + cmd("getFileIconId", "X:\\docs\\s0"));
  EXPECT_EQ(c->line(), R"({"command":"setFileIcons","value":{"X:\\docs\\s0":3}})");
  EXPECT_EQ(db_->get("/docs/s2").second.sync_state, 2);

  c->send(cmd("getFileId", "X:/docs/s1"));
  EXPECT_EQ(c->line(), R"({"command":"setFileId","value":{"X:/docs/s1":"id1","isdir":0}})");
  c->send(cmd("getFileId", "X:/docs"));
  EXPECT_EQ(c->line(), R"({"command":"setFileId","value":{"X:/docs":"docs-id","isdir":1}})");

  c->send(cmd("startObservingFolder", "X:\\a") + cmd("startObservingFolder", "X:\\b") +
          cmd("endObservingFolder", "X:\\a") + cmd("promptReply", "yes") + cmd("getFileIconId", "X:\\docs\\s0"));
  c->line();
  EXPECT_EQ(nativity_->shell_server()->observed_folders(), std::set<std::string>{"X:\\b"});
  EXPECT_EQ(nativity_->shell_server()->prompt_reply(), "yes");

  std::lock_guard lock(mutex_);
  EXPECT_FALSE(items_.empty());  // every icon answer also tells the shell
}

TEST_F(ShellServerTest, FileIdWaitsForTheUploadAndDoesNotHangOnAMissingRow) {
  RepoObject r;
  r.name = "up";
  r.id = "__cvtemp__ABCDEF0123";
  db_->put("/docs/up", r, true);
  auto c = connect_authenticated(start());
  c->send(cmd("getFileId", "X:/docs/up"));
  std::this_thread::sleep_for(20ms);
  r.id = "final-id";
  db_->put("/docs/up", r, true);
  EXPECT_EQ(c->line(), R"({"command":"setFileId","value":{"X:/docs/up":"final-id","isdir":0}})");

  c->send(cmd("getFileId", "X:/docs/never") + cmd("getFileIconId", "X:\\docs\\s1"));
  EXPECT_EQ(c->line(), R"({"command":"setFileId","value":{"X:/docs/never":"","isdir":0}})");
  EXPECT_EQ(c->line(), R"({"command":"setFileIcons","value":{"X:\\docs\\s1":3}})");
}

TEST_F(ShellServerTest, ALineSplitAcrossWritesIsKeptAndBadLinesAreDropped) {
  auto c = connect_authenticated(start());
  const std::string whole = cmd("getFileIconId", "X:\\docs\\s2");
  c->send(std::string("not json\n") + R"({"command":5,"value":1})" + std::string("\n") + whole.substr(0, 10));
  std::this_thread::sleep_for(20ms);
  c->send(whole.substr(10));
  EXPECT_EQ(c->line(), R"({"command":"setFileIcons","value":{"X:\\docs\\s2":1}})");
}

TEST_F(ShellServerTest, AClosedClientIsDroppedAndTheNextOneServed) {
  const int port = start();
  {
    auto c = connect_authenticated(port);
    EXPECT_EQ(nativity_->send_command("progressItemsRemaining", json{{"itemsRemaining", 3}}), 0);
    EXPECT_EQ(c->line(), R"({"command":"progressItemsRemaining","value":{"itemsRemaining":3}})");
    c->close();
  }
  // Once the server saw the close, pushes fail instead of going to a stale descriptor.
  for (int i = 0; i < 6000 && nativity_->shell_server()->client_connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "/a"}}), -1);
  auto next = connect_authenticated(port);
  EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "/a"}}), 0);
  EXPECT_EQ(next->line(), R"({"command":"progressProcessed","value":{"path":"/a"}})");
}

TEST_F(ShellServerTest, AConnectionThatSaysNothingDoesNotHoldUpTheClient) {
  const int port = start();
  Client idle(port);
  Client half(port);
  half.send(token_.substr(0, 8));
  auto c = connect_authenticated(port);
  EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "/a"}}), 0);
  EXPECT_EQ(c->line(), R"({"command":"progressProcessed","value":{"path":"/a"}})");
}

struct Intruder {
  const char* what;
  bool authenticated;  // it sent the token first
  size_t flood;        // bytes sent without a line end
  int token_ms;        // how long a connection may take to send the token
};

class UnwantedConnection : public ShellServerTest, public testing::WithParamInterface<Intruder> {};

TEST_P(UnwantedConnection, IsClosedAndTheClientServedAfterIt) {
  const Intruder& p = GetParam();
  ShellServer::set_token_time(std::chrono::milliseconds(p.token_ms));
  const int port = start();
  std::unique_ptr<Client> c;
  if (p.authenticated) {
    c = connect_authenticated(port);
  } else {
    c = std::make_unique<Client>(port);
  }
  c->flood(p.flood);
  EXPECT_TRUE(c->closed_by_server()) << p.what;
  ShellServer::set_token_time(5s);
  auto good = connect_authenticated(port);
  EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "/a"}}), 0);
  EXPECT_EQ(good->line(), R"({"command":"progressProcessed","value":{"path":"/a"}})");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwantedConnection,
    testing::Values(Intruder{"no token in time", false, 0, 200}, Intruder{"a part of a first line only", false, 8, 200},
                    // Long before its time runs out, a first line longer than the token ends it.
                    Intruder{"a first line longer than the token", false, 64 << 10, 600000},
                    Intruder{"a line longer than any request", true, 3 << 20, 600000}),
    [](const testing::TestParamInfo<Intruder>& info) {
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST_F(ShellServerTest, AnotherAccountIsClosedAtOnceEvenWithTheToken) {
  const int port = start();
  // Another local account that learnt the token: connects, sends it and commands, and reads what comes.
  const std::string wire = token_ + "\n" + cmd("setOnlineStatus", "offline") + cmd("getFileIconId", "X:\\docs\\s1");
  const int rc = testing_support::as_nobody("/", [&] {
    Client intruder(port);
    if (::send(intruder.fd(), wire.data(), wire.size(), MSG_NOSIGNAL) < 0 && errno != ECONNRESET && errno != EPIPE) {
      return 3;
    }
    if (!intruder.line().empty()) return 1;  // it was answered
    return intruder.closed_by_server() ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(network_online.load(), 1);
  auto c = connect_authenticated(port);
}

TEST_F(ShellServerTest, TheNewestClientTakesOver) {
  const int port = start();
  auto old = connect_authenticated(port);
  auto next = connect_authenticated(port);
  EXPECT_TRUE(old->closed_by_server());
  EXPECT_EQ(nativity_->send_command("progressProcessed", json{{"path", "/a"}}), 0);
  EXPECT_EQ(next->line(), R"({"command":"progressProcessed","value":{"path":"/a"}})");
}

}  // namespace
