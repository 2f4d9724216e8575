#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/util.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/qorm.h"

namespace {

using Strings = std::vector<std::string>;

app::ArgumentScan scan(const Strings& args, std::string* echo = nullptr) {
  Strings all = {"/usr/bin/qorm"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  std::ostringstream out;
  auto result = app::scan_arguments(static_cast<int>(argv.size()), argv.data(), out);
  if (echo) *echo = out.str();
  return result;
}

TEST(ScanArguments, SortsEachArgumentIntoItsLists) {
  struct Case {
    std::string arg;
    bool to_args;
    bool to_mount;
  };
  const std::vector<Case> cases = {
      {"type=sftp", true, false},
      {"-volname=Work", false, true},
      {"/mnt", true, true},
      {"/", true, true},
      {"--verbose", false, false},
      {"-NSDocumentRevisionsDebugMode", false, false},
      {"-", false, true},
      {"--", false, false},
      {"plain", true, false},
      {"qorm=false", true, false},
      {"--bramblesync", false, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    auto s = scan({c.arg});
    EXPECT_EQ(s.args == Strings{c.arg}, c.to_args) << c.arg;
    Strings mount = {"/usr/bin/qorm"};
    if (c.to_mount) mount.push_back(c.arg);
    EXPECT_EQ(s.mount_args, mount) << c.arg;
  }
}

TEST(ScanArguments, RecognisesTheModeRequestsOnlyAsWholeArguments) {
  struct Case {
    std::string arg;
    bool sync, install, qorm;
  };
  const std::vector<Case> cases = {
      {"--bramblesync", true, false, false}, {"--bramblesync=1", false, false, false},
      {"tarnsetup=true", false, true, false}, {"tarnsetup=TRUE", false, false, false},
      {"qorm=true", false, false, true},      {"qorm=false", false, false, false},
      {"qorm=true ", false, false, false},
  };
  for (const auto& c : cases) {
    auto s = scan({c.arg});
    EXPECT_EQ(s.sync_mode, c.sync) << c.arg;
    EXPECT_EQ(s.install_check, c.install) << c.arg;
    EXPECT_EQ(s.qorm_request, c.qorm) << c.arg;
  }
}

TEST(ScanArguments, KeepsOrderAndEchoesEveryArgument) {
  std::string echo;
  auto s = scan({"type=sftp", "-id=7", "mountPath=X:", "password=pw", "--x"}, &echo);
  EXPECT_EQ(s.args, (Strings{"type=sftp", "mountPath=X:", "password=pw"}));
  EXPECT_EQ(s.mount_args, (Strings{"/usr/bin/qorm", "-id=7"}));
  EXPECT_EQ(echo, "type=sftp\n-id=7\nmountPath=X:\npassword=***\n--x\n");
}

TEST(MaskedArgument, HidesSecretValuesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"password=pw", "password=***"},
      {"Password=pw", "Password=***"},
      {"password=", "password="},
      {"password", "password"},
      {"refreshToken=r", "refreshToken=***"},
      {"access_token=a", "access_token=***"},
      {"clientSecret=c", "clientSecret=***"},
      {"keyPassphrase=k", "keyPassphrase=***"},
      {"authorizationCode=x", "authorizationCode=***"},
      {"-password=pw", "-password=***"},
      {"username=password", "username=password"},
      {"type=sftp", "type=sftp"},
      {"=value", "=value"},
      {"a=password=b", "a=password=b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(masked_argument(in), out) << in;
}

TEST(QormParseOptions, BuildsTheOptionMap) {
  struct Case {
    Strings args;
    std::map<std::string, std::string> options;
  };
  const std::vector<Case> cases = {
      {{"type=sftp", "id=7", "a=b=c"}, {{"type", "sftp"}, {"id", "7"}, {"a", "b=c"}}},
      {{"noequals", "", "/mnt"}, {}},
      {{"id=1", "id=2"}, {{"id", "2"}}},
      {{"=x", "k="}, {{"", "x"}, {"k", ""}}},
      {{"/opt=1"}, {{"/opt", "1"}}},
  };
  for (const auto& c : cases) {
    Qorm q;
    q.args = c.args;
    q.parse_options();
    EXPECT_EQ(q.options, c.options);
  }
}

TEST(Split, ReadsPiecesLikeLines) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a&b", {"a", "b"}},
      {"a&&b", {"a", "", "b"}},
      {"a&", {"a"}},
      {"&a", {"", "a"}},
      {"&", {""}},
      {"code=x&state=y", {"code=x", "state=y"}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(split(text, '&'), pieces) << text;
}

TEST(AppDataPath, LivesInTheRoamingFolder) {
  EXPECT_EQ(app::app_data_path("corvaltine.favorites.js"),
            std::string(std::getenv("APPDATA")) + "/Corvaltine/corvaltine.favorites.js");
}

TEST(BlankSecretArguments, OnlyTheValuesOfSecretsAreOverwritten) {
  struct Case {
    std::string arg;
    std::string blanked;  // the bytes the argument holds afterwards
  };
  const std::vector<Case> cases = {
      {"authorizationCode=4/0AbC", std::string("authorizationCode=") + std::string(6, '\0')},
      {"password=hunter2", std::string("password=") + std::string(7, '\0')},
      {"-accessToken=tok", std::string("-accessToken=") + std::string(3, '\0')},
      {"password=", "password="},
      {"type=sftp", "type=sftp"},
      {"/mnt", "/mnt"},
  };
  Strings all = {"/usr/bin/qorm"};
  for (const auto& c : cases) all.push_back(c.arg);
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  app::blank_secret_arguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(all[0], "/usr/bin/qorm");
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(all[i + 1], cases[i].blanked) << cases[i].arg;
}

}  // namespace
