// A test program that ends without its clean-up (killed, or ended from inside a test as a death test's
// child ends) leaves no server, no child process and no temporary folder behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "servers/sshd_server.h"
#include "support/background_process.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// What a test typically holds when its program dies: a server, an agent, a child and folders. Their
// pids and the program's private root go to standard output first.
void hold_everything_then(void (*end)()) {
  testing_support::SshdServer server;
  if (!server.running()) FAIL() << server.skip_reason();
  testing_support::SshAgent agent;
  testing_support::BackgroundProcess child({"/bin/sleep", "600"});
  testing_support::TempDir dir;
  std::cout << "HELD " << server.pid() << " " << agent.pid() << " " << child.pid() << "\n"
            << "ROOT " << testing_support::test_root() << std::endl;
  end();
}

TEST(Leftovers, DISABLED_KilledProgram) {
  hold_everything_then([] { ::kill(::getpid(), SIGKILL); });
}

TEST(Leftovers, DISABLED_ProgramEndedFromInside) {
  hold_everything_then([] { std::_Exit(1); });
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(Leftovers, AProgramThatDiesLeavesNothingBehind) {
  for (const char* helper : {"Leftovers.DISABLED_KilledProgram", "Leftovers.DISABLED_ProgramEndedFromInside"}) {
    SCOPED_TRACE(helper);
    auto r = testing_support::run_process(
        {"/proc/self/exe", std::string("--gtest_filter=") + helper, "--gtest_also_run_disabled_tests"});
    std::vector<pid_t> pids;
    std::string root;
    for (const std::string& line : r.out_lines()) {
      std::istringstream words(line);
      std::string tag;
      words >> tag;
      if (tag == "HELD") {
        for (pid_t pid; words >> pid;) pids.push_back(pid);
      } else if (tag == "ROOT") {
        words >> root;
      }
    }
    if (r.out.find("[  SKIPPED ]") != std::string::npos) FAIL() << r.out;
    ASSERT_EQ(pids.size(), 3u) << r.out << r.err;
    ASSERT_FALSE(root.empty());
    ASSERT_NE(root, testing_support::test_root());
    // The clean-up runs after the program's end; bounded wait, not a check of speed.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto all_gone = [&] {
      struct stat st {};
      for (pid_t pid : pids) {
        if (pid <= 0 || !gone(pid)) return false;
      }
      return ::stat(root.c_str(), &st) != 0;
    };
    while (!all_gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << "pid " << pid << " outlived its test program";
    struct stat st {};
    EXPECT_NE(::stat(root.c_str(), &st), 0) << root << " outlived its test program";
  }
}

}  // namespace
