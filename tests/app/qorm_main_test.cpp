// The real daemon, launched as the controlling application launches it: argument tables in, standard
// output lines and the exit code out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "app/nativity.h"
#include "app/qorm_main.h"
#include "core/cache_fd.h"
#include "fs/files_db.h"
#include "servers/apache_server.h"
#include "servers/sshd_server.h"
#include "support/background_process.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace {

using testing_support::ProcessResult;
using testing_support::TempDir;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// A log record of `logger` whose message is `message`.
std::string record_pattern(const std::string& logger, const std::string& message) {
  return "\"logger\": \"" + logger + "\", \"message\": \"" + message + "\"}";
}

bool has_record(const std::vector<std::string>& lines, const std::string& logger, const std::string& message) {
  const std::string tail = record_pattern(logger, message);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with("{ \"time\": \"") && l.ends_with(tail); });
}

std::vector<std::string> parent_lines(const ProcessResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.out_lines()) {
    if (l.starts_with("CORVALTINE_")) out.push_back(l);
  }
  return out;
}

// Each test gets its own roaming folder (for the favourites file) and local folder.
class QormProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", "LOCALAPPDATA"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? v : ""});
    }
    ::setenv("APPDATA", (dir_ / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  ProcessResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), QORM_BINARY);
    return testing_support::run_process(args, input);
  }

  void write_favorites(const std::string& json) {
    std::filesystem::create_directories(dir_ / "roaming/Corvaltine");
    testing_support::write_file(dir_ / "roaming/Corvaltine/corvaltine.favorites.js", json);
  }

  std::string sync_folder() { return dir_ / "local/Corvaltine/Sync"; }

  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(QormProcess, EchoesEveryArgumentWithSecretsMasked) {
  const std::vector<std::string> args = {"type=nosuchtype", "-volname=Work", "/mnt", "--verbose", "-", "--",
                                         "-NSDocumentRevisionsDebugMode", "password=hunter2", "accessToken=tok1",
                                         "clientSecret=s3cr3t", "password="};
  ProcessResult r = run(args);
  EXPECT_EQ(r.exit_code, 0);
  auto lines = r.out_lines();
  ASSERT_GE(lines.size(), args.size());
  const std::vector<std::string> expected = {"type=nosuchtype", "-volname=Work", "/mnt", "--verbose", "-", "--",
                                             "-NSDocumentRevisionsDebugMode", "password=***", "accessToken=***",
                                             "clientSecret=***", "password="};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  for (const char* secret : {"hunter2", "tok1", "s3cr3t"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
  // The drive options are echoed on standard error, masked the same way.
  EXPECT_NE(r.err.find("type=nosuchtype\n"), std::string::npos);
  EXPECT_NE(r.err.find("password=***\n"), std::string::npos);
}

TEST_F(QormProcess, FirstClaimLineCarriesPidAndMountPath) {
  struct Case {
    std::vector<std::string> args;
    std::string mount_path;
  };
  const std::vector<Case> cases = {
      {{"type=nosuchtype", "-id=7", "mountPath=X:"}, "X:"},
      {{"type=nosuchtype"}, ""},
      {{"mountPath=/tmp/a", "mountPath=/tmp/b"}, "/tmp/b"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    const std::string claim = "CORVALTINE_CLAIM_MOUNTPOINT:" + std::to_string(r.pid) + ":" + c.mount_path;
    EXPECT_EQ(parent_lines(r), std::vector<std::string>{claim}) << r.out;
  }
}

TEST_F(QormProcess, StartsUpAndEndsCleanlyWhileTheDriveTypeIsMissing) {
  // The per-drive folder is made before the type is looked at, so it shows which type was asked for.
  struct Case {
    std::vector<std::string> args;
    std::string drive_folder;
  };
  const std::vector<Case> cases = {
      {{"type=nosuchtype", "id=7"}, "nosuchtype-7"},
      {{"id=8"}, "-8"},
      {{"qorm=false", "type=otherkind", "id=9"}, "otherkind-9"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    auto lines = r.out_lines();
    EXPECT_TRUE(has_record(lines, "info", "Starting up Corvaltine")) << r.out;
    EXPECT_TRUE(has_record(lines, "http", " version 2023.4.1")) << r.out;
    EXPECT_TRUE(has_record(lines, "http", "No connection type specified")) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / ("local/Corvaltine/" + c.drive_folder))) << c.drive_folder;
  }
}

TEST_F(QormProcess, EveryOtherLineIsAnEchoAClaimOrOneLogRecord) {
  ProcessResult r = run({"type=nosuchtype", "mountPath=X:"});
  const std::regex record(R"re(\{ "time": "[0-9-]+ [0-9:,]+", "logger": "(http|info|json)", "message": ".*"\})re");
  // The metadata database reports each schema step on standard output too.
  const std::regex database_step(R"re(.*(successfully|already added: .*))re");
  auto lines = r.out_lines();
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "type=nosuchtype");
  EXPECT_EQ(lines[1], "mountPath=X:");
  int claims = 0;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].starts_with("CORVALTINE_CLAIM_MOUNTPOINT:")) {
      ++claims;
      continue;
    }
    EXPECT_TRUE(std::regex_match(lines[i], record) || std::regex_match(lines[i], database_step)) << lines[i];
  }
  EXPECT_EQ(claims, 1);
}

TEST_F(QormProcess, NewlineInAPayloadCannotForgeAParentLine) {
  ProcessResult r = run({"type=nosuchtype", "mountPath=/m\nCORVALTINE_UPDATE_REFRESH_TOKEN:stolen"});
  EXPECT_EQ(r.exit_code, 0);
  auto lines = parent_lines(r);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("CORVALTINE_CLAIM_MOUNTPOINT:"));
  EXPECT_FALSE(has_line_starting(r.out_lines(), "CORVALTINE_UPDATE_REFRESH_TOKEN"));
}

TEST_F(QormProcess, InstallationCheckEndsBeforeAnyClaim) {
  ProcessResult r = run({"tarnsetup=true", "type=nosuchtype", "mountPath=X:", "qorm=true"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(parent_lines(r).empty()) << r.out;
  EXPECT_FALSE(has_record(r.out_lines(), "info", "Starting up Corvaltine"));
}

TEST_F(QormProcess, NetworkShareClaimsTwiceThroughTheChannel) {
  ProcessResult r = run({"type=smb", "mountPath=Z:", "id=4", "host=\\\\srv\\share"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string claim = "CORVALTINE_CLAIM_MOUNTPOINT:" + std::to_string(r.pid) + ":Z:";
  EXPECT_EQ(parent_lines(r), (std::vector<std::string>{claim, claim, "CORVALTINE_AUTH_PASSWORD:",
                                                       "CORVALTINE_CONNECT_FAILURE:The request is not supported."}));
}

TEST_F(QormProcess, SurvivesAVanishedParent) {
  ProcessResult r = testing_support::run_process({QORM_BINARY, "type=nosuchtype", "mountPath=X:"}, "", true);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(QormProcess, NamedOptionsOfTheSyncMode) {
  write_favorites(R"([{"name":"Work","type":"sftp","server":"h","username":"u","id":"1"},
                      {"name":"Photos","type":"gdrive","server":"","username":"oauth","id":"3"}])");
  const std::vector<std::string> table = {"Name                           Drive Type     ",
                                          "Work                           sftp           ",
                                          "Photos                         gdrive         "};
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool prints_table;
    bool prints_help;
    std::string record;  // a log record of logger "http" that must appear, if any
  };
  const std::vector<Case> cases = {
      {{"--bramblesync", "--list"}, 0, true, false, ""},
      {{"--bramblesync", "--list", "--help"}, 0, true, false, ""},
      {{"--bramblesync", "--help"}, 0, false, true, ""},
      {{"--bramblesync", "--unmount-all"}, 0, false, false, ""},
      {{"--bramblesync", "--bogus"}, 255, false, false, ""},
      {{"--bramblesync", "--mount"}, 255, false, false, ""},
      {{"--bramblesync"}, 0, false, false, ""},
      {{"--bramblesync", "--foreground", "--unmount", "Work"}, 0, false, false, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    auto lines = r.out_lines();
    EXPECT_TRUE(has_record(lines, "http", "bramblesync mode")) << label;
    for (const auto& row : table) EXPECT_EQ(has_line(lines, row), c.prints_table) << label << row;
    EXPECT_EQ(has_line(lines, "Corvaltine 2023.4.1"), c.prints_help) << label;
    if (c.prints_help) {
      EXPECT_NE(r.out.find("--mount drive_name    Mount a drive"), std::string::npos);
    }
    if (!c.record.empty()) {
      EXPECT_TRUE(has_record(lines, "http", c.record)) << label << r.out;
    }
    // None of these reaches a mount, so nothing claims a mount point.
    EXPECT_TRUE(parent_lines(r).empty()) << label;
  }
  // An unknown named option ends without a message.
  EXPECT_EQ(run({"--bramblesync", "--bogus"}).err, "");
}

TEST_F(QormProcess, ListWithoutAFavouritesFileShowsOnlyTheHeader) {
  for (const char* content : {"", "not json", "{\"name\":\"x\"}"}) {
    if (*content) write_favorites(content);
    ProcessResult r = run({"--bramblesync", "--list"});
    EXPECT_EQ(r.exit_code, 0);
    auto lines = r.out_lines();
    EXPECT_EQ(lines.back(), "Name                           Drive Type     ") << content;
  }
}

TEST_F(QormProcess, FavouritesMountBuildsTheDriveFromTheLastEntryOfThatName) {
  write_favorites(R"([{"name":"Work","type":"sftp","server":"h","username":"u","id":"1"},
                      {"name":"Work","type":"Custom","protocol":"nosuchtype","server":"h","username":"u","id":"2",
                       "password":""},
                      {"name":"Other","type":"notabackend","server":"h","username":"u","id":"3"}])");
  struct Case {
    std::string name;
    std::string record;
  };
  // The drive folder "<type>-<id>" shows which entry and which backend were chosen. The types are ones
  // no backend serves, so that nothing tries to reach the host.
  for (const Case& c : {Case{"Work", "nosuchtype-2"}, Case{"Other", "notabackend-3"}}) {
    ProcessResult r = run({"--bramblesync", "--mount", c.name, "password=fromcli"});
    EXPECT_EQ(r.exit_code, 0) << c.name;
    auto lines = r.out_lines();
    EXPECT_TRUE(has_record(lines, "http", "No connection type specified")) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / ("local/Corvaltine/" + c.record))) << c.record;
    EXPECT_TRUE(has_record(lines, "info", "Starting up Corvaltine"));
    // A sync-mode drive keeps its files in a fixed folder, which the claim names.
    EXPECT_EQ(parent_lines(r),
              std::vector<std::string>{"CORVALTINE_CLAIM_MOUNTPOINT:" + std::to_string(r.pid) + ":" + sync_folder()});
    EXPECT_EQ(r.out.find("fromcli"), std::string::npos);
  }
}

// A sync-mode drive is never mounted, yet it serves its queue until it is told to stop: a change
// queued before the start reaches the server, and SIGTERM then ends the run with 0.
TEST_F(QormProcess, ASyncModeDriveServesItsQueueUntilStopped) {
  testing_support::SshdServer server;
  if (!server.running()) FAIL() << server.skip_reason();
  write_favorites(R"([{"name":"Sync","type":"sftp","server":"127.0.0.1","username":")" + server.user() +
                  R"(","id":"77","remotePath":")" + server.data_dir() + R"("}])");
  {
    // What a write left behind: the content in the drive's cache, the row waiting for its upload.
    std::filesystem::create_directories(sync_folder());
    FilesDB db(dir_ / "local/Corvaltine/sftp-77", sync_folder(), sync_folder(), nullptr, {});
    const int fd = db.cache_files().create_fd("/queued.txt", 0);
    ASSERT_GT(fd, 0);
    const std::string content = "queued before the start";
    ASSERT_EQ(db.cache_files().find_fd(fd)->pwrite(content.data(), static_cast<int64_t>(content.size()), 0),
              static_cast<int64_t>(content.size()));
    auto [found, row] = db.get_entry("/queued.txt");
    ASSERT_TRUE(found);
    row.size = row.cached_size = static_cast<int64_t>(content.size());
    row.mtime = 1600000000;
    row.operation = "write";
    row.dirty = 1600000000;
    ASSERT_GE(db.put("/queued.txt", row, true), 0);
    db.cache_files().release_fd("/queued.txt", fd);
  }
  testing_support::BackgroundProcess drive({QORM_BINARY, "--bramblesync", "--mount", "Sync",
                                            "port=" + std::to_string(server.port()), "authMethods=publickey"});
  ASSERT_TRUE(drive.started());
  ASSERT_GE(drive.wait_for_line("CORVALTINE_AUTH_PRIVATEKEY", 0, std::chrono::seconds(120)), 0) << drive.output();
  drive.send(server.user_key() + "\n");
  // Bounds on the waits, never a check of speed.
  EXPECT_GE(drive.wait_for_line("CORVALTINE_STATUS:Up to date", 0, std::chrono::seconds(120)), 0) << drive.output();
  EXPECT_EQ(testing_support::read_file(server.data_dir() + "/queued.txt"), "queued before the start")
      << drive.output();
  EXPECT_EQ(drive.wait_exit(std::chrono::milliseconds(0)), -2) << "ended by itself:\n" << drive.output();
  EXPECT_EQ(drive.stop(SIGTERM, std::chrono::seconds(60)), 0) << drive.output();
}

TEST_F(QormProcess, FavouritesMountOfAnUnknownNameEndsQuietly) {
  write_favorites(R"([{"name":"Work","type":"sftp","server":"h","username":"u","id":"1"}])");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bramblesync", "--mount", "Nope"}, std::vector<std::string>{"--bramblesync"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(parent_lines(r).empty());
    EXPECT_FALSE(has_record(r.out_lines(), "info", "Starting up Corvaltine"));
  }
}

// A drive to be mounted needs a folder to mount on: one it cannot use is a bad setting, told in one
// failure line that names it, before the credential prompt, and the run ends with 0.
TEST_F(QormProcess, AMountPointThatCannotBeUsedIsToldBeforeAnyPrompt) {
  testing_support::write_file(dir_ / "file", "not a folder");
  const std::string nobody_listens = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  struct Case {
    std::vector<std::string> mount;  // the mountPath argument, if any
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"mountPath=work-drive"}, "The mount point work-drive is not an absolute path"},
      {{"mountPath=" + dir_ / "missing"}, "The mount point " + dir_ / "missing" + " does not exist"},
      {{"mountPath=" + dir_ / "missing/below"}, "The mount point " + dir_ / "missing/below" + " does not exist"},
      {{"mountPath=" + dir_ / "file"}, "The mount point " + dir_ / "file" + " is not a folder"},
      {{"mountPath=" + dir_ / "file/below"},
       "The mount point " + dir_ / "file/below" + " cannot be reached: Not a directory"},
      // Always a mount point on Linux.
      {{"mountPath=/proc"}, "The mount point /proc is in use: another file system is mounted there"},
      {{"mountPath="}, "No mount point is given (mountPath)"},
      {{}, "No mount point is given (mountPath)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {"type=webdav", "host=" + nobody_listens, "username=me", "id=mp", "qorm=true"};
    args.insert(args.end(), c.mount.begin(), c.mount.end());
    ProcessResult r = run(args, "password\n\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = parent_lines(r);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(lines[0].starts_with("CORVALTINE_CLAIM_MOUNTPOINT:")) << lines[0];
    EXPECT_EQ(lines[1], "CORVALTINE_CONNECT_FAILURE:" + c.says);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(QormProcess, AMountPointThatCanBeUsedLetsTheStartGoOnToItsPrompts) {
  std::filesystem::create_directories(dir_ / "mnt");
  const int port = testing_support::free_port();
  const std::string drives = std::getenv("CORVALTINE_DRIVES");
  std::filesystem::remove_all(drives + "/M");
  // A drive letter's folder is made when it is missing.
  for (const std::string& mount : {dir_ / "mnt", dir_ / "mnt/", std::string("m:")}) {
    SCOPED_TRACE(mount);
    ProcessResult r = run({"type=webdav", "host=http://127.0.0.1:" + std::to_string(port), "username=me", "id=mp",
                           "qorm=true", "mountPath=" + mount},
                          "password\n\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = parent_lines(r);
    EXPECT_TRUE(has_line(lines, "CORVALTINE_AUTH_PASSWORD:me")) << r.out;
    EXPECT_EQ(lines.back(), "CORVALTINE_CONNECT_FAILURE:Could not connect to 127.0.0.1:" + std::to_string(port));
  }
  EXPECT_TRUE(std::filesystem::is_directory(drives + "/M"));
}

// HTTPS certificates are verified: one the system does not trust (the tests' CA is not given to the
// drive here) ends the start saying so, not as a server that cannot be reached.
TEST_F(QormProcess, AWebDavCertificateNotTrustedIsToldAsSuch) {
  testing_support::ApacheServer server;
  if (!server.running()) FAIL() << server.skip_reason();
  std::filesystem::create_directories(dir_ / "mnt");
  const std::string url = server.https_url();
  ProcessResult r = run({"type=webdav", "host=" + url, "username=" + std::string(server.kUser), "remotePath=/dav",
                         "id=untrusted", "mountPath=" + dir_ / "mnt", "qorm=true"},
                        std::string(server.kPassword) + "\n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = parent_lines(r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CORVALTINE_CONNECT_FAILURE:SSL certificate problem: the certificate of " +
                              url.substr(url.find("://") + 3) + " is not trusted")
      << r.out;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("CORVALTINE_CONNECT_FAILURE:"); }),
            1);
}

// A mount that fails although the mount point is usable (here: the stand-in driver is absent, as when
// /dev/fuse cannot be opened) ends as any failed start does.
TEST_F(QormProcess, AMountThatFailsEndsWithOneFailureLine) {
  std::filesystem::create_directories(dir_ / "mnt");
  ::setenv("CORVALTINE_DRIVER_STATUS", "absent", 1);
  ProcessResult r = run({"type=webdav", "host=http://127.0.0.1:1", "username=me", "id=nodriver",
                         "mountPath=" + dir_ / "mnt", "deferAuthorization=", "qorm=true"},
                        "password\n\n");
  ::unsetenv("CORVALTINE_DRIVER_STATUS");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> failures;
  for (const std::string& l : parent_lines(r)) {
    if (l.starts_with("CORVALTINE_CONNECT_FAILURE:")) failures.push_back(l);
  }
  ASSERT_EQ(failures.size(), 1u) << r.out;
  EXPECT_TRUE(failures[0].starts_with("CORVALTINE_CONNECT_FAILURE:The drive cannot be mounted on " + dir_ / "mnt" +
                                      ": "))
      << failures[0];
}

// The program on a pseudo-terminal, as when a user starts it by hand: what it shows, what is typed.
class Terminal {
 public:
  explicit Terminal(std::vector<std::string> args) {
    args.insert(args.begin(), QORM_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }
  // Reads until `text` was shown (true) or the program's side closed (false).
  bool wait_for(const std::string& text) {
    while (shown_.find(text) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Whether the terminal shows what is typed now.
  bool echoes() const {
    termios t {};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Reads to the end and returns the wait status.
  int wait_status() {
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  const std::string& shown() const { return shown_; }

 private:
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    // A bound on the wait, never a check of speed.
    if (::poll(&p, 1, 120000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program's side is closed
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

// Started by hand, without a controlling application, the drive asks on its standard input: at a
// terminal, what is typed for a secret is not shown, and the terminal shows typing again afterwards.
TEST_F(QormProcess, ASecretTypedAtATerminalIsNotShown) {
  std::filesystem::create_directories(dir_ / "mnt");
  const std::string port = std::to_string(testing_support::free_port());
  Terminal t({"type=webdav", "host=http://127.0.0.1:" + port, "username=me", "id=tty", "mountPath=" + dir_ / "mnt"});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("CORVALTINE_AUTH_PASSWORD:me")) << t.shown();
  EXPECT_FALSE(t.echoes());
  t.type("typed secret 7\n");
  ASSERT_TRUE(t.wait_for("CORVALTINE_PROXY_URL:*")) << t.shown();
  EXPECT_TRUE(t.echoes());
  t.type("DIRECT\n");
  EXPECT_TRUE(t.wait_for("CORVALTINE_CONNECT_FAILURE:Could not connect to 127.0.0.1:" + port)) << t.shown();
  const int status = t.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(t.shown().find("typed secret 7"), std::string::npos) << t.shown();
  EXPECT_NE(t.shown().find("CORVALTINE_PROXY_URL:*\r\nDIRECT\r\n"), std::string::npos) << t.shown();
}

// Interrupted while a secret is asked for, the drive leaves the terminal showing what is typed.
TEST_F(QormProcess, AnInterruptAtASecretPromptLeavesTheTerminalShowingTyping) {
  std::filesystem::create_directories(dir_ / "mnt");
  const std::string port = std::to_string(testing_support::free_port());
  Terminal t({"type=webdav", "host=http://127.0.0.1:" + port, "username=me", "id=tty", "mountPath=" + dir_ / "mnt"});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("CORVALTINE_AUTH_PASSWORD:me")) << t.shown();
  t.type("\x03");  // Ctrl-C
  const int status = t.wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(t.echoes());
}

}  // namespace

// The standalone flag is the process's own state: run the entry in a child of this test and read it
// from the child's exit status.
namespace {

int standalone_after(std::vector<std::string> args) {
  args.insert(args.begin(), "qorm");
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);  // a share drive reads its password
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    app::qorm_main(static_cast<int>(args.size()), argv.data());
    ::_exit(standalone_mode ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandaloneMode, ClearedByTheKeyQormWhateverItsValue) {
  struct Case {
    std::vector<std::string> args;
    int standalone;
  };
  const std::vector<Case> cases = {
      {{"type=nosuchtype"}, 1},
      {{"type=nosuchtype", "qorm=true"}, 0},
      {{"type=nosuchtype", "qorm=false"}, 0},
      {{"type=nosuchtype", "qorm="}, 0},
      {{"type=nosuchtype", "-qorm=true"}, 1},
      {{"type=smb", "qorm=true"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(standalone_after(c.args), c.standalone) << c.args.back();
}

}  // namespace
