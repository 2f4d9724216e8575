#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/nativity.h"
#include "core/prompts.h"
#include "fakes/fake_connection.h"
#include "fakes/scripted_parent.h"

namespace {

using Lines = std::vector<std::string>;
using Options = Connection::OptionMap;

struct StandaloneScope {
  explicit StandaloneScope(bool on) : old(standalone_mode) { standalone_mode = on; }
  ~StandaloneScope() { standalone_mode = old; }
  bool old;
};

// Records what the user name was whenever the backend's own set-up ran.
class SetupCounting : public fakes::FakeConnection {
 public:
  void finish_setup() override { setups.push_back(options["username"] + "@" + options["host"]); }
  std::vector<std::string> setups;
};

TEST(CredentialPrompt, LinesRepliesAndStoredOptions) {
  struct Case {
    std::string name;
    Options options;
    Lines replies;
    Lines expect_lines;
    std::string expect_result;
    Options expect_options;
    Lines expect_setups;
  } cases[] = {
      {"password for the user",
       {{"username", "alice"}},
       {"pw"},
       {"CORVALTINE_AUTH_PASSWORD:alice"},
       "pw",
       {{"username", "alice"}, {"password", "pw"}},
       {}},
      {"no user name",
       {},
       {"pw"},
       {"CORVALTINE_AUTH_PASSWORD:"},
       "pw",
       {{"password", "pw"}},
       {}},
      {"oauth asks for user and server, then the password of the new user",
       {{"username", "oauth"}, {"type", "dropbox"}},
       {"bob", "srv.example", "secret"},
       {"CORVALTINE_GET_USERNAME", "CORVALTINE_GET_SERVER", "CORVALTINE_AUTH_PASSWORD:bob"},
       "secret",
       {{"username", "bob"}, {"host", "srv.example"}, {"password", "secret"}, {"type", "dropbox"}},
       {}},
      {"oauth with an empty user name stops at once",
       {{"username", "oauth"}, {"type", "sharepoint"}},
       {"", "unread"},
       {"CORVALTINE_GET_USERNAME"},
       "",
       {{"username", "oauth"}, {"type", "sharepoint"}},
       {}},
      {"oauth keeps an empty server",
       {{"username", "oauth"}},
       {"bob", "", "pw"},
       {"CORVALTINE_GET_USERNAME", "CORVALTINE_GET_SERVER", "CORVALTINE_AUTH_PASSWORD:bob"},
       "pw",
       {{"username", "bob"}, {"host", ""}, {"password", "pw"}},
       {}},
      {"sharepoint sets up again with the new user and server",
       {{"username", "oauth"}, {"type", "sharepoint"}},
       {"carol", "contoso.example", "tok"},
       {"CORVALTINE_GET_USERNAME", "CORVALTINE_GET_SERVER", "CORVALTINE_AUTH_PASSWORD:carol"},
       "tok",
       {{"username", "carol"}, {"host", "contoso.example"}, {"password", "tok"}, {"type", "sharepoint"}},
       {"carol@contoso.example"}},
      {"onedrivebusiness sets up again",
       {{"username", "oauth"}, {"type", "onedrivebusiness"}},
       {"dave", "d.example", "tok"},
       {"CORVALTINE_GET_USERNAME", "CORVALTINE_GET_SERVER", "CORVALTINE_AUTH_PASSWORD:dave"},
       "tok",
       {{"username", "dave"}, {"host", "d.example"}, {"password", "tok"}, {"type", "onedrivebusiness"}},
       {"dave@d.example"}},
      {"sync mode asks nothing and stores an empty password",
       {{"username", "alice"}, {"bramblesync", "false"}},
       {"unread"},
       {},
       "",
       {{"username", "alice"}, {"bramblesync", "false"}, {"password", ""}},
       {}},
      {"sync mode still asks the oauth user and server",
       {{"username", "oauth"}, {"bramblesync", "true"}},
       {"bob", "srv"},
       {"CORVALTINE_GET_USERNAME", "CORVALTINE_GET_SERVER"},
       "",
       {{"username", "bob"}, {"host", "srv"}, {"bramblesync", "true"}, {"password", ""}},
       {}},
  };
  for (const auto& k : cases) {
    fakes::ScriptedParent parent;
    for (const auto& r : k.replies) parent.reply(r);
    SetupCounting c;
    c.options = k.options;
    EXPECT_EQ(c.prompt_credentials(), k.expect_result) << k.name;
    EXPECT_EQ(parent.lines(), k.expect_lines) << k.name;
    EXPECT_EQ(c.options, k.expect_options) << k.name;
    EXPECT_EQ(c.setups, k.expect_setups) << k.name;
  }
}

TEST(CredentialPrompt, AskedEvenInStandaloneMode) {
  StandaloneScope standalone(true);
  fakes::ScriptedParent parent;
  parent.reply("pw");
  fakes::FakeConnection c;
  c.options["username"] = "alice";
  EXPECT_EQ(c.prompt_credentials(), "pw");
  EXPECT_EQ(parent.lines(), (Lines{"CORVALTINE_AUTH_PASSWORD:alice"}));
}

// A drive run by its service has no controlling application: the secret of its drive-list entry comes
// with its options and answers the prompt.
TEST(CredentialPrompt, AGivenPasswordAnswersWhenNoControllingApplicationListens) {
  struct Case {
    std::string name;
    bool standalone;
    Options options;
    Lines expect_lines;
    std::string expect_result;
  } cases[] = {
      {"standalone, given", true, {{"username", "alice"}, {"password", "stored"}}, {}, "stored"},
      {"standalone, a signed-in drive", true, {{"username", "oauth"}, {"type", "gdrive"}, {"password", "refresh"}},
       {}, "refresh"},
      {"standalone, empty", true, {{"username", "alice"}, {"password", ""}}, {"CORVALTINE_AUTH_PASSWORD:alice"}, "pw"},
      {"with a controlling application", false, {{"username", "alice"}, {"password", "stored"}},
       {"CORVALTINE_AUTH_PASSWORD:alice"}, "pw"},
  };
  for (const auto& k : cases) {
    StandaloneScope standalone(k.standalone);
    fakes::ScriptedParent parent;
    parent.reply("pw");
    fakes::FakeConnection c;
    c.options = k.options;
    EXPECT_EQ(c.prompt_credentials(), k.expect_result) << k.name;
    EXPECT_EQ(parent.lines(), k.expect_lines) << k.name;
    EXPECT_EQ(c.options["password"], k.expect_result) << k.name;
  }
  // Once refused, the given secret is not offered again: the next prompt asks.
  StandaloneScope standalone(true);
  fakes::ScriptedParent parent;
  parent.reply("");
  fakes::FakeConnection c;
  c.options = {{"username", "alice"}, {"password", "stored"}};
  EXPECT_EQ(c.prompt_credentials(), "stored");
  EXPECT_EQ(c.prompt_credentials(), "");
  EXPECT_EQ(parent.lines(), (Lines{"CORVALTINE_AUTH_PASSWORD:alice"}));
}

TEST(CredentialPrompt, AsksAgainOnEveryCall) {
  fakes::ScriptedParent parent;
  parent.reply("first");
  parent.reply("second");
  fakes::FakeConnection c;
  c.options["username"] = "alice";
  EXPECT_EQ(c.prompt_credentials(), "first");
  EXPECT_EQ(c.prompt_credentials(), "second");
  EXPECT_EQ(c.options["password"], "second");
  EXPECT_EQ(parent.lines().size(), 2u);
}

TEST(CredentialPrompt, ConcurrentPromptsEachGetTheirOwnAnswer) {
  // The parent answers every password prompt with a reply naming the user it was asked for.
  fakes::ScriptedParent parent([](const std::string& line) -> std::optional<std::string> {
    const std::string prefix = "CORVALTINE_AUTH_PASSWORD:";
    if (!line.starts_with(prefix)) return std::nullopt;
    return "pw-" + line.substr(prefix.size());
  });
  constexpr int kThreads = 4;
  constexpr int kPrompts = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      fakes::FakeConnection c;
      c.options["username"] = "user" + std::to_string(t);
      for (int i = 0; i < kPrompts; ++i) {
        if (c.prompt_credentials() != "pw-user" + std::to_string(t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(parent.lines().size(), static_cast<size_t>(kThreads * kPrompts));
}

TEST(ProxyPrompt, RepliesAreNormalisedAndStored) {
  struct Case {
    std::string reply;
    std::string expect;
    std::optional<std::string> stored;  // nullopt: the earlier option stays
  } cases[] = {
      {"10.0.0.1:3128", "http://10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"1234567890a", "http://1234567890a", "http://1234567890a"},
      {"http://proxy.example:8080", "http://proxy.example:8080", "http://proxy.example:8080"},
      {"https://proxy.example:8443", "https://proxy.example:8443", "https://proxy.example:8443"},
      {"proxy:3128", "proxy:3128", "proxy:3128"},  // 10 characters: left alone
      {"p:80", "p:80", "p:80"},
      {"", "", ""},
      {"undefined", "DIRECT", std::nullopt},
      {"PROXY undefined:8080", "DIRECT", std::nullopt},
      {"DIRECT", "DIRECT", std::nullopt},
  };
  for (const auto& k : cases) {
    fakes::ScriptedParent parent;
    parent.reply(k.reply);
    Options options{{"proxy", "earlier"}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(prompt_proxy(options), k.expect) << k.reply;
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Got proxy:" + k.expect + "\n"), std::string::npos) << k.reply;
    EXPECT_EQ(parent.lines(), (Lines{"CORVALTINE_PROXY_URL:*"})) << k.reply;
    EXPECT_EQ(options["proxy"], k.stored.value_or("earlier")) << k.reply;
  }
}

TEST(UpdateLines, EachWritesOneLineAndReadsNothing) {
  fakes::ScriptedParent parent;
  parent.reply("still unread");
  fakes::FakeConnection c;
  c.options["username"] = "u";
  c.notify_access_token("at-1");
  c.notify_refresh_token("rt-2");
  c.notify_api_endpoint("https://api.example/v1");
  EXPECT_EQ(parent.lines(), (Lines{"CORVALTINE_UPDATE_ACCESS_TOKEN:at-1", "CORVALTINE_UPDATE_REFRESH_TOKEN:rt-2",
                                   "CORVALTINE_UPDATE_API_ENDPOINT:https://api.example/v1"}));
  EXPECT_EQ(c.prompt_credentials(), "still unread");
}

TEST(ParentChannel, WithoutNativityNothingIsWrittenAndAnswersAreEmpty) {
  Nativity* before = Nativity::instance();
  Nativity::set_instance(nullptr);
  fakes::FakeConnection c;
  c.options["username"] = "oauth";
  EXPECT_EQ(c.prompt_credentials(), "");
  EXPECT_EQ(c.options["username"], "oauth");
  c.options["username"] = "alice";
  EXPECT_EQ(c.prompt_credentials(), "");
  EXPECT_EQ(c.options["password"], "");
  c.notify_access_token("t");
  c.notify_refresh_token("t");
  c.notify_api_endpoint("u");
  Options options;
  testing::internal::CaptureStdout();
  EXPECT_EQ(prompt_proxy(options), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Got proxy:\n");
  EXPECT_EQ(options["proxy"], "");
  Nativity::set_instance(before);
}

}  // namespace
