// A drive mounted by its service: the real program supervising the real SFTP drive on the local sshd,
// through the drive routes, as the configuration page mounts and unmounts it. The service process is
// stopped (and killed by id if it lingers) when the test ends.
#include <cstdlib>

#include "app/drive_api.h"
#include "app/drive_service.h"
#include "core/log.h"
#include "e2e/drive_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ServiceDrive : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    if (IsSkipped()) return;
    core::configure_logging();
    // The service inherits this process's environment: the agent that holds the server's key.
    ::setenv("SSH_AUTH_SOCK", agent_->socket().c_str(), 1);
    std::filesystem::remove(app::drive_list_path());
  }
  void TearDown() override {
    if (pid_ > 0) {
      std::string error;
      services_.unmount("Service drive", error);
      if (!eventually([&] { return manager().pid(service_) == -1; })) ::kill(pid_, SIGKILL);
    }
    std::filesystem::remove(app::drive_list_path());
    ::unsetenv("SSH_AUTH_SOCK");
    DriveFixture::TearDown();
  }
  platform::ServiceManager& manager() { return services_.manager(); }
  std::string status(const std::string& id) { return json::parse(api_.get(id).body).value("serviceStatus", "?"); }
  std::string log() { return testing_support::read_file(manager().log_path(service_)); }

  app::DriveServiceSet services_{platform::ServiceManager(), QORM_BINARY};
  app::DriveApi api_{app::drive_list_path(), &services_};
  const std::string service_ = app::drive_service_name("Service drive");
  int pid_ = -1;
};

TEST_F(ServiceDrive, MountedByItsServiceRestartedAfterACrashAndUnmounted) {
  auto r = api_.add(json{{"name", "Service drive"},
                         {"type", "sftp"},
                         {"server", "127.0.0.1"},
                         {"port", std::to_string(server_->port())},
                         {"username", server_->user()},
                         {"remotePath", remote_},
                         {"mountpoint", mnt_}}
                        .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body)[0]["id"];

  r = api_.service_action(id, R"({"action":"mount"})");
  ASSERT_EQ(r.status, 200) << r.body;
  pid_ = manager().pid(service_);
  ASSERT_GT(pid_, 1);
  ASSERT_TRUE(eventually([&] { return status(id) == "running"; })) << status(id) << "\n" << log();
  EXPECT_TRUE(kernel::mount_point_in_use(mnt_));

  // Files written on the drive reach the server.
  testing_support::write_file(at("from-service.txt"), "written through the service's drive");
  EXPECT_TRUE(eventually([&] { return server_state(on_server("from-service.txt")) ==
                                      "written through the service's drive"; }, 240s)) << log();

  // The drive crashes: the service mounts it again, in a new process.
  const std::string first = manager().ready_detail(service_);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const std::string now = manager().ready_detail(service_);
    return !now.empty() && now != first;
  })) << log();
  EXPECT_EQ(status(id), "running");
  EXPECT_EQ(manager().pid(service_), pid_);  // the same service throughout
  EXPECT_EQ(testing_support::read_file(at("from-service.txt")), "written through the service's drive");
  EXPECT_NE(log().find("starting it again"), std::string::npos) << log();

  // Unmount: the drive ends and takes its mount with it, then the service ends.
  r = api_.service_action(id, R"({"action":"unmount"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(status(id), "");
  EXPECT_TRUE(eventually([&] { return manager().pid(service_) == -1; })) << log();
  EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
}

}  // namespace
}  // namespace e2e
