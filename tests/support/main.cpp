// Test entry: isolates every test program from the real home folder before any test runs.
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "support/test_env.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& root = testing_support::test_root();
  for (const char* sub : {"home", "local", "roaming", "system", "drives"}) {
    std::filesystem::create_directories(root + "/" + sub);
  }
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root + "/local").c_str(), 1);
  ::setenv("APPDATA", (root + "/roaming").c_str(), 1);
  ::setenv("CORVALTINE_SYSTEM_DIR", (root + "/system").c_str(), 1);
  ::setenv("CORVALTINE_DRIVES", (root + "/drives").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  testing_support::remove_tree(root);
  return rc;
}
