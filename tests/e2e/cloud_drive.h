// The common ground of the end-to-end tests that mount a storage service other than the SFTP road of
// drive_fixture.h: the real binary started with the test's arguments, the controlling application's
// answers, the waits for the mount and for "Up to date", the tables of shell commands checked in the
// service's store, and the starts that must end with one failure line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/sha.h"
#include "e2e/drive_fixture.h"
#include "fakes/fake_service.h"
#include "support/background_process.h"

namespace e2e {

inline std::string sha256_of(const std::string& bytes) {
  class SHA256 digest;  // the class, not OpenSSL's function of that name
  digest.add(bytes);
  return digest.hex_digest();
}

// The SHA-256 of a file by `sha256sum` (large files stay out of memory); "" when it cannot be read.
inline std::string sha256_of_file(const std::string& path) {
  ShellResult r = sh("sha256sum " + shell_word(path) + " 2>/dev/null | cut -d' ' -f1");
  return r.out.substr(0, r.out.find('\n'));
}

// What the store holds at a path, as a test's fixture reads it.
using StoreState = std::function<std::string(const std::string&)>;

// What a store of flat object names holds at `path`: the content `get` finds, "<dir>" when names lie below
// `path`, "<absent>" otherwise.
inline std::string flat_store_state(const std::string& path,
                                    const std::function<bool(const std::string&, std::string*)>& get,
                                    const std::function<std::vector<std::string>()>& names) {
  std::string content;
  if (get(path, &content)) return content;
  for (const auto& n : names()) {
    if (n.starts_with(path + "/")) return "<dir>";
  }
  return "<absent>";
}

class CloudDrive : public ::testing::Test {
 protected:
  // Bounds on the waits; generous, never a check of speed.
  static constexpr std::chrono::seconds kQueueBound{300};
  static constexpr std::chrono::seconds kStartBound{120};

  void SetUp() override {
    if (!fuse_usable()) FAIL() << "/dev/fuse cannot be opened here: the drive cannot mount, end-to-end tests skip";
    mnt_ = tmp_ / "drive";
    local_ = tmp_ / "local";
    home_ = tmp_ / "appdata";
    for (const auto& d : {mnt_, local_, home_ + "/local", home_ + "/roaming", home_ + "/system"}) {
      std::filesystem::create_directories(d);
    }
  }

  void TearDown() override {
    if (drive_) drive_->stop(SIGTERM, std::chrono::seconds(120));
    drive_.reset();
    unmount_leftover(mnt_);
  }

  // The drive's folders, then `extra` entries ("NAME=value").
  std::vector<std::string> environment_with(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
                                    "CORVALTINE_SYSTEM_DIR=" + home_ + "/system"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Each output line of a drive this fixture answers, for fixtures that keep what the drive reports.
  virtual void on_line(const std::string& /*line*/) {}

  // The controlling application: no proxy, and `secret` for the credential prompt.
  void answer(testing_support::BackgroundProcess& p, size_t& answered, const std::string& secret) {
    auto lines = p.lines();
    for (; answered < lines.size(); ++answered) {
      const std::string& l = lines[answered];
      if (l.starts_with("CORVALTINE_PROXY_URL:")) p.send("DIRECT\n");
      if (l.starts_with("CORVALTINE_AUTH_PASSWORD:")) p.send(secret + "\n");
      on_line(l);
    }
  }

  // Starts the drive and waits until the mount is up; false (with a failure) when it did not come up.
  bool mount(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& secret) {
    unmount_leftover(mnt_);
    drive_.reset();
    drive_ = std::make_unique<testing_support::BackgroundProcess>(argv, env);
    if (!drive_->started()) {
      ADD_FAILURE() << "cannot start " << argv.front();
      return false;
    }
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      answer(*drive_, answered, secret);
      if (int status = drive_->wait_exit(std::chrono::milliseconds(0)); status != -2) {
        ADD_FAILURE() << "the drive ended with " << status << " before it mounted:\n" << drive_->output();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the drive did not mount:\n" << drive_->output();
    return false;
  }

  // A start that must fail: it ends with `exit_code` and exactly one "CORVALTINE_CONNECT_FAILURE:" line,
  // which holds `says`, and nothing mounts.
  void expect_start_fails(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& secret, const std::string& says, int exit_code = 0) {
    unmount_leftover(mnt_);  // a case before that did mount, wrongly, left it behind
    testing_support::BackgroundProcess p(argv, env);
    ASSERT_TRUE(p.started());
    size_t answered = 0;
    int status = -2;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (status == -2 && std::chrono::steady_clock::now() < deadline) {
      answer(p, answered, secret);
      status = p.wait_exit(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, exit_code) << p.output();
    std::vector<std::string> failures;
    for (const std::string& l : p.lines()) {
      if (l.starts_with("CORVALTINE_CONNECT_FAILURE:")) failures.push_back(l);
    }
    ASSERT_EQ(failures.size(), 1u) << p.output();
    EXPECT_NE(failures[0].find(says), std::string::npos) << failures[0];
    EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
  }

  // A start with bad input: options put after the standing ones (a later one wins), the answer to the
  // credential prompt, what its one failure line holds, and its exit code.
  struct BadStart {
    const char* what;
    std::vector<std::string> options;
    std::string secret;
    std::string says;
    int exit_code = 0;
  };
  void expect_bad_starts(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::vector<BadStart>& cases) {
    for (const BadStart& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> with = argv;
      with.insert(with.end(), c.options.begin(), c.options.end());
      expect_start_fails(with, env, c.secret, c.says, c.exit_code);
    }
  }

  int stop_drive(int sig = SIGTERM) { return drive_ ? drive_->stop(sig, std::chrono::seconds(120)) : -1; }
  size_t mark() const { return drive_ ? drive_->line_count() : 0; }
  std::string output() const { return drive_ ? drive_->output() : std::string(); }
  std::string at(const std::string& relative) const { return mnt_ + "/" + relative; }
  std::string local(const std::string& relative) const { return local_ + "/" + relative; }

  // Waits for "Up to date" lines after `from` until `done` answers "" (the store holds what it should);
  // answers the last complaint of `done` otherwise.
  std::string settle(size_t from, const std::function<std::string()>& done) {
    const std::string complaint = settle_queue(drive_.get(), from, kQueueBound, done);
    return complaint.empty() ? "" : complaint + " (no \"Up to date\" with it)";
  }

  // "" when the store holds every expected content; the first difference otherwise.
  static std::string compare(const std::vector<std::pair<std::string, std::string>>& expected, const StoreState& state) {
    for (const auto& [path, want] : expected) {
      const std::string have = state(path);
      if (have != want) {
        auto shorten = [](const std::string& s) { return s.size() > 80 ? s.substr(0, 80) + "..." : s; };
        return path + " in the store is \"" + shorten(have) + "\", expected \"" + shorten(want) + "\"";
      }
    }
    return "";
  }

  // Runs each case in the mount and waits until the store holds what it names.
  void run_cases(const std::vector<ShellCase>& cases, const StoreState& state) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const size_t from = mark();
      auto r = sh("D=" + shell_word(mnt_) + " L=" + shell_word(local_) + "; " + c.command);
      EXPECT_EQ(r.exit_code, 0) << r.out;
      for (const auto& piece : c.output_has) {
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << " in:\n" << r.out;
      }
      if (!c.store.empty()) {
        EXPECT_EQ(settle(from, [&] { return compare(c.store, state); }), "") << output();
      }
    }
  }

  // Local material for the cases: a tree with names that need escaping in a URL ("tree/a b.txt" "one",
  // "tree/100%.txt" "two", "tree/sub dir/#hash.txt" "three", and "four" in kDeepName below "tree/sub dir/deep"),
  // and a git repository "repo" with one commit "initial import" (README.md "first line", lib/x.c "int x;").
  static constexpr const char* kDeepName = "caf\xc3\xa9 \xe6\x96\x87.txt";
  void make_local_tree() {
    ASSERT_EQ(sh("cd " + shell_word(local_) + " && mkdir -p 'tree/sub dir/deep' && echo one > 'tree/a b.txt'"
                 " && echo two > 'tree/100%.txt' && echo three > 'tree/sub dir/#hash.txt'"
                 " && echo four > " + shell_word(std::string("tree/sub dir/deep/") + kDeepName))
                  .exit_code,
              0);
  }
  void make_local_repo() {
    ASSERT_EQ(sh("cd " + shell_word(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
                 " && mkdir -p lib && echo 'int x;' > lib/x.c && git add . && "
                 "git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                  .exit_code,
              0);
  }

  // Names that hold ".url" or ".webloc" without ending in it, as programs write them: rsync's temporary
  // names of a Python tree (".urls.py.XXXXXX"), vim's swap file ".urls.py.swp" (kept in the file's folder
  // alone, so that vim fails without it), and names written by hand. A new file whose name ends in one is
  // refused.
  static std::vector<ShellCase> shortcut_like_name_cases() {
    return {
        {"rsync of a tree with urls.py",
         "mkdir -p $L/py/utils && echo 'urls = []' > $L/py/utils/urls.py && echo 'u = 1' > $L/py/url.py"
         " && rsync -a $L/py/ $D/py/",
         {},
         {{"py/utils/urls.py", "urls = []\n"}, {"py/url.py", "u = 1\n"}}},
        {"vim edits urls.py with its swap file beside it",
         "cd $D/py/utils && HOME=$L vim -u NONE -i NONE -N -es --cmd 'set directory=.'"
         " -c 'if empty(glob(\".urls.py.swp\", 1)) | cquit | endif' -c 'normal! Go# edited' -c wq urls.py",
         {},
         {{"py/utils/urls.py", "urls = []\n# edited\n"}, {"py/utils/.urls.py.swp", "<absent>"}}},
        {"names that only hold a shortcut's extension",
         "echo a > $D/links.url.txt && echo b > $D/x.urlencoded && echo c > $D/readme.webloc.md && mkdir $D/dir.url"
         " && echo d > $D/dir.url/inside.txt",
         {},
         {{"links.url.txt", "a\n"}, {"x.urlencoded", "b\n"}, {"readme.webloc.md", "c\n"}, {"dir.url/inside.txt", "d\n"}}},
        {"a new shortcut is refused", "(echo e > $D/new.url) 2>&1; test ! -e $D/new.url && echo refused",
         {"Permission denied", "refused"},
         {}},
    };
  }

  // `mb` MB of random bytes in a local file.
  void make_random_file(const std::string& relative, long mb) {
    ASSERT_EQ(sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + shell_word(local(relative))).exit_code, 0);
  }

  // With the drive mounted: local "big.in" is copied into the mount and the mount's "big.server" out to
  // local "big.out", which must have the SHA-256 `server_sha`; then the SHA-256 of big.in in the store, as
  // `stored_sha` answers it, must come to be big.in's.
  void expect_large_copies(const std::string& server_sha, const std::function<std::string()>& stored_sha) {
    const std::string in_sha = sha256_of_file(local("big.in"));
    const size_t from = mark();
    auto r = sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("big.in")));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    r = sh("cp " + shell_word(at("big.server")) + " " + shell_word(local("big.out")));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(sha256_of_file(local("big.out")), server_sha);
    EXPECT_EQ(settle(from,
                     [&] {
                       const std::string have = stored_sha();
                       return have == in_sha ? std::string() : "big.in in the store has SHA-256 \"" + have + "\"";
                     }),
              "")
        << output();
  }

  // A 3 MB "big.server" stored in `fake` (put_file, file) at `folder` is read out of the mount and a
  // big_file_mb() "big.in" written in, both whole (expect_large_copies); `start` mounts the drive there.
  template <class Fake>
  void expect_large_file_round_trip(Fake& fake, const std::function<bool()>& start, const std::string& folder = "") {
    make_random_file("big.in", big_file_mb());
    make_random_file("big.server", 3);
    fake.put_file(folder + "/big.server", testing_support::read_file(local("big.server")));
    ASSERT_TRUE(start());
    expect_large_copies(sha256_of_file(local("big.server")), [&] {
      const std::optional<std::string> have = fake.file(folder + "/big.in");
      return have ? sha256_of(*have) : std::string();
    });
  }

  // With the drive just mounted: a write of `in_mount` made before the stop waits in the drive's database
  // (the queue had no pass yet) and goes up after the next start; `start` starts the drive again,
  // `store_path` is the file's path in `state`.
  void expect_pending_upload_sent_after_restart(const std::function<bool()>& start, const std::string& in_mount,
                                                const std::string& store_path, const StoreState& state) {
    testing_support::write_file(at(in_mount), "waits for the next mount");
    EXPECT_EQ(stop_drive(), 0) << output();
    EXPECT_EQ(state(store_path), "<absent>");
    ASSERT_TRUE(start());
    EXPECT_EQ(settle(0, [&] { return compare({{store_path, "waits for the next mount"}}, state); }), "") << output();
    EXPECT_EQ(stop_drive(), 0) << output();
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, local_, home_;
};

// A drive of `type` against an OAuth2 service fake (`Fake`: start, connect_to, file, is_folder,
// set_refresh_token) reached under the service's host names through the transport seam. The refresh token a
// start rotates to is the one the next start answers with.
template <class Fake>
class OAuthFakeDrive : public CloudDrive {
 protected:
  OAuthFakeDrive(std::string type, std::string refresh_token, std::vector<std::string> extra_options = {})
      : type_(std::move(type)),
        initial_refresh_token_(refresh_token),
        refresh_token_(std::move(refresh_token)),
        extra_options_(std::move(extra_options)) {}

  void SetUp() override {
    CloudDrive::SetUp();
    if (IsSkipped()) return;
    fake_.start();
  }

  std::vector<std::string> arguments(const std::string& remote = "") const {
    std::vector<std::string> argv = {QORM_BINARY, "type=" + type_, "id=" + type_ + "-e2e", "mountPath=" + mnt_};
    argv.insert(argv.end(), extra_options_.begin(), extra_options_.end());
    if (!remote.empty()) argv.push_back("remotePath=" + remote);
    return argv;
  }
  std::vector<std::string> environment(const std::string& connect_to = "") const {
    return environment_with({"CORVALTINE_CA_FILE=" + fakes::test_ca_file(),
                             "CORVALTINE_CONNECT_TO=" + (connect_to.empty() ? fake_.connect_to() : connect_to)});
  }
  void on_line(const std::string& l) override {
    static constexpr std::string_view kRefresh = "CORVALTINE_UPDATE_REFRESH_TOKEN:";
    if (l.starts_with(kRefresh)) refresh_token_ = l.substr(kRefresh.size());
  }
  bool start_drive(const std::string& remote = "") { return mount(arguments(remote), environment(), refresh_token_); }

  // What the fake holds at `path`: its content, "<folder>" or "<absent>".
  StoreState store() const {
    return [this](const std::string& path) {
      if (fake_.is_folder(path)) return std::string("<folder>");
      return fake_.file(path).value_or("<absent>");
    };
  }

  // Bad starts: a folder, the refresh token answered, a connect-to override ("" for the fake), what the one
  // failure line says. The fake takes the first refresh token again after each.
  struct OAuthBadStart {
    const char* what;
    std::string remote;
    std::string refresh_token;
    std::string connect_to;
    const char* says;
  };
  void expect_oauth_bad_starts(const std::vector<OAuthBadStart>& cases) {
    for (const OAuthBadStart& c : cases) {
      SCOPED_TRACE(c.what);
      expect_start_fails(arguments(c.remote), environment(c.connect_to), c.refresh_token, c.says);
      fake_.set_refresh_token(initial_refresh_token_);
    }
  }

  std::string type_;
  std::string initial_refresh_token_;
  std::string refresh_token_;
  std::vector<std::string> extra_options_;
  mutable Fake fake_;
};

}  // namespace e2e
