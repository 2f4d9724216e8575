// The drive list file and the operations of its routes, on a real file in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "app/drive_api.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class DriveList : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "favorites.json"; }
  json file() const { return json::parse(read_file(path())); }
  json body(const app::DriveReply& r) const { return json::parse(r.body); }
  // Adds a drive named `name` and answers its stored entry.
  json add(const std::string& name) {
    auto r = api_.add(json{{"name", name}, {"type", "sftp"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r).back();
  }
  std::string error_of(const app::DriveReply& r) const { return body(r).at("error").get<std::string>(); }

  TempDir dir_;
  app::DriveApi api_{path(), [](const std::string& name) { return name == "Work" ? "running" : ""; }};
};

TEST_F(DriveList, FirstAdditionCreatesThePrivateFile) {
  auto r = api_.list();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");

  r = api_.add(R"({"name":"Work","type":"sftp","server":"h","id":"mine","serviceStatus":"running",
                   "networkRead":true,"remotePath":"/Ünïcode"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json list = file();
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0].at("id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{10}"))) << id;  // the client's id is replaced
  EXPECT_FALSE(list[0].contains("serviceStatus"));                       // never stored
  EXPECT_EQ(body(r), list);                                              // answered as stored
  // Members sorted, one space per level, UTF-8 written as it is.
  EXPECT_EQ(read_file(path()), "[\n {\n  \"id\": \"" + id +
                                   "\",\n  \"name\": \"Work\",\n  \"networkRead\": true,\n"
                                   "  \"remotePath\": \"/Ünïcode\",\n  \"server\": \"h\",\n  \"type\": \"sftp\"\n }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(DriveList, NamesAreMadeUnique) {
  struct Case {
    std::vector<std::string> existing;
    std::string posted, stored;
  };
  const std::vector<Case> cases = {
      {{}, "Work", "Work"},
      {{"Work"}, "Work", "Work (1)"},
      {{"Work", "Work (1)"}, "Work", "Work (2)"},
      {{"Work (1)"}, "Work (1)", "Work (1) (1)"},
      {{"Work"}, "work", "work"},
      {{"Work (1)"}, "Work", "Work"},
  };
  for (const auto& c : cases) {
    json list = json::array();
    for (size_t i = 0; i < c.existing.size(); ++i) list.push_back({{"id", std::to_string(i)}, {"name", c.existing[i]}});
    write_file(path(), list.dump());
    EXPECT_EQ(add(c.posted).at("name"), c.stored) << c.posted;
  }
}

TEST_F(DriveList, ReadAnswersTheLiveServiceStatus) {
  write_file(path(), R"([{"id":"A","name":"Work","serviceStatus":"stopped"},{"id":"B","name":"Home"},7])");
  auto r = api_.list();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r), json::parse(R"([{"id":"A","name":"Work","serviceStatus":"running"},
                                     {"id":"B","name":"Home","serviceStatus":""},7])"));
  EXPECT_EQ(body(api_.get("B")), json::parse(R"({"id":"B","name":"Home","serviceStatus":""})"));
  r = api_.get("C");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "No drive has the id C");
  // Reading never writes.
  EXPECT_EQ(read_file(path()), R"([{"id":"A","name":"Work","serviceStatus":"stopped"},{"id":"B","name":"Home"},7])");
}

TEST_F(DriveList, LastRemovalLeavesNullAndTheNextAdditionStartsAgain) {
  const json a = add("Work");
  EXPECT_EQ(api_.remove(a.at("id")).status, 200);
  EXPECT_EQ(read_file(path()), "null");
  EXPECT_EQ(api_.list().body, "null");
  EXPECT_EQ(api_.get(a.at("id")).status, 404);
  add("Again");
  EXPECT_EQ(file().size(), 1u);
}

TEST_F(DriveList, RemovalDropsEveryEntryWithTheIdAndKeepsTheRest) {
  write_file(path(), R"([{"id":"A","name":"One"},"odd",{"id":"B","name":"Two"},{"id":"A","name":"Three"}])");
  auto r = api_.remove("A");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(file(), json::parse(R"(["odd",{"id":"B","name":"Two"}])"));
  // An id nothing has changes nothing.
  const std::string before = read_file(path());
  r = api_.remove("nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "No drive has the id nope");
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(DriveList, ReplacementKeepsTheIdAndDistinctNames) {
  write_file(path(), R"([{"id":"A","name":"One","server":"old","password":"p"},{"id":"B","name":"Two"}])");
  // The body replaces the entry whole; it keeps the id it was found by.
  auto r = api_.replace("A", R"({"name":"Uno","type":"ftp"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), json::parse(R"({"id":"A","name":"Uno","type":"ftp"})"));
  EXPECT_EQ(file(), json::parse(R"([{"id":"A","name":"Uno","type":"ftp"},{"id":"B","name":"Two"}])"));

  struct Case {
    std::string id, body;
    int status;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"A", R"({"id":"B","name":"Uno"})", 400, "A drive's \"id\" cannot change"},
      {"A", R"({"name":"Two"})", 409, "Another drive is named Two"},
      {"C", R"({"name":"Three"})", 404, "No drive has the id C"},
  };
  const std::string before = read_file(path());
  for (const auto& c : refused) {
    r = api_.replace(c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.message);
    EXPECT_EQ(read_file(path()), before) << c.body;
  }
  // Its own name, and its own id repeated, are fine.
  EXPECT_EQ(api_.replace("A", R"({"id":"A","name":"Uno","server":"new"})").status, 200);
}

TEST_F(DriveList, MalformedBodiesAreRefusedWithAMessage) {
  write_file(path(), R"([{"id":"A","name":"One"}])");
  const std::string before = read_file(path());
  struct Case {
    std::string body, message, field;  // the setting the message is about
  };
  const std::string port = "The port must be a number from 1 to 65535";
  const std::string mountpoint = "The mount point must be an absolute folder";
  const std::vector<Case> cases = {
      {"not json", "The request body is not valid JSON", ""},
      {"", "The request body is not valid JSON", ""},
      {R"({"name":"x")", "The request body is not valid JSON", ""},
      {"[1]", "A drive must be a JSON object", ""},
      {"null", "A drive must be a JSON object", ""},
      {"{}", "A drive needs a name", "name"},
      {R"({"name":""})", "A drive needs a name", "name"},
      {R"({"name":"  "})", "A drive needs a name", "name"},
      {R"({"name":5})", "The drive setting \"name\" must be a string", "name"},
      {R"({"name":"x","port":22})", "The drive setting \"port\" must be a string", "port"},
      {R"({"name":"x","networkRead":"yes"})", "The drive setting \"networkRead\" must be true or false", "networkRead"},
      {R"({"name":"x","password":null})", "The drive setting \"password\" must be a string", "password"},
      // Settings a drive cannot start with are refused when it is saved, not found out by its service.
      {R"({"name":"x","port":"abc"})", port, "port"},
      {R"({"name":"x","port":"99999"})", port, "port"},
      {R"({"name":"x","port":"0"})", port, "port"},
      {R"({"name":"x","port":"-22"})", port, "port"},
      {R"({"name":"x","mountpoint":"Drive"})", mountpoint, "mountpoint"},
      {R"({"name":"x","mountpoint":"XY:"})", mountpoint, "mountpoint"},
      {json{{"name", std::string(201, 'n')}}.dump(), "A drive's name may be 200 bytes long at most", "name"},
      {R"({"name":"a/b"})", "A drive's name cannot hold", "name"},
      {R"({"name":"a\\b"})", "A drive's name cannot hold", "name"},
      {R"({"name":"a\nb"})", "A drive's name cannot hold", "name"},
  };
  for (const auto& c : cases) {
    for (const auto& r : {api_.add(c.body), api_.replace("A", c.body)}) {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_TRUE(error_of(r).starts_with(c.message)) << c.body << " -> " << r.body;
      EXPECT_EQ(body(r).value("field", ""), c.field) << c.body;
    }
    EXPECT_EQ(read_file(path()), before) << c.body;
  }
}

TEST_F(DriveList, SettingsAStartingDriveTakesAndMembersThePageDoesNotKnow) {
  // The list is shared with the controlling application: members the page does not know are stored as
  // sent; the settings it knows are kept as they are when they can start a drive.
  const json sent = {{"name", std::string(200, 'n')}, {"port", "65535"}, {"mountpoint", "X:"},
                     {"authMethods", {"publickey", "password"}}, {"colour", "red"}, {"nested", {{"a", 1}}}};
  auto r = api_.add(sent.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json stored = file().back();
  const std::string id = stored.at("id");
  stored.erase("id");
  EXPECT_EQ(stored, sent);
  json changed = sent;
  changed["port"] = "1";
  changed["mountpoint"] = "/home/me/Drive";
  changed["authMethods"] = "keyboard-interactive";
  r = api_.replace(id, changed.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  changed["id"] = id;
  EXPECT_EQ(file().back(), changed);
}

TEST_F(DriveList, AListThatCannotBeReadIsNeverOverwritten) {
  for (const char* content : {"garbage", R"({"id":"A","name":"One"})", "\"text\"", "[1,"}) {
    write_file(path(), content);
    for (const auto& r : {api_.list(), api_.get("A"), api_.add(R"({"name":"x"})"),
                          api_.replace("A", R"({"name":"x"})"), api_.remove("A")}) {
      EXPECT_EQ(r.status, 500) << content;
      EXPECT_NE(error_of(r).find(path()), std::string::npos) << r.body;
    }
    EXPECT_EQ(read_file(path()), content);
  }
  // An empty file holds nothing to lose: it reads as an empty list.
  write_file(path(), "");
  EXPECT_EQ(api_.list().body, "[]");
}

TEST_F(DriveList, AFailedWriteIsAnErrorAndChangesNothing) {
  // The list's folder is gone: nothing can be written there.
  app::DriveApi api(dir_ / "gone/favorites.json");
  auto r = api.add(R"({"name":"Work"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(error_of(r).find("cannot be saved"), std::string::npos) << r.body;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));

  std::string error;
  EXPECT_FALSE(app::drives_write(dir_ / "gone/favorites.json", json::array(), error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(DriveList, ConcurrentAdditionsAreAllKept) {
  constexpr int kDrives = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kDrives; ++i) {
    threads.emplace_back([this] { EXPECT_EQ(api_.add(R"({"name":"Same"})").status, 200); });
  }
  for (auto& t : threads) t.join();
  const json list = file();
  ASSERT_EQ(list.size(), static_cast<size_t>(kDrives));
  std::set<std::string> names, ids;
  for (const auto& e : list) {
    names.insert(e.at("name"));
    ids.insert(e.at("id"));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kDrives));
  EXPECT_TRUE(names.count("Same") && names.count("Same (19)"));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kDrives));
}

TEST_F(DriveList, StoringAPasswordChangesThatFieldOfThatEntryAlone) {
  write_file(path(), R"([{"id":"A","name":"Box","type":"box","password":"old","mountpoint":"/m"},
                         {"id":"B","name":"Other","password":"kept"},
                         {"id":"A","name":"Second with A","password":"untouched"}])");
  struct Case {
    std::string id, password;
    bool stored;
    std::string error;  // a part of it
  };
  const std::vector<Case> cases = {
      {"A", "renewed", true, ""},
      {"A", "renewed", true, ""},  // the same token again: nothing to change
      {"C", "x", false, "has the id C"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(app::drive_store_password(path(), c.id, c.password, error), c.stored) << c.id;
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  const json expected = json::parse(R"([{"id":"A","name":"Box","type":"box","password":"renewed","mountpoint":"/m"},
                                        {"id":"B","name":"Other","password":"kept"},
                                        {"id":"A","name":"Second with A","password":"untouched"}])");
  EXPECT_EQ(file(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A list that cannot be read is left as it is.
  write_file(path(), "[{not json");
  std::string error;
  EXPECT_FALSE(app::drive_store_password(path(), "A", "x", error));
  EXPECT_EQ(read_file(path()), "[{not json");
}

// Drives run by their services store tokens from processes of their own while the server changes the
// list: no cycle writes over another's change.
TEST_F(DriveList, PasswordsStoredFromOtherProcessesAndAdditionsAreAllKept) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 30;
  json list = json::array();
  for (int i = 0; i < kWriters; ++i) list.push_back({{"id", "W" + std::to_string(i)}, {"name", "w" + std::to_string(i)}});
  std::string error;
  ASSERT_TRUE(app::drives_write(path(), list, error)) << error;
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < kRounds; ++round) {
        std::string e;
        ok = app::drive_store_password(path(), "W" + std::to_string(i), "token-" + std::to_string(round), e) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(api_.add(R"({"name":"Added"})").status, 200);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const json saved = file();
  EXPECT_EQ(saved.size(), static_cast<size_t>(kWriters + kRounds));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(saved[i].value("password", ""), "token-" + std::to_string(kRounds - 1)) << saved[i];
  }
}

}  // namespace
