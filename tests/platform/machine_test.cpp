// The one-instance marker, the host name and the browser launch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/browser.h"
#include "platform/machine.h"
#include "support/test_env.h"

namespace {

TEST(SingleInstance, TheFirstClaimHoldsUntilItsProcessEnds) {
  // A name of this test run's own, so that nothing else on the machine is in the way.
  const std::string name = "qorm-test-instance-" + std::to_string(::getpid());
  std::string error;
  EXPECT_EQ(platform::claim_single_instance(name, error), platform::InstanceClaim::claimed) << error;
  EXPECT_EQ(platform::claim_single_instance(name, error), platform::InstanceClaim::held_elsewhere);
  // Whose the marker is can be asked: any account may bind such a name.
  EXPECT_EQ(platform::single_instance_holder(name), static_cast<long>(::geteuid()));
  EXPECT_EQ(platform::single_instance_holder(name + "-unheld"), -1);
  EXPECT_EQ(platform::claim_single_instance(name + "-other", error), platform::InstanceClaim::claimed) << error;
  EXPECT_EQ(platform::claim_single_instance("", error), platform::InstanceClaim::failed);
  EXPECT_EQ(platform::claim_single_instance(std::string(200, 'x'), error), platform::InstanceClaim::failed);
}

TEST(HostName, IsTheMachinesName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(platform::host_name(), host);
}

TEST(Browser, TheConfiguredCommandGetsTheAddress) {
  testing_support::TempDir dir;
  const std::string script = dir / "browser";
  const std::string opened = dir / "opened";
  testing_support::write_file(script, "#!/bin/sh\necho \"$#:$1\" > \"" + opened + ".part\" && mv \"" + opened +
                                          ".part\" \"" + opened + "\"\n");
  ::chmod(script.c_str(), 0755);

  struct Case {
    std::string command;
    bool started;
  };
  const std::vector<Case> cases = {{"none", false}, {dir / "no-such-program", false}, {script, true}};
  for (const auto& c : cases) {
    ::setenv("CORVALTINE_BROWSER", c.command.c_str(), 1);
    EXPECT_EQ(platform::open_in_browser("http://127.0.0.1:28080/"), c.started) << c.command;
  }
  ::unsetenv("CORVALTINE_BROWSER");
  for (int i = 0; i < 600 && testing_support::read_file(opened).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testing_support::read_file(opened), "1:http://127.0.0.1:28080/\n");
}

}  // namespace
