#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/nativity.h"
#include "app/network_drive.h"
#include "platform/network_share.h"
#include "support/run_process.h"
#include "support/test_data.h"
#include "support/test_env.h"

namespace {

using testing_support::lines_of;

struct Mapped {
  std::string local, remote, user, password;
};

TEST(NetworkDrive, AsksForThePasswordMapsAndReportsTheOutcome) {
  struct Case {
    const char* what;
    std::string reply;     // what the controlling application answers
    uint32_t result;       // what the mapping answers
    std::string password;  // what the mapping was given
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"mapped", "s3cret\n", 0, "s3cret",
       {"CORVALTINE_AUTH_PASSWORD:alice", "CORVALTINE_CONNECT_PROGRESS:drive_connected"}},
      {"refused", "wrong\r\n", 5, "wrong",
       {"CORVALTINE_AUTH_PASSWORD:alice", "CORVALTINE_CONNECT_FAILURE:Access is denied."}},
      {"no answer: an empty password", "", 0, "",
       {"CORVALTINE_AUTH_PASSWORD:alice", "CORVALTINE_CONNECT_PROGRESS:drive_connected"}},
      {"a code the system has no text for", "pw\n", 99999, "pw",
       {"CORVALTINE_AUTH_PASSWORD:alice", "CORVALTINE_CONNECT_FAILURE:Unknown error 99999."}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::istringstream in(c.reply);
    Nativity channel("Z:", "4", nullptr, "", &out, &in);
    std::vector<Mapped> calls;
    const int rc = app::connect_network_drive(
        {{"username", "alice"}, {"host", "\\\\srv\\share"}, {"mountPath", "Z:"}, {"password", "ignored"}}, channel,
        [&](const std::string& local, const std::string& remote, const std::string& user, const std::string& pw) {
          calls.push_back({local, remote, user, pw});
          return c.result;
        });
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(lines_of(out.str()), c.lines) << c.what;
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].local, "Z:");
    EXPECT_EQ(calls[0].remote, "\\\\srv\\share");
    EXPECT_EQ(calls[0].user, "alice");
    EXPECT_EQ(calls[0].password, c.password) << c.what;
  }
}

TEST(NetworkDrive, ThisSystemCannotMapShares) {
  EXPECT_EQ(platform::map_network_share("Z:", "\\\\srv\\share", "alice", "pw"), 50u);
  EXPECT_EQ(platform::system_message(50), "The request is not supported.");
}

// The real program with type "smb": one failure line, exit 0, and no drive built.
TEST(NetworkDrive, TheProgramEndsWithOneFailureLine) {
  testing_support::TempDir dir;
  const std::string local = dir / "local";
  std::filesystem::create_directories(local);
  auto r = testing_support::run_process({"/usr/bin/env", "LOCALAPPDATA=" + local, "APPDATA=" + (dir / "roaming"),
                                         QORM_BINARY, "type=smb", "mountPath=Z:", "id=4", "username=alice",
                                         "host=\\\\srv\\share", "qorm=true"},
                                        "pw\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> parent;
  for (const auto& l : r.out_lines()) {
    if (l.starts_with("CORVALTINE_")) parent.push_back(l);
  }
  const std::string claim = "CORVALTINE_CLAIM_MOUNTPOINT:" + std::to_string(r.pid) + ":Z:";
  EXPECT_EQ(parent, (std::vector<std::string>{claim, claim, "CORVALTINE_AUTH_PASSWORD:alice",
                                              "CORVALTINE_CONNECT_FAILURE:The request is not supported."}));
  // The failure is the last line of all: no empty line after it.
  ASSERT_FALSE(r.out_lines().empty());
  EXPECT_EQ(r.out_lines().back(), "CORVALTINE_CONNECT_FAILURE:The request is not supported.");
  EXPECT_FALSE(std::filesystem::exists(local + "/Corvaltine/smb-4"));
}

}  // namespace
