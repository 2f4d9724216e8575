// The SSH session against a real OpenSSH server on loopback: every authentication method, wrong
// secrets, unreachable and unresolvable hosts, and the recorded host key.
#include "connections/ssh_session.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

#include "app/nativity.h"
#include "servers/sshd_server.h"
#include "support/test_env.h"

using testing_support::AgentSocket;
using testing_support::SshAgent;
using testing_support::SshdOptions;
using testing_support::SshdServer;
using testing_support::TempDir;

namespace {

// The parent channel over string streams: `answers` are the controlling application's replies.
class ParentChannel {
 public:
  explicit ParentChannel(const std::string& answers, bool standalone = false)
      : in_(answers), nativity_("", "", nullptr, "", &out_, &in_) {
    saved_standalone_ = standalone_mode;
    standalone_mode = standalone;
    Nativity::set_instance(&nativity_);
  }
  ~ParentChannel() {
    Nativity::set_instance(nullptr);
    standalone_mode = saved_standalone_;
  }
  std::string lines() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::istringstream in_;
  Nativity nativity_;
  bool saved_standalone_;
};

SSHSettings settings_for(const SshdServer& server, const TempDir& drive, std::vector<std::string> methods) {
  SSHSettings s;
  s.host = "127.0.0.1";
  s.port_text = std::to_string(server.port());
  s.username = server.user();
  s.methods = std::move(methods);
  s.known_hosts_file = drive / "known_hosts";
  return s;
}

SSHConnectStatus connect_once(SSHSession& session) {
  std::lock_guard lock(session.mutex());
  return session.connect();
}

enum class Key { none, plain, encrypted };

struct AuthCase {
  const char* name;
  SshdOptions server;
  std::vector<std::string> methods;
  Key key;                   // what the controlling application names as the key file
  bool agent;                // an agent holding the user key
  std::string credentials;   // the stored password ("{pw}" = the account's real password)
  std::string replies;       // further replies, "{pw}" = the real password, "{key}" = the key's passphrase
  SSHConnectStatus expected;
  std::vector<std::string> lines;  // parent lines that must appear
  std::vector<std::string> absent; // parent lines that must not
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kPassphrase = "key-pass-3";

std::string fill(std::string text) {
  for (size_t at; (at = text.find("{pw}")) != std::string::npos;) text.replace(at, 4, SshdServer::kPassword);
  for (size_t at; (at = text.find("{key}")) != std::string::npos;) text.replace(at, 5, kPassphrase);
  return text;
}

class SSHAuthTest : public testing::TestWithParam<AuthCase> {};

TEST_P(SSHAuthTest, Authenticates) {
  const AuthCase& c = GetParam();
  SshdServer server(c.server);
  if (!server.running()) {
    FAIL() << server.skip_reason();
  }
  bool needs_password = c.server.password || c.server.keyboard_interactive;
  if (needs_password && !server.password_logins()) {
    GTEST_SKIP() << "password logins need root (test account)";
  }

  SshAgent agent;
  if (c.agent) {
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.add(server.user_key()));
  }
  AgentSocket agent_env(c.agent ? agent.socket() : std::string());

  std::string replies;
  if (c.key == Key::plain) replies += server.user_key() + "\n";
  if (c.key == Key::encrypted) replies += server.add_encrypted_key(kPassphrase) + "\n";
  replies += fill(c.replies);
  ParentChannel parent(replies);

  TempDir drive;
  std::string credentials = fill(c.credentials);
  SSHSession session(settings_for(server, drive, c.methods), [&] { return credentials; });
  EXPECT_EQ(connect_once(session), c.expected) << parent.lines() << server.log();
  EXPECT_EQ(session.connected(), c.expected == SSHConnectStatus::ok);
  if (c.expected == SSHConnectStatus::ok) {
    EXPECT_NE(session.sftp(), nullptr);
  }
  for (const auto& line : c.lines) EXPECT_NE(parent.lines().find(fill(line)), std::string::npos) << line;
  for (const auto& line : c.absent) EXPECT_EQ(parent.lines().find(line), std::string::npos) << line;
}

const SshdOptions kKeysOnly{};
const SshdOptions kPasswordOnly{.password = true, .keyboard_interactive = false, .publickey = false};
const SshdOptions kKbdOnly{.password = false, .keyboard_interactive = true, .publickey = false};
const SshdOptions kKeysAndPassword{.password = true, .keyboard_interactive = false, .publickey = true};

INSTANTIATE_TEST_SUITE_P(
    Methods, SSHAuthTest,
    testing::Values(
        AuthCase{"Agent", kKeysOnly, {"agent"}, Key::none, true, "", "", SSHConnectStatus::ok, {}, {}},
        AuthCase{"KeyFile", kKeysOnly, {"publickey"}, Key::plain, false, "", "", SSHConnectStatus::ok,
                 {"CORVALTINE_AUTH_PRIVATEKEY\n"}, {"CORVALTINE_CONNECT_FAILURE"}},
        // The passphrase is asked last, after the empty one and the stored password failed.
        AuthCase{"EncryptedKeyFile", kKeysOnly, {"publickey"}, Key::encrypted, false, "not-it", "{key}\n",
                 SSHConnectStatus::ok, {"CORVALTINE_PROMPT:Enter password for key\n"}, {"CORVALTINE_CONNECT_FAILURE"}},
        AuthCase{"WrongKeyPassphraseFallsThroughToPassword", kKeysAndPassword, {"publickey", "password"},
                 Key::encrypted, false, "{pw}", "wrong\n", SSHConnectStatus::ok,
                 {"CORVALTINE_CONNECT_FAILURE:Incorrect SSH Key Password for 127.0.0.1\n"},
                 {"CORVALTINE_CONNECT_FAILURE:Could not"}},
        AuthCase{"Password", kPasswordOnly, {"password"}, Key::none, false, "{pw}", "", SSHConnectStatus::ok, {},
                 {"CORVALTINE_PROMPT_PASSWORD"}},
        AuthCase{"PasswordAskedWhenNoneStored", kPasswordOnly, {"password"}, Key::none, false, "", "{pw}\n",
                 SSHConnectStatus::ok, {"CORVALTINE_PROMPT_PASSWORD:qormtest@127.0.0.1\n"}, {}},
        AuthCase{"WrongPassword", kPasswordOnly, {"password"}, Key::none, false, "bad", "bad2\nbad3\n",
                 SSHConnectStatus::auth_failed,
                 {"CORVALTINE_PROMPT_PASSWORD:qormtest@127.0.0.1\n",
                  "CORVALTINE_CONNECT_FAILURE:Could not authenticate to 127.0.0.1\n"},
                 {}},
        AuthCase{"KeyboardInteractive", kKbdOnly, {"keyboard-interactive"}, Key::none, false, "{pw}", "",
                 SSHConnectStatus::ok, {}, {"CORVALTINE_PROMPT"}},
        // Methods the server does not offer are never tried: no key path is asked for.
        AuthCase{"NoCommonMethod", kPasswordOnly, {"agent", "publickey"}, Key::none, false, "", "",
                 SSHConnectStatus::auth_failed, {"CORVALTINE_CONNECT_FAILURE:Could not authenticate to 127.0.0.1\n"},
                 {"CORVALTINE_AUTH_PRIVATEKEY"}}),
    [](const testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

TEST(SSHSessionTest, UnreachableAndUnresolvableHostsSayWhy) {
  TempDir drive;
  SSHSettings closed;
  closed.host = "127.0.0.1";
  closed.port_text = std::to_string(testing_support::free_port());
  closed.username = "nobody";
  closed.methods = {"password"};
  closed.known_hosts_file = drive / "known_hosts";
  SSHSession refused(closed, [] { return std::string(); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(connect_once(refused), SSHConnectStatus::unreachable);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to connect"), std::string::npos);

  SSHSettings unknown = closed;
  unknown.host = "no-such-host.invalid";
  SSHSession unresolved(unknown, [] { return std::string(); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(connect_once(unresolved), SSHConnectStatus::unresolvable);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("getaddrinfo: "), std::string::npos);
}

TEST(SSHSessionTest, RecordsTheHostKeyAndRefusesAChangedOne) {
  SshdServer server;
  if (!server.running()) {
    FAIL() << server.skip_reason();
  }
  TempDir drive;
  {
    ParentChannel parent(server.user_key() + "\n");
    SSHSession session(settings_for(server, drive, {"publickey"}), [] { return std::string(); });
    ASSERT_EQ(connect_once(session), SSHConnectStatus::ok) << server.log();
  }
  std::string recorded = testing_support::read_file(drive / "known_hosts");
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-ed25519 "), std::string::npos)
      << recorded;
  {
    // Same key again: accepted without touching the record.
    ParentChannel parent(server.user_key() + "\n");
    SSHSession session(settings_for(server, drive, {"publickey"}), [] { return std::string(); });
    EXPECT_EQ(connect_once(session), SSHConnectStatus::ok);
  }
  server.restart(/*new_host_key=*/true);
  ASSERT_TRUE(server.running());
  ParentChannel parent(server.user_key() + "\n");
  SSHSession session(settings_for(server, drive, {"publickey"}), [] { return std::string(); });
  EXPECT_EQ(connect_once(session), SSHConnectStatus::host_key_changed);
  EXPECT_NE(parent.lines().find("CORVALTINE_CONNECT_FAILURE:Host key for 127.0.0.1 has changed"), std::string::npos)
      << parent.lines();
  // Refused before any secret went out, and the record keeps the first key.
  EXPECT_EQ(parent.lines().find("CORVALTINE_AUTH_PRIVATEKEY"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(drive / "known_hosts"), recorded);
}

// The drive's method list says which methods may be used; the order is always agent, key file,
// keyboard-interactive, password. The server's log names the method that let us in.
struct OrderCase {
  const char* name;
  SshdOptions server;
  std::vector<std::string> methods;  // in the drive's (reversed) order
  bool agent;                        // an agent holding the user key
  bool key_reply;                    // the key file is named when asked for
  const char* accepted;              // the server's log line of the login
  bool key_asked;                    // "CORVALTINE_AUTH_PRIVATEKEY" was written
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SSHAuthOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(SSHAuthOrderTest, FixedOrderWhateverTheList) {
  const OrderCase& c = GetParam();
  SshdServer server(c.server);
  if (!server.running()) FAIL() << server.skip_reason();
  if ((c.server.password || c.server.keyboard_interactive) && !server.password_logins()) {
    GTEST_SKIP() << "password logins need root (test account)";
  }
  SshAgent agent;
  if (c.agent) {
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.add(server.user_key()));
  }
  AgentSocket agent_env(c.agent ? agent.socket() : std::string());
  ParentChannel parent(c.key_reply ? server.user_key() + "\n" : std::string());
  TempDir drive;
  SSHSession session(settings_for(server, drive, c.methods), [] { return std::string(SshdServer::kPassword); });
  ASSERT_EQ(connect_once(session), SSHConnectStatus::ok) << parent.lines() << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find(std::string(c.accepted) + " for " + server.user()), std::string::npos) << log;
  EXPECT_EQ(parent.lines().find("CORVALTINE_AUTH_PRIVATEKEY") != std::string::npos, c.key_asked) << parent.lines();
}

const SshdOptions kPasswordAndKbd{.password = true, .keyboard_interactive = true, .publickey = false};

INSTANTIATE_TEST_SUITE_P(
    Order, SSHAuthOrderTest,
    testing::Values(
        OrderCase{"AgentBeforeKeyFile", kKeysOnly, {"publickey", "agent"}, true, false, "Accepted publickey", false},
        OrderCase{"KeyFileBeforePassword", kKeysAndPassword, {"password", "publickey"}, false, true,
                  "Accepted publickey", true},
        OrderCase{"KeyboardInteractiveBeforePassword", kPasswordAndKbd, {"password", "keyboard-interactive"}, false,
                  false, "Accepted keyboard-interactive/pam", false},
        OrderCase{"DefaultListTakesKeyboardInteractiveFirst", kPasswordAndKbd,
                  {"agent", "password", "keyboard-interactive"}, false, false, "Accepted keyboard-interactive/pam",
                  false}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Standalone mode answers the free prompts with nothing, but a connection's own credential questions
// (here: which key file) still go to the controlling application.
TEST(SSHSessionTest, KeyFileIsAskedForInStandaloneModeToo) {
  SshdServer server;
  if (!server.running()) FAIL() << server.skip_reason();
  AgentSocket no_agent("");
  ParentChannel parent(server.user_key() + "\n", /*standalone=*/true);
  TempDir drive;
  SSHSession session(settings_for(server, drive, {"publickey"}), [] { return std::string(); });
  EXPECT_EQ(connect_once(session), SSHConnectStatus::ok) << parent.lines() << server.log();
  EXPECT_EQ(parent.lines(), "CORVALTINE_AUTH_PRIVATEKEY\n");
}

}  // namespace
