// The supervising service manager with real detached processes (small shell scripts) in a temporary
// folder. Every service a test starts is killed by its process id when the test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/service_manager.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using platform::ServiceManager;
using platform::ServiceState;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waits for the file "go", tells it is ready, then runs until stopped. `exec` keeps one process,
    // so that the lock of the pid file goes with it.
    script_ = dir_ / "service.sh";
    write_file(script_,
               "echo started \"$1\"\n"
               "while [ ! -e \"" + dir_.path() + "/go\" ]; do sleep 0.02; done\n"
               "echo ready > \"$CORVALTINE_SERVICE_READY\"\n"
               "exec sleep 600\n");
  }
  void TearDown() override {
    for (int pid : started_) ::kill(pid, SIGKILL);
  }
  bool start(const std::string& name) {
    std::string error;
    const bool ok = manager_.start(name, error);
    EXPECT_TRUE(ok) << error;
    if (manager_.pid(name) > 0) started_.insert(manager_.pid(name));
    return ok;
  }
  std::vector<std::string> argv(const std::string& arg = "one") const { return {"/bin/sh", script_, arg}; }

  TempDir dir_;
  std::string script_;
  ServiceManager manager_{dir_ / "services"};
  std::set<int> started_;
};

TEST(ServiceNames, ThoseThatCannotNameAService) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Corvaltine (Work)", true}, {"Corvaltine (Ünïcode)", true}, {"", false},
      {"a/b", false},              {"a\\b", false},                {"line\nbreak", false},
      {std::string(256, 'x'), true}, {std::string(257, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceManager::valid_name(c.name), c.valid) << c.name;
}

TEST_F(Services, LifeOfAService) {
  const std::string name = "Corvaltine (Work)";
  EXPECT_EQ(manager_.status(name), ServiceState::absent);
  std::string error;
  ASSERT_TRUE(manager_.create(name, argv(), error)) << error;
  EXPECT_EQ(manager_.status(name), ServiceState::stopped);
  EXPECT_FALSE(manager_.create(name, argv(), error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;

  ASSERT_TRUE(start(name));
  const int pid = manager_.pid(name);
  ASSERT_GT(pid, 1);
  EXPECT_EQ(manager_.status(name), ServiceState::starting);
  EXPECT_FALSE(manager_.start(name, error));  // one process per service
  EXPECT_NE(error.find("still runs"), std::string::npos) << error;

  write_file(dir_ / "go", "");
  EXPECT_TRUE(eventually([&] { return manager_.status(name) == ServiceState::running; }));
  EXPECT_EQ(manager_.ready_detail(name), "ready");
  EXPECT_EQ(manager_.pid(name), pid);
  EXPECT_NE(read_file(manager_.log_path(name)).find("started one"), std::string::npos);

  ASSERT_TRUE(manager_.stop_and_delete(name, error)) << error;
  EXPECT_EQ(manager_.status(name), ServiceState::absent);
  EXPECT_TRUE(eventually([&] { return manager_.pid(name) == -1; })) << "SIGTERM did not end the service";
  EXPECT_FALSE(manager_.stop_and_delete(name, error));
}

TEST_F(Services, ACrashedServiceIsStoppedAndItsOldIdIsNeverSignalled) {
  const std::string name = "Corvaltine (Crash)";
  std::string error;
  write_file(dir_ / "go", "");
  ASSERT_TRUE(manager_.create(name, argv(), error)) << error;
  ASSERT_TRUE(start(name));
  ASSERT_TRUE(eventually([&] { return manager_.status(name) == ServiceState::running; }));
  const int pid = manager_.pid(name);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The ready file stays behind; the lock went with the process.
  EXPECT_TRUE(eventually([&] { return manager_.status(name) == ServiceState::stopped; }));
  EXPECT_EQ(manager_.pid(name), -1);
  EXPECT_EQ(manager_.ready_detail(name), "");

  // Started again, it reports ready anew.
  std::filesystem::remove(dir_ / "go");
  ASSERT_TRUE(start(name));
  EXPECT_EQ(manager_.status(name), ServiceState::starting);
  write_file(dir_ / "go", "");
  EXPECT_TRUE(eventually([&] { return manager_.status(name) == ServiceState::running; }));
  EXPECT_NE(manager_.pid(name), pid);
  ASSERT_TRUE(manager_.stop_and_delete(name, error)) << error;
}

TEST_F(Services, FailuresAreReported) {
  std::string error;
  EXPECT_FALSE(manager_.create("a/b", argv(), error));
  EXPECT_FALSE(manager_.create("x", {}, error));
  EXPECT_FALSE(manager_.start("never created", error));
  EXPECT_NE(error.find("no service"), std::string::npos) << error;
  EXPECT_EQ(manager_.status("a/b"), ServiceState::absent);
  // A program that cannot run: the service is created and stays stopped.
  ASSERT_TRUE(manager_.create("Missing", {dir_ / "no such program"}, error)) << error;
  manager_.start("Missing", error);
  EXPECT_TRUE(eventually([&] { return manager_.status("Missing") == ServiceState::stopped; }));
  EXPECT_TRUE(manager_.stop_and_delete("Missing", error)) << error;
}

}  // namespace
