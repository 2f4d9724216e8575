// The driver installation check: the version rule, the stand-in driver's status, and the real program
// started with "tarnsetup=true" beside a stand-in installer that leaves a mark when it runs.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/driver_install.h"
#include "driver/vido/vido_error.h"
#include "driver/vido/vido_file_system.h"
#include "platform/kernel/driver.h"
#include "platform/win32_objects.h"
#include "support/background_process.h"
#include "support/run_process.h"
#include "support/test_env.h"

using namespace std::chrono_literals;

namespace {

using testing_support::TempDir;

TEST(DriverInstallCheck, VersionsFrom61OnAreRecentEnough) {
  struct Case {
    uint32_t major, minor;
    bool recent;
  };
  const Case cases[] = {{6, 1, true},  {6, 2, true},  {7, 0, true},  {7, 3, true},  {8, 0, true},
                        {6, 0, false}, {5, 9, false}, {5, 99, false}, {0, 0, false}, {6, 65535, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(app::driver_recent_enough(c.major << 16 | c.minor), c.recent) << c.major << "." << c.minor;
  }
}

TEST(DriverInstallCheck, TheStandInDriverReportsItsInstallation) {
  uint32_t installed = 9, high = 9, low = 9;
  kernel::Driver::instance().set_installed(true, 7 << 16);
  vido::VidoFileSystem::QueryDriverStatus("Corvaltine5", 2, &installed, &high, &low, nullptr);
  EXPECT_EQ(installed, 1u);
  EXPECT_EQ(high, 7u << 16);

  kernel::Driver::instance().set_installed(false);
  vido::VidoFileSystem::QueryDriverStatus("Corvaltine5", 2, &installed, &high, &low, nullptr);
  EXPECT_EQ(installed, 0u);

  kernel::Driver::instance().set_installed(true);
  win32::set_service_manager_refusal(5);
  try {
    vido::VidoFileSystem::QueryDriverStatus("Corvaltine5", 2, &installed, &high, &low, nullptr);
    ADD_FAILURE() << "a refused query must fail";
  } catch (const vido::EVidoError& e) {
    EXPECT_EQ(e.ErrorCode(), 5);
  }
  win32::set_service_manager_refusal(0);
}

// A copy of the program in a folder of its own, beside a stand-in "tarnsetup.exe", and a stand-in
// controlling application under a local application-data folder. Each leaves a line in its mark file.
class InstallCheckProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new TempDir;
    std::error_code ec;
    std::filesystem::create_hard_link(QORM_BINARY, *bin_ / "qorm", ec);
    if (ec) std::filesystem::copy_file(QORM_BINARY, *bin_ / "qorm");
    // The installer may also end the process that started the program, as a controlling application
    // that goes away while the installer runs, and waits until the program was adopted.
    script(*bin_ / "tarnsetup.exe",
           "echo ran >> \"$INSTALLER_MARK\"\n"
           "echo $PPID > \"$INSTALLER_MARK.program\"\n"
           "if [ -n \"$END_PARENT\" ]; then\n"
           "  kill -9 \"$END_PARENT\"\n"
           "  while [ \"$(awk '/^PPid:/{print $2}' /proc/$PPID/status)\" = \"$END_PARENT\" ]; do sleep 0.01; done\n"
           "fi\n");
  }
  static void TearDownTestSuite() {
    delete bin_;
    bin_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "local/CorvaltineApp");
    script(app(), "echo $$ >> \"$APP_MARK\"\n");
  }

  static void script(const std::string& path, const std::string& body) {
    testing_support::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  std::string app() const { return dir_ / "local/CorvaltineApp/Corvaltine.exe"; }
  std::string installer_mark() const { return dir_ / "installer"; }
  std::string app_mark() const { return dir_ / "app"; }

  std::vector<std::string> env(const std::string& driver_status) const {
    return {"CORVALTINE_DRIVER_STATUS=" + driver_status, "INSTALLER_MARK=" + installer_mark(),
            "APP_MARK=" + app_mark(), "LOCALAPPDATA=" + (dir_ / "local"), "APPDATA=" + (dir_ / "roaming")};
  }

  testing_support::ProcessResult run(const std::string& driver_status, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& e : env(driver_status)) argv.push_back(e);
    argv.push_back(*bin_ / "qorm");
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run_process(argv);
  }

  static TempDir* bin_;
  TempDir dir_;
};

TempDir* InstallCheckProcess::bin_ = nullptr;

bool has_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
  for (const auto& l : lines) {
    if (l.ends_with(tail)) return true;
  }
  return false;
}

TEST_F(InstallCheckProcess, RunsTheInstallerOnlyForAMissingOrOldDriver) {
  struct Case {
    std::string status;  // the stand-in driver's installation
    std::vector<std::string> args;
    bool installer;
  };
  const std::vector<std::string> check = {"tarnsetup=true", "qorm=true"};
  const std::vector<Case> cases = {
      {"6.1", check, false},
      {"7.3", check, false},
      {"7.0", check, false},  // newer than 6.1, although its minor number is smaller
      {"6.0", check, true},
      {"5.9", check, true},
      {"absent", check, true},
      {"error:5", check, false},                                  // the status cannot be read
      {"absent", {"tarnsetup=true"}, false},                      // not asked for by the controlling application
      {"absent", {"tarnsetup=true", "qorm=true", "tarnupdate=1"}, false},
      {"absent", {"tarnsetup=false", "qorm=true"}, false},        // only "tarnsetup=true" asks for the check
      // The sync mode runs the check when no favourite drive is named: with the keys, not the argument.
      {"absent", {"--bramblesync", "qorm=true", "tarnsetup=1"}, true},
      {"absent", {"--bramblesync", "tarnsetup=1"}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(installer_mark());
    auto r = run(c.status, c.args);
    std::string what = c.status + " with";
    for (const auto& a : c.args) what += " " + a;
    EXPECT_EQ(r.exit_code, 0) << what << r.err;
    EXPECT_EQ(std::filesystem::exists(installer_mark()), c.installer) << what << "\n" << r.out;
    // The installer ran before the program ended, and was waited for.
    if (c.installer) {
      EXPECT_EQ(testing_support::read_file(installer_mark()), "ran\n") << what;
    }
    // The controlling application is still there: it is not started again.
    EXPECT_FALSE(std::filesystem::exists(app_mark())) << what;
    if (c.status.starts_with("error:")) {
      EXPECT_TRUE(has_line_ending(r.out_lines(),
                                  "\"message\": \"The driver's installation status cannot be read: Access is "
                                  "denied. (error 5)\"}"))
          << r.out;
    }
  }
}

TEST_F(InstallCheckProcess, AnInstallerThatCannotStartIsPassedOver) {
  ::chmod((*bin_ / "tarnsetup.exe").c_str(), 0644);
  auto r = run("absent", {"tarnsetup=true", "qorm=true"});
  ::chmod((*bin_ / "tarnsetup.exe").c_str(), 0755);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(installer_mark()));
}

// Waits (bounded) for the end of `pid`, a process this one has adopted; its exit status, or -1.
int reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The controlling application goes away while the installer runs: it is started again afterwards, when
// it is a file. The program's parent is a shell that the installer ends; this test adopts the program.
TEST_F(InstallCheckProcess, StartsTheControllingApplicationAgainWhenItHasGone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool app_is_file : {true, false}) {
    std::filesystem::remove(installer_mark());
    std::filesystem::remove(installer_mark() + ".program");
    std::filesystem::remove(app_mark());
    if (!app_is_file) {
      std::filesystem::remove(app());
      std::filesystem::create_directory(app());
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", "END_PARENT=$$ \"$0\" tarnsetup=true qorm=true & wait",
                                     *bin_ / "qorm"};
    testing_support::BackgroundProcess parent(argv, env("absent"));
    ASSERT_TRUE(parent.started());
    EXPECT_EQ(parent.wait_exit(120s), -1);  // ended by the installer's SIGKILL
    const std::string program_pid = testing_support::read_file(installer_mark() + ".program");
    ASSERT_FALSE(program_pid.empty());
    EXPECT_EQ(reap(std::stoi(program_pid)), 0);
    if (app_is_file) {
      // Started detached: its mark may come a moment after the program's end.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (testing_support::read_file(app_mark()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      const std::string app_pid = testing_support::read_file(app_mark());
      ASSERT_FALSE(app_pid.empty()) << "the controlling application was not started again\n" << parent.output();
      reap(std::stoi(app_pid));  // adopted by this test once the program ended
    } else {
      EXPECT_FALSE(std::filesystem::exists(app_mark()));
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
