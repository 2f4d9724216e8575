// The drives' services through the drive routes, with the real program as the service: a drive whose
// server does not answer keeps its service starting over, which is all these tests need of it (the
// end-to-end tests mount a real drive through a service). Every service is stopped, and its process
// killed by id, when a test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include "app/drive_api.h"
#include "app/drive_service.h"
#include "core/log.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::ServiceState;
using testing_support::eventually;
using testing_support::TempDir;

class DriveServices : public ::testing::Test {
 protected:
  void SetUp() override {
    core::configure_logging();
    std::filesystem::remove(app::drive_list_path());
  }
  void TearDown() override {
    json list;
    std::string error;
    if (app::drives_read(app::drive_list_path(), list, error) && list.is_array()) {
      for (const auto& e : list) remember(e.value("name", ""));
    }
    for (const auto& [name, pid] : pids_) {
      services_.unmount(name, error);
      if (!eventually([&] { return manager().pid(app::drive_service_name(name)) == -1; })) ::kill(pid, SIGKILL);
    }
    std::filesystem::remove(app::drive_list_path());
  }
  platform::ServiceManager& manager() { return services_.manager(); }
  void remember(const std::string& name) {
    const int pid = manager().pid(app::drive_service_name(name));
    if (pid > 0) pids_.insert({name, pid});
  }
  // Adds a drive whose server does not answer; answers its id.
  std::string add(const std::string& name, bool with_mountpoint = true) {
    json entry = {{"name", name},          {"type", "sftp"},
                  {"server", "127.0.0.1"}, {"port", std::to_string(testing_support::free_port())},
                  {"username", "nobody"}};
    if (with_mountpoint) {
      entry["mountpoint"] = dir_ / ("mnt-" + std::to_string(mounts_++));
      std::filesystem::create_directory(entry["mountpoint"].get<std::string>());
    }
    auto r = api_.add(entry.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& e : json::parse(r.body)) {
      if (e["name"] == name) return e["id"];
    }
    return "";
  }
  app::DriveReply put(const std::string& id, const std::string& body) {
    auto r = api_.service_action(id, body);
    for (const auto& e : json::parse(api_.list().body)) remember(e.value("name", ""));
    return r;
  }
  std::string status(const std::string& id) { return json::parse(api_.get(id).body).value("serviceStatus", "?"); }

  TempDir dir_;
  app::DriveServiceSet services_{platform::ServiceManager(), QORM_BINARY};
  app::DriveApi api_{app::drive_list_path(), &services_};
  std::multimap<std::string, int> pids_;
  int mounts_ = 0;
};

TEST_F(DriveServices, RequestsThatChangeNothing) {
  const std::string id = add("Work");
  const std::string no_mountpoint = add("Loose", false);
  // A name that cannot name a service, stored by another client or an older start.
  const std::string slash = "5LA5H00000";
  {
    json list;
    std::string error;
    ASSERT_TRUE(app::drives_read(app::drive_list_path(), list, error)) << error;
    list.push_back({{"id", slash}, {"name", "a/b"}, {"type", "sftp"}, {"mountpoint", dir_.path()}});
    ASSERT_TRUE(app::drives_write(app::drive_list_path(), list, error)) << error;
  }
  // A drive mounts only on an empty folder of the user served: it would hide what a folder holds.
  auto with_folder = [&](const std::string& name, const std::function<void(const std::string&)>& make) {
    const std::string folder = dir_ / ("folder-" + name);
    make(folder);
    json entry = {{"name", name}, {"type", "sftp"}, {"server", "127.0.0.1"}, {"mountpoint", folder}};
    return json::parse(api_.add(entry.dump()).body).back()["id"].get<std::string>();
  };
  const std::string missing = with_folder("Missing", [](const std::string&) {});
  const std::string full = with_folder("Full", [](const std::string& f) {
    std::filesystem::create_directory(f);
    testing_support::write_file(f + "/kept", "x");
  });
  const std::string others = with_folder("Others", [](const std::string& f) {
    std::filesystem::create_directory(f);
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  });
  const std::string file = with_folder("File", [](const std::string& f) { testing_support::write_file(f, ""); });
  struct Case {
    std::string id, body;
    int status;
    std::string message;
  } cases[] = {
      {id, "", 400, "JSON object"},
      {id, "[]", 400, "JSON object"},
      {id, R"({"action":1})", 400, "\"mount\" or \"unmount\""},
      {id, R"({"action":"start"})", 400, "\"mount\" or \"unmount\""},
      {id, R"({})", 400, "\"mount\" or \"unmount\""},
      {"no such id", R"({"action":"mount"})", 404, "No drive"},
      {no_mountpoint, R"({"action":"mount"})", 400, "needs a mount point"},
      {slash, R"({"action":"mount"})", 400, "cannot name a service"},
      {missing, R"({"action":"mount"})", 400, "does not exist; a drive mounts only on an empty folder of yours"},
      {full, R"({"action":"mount"})", 400, "is not empty; a drive mounts only on an empty folder of yours"},
      {others, R"({"action":"mount"})", 400, "is not a folder of yours"},
      {file, R"({"action":"mount"})", 400, "is not a folder"},
  };
  for (const auto& c : cases) {
    auto r = put(c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(json::parse(r.body).value("error", "").find(c.message), std::string::npos) << r.body;
  }
  for (const auto& d : {id, no_mountpoint, slash, missing, full, others, file}) EXPECT_EQ(status(d), "");
  // Unmounting a drive without a service does nothing and is no error.
  EXPECT_EQ(put(id, R"({"action":"unmount"})").status, 200);
}

TEST_F(DriveServices, MountStartsTheDrivesServiceAndUnmountEndsIt) {
  const std::string id = add("Work");
  auto r = put(id, R"({"action":"mount"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  const std::string service = app::drive_service_name("Work");
  const int pid = manager().pid(service);
  ASSERT_GT(pid, 1);
  // The server never answers: the drive fails, and the service starts it over after a pause.
  EXPECT_EQ(status(id), "starting");
  EXPECT_TRUE(eventually([&] {
    return testing_support::read_file(manager().log_path(service)).find("starting it again") != std::string::npos;
  })) << testing_support::read_file(manager().log_path(service));
  EXPECT_EQ(manager().pid(service), pid);  // the same service throughout
  EXPECT_EQ(json::parse(api_.list().body)[0]["serviceStatus"], "starting");
  // Not "starting" alone for ever: the list tells why the drive does not run.
  json listed = json::parse(api_.list().body)[0];
  EXPECT_EQ(listed.value("serviceFailure", ""), "failed to connect (the drive ended with exit code 2)") << listed;
  EXPECT_EQ(json::parse(api_.get(id).body).value("serviceFailure", ""), listed.value("serviceFailure", ""));
  // A mount point that got something in it since is not mounted over at the next start.
  const std::string mountpoint = listed["mountpoint"];
  testing_support::write_file(mountpoint + "/kept", "x");
  EXPECT_TRUE(eventually([&] {
    return json::parse(api_.get(id).body).value("serviceFailure", "") == "The mount point " + mountpoint + " is not empty";
  })) << api_.get(id).body;

  r = put(id, R"({"action":"mount"})");
  EXPECT_EQ(r.status, 409) << r.body;

  r = put(id, R"({"action":"unmount"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(status(id), "");
  EXPECT_FALSE(json::parse(api_.get(id).body).contains("serviceFailure"));
  EXPECT_TRUE(eventually([&] { return manager().pid(service) == -1; })) << "the service did not end on SIGTERM";
}

TEST_F(DriveServices, ARemovedOrRenamedDrivesServiceIsStoppedFirst) {
  const std::string id = add("Work");
  ASSERT_EQ(put(id, R"({"action":"mount"})").status, 200);
  const std::string old_service = app::drive_service_name("Work");
  ASSERT_GT(manager().pid(old_service), 1);

  json entry = json::parse(api_.get(id).body);
  entry.erase("serviceStatus");
  entry["name"] = "Office";
  ASSERT_EQ(api_.replace(id, entry.dump()).status, 200);
  EXPECT_EQ(manager().status(old_service), ServiceState::absent);
  EXPECT_TRUE(eventually([&] { return manager().pid(old_service) == -1; }));
  EXPECT_EQ(status(id), "");

  ASSERT_EQ(put(id, R"({"action":"mount"})").status, 200);
  const std::string new_service = app::drive_service_name("Office");
  ASSERT_GT(manager().pid(new_service), 1);
  ASSERT_EQ(api_.remove(id).status, 200);
  EXPECT_EQ(manager().status(new_service), ServiceState::absent);
  EXPECT_TRUE(eventually([&] { return manager().pid(new_service) == -1; }));
}

TEST_F(DriveServices, UnmountAllEndsEveryDrivesService) {
  // Without a list there is nothing to do.
  auto run = testing_support::run_process({QORM_BINARY, "--bramblesync", "--unmount-all"});
  EXPECT_EQ(run.exit_code, 0) << run.err;

  const std::string a = add("A"), b = add("B");
  add("C");  // no service
  ASSERT_EQ(put(a, R"({"action":"mount"})").status, 200);
  ASSERT_EQ(put(b, R"({"action":"mount"})").status, 200);
  run = testing_support::run_process({QORM_BINARY, "--bramblesync", "--unmount-all"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_EQ(manager().status(app::drive_service_name(name)), ServiceState::absent) << name;
    EXPECT_TRUE(eventually([&] { return manager().pid(app::drive_service_name(name)) == -1; })) << name;
  }
}

}  // namespace
