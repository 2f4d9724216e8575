// A drive mounted by its service: the real program supervising the real SFTP drive on the local sshd,
// through the drive routes, as the configuration page mounts and unmounts it. The service process is
// stopped (and killed by id if it lingers) when the test ends.
#include <cstdlib>

#include "app/drive_api.h"
#include "app/drive_service.h"
#include "core/log.h"
#include "e2e/drive_fixture.h"
#include "fakes/box_fake.h"
#include "fakes/gdrive_fake.h"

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

// The service's pid file; it goes when the service ends, its log stays.
std::string pid_file(const platform::ServiceManager& manager, const std::string& service) {
  return std::filesystem::path(manager.log_path(service)).replace_extension(".pid");
}

// Adds the drive and mounts it through the drive routes, as the page does: answers its id and its
// service's process id (-1, with the failure recorded, when that did not work).
struct Mounted {
  std::string id;
  int pid = -1;
};
Mounted add_and_mount(app::DriveApi& api, platform::ServiceManager& manager, const json& entry) {
  Mounted m;
  auto r = api.add(entry.dump());
  if (r.status != 200) {
    ADD_FAILURE() << r.body;
    return m;
  }
  m.id = json::parse(r.body)[0]["id"];
  r = api.service_action(m.id, R"({"action":"mount"})");
  if (r.status != 200) {
    ADD_FAILURE() << r.body;
    return m;
  }
  m.pid = manager.pid(app::drive_service_name(entry["name"]));
  return m;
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
  const Mounted mounted = add_and_mount(api_, manager(),
                                       json{{"name", "Service drive"},
                                            {"type", "sftp"},
                                            {"server", "127.0.0.1"},
                                            {"port", std::to_string(server_->port())},
                                            {"username", server_->user()},
                                            {"remotePath", remote_},
                                            {"mountpoint", mnt_}});
  const std::string& id = mounted.id;
  pid_ = mounted.pid;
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
  auto r = api_.service_action(id, R"({"action":"unmount"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(status(id), "");
  EXPECT_TRUE(eventually([&] { return manager().pid(service_) == -1; })) << log();
  EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(pid_file(manager(), service_)); }));
  EXPECT_NE(log().find("Stopping the drive"), std::string::npos) << log();
}

// A drive signed in on the configuration page keeps its refresh token as its entry's "password"; its
// service has no controlling application to ask, and the drive starts with that token. Both fakes run,
// each under its service's host names.
class SignedInServiceDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuse_usable()) FAIL() << "/dev/fuse cannot be opened here";
    core::configure_logging();
    fake_.start();
    mnt_ = tmp_ / "drive";
    std::filesystem::create_directories(mnt_);
    // The service inherits this process's environment: the fake under Google's name, and its CA.
    ::setenv("CORVALTINE_CA_FILE", fakes::test_ca_file().c_str(), 1);
    box_.start();
    ::setenv("CORVALTINE_CONNECT_TO",
             (fake_.core().connect_to(fakes::GDriveFake::kHost) + "," + box_.connect_to()).c_str(), 1);
    std::filesystem::remove(app::drive_list_path());
  }
  void TearDown() override {
    if (pid_ > 0) {
      std::string error;
      services_.unmount(kName, error);
      if (!eventually([&] { return manager().pid(service_) == -1; })) ::kill(pid_, SIGKILL);
    }
    unmount_leftover(mnt_);
    std::filesystem::remove(app::drive_list_path());
    ::unsetenv("CORVALTINE_CA_FILE");
    ::unsetenv("CORVALTINE_CONNECT_TO");
  }
  platform::ServiceManager& manager() { return services_.manager(); }
  std::string log() { return testing_support::read_file(manager().log_path(service_)); }

  static constexpr const char* kName = "Signed-in drive";
  testing_support::TempDir tmp_;
  std::string mnt_;
  fakes::GDriveFake fake_;
  fakes::BoxFake box_;
  app::DriveServiceSet services_{platform::ServiceManager(), QORM_BINARY};
  app::DriveApi api_{app::drive_list_path(), &services_};
  const std::string service_ = app::drive_service_name(kName);
  int pid_ = -1;
};

TEST_F(SignedInServiceDrive, StartsWithTheTokenOfItsEntry) {
  const Mounted mounted = add_and_mount(api_, manager(),
                                       json{{"name", kName},
                                            {"type", "gdrive"},
                                            {"username", "oauth"},
                                            {"password", fakes::GDriveFake::kRefreshToken},
                                            {"mountpoint", mnt_}});
  pid_ = mounted.pid;
  ASSERT_GT(pid_, 1);
  ASSERT_TRUE(eventually([&] { return kernel::mount_point_in_use(mnt_); })) << log();

  testing_support::write_file(mnt_ + "/signed-in.txt", "through the signed-in drive");
  EXPECT_TRUE(eventually([&] {
    const std::string found = fake_.find_path("/signed-in.txt");
    return !found.empty() && fake_.content(found).value_or("") == "through the signed-in drive";
  }, 240s)) << log();
  EXPECT_EQ(log().find("CORVALTINE_AUTH_PASSWORD"), std::string::npos) << log();

  auto r = api_.service_action(mounted.id, R"({"action":"unmount"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(eventually([&] { return manager().pid(service_) == -1; })) << log();
  EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
}

// Box refresh tokens are single-use: each renewal answers a new one and the old one is refused from then
// on. The drive, with nobody to hand the new token to, keeps it in its entry, so that the next start of
// its service signs in with it.
TEST_F(SignedInServiceDrive, KeepsItsRenewedRefreshTokenAcrossRestarts) {
  box_.put_file("/hello.txt", "Hello from Box\n");
  const Mounted mounted = add_and_mount(api_, manager(),
                                       json{{"name", kName},
                                            {"type", "box"},
                                            {"username", "oauth"},
                                            {"password", "box-refresh-token"},
                                            {"mountpoint", mnt_}});
  pid_ = mounted.pid;
  ASSERT_GT(pid_, 1);
  auto stored = [&] { return json::parse(api_.get(mounted.id).body).value("password", ""); };
  std::string before = "box-refresh-token";
  for (int start = 1; start <= 2; ++start) {
    ASSERT_TRUE(eventually([&] { return kernel::mount_point_in_use(mnt_); })) << "start " << start << "\n" << log();
    EXPECT_EQ(testing_support::read_file(mnt_ + "/hello.txt"), "Hello from Box\n") << log();
    // The token the fake accepts next is the one in the entry, and no other entry member changed.
    ASSERT_TRUE(eventually([&] { return stored() != before; })) << log();
    before = stored();
    EXPECT_EQ(before, "box-refresh-" + std::to_string(box_.token_requests()));
    const json entry = json::parse(api_.get(mounted.id).body);
    EXPECT_EQ(entry.value("mountpoint", ""), mnt_);
    EXPECT_EQ(entry.value("type", ""), "box");

    auto r = api_.service_action(mounted.id, R"({"action":"unmount"})");
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(eventually([&] { return manager().pid(service_) == -1; })) << log();
    EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
    EXPECT_FALSE(std::filesystem::exists(pid_file(manager(), service_)));
    if (start == 2) break;
    r = api_.service_action(mounted.id, R"({"action":"mount"})");
    ASSERT_EQ(r.status, 200) << r.body;
    pid_ = manager().pid(service_);
  }
  // Tokens stay out of the service's log.
  EXPECT_EQ(log().find("CORVALTINE_UPDATE_REFRESH_TOKEN"), std::string::npos) << log();
  EXPECT_EQ(log().find("box-refresh-"), std::string::npos) << log();
}

}  // namespace
}  // namespace e2e
