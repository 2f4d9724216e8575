// The whole road for the end-to-end tests: a real sshd on loopback, an ssh-agent holding its key, and
// the real `qorm` binary mounting the SFTP account on a directory through the FUSE front-end. Files are
// checked in the server's own folder with plain reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/sha.h"
#include "platform/kernel/fuse_frontend.h"
#include "support/run_process.h"
#include "servers/sshd_server.h"
#include "support/background_process.h"
#include "support/test_data.h"
#include "support/test_env.h"

namespace e2e {

// Whether /dev/fuse can be opened here.
inline bool fuse_usable();

// Runs `command` with /bin/sh; answers its exit status and output (standard output, then error).
struct ShellResult {
  int exit_code = -1;
  std::string out;
};
inline ShellResult sh(const std::string& command);

// What a server path holds: its content, "<dir>" for a folder, "<absent>" when it is not there.
inline std::string server_state(const std::string& path);

// Compares what the server holds below `root` with `expected` (path -> content, "<dir>" or "<absent>");
// answers the first difference, or "".
inline std::string compare_server(const std::string& root,
                                  const std::vector<std::pair<std::string, std::string>>& expected);

// `s` as one word for /bin/sh.
inline std::string shell_word(const std::string& s);

// A text of `size` letters that differs with `seed`, so that a misplaced block shows.
inline std::string pattern(size_t size, unsigned seed);

// The SHA-256 of the file at `path`, read here in pieces; "<reason>" when it cannot be read.
inline std::string read_sha256(const std::string& path);

// The size in MB of the large-file tests: QORM_E2E_BIG_MB when set, `fallback` otherwise.
inline long big_file_mb(long fallback = 200);

// One row of a table of shell commands run against the mount: the command ($D is the drive, $L a local
// scratch folder, $S the server's folder where the test reaches it), pieces its output must hold, and what the store (or the server's folder) holds
// afterwards at some paths ("<absent>" for nothing there; folders as the test's store function names them).
struct ShellCase {
  const char* what;
  std::string command;
  std::vector<std::string> output_has;
  std::vector<std::pair<std::string, std::string>> store;
};

// Names the drives that upload under a temporary name beside the target (SFTP, FTP) must still carry: a
// file named as such a temporary one stays shown once its folder is listed again (a file put in the
// server's folder, $S, tells that it was), and a name of 250 bytes goes up and is replaced.
inline std::vector<ShellCase> temporary_like_name_cases();

// One running drive process.
class DriveFixture : public ::testing::Test {
 protected:
  static constexpr const char* kStatusUpToDate = "CORVALTINE_STATUS:Up to date";
  // Bound on every wait for the queue; generous, never a check of speed.
  static constexpr std::chrono::seconds kQueueBound{240};

  void SetUp() override;
  void TearDown() override;
  virtual testing_support::SshdOptions server_options() { return {}; }

  // Starts the drive (standing arguments plus `extra`) and waits until the mount is up. False (with a
  // failure) when it did not come up.
  bool start_drive(const std::vector<std::string>& extra = {}, const std::string& auth_methods = "agent");
  // Sends `sig` and answers the exit status (-1 when killed or ended by a signal).
  int stop_drive(int sig);
  // Unmounts from outside with `fusermount3 -u` and answers the process's exit status.
  int unmount_drive();

  // The number of output lines so far: the mark before a change.
  size_t mark() const { return drive_ ? drive_->line_count() : 0; }
  // Waits for "Up to date" lines after `from` until `done` answers "" (the server holds what it should);
  // answers the last complaint of `done` otherwise.
  std::string settle(size_t from, const std::function<std::string()>& done);

  std::string at(const std::string& relative) const { return mnt_ + "/" + relative; }
  std::string on_server(const std::string& relative) const { return remote_ + "/" + relative; }
  std::string local(const std::string& relative) const { return local_ + "/" + relative; }
  // Puts a file (with its folders) on the server as the server's login user owns it, so that the drive
  // may change it there.
  void put_on_server(const std::string& relative, const std::string& content);
  void mkdir_on_server(const std::string& relative);
  void own_on_server(const std::string& relative);
  // The drive's metadata database, and what `sql` answers on it (through the sqlite3 shell).
  std::string database() const;
  std::string query(const std::string& sql) const;
  std::string output() const { return drive_ ? drive_->output() : std::string(); }

  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::SshdServer> server_;
  std::unique_ptr<testing_support::SshAgent> agent_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, remote_, local_, home_;
  std::string id_ = "e2e";
  // Further environment entries ("NAME=value") for the drive processes started from now on.
  std::vector<std::string> drive_env_;
  // Put before the program's path when the drive starts: a program that starts the drive in its turn
  // (a shell, say), which then stands for the controlling application. Empty: the test starts it.
  std::vector<std::string> launcher_;
  // Called with each output line of a drive that asks (password prompts); answers the reply or nothing.
  std::function<std::optional<std::string>(const std::string&)> answer_;
};

// ---- Implementation (header-only: the test area globs only *_test.cpp files)


using namespace std::chrono_literals;
using testing_support::BackgroundProcess;

inline constexpr const char* kFusermount = "/usr/bin/fusermount3";

inline void unmount_leftover(const std::string& dir) {
  if (!dir.empty() && kernel::mount_point_in_use(dir)) testing_support::run_process({kFusermount, "-uz", dir});
}

inline bool fuse_usable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline ShellResult sh(const std::string& command) {
  auto r = testing_support::run_process({"/bin/sh", "-c", command});
  return {r.exit_code, r.out + r.err};
}

inline std::string server_state(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<absent>";
  if (S_ISDIR(st.st_mode)) return "<dir>";
  return testing_support::read_file(path);
}

inline std::string compare_server(const std::string& root,
                                  const std::vector<std::pair<std::string, std::string>>& expected) {
  for (const auto& [path, want] : expected) {
    std::string have = server_state(root + "/" + path);
    if (have != want) {
      auto shorten = [](const std::string& s) { return s.size() > 80 ? s.substr(0, 80) + "..." : s; };
      return path + " on the server is \"" + shorten(have) + "\", expected \"" + shorten(want) + "\"";
    }
  }
  return "";
}

inline std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A text of `size` letters that differs with `seed`, so that a misplaced block shows.
inline std::string pattern(size_t size, unsigned seed) { return testing_support::seeded_bytes(size, seed, true); }

inline std::vector<ShellCase> temporary_like_name_cases() {
  const std::string long_name = std::string(246, 'n') + ".txt";
  return {
      {"a file named as an upload's temporary goes up", "mkdir $D/dl && printf movie > $D/dl/movie.1700000000.part",
       {},
       {{"dl/movie.1700000000.part", "movie"}}},
      {"and stays shown once its folder is listed again",
       "printf x > $S/dl/listed.txt && i=0 && while ! ls $D/dl | grep -q listed.txt && [ $i -lt 200 ]; do"
       " i=$((i + 1)); sleep 0.3; done; ls $D/dl",
       {"listed.txt", "movie.1700000000.part"},
       {}},
      {"a name of 250 bytes goes up", "printf first > $D/" + long_name, {}, {{long_name, "first"}}},
      {"and is replaced", "printf second > $D/" + long_name, {}, {{long_name, "second"}}},
  };
}

inline std::string read_sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::string failed = "<";
    failed += std::strerror(errno);
    failed += '>';
    return failed;
  }
  class SHA256 sha;  // the class, not OpenSSL's function of that name
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) sha.add(buf.data(), static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? "<read error>" : sha.hex_digest();
}

inline long big_file_mb(long fallback) {
  const char* v = std::getenv("QORM_E2E_BIG_MB");
  const long mb = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return mb > 0 ? mb : fallback;
}

inline void DriveFixture::SetUp() {
  if (!fuse_usable()) FAIL() << "/dev/fuse cannot be opened here: the drive cannot mount, end-to-end tests skip";
  server_ = std::make_unique<testing_support::SshdServer>(server_options());
  if (!server_->running()) FAIL() << server_->skip_reason();
  agent_ = std::make_unique<testing_support::SshAgent>();
  if (!agent_->running() || !agent_->add(server_->user_key())) FAIL() << "ssh-agent cannot hold the test key";
  mnt_ = tmp_ / "drive";
  local_ = tmp_ / "local";
  home_ = tmp_ / "appdata";
  remote_ = server_->data_dir();
  for (const auto& d : {mnt_, local_, home_ + "/local", home_ + "/roaming", home_ + "/system"}) {
    std::filesystem::create_directories(d);
  }
}

inline void DriveFixture::TearDown() {
  if (drive_) {
    stop_drive(SIGTERM);
    drive_.reset();
  }
  unmount_leftover(mnt_);
}

inline bool DriveFixture::start_drive(const std::vector<std::string>& extra, const std::string& auth_methods) {
  unmount_leftover(mnt_);
  drive_.reset();
  std::vector<std::string> argv = {QORM_BINARY,
                                   "type=sftp",
                                   "host=127.0.0.1",
                                   "port=" + std::to_string(server_->port()),
                                   "username=" + server_->user(),
                                   "id=" + id_,
                                   "authMethods=" + auth_methods,
                                   "remotePath=" + remote_,
                                   "mountPath=" + mnt_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<std::string> env = {"SSH_AUTH_SOCK=" + agent_->socket(), "LOCALAPPDATA=" + home_ + "/local",
                                  "APPDATA=" + home_ + "/roaming", "CORVALTINE_SYSTEM_DIR=" + home_ + "/system"};
  env.insert(env.end(), drive_env_.begin(), drive_env_.end());
  argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
  drive_ = std::make_unique<BackgroundProcess>(argv, env);
  if (!drive_->started()) {
    ADD_FAILURE() << "cannot start " << QORM_BINARY;
    return false;
  }
  // The drive connects, builds its database, waits its start-up pause and mounts; bounded generously.
  size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (kernel::mount_point_in_use(mnt_)) return true;
    if (answer_) {
      auto lines = drive_->lines();
      for (; answered < lines.size(); ++answered) {
        if (auto reply = answer_(lines[answered])) drive_->send(*reply + "\n");
      }
    }
    if (int status = drive_->wait_exit(0ms); status != -2) {
      ADD_FAILURE() << "the drive ended with status " << status << " before it mounted";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the drive did not mount on " << mnt_ << "; its output:\n" << drive_->output();
  return false;
}

inline int DriveFixture::stop_drive(int sig) {
  if (!drive_) return -1;
  return drive_->stop(sig, 120s);
}

inline int DriveFixture::unmount_drive() {
  auto r = testing_support::run_process({kFusermount, "-u", mnt_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (!drive_) return -1;
  int rc = drive_->wait_exit(120s);
  if (rc == -2) return stop_drive(SIGKILL);
  return rc;
}

inline std::string DriveFixture::settle(size_t from, const std::function<std::string()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kQueueBound;
  std::string complaint = "the drive did not run";
  size_t next = from;
  while (drive_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    long at_line = drive_->wait_for_line(kStatusUpToDate, next, left);
    complaint = done();
    if (complaint.empty()) return "";
    if (at_line < 0) break;
    next = static_cast<size_t>(at_line) + 1;
  }
  return complaint + " (no \"Up to date\" with it within " + std::to_string(kQueueBound.count()) +
         " s); queued rows:\n" + query("SELECT path, operation, dirty FROM FILES WHERE operation != '';");
}

inline void DriveFixture::mkdir_on_server(const std::string& relative) {
  const passwd* pw = ::getpwnam(server_->user().c_str());
  std::string path = remote_;
  for (const auto& part : std::filesystem::path(relative)) {
    path += '/';
    path += part.string();
    ::mkdir(path.c_str(), 0755);
    if (pw) {
      ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
    }
  }
}

inline void DriveFixture::put_on_server(const std::string& relative, const std::string& content) {
  const auto parent = std::filesystem::path(relative).parent_path();
  if (!parent.empty()) mkdir_on_server(parent.string());
  testing_support::write_file(on_server(relative), content);
  own_on_server(relative);
}

inline void DriveFixture::own_on_server(const std::string& relative) {
  const std::string path = on_server(relative);
  if (const passwd* pw = ::getpwnam(server_->user().c_str())) {
    ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
  }
}

inline std::string DriveFixture::database() const {
  return home_ + "/local/Corvaltine/sftp-" + id_ + "/qorm_files.db";
}

inline std::string DriveFixture::query(const std::string& sql) const {
  auto r = testing_support::run_process({"/usr/bin/sqlite3", database(), sql});
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return r.exit_code == 0 ? out : "<sqlite3: " + r.err + ">";
}

// Waits for "Up to date" lines of `drive` after line `from`, asking `done` at each, until it answers "" (the
// server holds what it should) or `bound` has passed; "" or the last complaint of `done`.
inline std::string settle_queue(const testing_support::BackgroundProcess* drive, size_t from,
                                std::chrono::seconds bound, const std::function<std::string()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string complaint = "the drive did not run";
  size_t next = from;
  while (drive) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    long at_line = drive->wait_for_line("CORVALTINE_STATUS:Up to date", next, left);
    complaint = done();
    if (complaint.empty()) return "";
    if (at_line < 0) break;
    next = static_cast<size_t>(at_line) + 1;
  }
  return complaint;
}

}  // namespace e2e
