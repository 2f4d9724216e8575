// The whole-drive crash test: random operation sequences on the real mount of a real server's account
// (sshd for SFTP, Apache's mod_dav for WebDAV, pure-ftpd for FTP, each on loopback), applied also to a model
// of what returned to the program; then the drive is killed with SIGKILL at a random moment (while the
// calls run or while the queue uploads, renames and deletes), or unmounted cleanly, or left running; it is
// mounted again with the same id, and once the queue has nothing left to send the mount and the server's
// folder are compared with the model.
//
// What must hold: a namespace change and a closed file's content are durable once the call returned; the
// call in flight at the kill may leave its names as before or after, and its file old, new or holding a
// prefix of the new bytes, never bytes of another file; and the queue always comes to rest ("Up to date").
//
// Environment: the fixed seeds and cases run by default (QORM_CRASH_TEST=0 skips them); QORM_CRASH_ROUNDS=n
// runs n random rounds from QORM_CRASH_SEED (else the fixed list) on each drive type; QORM_CRASH_MODE=
// kill|unmount|none forces the way a round ends; QORM_CRASH_REPORT=<file> appends every round's report
// there; QORM_CRASH_CALLS="mkdir d0; ..." replays a written sequence (see parse_script) and
// QORM_CRASH_KILL=ms:N|status:K|status:K@N|held:N fixes the kill's moment (after N ms, at the queue's K-th
// status line (counted from N ms on), or once a call made while the database is held has waited N ms);
// QORM_CRASH_QUIET_S bounds the wait for the queue to come to rest. QORM_CRASH_WINDOW=long|LO-HI (seconds;
// long is 3-15) makes a drawn round's calls go on until a moment LO to HI s in, where the kill falls (or the
// calls stop before an unmount or no restart), so that the queue is deep in its work while they go on;
// QORM_CRASH_DRAW=wide draws the shapes of Drawer's wide draw too. Every line the drive tells the
// controlling application of a refused operation (CORVALTINE_BACKGROUND_MESSAGE) is a mismatch: the calls
// made every operation valid. scripts/crashtest wraps these.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/crash_model.h"
#include "e2e/drive_fixture.h"
#include "fs/sqlite_db.h"
#include "servers/apache_server.h"
#include "servers/ftp_servers.h"

namespace e2e {
namespace {

using namespace crash;
using Clock = std::chrono::steady_clock;

// ---- The drive types: a server on loopback, the drive's arguments, and the server's own folder.

void own(const std::string& path, const std::string& user) {
  if (const passwd* pw = ::getpwnam(user.c_str())) {
    EXPECT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
  }
}

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool running() const = 0;
  virtual std::string skip_reason() const = 0;
  virtual std::string type() const = 0;
  // The server's folder that holds the rounds' folders, as a local path.
  virtual std::string server_dir() const = 0;
  // The drive's type, server, login and remote folder for the round folder `folder`.
  virtual std::vector<std::string> arguments(const std::string& folder) const = 0;
  virtual std::vector<std::string> environment() const { return {}; }
  // The controlling application's answer to a line, if any.
  virtual std::optional<std::string> answer(const std::string& line) const {
    if (line.starts_with("CORVALTINE_PROXY_URL:")) return std::string();
    return std::nullopt;
  }
  // A folder (with its parents) and a file below server_dir(), which the server's login may change.
  virtual void make_dir(const std::string& relative) = 0;
  virtual void put_file(const std::string& relative, const std::string& content) = 0;
};

// Makes the folders of `relative` below `root` (owned by `user`), as a login of the server would.
void make_dirs(const std::string& root, const std::string& relative, const std::string& user) {
  std::string path = root;
  for (const auto& part : std::filesystem::path(relative)) {
    path += "/" + part.string();
    ::mkdir(path.c_str(), 0755);
    own(path, user);
  }
}

class SftpBackend : public Backend {
 public:
  SftpBackend() {
    server_ = std::make_unique<testing_support::SshdServer>(testing_support::SshdOptions{});
    if (!server_->running()) return;
    agent_ = std::make_unique<testing_support::SshAgent>();
    if (!agent_->running() || !agent_->add(server_->user_key())) agent_.reset();
  }
  bool running() const override { return server_->running() && agent_ != nullptr; }
  std::string skip_reason() const override {
    return server_->running() ? "ssh-agent cannot hold the test key" : server_->skip_reason();
  }
  std::string type() const override { return "sftp"; }
  std::string server_dir() const override { return server_->data_dir(); }
  std::vector<std::string> arguments(const std::string& folder) const override {
    return {"type=sftp", "host=127.0.0.1", "port=" + std::to_string(server_->port()), "username=" + server_->user(),
            "authMethods=agent", "remotePath=" + server_->data_dir() + "/" + folder};
  }
  std::vector<std::string> environment() const override { return {"SSH_AUTH_SOCK=" + agent_->socket()}; }
  void make_dir(const std::string& relative) override { make_dirs(server_dir(), relative, server_->user()); }
  void put_file(const std::string& relative, const std::string& content) override {
    const auto parent = std::filesystem::path(relative).parent_path();
    if (!parent.empty()) make_dir(parent.string());
    testing_support::write_file(server_dir() + "/" + relative, content);
    own(server_dir() + "/" + relative, server_->user());
  }

 private:
  std::unique_ptr<testing_support::SshdServer> server_;
  std::unique_ptr<testing_support::SshAgent> agent_;
};

// Apache's workers run as "nobody": what the rounds put on the server is theirs.
class WebDavBackend : public Backend {
 public:
  bool running() const override { return server_.running(); }
  std::string skip_reason() const override { return server_.skip_reason(); }
  std::string type() const override { return "webdav"; }
  std::string server_dir() const override { return server_.dav_dir(); }
  std::vector<std::string> arguments(const std::string& folder) const override {
    return {"type=webdav", "host=" + server_.http_url(),
            "username=" + std::string(testing_support::ApacheServer::kUser), "remotePath=/dav/" + folder};
  }
  std::optional<std::string> answer(const std::string& line) const override {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return std::string(testing_support::ApacheServer::kPassword);
    return Backend::answer(line);
  }
  void make_dir(const std::string& relative) override { make_dirs(server_dir(), relative, "nobody"); }
  void put_file(const std::string& relative, const std::string& content) override {
    const auto parent = std::filesystem::path(relative).parent_path();
    if (!parent.empty()) make_dir(parent.string());
    testing_support::write_file(server_dir() + "/" + relative, content);
    own(server_dir() + "/" + relative, "nobody");
  }

 private:
  testing_support::ApacheServer server_;
};

// pure-ftpd in plain text (vsftpd with QORM_CRASH_FTP=vsftpd: the two answer a rename over a folder and a
// cut transfer differently); the drive names the server's port with the "port" option.
class FtpBackend : public Backend {
 public:
  FtpBackend() {
    const char* which = std::getenv("QORM_CRASH_FTP");
    if (which != nullptr && std::string(which) == "vsftpd") {
      server_ = std::make_unique<testing_support::VsftpdServer>(testing_support::FtpTls::kNone);
    } else {
      server_ = std::make_unique<testing_support::PureFtpdServer>(testing_support::FtpTls::kNone);
    }
  }
  bool running() const override { return server_->running(); }
  std::string skip_reason() const override { return server_->skip_reason(); }
  std::string type() const override { return "ftp"; }
  std::string server_dir() const override { return server_->data_dir(); }
  std::vector<std::string> arguments(const std::string& folder) const override {
    return {"type=ftp", "host=127.0.0.1", "port=" + std::to_string(server_->port()), "username=" + server_->user(),
            "remotePath=/" + folder};
  }
  std::optional<std::string> answer(const std::string& line) const override {
    if (line.starts_with("CORVALTINE_AUTH_PASSWORD:")) return server_->password();
    return Backend::answer(line);
  }
  void make_dir(const std::string& relative) override { server_->make_dir(relative); }
  void put_file(const std::string& relative, const std::string& content) override {
    server_->put_file(relative, content);
  }

 private:
  std::unique_ptr<testing_support::FtpServer> server_;
};

// ---- The rounds of the suite

// A written round of the suite: a fault found before, replayed with the kill at its moment.
struct FixedCase {
  const char* what;
  const char* calls;  // as QORM_CRASH_CALLS takes them
  const char* kill;   // as QORM_CRASH_KILL takes it; "" with a mode other than kill
  const char* mode;   // "kill", "unmount" or "none"
};

// A deletion whose row change waits (the database held, as under another writer: the drive waits up to
// 5 s for it) is killed before the change is committed: the file stays whole, with the content the remote
// side does not have yet. (A new file the same way: "create f0 755847; holddb; unlink f0".)
const FixedCase kDeletionOfAChangeCut = {"a deletion of a changed file killed before its row change",
                                         "server f0 5000; overwrite f0 755847; holddb; unlink f0", "held:1000",
                                         "kill"};
// A folder removed and made again while the server still has it, with a file put in it.
const FixedCase kFolderMadeAgain = {"a folder made again where the server still has it",
                                   "serverdir d0; rmdir d0; mkdir d0; create d0/f0 100", "", "none"};

// A chain of folder moves whose last folder comes from inside the first one's source (the empty folder it
// replaces removed first, as rename(2) does): no folder may be sent into its own child.
const FixedCase kFolderChain = {"a chain of folder moves ending inside the first one's source",
                                "serverdir d10; serverdir d10/d0; server d10/d0/f26 100; serverdir d10/d0/d0; "
                                "server d10/d0/d0/f23 100; serverdir d10/d0/d8; server d10/d0/d8/x1 10; "
                                "server d10/d0/d8/x2 10; serverdir d4; serverdir d4/d10; server d4/d10/a 1; "
                                "server d4/d10/b 1; server d4/d10/c 1; unlink d4/d10/a; unlink d4/d10/b; "
                                "unlink d4/d10/c; rename d10/d0/d8 d4/d10; rename d10 d6; rename d6/d0 d4/d10/d3; "
                                "rename d4/d10 d4/d7; rename d4/d7 d10",
                                "", "none"};

// Two folders moved, the second into the name the first freed, then both emptied and removed with their
// parent while the queue still sends the moves: no folder may be removed on the server before what is
// still in it (vsftpd refuses "RMD /d0/d3" with 550 then), and nothing is refused.
const FixedCase kFreedNameEmptied = {"a folder moved into a freed name, then both emptied and removed",
                                     "server d0/d3/f1.bin 3000; server d0/d3/d8/f2.bin 3000; server d0/d8/f3.bin 3000; "
                                     "rename d0/d3 d0/d2; rename d0/d8 d0/d3; unlink d0/d2/f1.bin; "
                                     "unlink d0/d2/d8/f2.bin; rmdir d0/d2/d8; unlink d0/d3/f3.bin; rmdir d0/d2; "
                                     "rmdir d0/d3; rmdir d0",
                                     "", "none"};

// A folder never listed, moved into the name of a folder just removed: it lists what it holds.
const FixedCase kNeverListedIntoFreedName = {"a folder never listed moved into a freed name",
                                             "server d0/f0 100; serverdir d7; rmdir d7; rename d0 d7; list d7", "",
                                             "none"};

struct Suite {
  std::vector<uint64_t> seeds;
  std::vector<const FixedCase*> cases;
};

// Every way a round ends, the kill both among the calls (on a timer) and under the queue (at a status
// line); each seed found faults of the queue's replay before. WebDAV and FTP run two of them (a kill under
// the queue, an unmount), and the written cases.
Suite suite_for(const std::string& type) {
  if (type == "sftp") {
    return {{1, 1004, 1009, 2003, 2010, 1026},
            {&kDeletionOfAChangeCut, &kFreedNameEmptied, &kNeverListedIntoFreedName}};
  }
  if (type == "webdav") return {{2010, 2003}, {&kDeletionOfAChangeCut, &kFolderChain, &kFreedNameEmptied}};
  return {{2010, 2003}, {&kDeletionOfAChangeCut, &kFolderMadeAgain, &kFolderChain, &kFreedNameEmptied}};
}

enum class Mode { kill, unmount, none };

const char* mode_name(Mode m) { return m == Mode::kill ? "kill" : m == Mode::unmount ? "unmount" : "none"; }

std::optional<Mode> parse_mode(const std::string& f) {
  if (f == "kill") return Mode::kill;
  if (f == "unmount") return Mode::unmount;
  if (f == "none") return Mode::none;
  return std::nullopt;
}

Mode mode_for(uint64_t seed) {
  if (const char* forced = std::getenv("QORM_CRASH_MODE")) {
    if (auto m = parse_mode(forced)) return *m;
  }
  const uint64_t r = seed % 5;
  return r < 3 ? Mode::kill : r == 3 ? Mode::unmount : Mode::none;
}

// The span in which a long round's kill falls (QORM_CRASH_WINDOW), in ms after the first call.
struct Window {
  uint64_t from_ms = 0, to_ms = 0;
};

std::optional<Window> window_from_environment() {
  const char* v = std::getenv("QORM_CRASH_WINDOW");
  if (v == nullptr || *v == 0) return std::nullopt;
  if (std::string(v) == "long") return Window{3000, 15000};
  char* end = nullptr;
  const double lo = std::strtod(v, &end);
  const double hi = *end == '-' ? std::strtod(end + 1, &end) : -1;
  if (*end != 0 || lo < 0 || hi < lo) {
    ADD_FAILURE() << "QORM_CRASH_WINDOW=" << v << ": expected \"long\" or seconds as LO-HI";
    return std::nullopt;
  }
  return Window{static_cast<uint64_t>(lo * 1000), static_cast<uint64_t>(hi * 1000)};
}

bool wide_draw() {
  const char* v = std::getenv("QORM_CRASH_DRAW");
  return v != nullptr && std::string(v) == "wide";
}

// The settings a seed's calls depend on, as the replay line gives them.
std::string draw_settings(const std::string& type) {
  std::string out;
  for (const char* name : {"QORM_CRASH_WINDOW", "QORM_CRASH_DRAW"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != 0) out += std::string(" ") + name + "=" + v;
  }
  if (const char* ftp = std::getenv("QORM_CRASH_FTP"); type == "ftp" && ftp != nullptr && *ftp != 0) {
    out += std::string(" QORM_CRASH_FTP=") + ftp;
  }
  return out;
}

std::string names(const std::vector<std::string>& listing) {
  std::string out;
  for (const auto& n : listing) out += (out.empty() ? "" : " ") + n;
  return "[" + out + "]";
}

// What a round runs: a seed, and optionally a written sequence, the kill's moment and the way it ends.
struct RoundPlan {
  uint64_t seed = 0;
  std::string calls;  // written sequence; "" draws the calls from the seed
  std::string kill;   // "" draws it from the seed
  std::optional<Mode> mode;
  std::string what;   // the fixed case's name
};

struct Round {
  std::string type;
  uint64_t seed = 0;
  Mode mode = Mode::kill;
  std::string what;
  std::string ending;              // how the drive was stopped and when
  std::string kill_moment;           // the kill's moment as QORM_CRASH_KILL takes it
  std::vector<std::string> calls;  // the op log
  std::vector<Mismatch> mismatches;
  int torn = 0;                    // torn files of the call in flight (allowed)
  std::string queue_lines;         // the drive's last status lines before it stopped
  std::string script;              // the server's files and the calls, as QORM_CRASH_CALLS takes them
  std::string written;             // the written sequence the round ran, if any

  std::string report() const {
    std::ostringstream o;
    o << "=== " << type << " seed " << seed << (what.empty() ? "" : " (" + what + ")") << ", mode " << mode_name(mode)
      << ", " << calls.size() << " calls, " << mismatches.size() << " mismatches"
      << (torn ? ", torn file of the call in flight (allowed)" : "") << "\n";
    o << "ending: " << ending << "\n";
    o << "calls:\n";
    for (const auto& c : calls) o << "  " << c << "\n";
    if (!queue_lines.empty()) o << "drive's last status lines before it stopped:\n" << queue_lines;
    if (!mismatches.empty()) {
      o << "mismatches:\n";
      for (const auto& m : mismatches) o << "  " << m.kind << ": " << m.path << " [" << m.where << "] " << m.detail << "\n";
    }
    o << "replay: QORM_CRASH_TYPE=" << type << draw_settings(type) << " QORM_CRASH_MODE=" << mode_name(mode)
      << (kill_moment.empty() ? "" : " QORM_CRASH_KILL=" + kill_moment);
    if (!written.empty()) o << " QORM_CRASH_CALLS='" << written << "'";
    o << " scripts/crashtest 1 " << seed << "\n";
    if (written.empty()) o << "as a written sequence: QORM_CRASH_CALLS='" << script << "'\n";
    return o.str();
  }
};

class DriveCrash : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr const char* kStatusUpToDate = "CORVALTINE_STATUS:Up to date";

  // How long the queue may take to come to rest after the calls or the remount: QORM_CRASH_QUIET_S, else 120 s.
  static std::chrono::seconds quiet_bound() {
    const char* v = std::getenv("QORM_CRASH_QUIET_S");
    const long s = v ? std::strtol(v, nullptr, 10) : 0;
    return std::chrono::seconds(s > 0 ? s : 120);
  }

  void SetUp() override {
    const char* on = std::getenv("QORM_CRASH_TEST");
    if (on != nullptr && std::string(on) == "0") GTEST_SKIP() << "QORM_CRASH_TEST=0 skips the crash test";
    if (!fuse_usable()) FAIL() << "/dev/fuse cannot be opened here: the drive cannot mount";
    const std::string type = GetParam();
    if (type == "sftp") backend_ = std::make_unique<SftpBackend>();
    if (type == "webdav") backend_ = std::make_unique<WebDavBackend>();
    if (type == "ftp") backend_ = std::make_unique<FtpBackend>();
    if (!backend_->running()) FAIL() << backend_->skip_reason();
    mnt_ = tmp_ / "drive";
    home_ = tmp_ / "appdata";
    for (const auto& d : {mnt_, home_ + "/local", home_ + "/roaming", home_ + "/system"}) {
      std::filesystem::create_directories(d);
    }
  }

  void TearDown() override {
    if (drive_) drive_->stop(SIGTERM, std::chrono::seconds(120));
    drive_.reset();
    unmount_leftover(mnt_);
  }

  bool start_drive() {
    unmount_leftover(mnt_);
    collect_told();
    drive_.reset();
    std::vector<std::string> argv = {QORM_BINARY};
    for (auto& a : backend_->arguments(folder_)) argv.push_back(a);
    argv.push_back("id=" + id_);
    argv.push_back("mountPath=" + mnt_);
    std::vector<std::string> env = {"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
                                    "CORVALTINE_SYSTEM_DIR=" + home_ + "/system"};
    for (auto& e : backend_->environment()) env.push_back(e);
    drive_ = std::make_unique<testing_support::BackgroundProcess>(argv, env);
    if (!drive_->started()) {
      ADD_FAILURE() << "cannot start " << QORM_BINARY;
      return false;
    }
    size_t answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      const auto lines = drive_->lines();
      for (; answered < lines.size(); ++answered) {
        if (auto reply = backend_->answer(lines[answered])) drive_->send(*reply + "\n");
      }
      if (int status = drive_->wait_exit(std::chrono::milliseconds(0)); status != -2) {
        ADD_FAILURE() << "the drive ended with status " << status << " before it mounted:\n" << drive_->output();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the drive did not mount on " << mnt_ << "; its output:\n" << drive_->output();
    return false;
  }

  int stop_drive(int sig) { return drive_ ? drive_->stop(sig, std::chrono::seconds(120)) : -1; }

  int unmount_drive() {
    auto r = testing_support::run_process({kFusermount, "-u", mnt_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!drive_) return -1;
    const int rc = drive_->wait_exit(std::chrono::seconds(120));
    return rc == -2 ? stop_drive(SIGKILL) : rc;
  }

  size_t mark() const { return drive_ ? drive_->line_count() : 0; }

  // Keeps what the drive about to go told the controlling application of refused operations, and which
  // of the round's drives told it.
  void collect_told() {
    static constexpr std::string_view kTold = "CORVALTINE_BACKGROUND_MESSAGE:";
    if (!drive_) return;
    const std::string which = drives_ended_++ == 0 ? "drive" : "drive after the restart";
    for (const auto& l : drive_->lines()) {
      if (l.starts_with(kTold)) told_.emplace_back(l.substr(kTold.size()), which);
    }
  }

  std::string drive_folder() const { return home_ + "/local/Corvaltine/" + backend_->type() + "-" + id_; }

  std::string query(const std::string& sql) const {
    auto r = testing_support::run_process({"/usr/bin/sqlite3", drive_folder() + "/qorm_files.db", sql});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.exit_code == 0 ? out : "<sqlite3: " + r.err + ">";
  }

  // Waits until the queue has nothing left to send: "Up to date" after its last "CORVALTINE_ACTIVE" (or no
  // pass at all since `from` once the first one is due), the last call past its settling time, and that
  // for two seconds. False when it did not come within the bound or the drive ended.
  bool wait_quiet(size_t from, Clock::time_point mounted, Clock::time_point last_call) {
    const auto deadline = Clock::now() + quiet_bound();
    bool was_idle = false;
    Clock::time_point idle_since{};
    while (Clock::now() < deadline) {
      if (drive_->wait_exit(std::chrono::milliseconds(0)) != -2) return false;
      const auto lines = drive_->lines();
      long active = -1, done = -1;
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == "CORVALTINE_ACTIVE") active = static_cast<long>(i);
        if (lines[i] == kStatusUpToDate) done = static_cast<long>(i);
      }
      const auto now = Clock::now();
      const bool idle = (active < 0 ? now - mounted > std::chrono::seconds(8) : done > active) &&
                        now - last_call > std::chrono::milliseconds(4500);
      if (!idle) {
        was_idle = false;
      } else if (!was_idle) {
        was_idle = true;
        idle_since = now;
      } else if (now - idle_since >= std::chrono::seconds(2)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::string status_tail(size_t n) const {
    std::vector<std::string> picked;
    for (const auto& l : drive_->lines()) {
      if (l.rfind("CORVALTINE_STATUS:", 0) == 0 || l == "CORVALTINE_ACTIVE") picked.push_back(l);
    }
    std::string out;
    for (size_t i = picked.size() > n ? picked.size() - n : 0; i < picked.size(); ++i) out += "  " + picked[i] + "\n";
    return out;
  }

  std::string queued() const {
    return "  queued rows (path|operation|dirty):\n" +
           query("SELECT '    ' || path, operation, dirty FROM FILES WHERE operation != '';") + "\n";
  }

  // Compares both sides with every allowed outcome and keeps the closest.
  void check(Round& round, const std::vector<std::pair<Model, Expectation>>& outcomes, bool with_server,
             const std::string& stage) {
    const State mount = read_tree(mnt_);
    const State server = with_server ? read_tree(remote_) : State();
    std::vector<Mismatch> best;
    int best_torn = 0;
    bool first = true;
    for (const auto& [model, want] : outcomes) {
      int torn = 0;
      auto found = compare(model, want, mount, server, with_server, &torn);
      if (first || found.size() < best.size()) best = std::move(found), best_torn = torn, first = false;
    }
    for (auto& m : best) {
      if (!stage.empty()) m.where = stage + " " + m.where;
      round.mismatches.push_back(std::move(m));
    }
    round.torn += best_torn > 0 ? 1 : 0;
  }

  Round run_round(const RoundPlan& plan) {
    const uint64_t seed = plan.seed;
    Round round;
    round.type = backend_->type();
    round.seed = seed;
    round.what = plan.what;
    round.written = plan.calls;
    round.mode = plan.mode ? *plan.mode : mode_for(seed);
    Rng rng(seed);
    told_.clear();
    drives_ended_ = 0;
    const std::optional<Window> window = window_from_environment();
    const bool wide = wide_draw();
    auto problem = [&](const std::string& kind, const std::string& detail) {
      round.mismatches.push_back({kind, "", "drive", detail});
    };

    // A fresh account folder and drive id, with a few files and a folder already on the server.
    folder_ = "r" + std::to_string(seed);
    backend_->make_dir(folder_);
    remote_ = backend_->server_dir() + "/" + folder_;
    id_ = "crash" + std::to_string(seed);
    const std::string in_folder = folder_ + "/";
    Model model;
    std::optional<Script> script;
    if (!plan.calls.empty()) {
      std::string error;
      script = parse_script(plan.calls, seed, &error);
      if (!script) {
        problem("bad QORM_CRASH_CALLS", error);
        return round;
      }
      for (const auto& d : script->server_dirs) {
        backend_->make_dir(in_folder + d);
        for (std::string p = d; !p.empty(); p = parent_of(p)) model.add(p, Node{true, {}, {}});
      }
      for (const auto& [path, size] : script->server_files) {
        const std::string data = payload(seed, -1 - static_cast<int>(model.state.size()), size);
        backend_->put_file(in_folder + path, data);
        for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) model.add(p, Node{true, {}, {}});
        model.add(path, Node{false, data, {}});
      }
    }
    for (uint64_t i = 0, n = rng.in(0, 3); !script && i < n; ++i) {
      const std::string path = (rng.chance(50) ? "d0/" : "") + std::string("f") + std::to_string(i);
      const std::string data = payload(seed, -1 - static_cast<int>(i), rng.in(0, 20000));
      backend_->put_file(in_folder + path, data);
      round.script += "server " + path + " " + std::to_string(data.size()) + "; ";
      if (parent_of(path) == "d0") model.add("d0", Node{true, {}, {}});
      model.add(path, Node{false, data, {}});
    }
    if (rng.chance(50) && !script && !model.exists("d0")) {
      backend_->make_dir(in_folder + "d0");
      round.script += "serverdir d0; ";
      model.add("d0", Node{true, {}, {}});
    }
    // The wide draw starts from a deeper tree, as d0/d3/f1, d0/d3/d8/f2, d0/d8/f3.
    for (uint64_t i = 0, n = wide && !script ? rng.in(0, 5) : 0; i < n; ++i) {
      std::string path;
      for (uint64_t level = 0, levels = rng.in(1, 3); level < levels; ++level) {
        path = join(path, rng.pick(wide_names().dirs));
      }
      path = join(path, "g" + std::to_string(i));
      if (model.is_file(parent_of(path)) || model.is_file(parent_of(parent_of(path)))) continue;
      const std::string data = payload(seed, -10 - static_cast<int>(i), rng.in(0, 20000));
      backend_->put_file(in_folder + path, data);
      round.script += "server " + path + " " + std::to_string(data.size()) + "; ";
      for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) model.add(p, Node{true, {}, {}});
      model.add(path, Node{false, data, {}});
    }

    if (!start_drive()) {
      problem("mount failed", "the drive did not mount");
      return round;
    }
    const auto mounted = Clock::now();
    const size_t from = mark();

    // The killer: after a random time, at the k-th queue status line (the queue at work), or once a call
    // made while the database is held has waited long enough (the call is between its steps).
    std::atomic<bool> killed{false}, calls_done{false};
    std::atomic<int64_t> held_call_since{-1};  // ms on the steady clock; -1 while no such call runs
    std::thread killer;
    enum class When { timer, status, held } when = rng.chance(50) ? When::timer : When::status;
    auto kill_after = std::chrono::milliseconds(rng.in(100, 12000));
    uint64_t kth = rng.in(1, 8);
    // A long round's status lines are counted from its moment on, so that the kill falls in the window too.
    auto count_after = std::chrono::milliseconds(0);
    if (window) {
      kill_after = std::chrono::milliseconds(rng.in(window->from_ms, window->to_ms));
      if (when == When::status) count_after = kill_after;
    }
    std::string kill_text = plan.kill;
    if (kill_text.empty()) {
      if (const char* k = std::getenv("QORM_CRASH_KILL")) kill_text = k;
    }
    if (!kill_text.empty()) {  // "ms:N", "status:K", "status:K@N" or "held:N"
      char* end = nullptr;
      const long n = std::strtol(kill_text.c_str() + kill_text.find(':') + 1, &end, 10);
      if (kill_text.rfind("ms:", 0) == 0) when = When::timer, kill_after = std::chrono::milliseconds(n);
      if (kill_text.rfind("status:", 0) == 0) {
        when = When::status, kth = static_cast<uint64_t>(n);
        count_after = std::chrono::milliseconds(*end == '@' ? std::strtol(end + 1, nullptr, 10) : 0);
        kill_after = count_after;
      }
      if (kill_text.rfind("held:", 0) == 0) when = When::held, kill_after = std::chrono::milliseconds(n);
    }
    auto steady_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    };
    const auto extra = std::chrono::milliseconds(rng.in(0, 300));
    const Clock::time_point calls_start = Clock::now();
    std::string kill_note;
    if (round.mode == Mode::kill) {
      killer = std::thread([&] {
        // A long round's kill falls within its window, at its end when the status lines are slow to come.
        const auto bound = window ? calls_start + std::chrono::milliseconds(window->to_ms) - extra
                                  : Clock::now() + std::chrono::seconds(120);
        if (when == When::timer) {
          std::this_thread::sleep_for(kill_after);
          kill_note = "SIGKILL on a timer";
        } else if (when == When::held) {
          kill_note = "SIGKILL at the bound (no call waited on the held database)";
          while (Clock::now() < bound) {
            const int64_t since = held_call_since;
            if (since >= 0 && steady_ms() - since >= kill_after.count()) {
              kill_note = "SIGKILL once a call waited " + std::to_string(kill_after.count()) + " ms on the held database";
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        } else {
          uint64_t seen = 0;
          std::this_thread::sleep_for(count_after);
          size_t next = count_after.count() > 0 ? mark() : from;
          kill_note = window ? "SIGKILL at the window's end (no status line " + std::to_string(kth) + ")"
                             : "SIGKILL at the bound (no status line)";
          while (Clock::now() < bound) {
            long at = drive_->wait_for_line(
                [](const std::string& l) { return l.rfind("CORVALTINE_STATUS:", 0) == 0; }, next,
                std::chrono::milliseconds(250));
            if (at < 0) continue;
            next = static_cast<size_t>(at) + 1;
            const std::string line = drive_->lines()[static_cast<size_t>(at)];
            if (line == kStatusUpToDate) {
              if (!calls_done) continue;
              kill_note = "SIGKILL " + std::to_string(extra.count()) + " ms after \"Up to date\" (all calls done)";
              break;
            }
            if (++seen == kth) {
              kill_note = "SIGKILL " + std::to_string(extra.count()) + " ms after status line " + std::to_string(kth) +
                          (count_after.count() > 0 ? " from " + std::to_string(count_after.count()) + " ms on" : "") +
                          " \"" + line + "\"";
              break;
            }
          }
          std::this_thread::sleep_for(extra);
        }
        round.queue_lines = status_tail(6);
        round.kill_moment = when == When::timer    ? "ms:" + std::to_string(kill_after.count())
                          : when == When::held ? "held:" + std::to_string(kill_after.count())
                                               : "status:" + std::to_string(kth) +
                                                     (count_after.count() > 0 ? "@" + std::to_string(count_after.count()) : "");
        killed = true;
        ::kill(drive_->pid(), SIGKILL);
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - calls_start);
        kill_note += " (" + std::to_string(at.count()) + " ms after the first call)";
      });
    }

    // The program's calls. The database held by "holddb" is another writer: the drive's row changes wait.
    std::unique_ptr<SqliteDb> holder;
    std::optional<Op> in_flight;
    int in_flight_index = -1;
    Clock::time_point last_call = Clock::now();
    size_t quiet_from = from;
    const int drawn = static_cast<int>(rng.in(15, 60));
    // A long round's calls go on until the kill, or to its moment where the drive is not killed.
    const int count = script ? static_cast<int>(script->calls.size()) : window ? 1 << 20 : drawn;
    Drawer drawer(seed, wide);
    for (int i = 0; i < count && !killed; ++i) {
      if (window && !script && round.mode != Mode::kill && Clock::now() - calls_start >= kill_after) break;
      const Op op = script ? script->calls[static_cast<size_t>(i)] : drawer.next(rng, model, i);
      if (op.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(op.pause_ms));
      if (killed) break;
      const std::string line = "#" + std::to_string(i) + " " + describe(op);
      round.script += (i > 0 ? "; " : "") + script_of(op);
      if (op.kind == Kind::hold) {
        holder = std::make_unique<SqliteDb>();
        std::string error;
        if (!holder->open(drive_folder() + "/qorm_files.db") || !holder->exec("PRAGMA busy_timeout=5000; BEGIN IMMEDIATE;", &error)) {
          problem("holddb failed", error);
        }
        round.calls.push_back(line + ": ok");
        continue;
      }
      if (op.kind == Kind::quiet) {
        const bool quiet = wait_quiet(quiet_from, mounted, last_call);
        quiet_from = mark();
        round.calls.push_back(line + (quiet ? ": ok" : ": the queue did not come to rest"));
        if (!quiet) problem("not up to date", "no \"Up to date\" at " + line + "; last lines:\n" + status_tail(6) + queued());
        continue;
      }
      // Drawn calls are valid by construction, but for listings of gone folders; a written one may not
      // be on this code (see `allows`).
      const bool allowed = (!script && op.kind != Kind::list) || model.allows(op);
      if (holder) held_call_since = steady_ms();
      const CallResult r = perform(mnt_, op);
      held_call_since = -1;
      last_call = Clock::now();
      if (r.err == 0 && !allowed) {
        round.calls.push_back(line + ": ok, where the model has it fail");
        problem("call succeeded", line);
      } else if (r.err == 0) {
        model.apply(op, line);
        round.calls.push_back(line + ": ok");
        if (op.kind == Kind::list && r.listing != model.listing(op.path)) {
          round.mismatches.push_back({"wrong listing", op.path, "mount",
                                      "#" + std::to_string(i) + " listed " + names(r.listing) + ", expected " +
                                          names(model.listing(op.path))});
        }
      } else if (!allowed) {
        round.calls.push_back(line + ": " + r.text() + " (as the model has it)");
      } else if (killed) {
        in_flight = op;
        in_flight_index = i;
        round.calls.push_back(line + ": " + r.text() + " (in flight at the kill)");
        break;
      } else {
        round.calls.push_back(line + ": " + r.text());
        problem("call failed", line + ": " + r.text());
      }
    }
    calls_done = true;

    std::vector<std::pair<Model, Expectation>> outcomes = {{model, Expectation{model.state, std::nullopt}}};
    if (in_flight) {
      Model after = model;
      after.apply(*in_flight, "#" + std::to_string(in_flight_index) + " " + describe(*in_flight) + " (in flight)");
      Expectation e{after.state, std::nullopt};
      const auto& op = *in_flight;
      if (op.kind == Kind::create || op.kind == Kind::overwrite) e.torn = Torn{op.path, "", op.data};
      if (op.kind == Kind::append) e.torn = Torn{op.path, model.state.at(op.path).data, op.data};
      outcomes.emplace_back(after, e);
    }

    switch (round.mode) {
      case Mode::kill:
        killer.join();
        round.ending = kill_note;
        drive_->wait_exit(std::chrono::seconds(30));
        break;
      case Mode::unmount: {
        check(round, outcomes, false, "live");
        const auto wait = std::chrono::milliseconds(rng.in(0, 6000));
        std::this_thread::sleep_for(wait);
        round.queue_lines = status_tail(6);
        const bool fusermount = rng.chance(50);
        const int status = fusermount ? unmount_drive() : stop_drive(SIGTERM);
        round.ending = std::string(fusermount ? "fusermount3 -u" : "SIGTERM") + " " + std::to_string(wait.count()) +
                       " ms after the last call; exit status " + std::to_string(status);
        break;
      }
      case Mode::none:
        round.ending = "no restart";
        break;
    }
    holder.reset();  // the other writer lets go

    if (round.mode != Mode::none) {
      if (!start_drive()) {
        problem("mount failed", "the drive did not mount again");
        return round;
      }
      if (!wait_quiet(0, Clock::now(), Clock::now() - std::chrono::seconds(10))) {
        problem("not up to date", "no \"Up to date\" after the remount; last lines:\n" + status_tail(6) + queued());
      }
    } else if (!wait_quiet(quiet_from, mounted, last_call)) {
      problem("not up to date", "no \"Up to date\" after the calls; last lines:\n" + status_tail(6) + queued());
    }
    check(round, outcomes, true, "");
    collect_told();
    for (const auto& [text, which] : told_) {
      round.mismatches.push_back({"told refusal", text, which, "CORVALTINE_BACKGROUND_MESSAGE:" + text});
    }
    return round;
  }

  void end_round(uint64_t seed) {
    if (drive_) stop_drive(SIGTERM);
    drive_.reset();
    unmount_leftover(mnt_);
    testing_support::remove_tree(backend_->server_dir() + "/r" + std::to_string(seed));
    testing_support::remove_tree(home_ + "/local/Corvaltine/" + backend_->type() + "-crash" + std::to_string(seed));
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, home_, remote_, folder_, id_;
  std::vector<std::pair<std::string, std::string>> told_;  // the round's told refusals, and which drive told them
  int drives_ended_ = 0;
};

void print(const std::string& text) {
  std::cout << text << std::flush;
  if (const char* path = std::getenv("QORM_CRASH_REPORT")) {
    std::ofstream(path, std::ios::app) << text;
  }
}

TEST_P(DriveCrash, WhatReturnedSurvivesAKillAnUnmountOrNoRestart) {
  const std::string type = GetParam();
  std::vector<RoundPlan> rounds;
  const Suite suite = suite_for(type);
  if (const char* calls = std::getenv("QORM_CRASH_CALLS")) {
    const char* s = std::getenv("QORM_CRASH_SEED");
    rounds.push_back({s ? std::strtoull(s, nullptr, 10) : 1, calls, "", std::nullopt, "written"});
  } else if (const char* n = std::getenv("QORM_CRASH_ROUNDS")) {
    const char* s = std::getenv("QORM_CRASH_SEED");
    const uint64_t first = s ? std::strtoull(s, nullptr, 10) : 1;
    for (long i = 0, count = std::strtol(n, nullptr, 10); i < count; ++i) {
      rounds.push_back({first + static_cast<uint64_t>(i), "", "", std::nullopt, ""});
    }
  } else {
    for (uint64_t seed : suite.seeds) rounds.push_back({seed, "", "", std::nullopt, ""});
    uint64_t seed = 90001;  // fixed cases get seeds (folders, drive ids) of their own
    for (const FixedCase* c : suite.cases) rounds.push_back({seed++, c->calls, c->kill, parse_mode(c->mode), c->what});
  }
  std::map<std::string, int> by_kind;
  std::map<std::string, int> by_mode;
  int calls = 0, bad_rounds = 0, torn = 0, total = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const auto began = Clock::now();
    Round round = run_round(rounds[i]);
    end_round(rounds[i].seed);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    ++by_mode[mode_name(round.mode)];
    torn += round.torn;
    total += static_cast<int>(round.mismatches.size());
    for (const auto& m : round.mismatches) ++by_kind[m.kind];
    calls += static_cast<int>(round.calls.size());
    std::string line = "[crash] " + type + " round " + std::to_string(i + 1) + "/" + std::to_string(rounds.size()) +
                       " seed " + std::to_string(round.seed) + (round.what.empty() ? "" : " (" + round.what + ")") +
                       " " + mode_name(round.mode) + ": " + std::to_string(round.calls.size()) + " calls, " +
                       std::to_string(round.mismatches.size()) + " mismatches (" + std::to_string(took) + " s)\n";
    if (!round.mismatches.empty()) {
      ++bad_rounds;
      ADD_FAILURE() << round.report();
      line += round.report();
    }
    print(line);
    if (HasFatalFailure()) break;
  }
  std::string summary = "[crash] summary " + type + ": " + std::to_string(rounds.size()) + " rounds (";
  for (const auto& [mode, n] : by_mode) summary += mode + " " + std::to_string(n) + ", ";
  summary += std::to_string(calls) + " calls): " + std::to_string(total) + " mismatches in " +
             std::to_string(bad_rounds) + " rounds";
  for (const auto& [kind, n] : by_kind) summary += "; " + kind + " " + std::to_string(n);
  summary += "; torn files of the call in flight (allowed) " + std::to_string(torn) + "\n";
  print(summary);
}

INSTANTIATE_TEST_SUITE_P(Drives, DriveCrash, ::testing::Values("sftp", "webdav", "ftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
