// Faults a user meets through the mount: files changed by another client of the server, times set by
// the user, a second daemon for the same drive, uploads the server refuses or that a crash cut short,
// and what the daemon writes at start-up. Each is checked through the real mount and in the server's
// own folder, with a restart of the daemon where it matters.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "e2e/crash_model.h"
#include "e2e/drive_fixture.h"
#include "support/small_disk.h"

namespace e2e {
namespace {

using Faults = DriveFixture;
using testing_support::write_file;

// The content of `path`, or "<error: ...>" naming the failure, so that an I/O error shows as one.
std::string read_or_error(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string("<error: open: ") + std::strerror(errno) + ">";
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::string("<error: read: ") + std::strerror(e) + ">";
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int64_t mtime_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

int64_t ctime_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ctime) : -1;
}

// The names in a folder of the server that end in ".part".
std::vector<std::string> part_files(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name.ends_with(".part")) out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// Written call sequences (the crash test's verbs), each run in a folder of its own on one drive.
struct Sequences {
  crash::Model model;
  std::vector<crash::Op> calls;
  std::vector<std::string> names;  // the call of each entry of `calls`, for messages
};

// Runs the calls on the mount; every one of them must succeed.
void perform_all(const std::string& mount, Sequences& s) {
  for (size_t i = 0; i < s.calls.size(); ++i) {
    const crash::Op& op = s.calls[i];
    if (op.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(op.pause_ms));
    const crash::CallResult r = crash::perform(mount, op);
    EXPECT_EQ(r.err, 0) << s.names[i] << ": " << r.text();
    if (r.err == 0) s.model.apply(op, s.names[i]);
  }
}

// The differences between the model and the mount (and the server's folder, unless empty), one a line.
std::string differences(const crash::Model& model, const std::string& mount, const std::string& server) {
  const crash::Expectation want{model.state, std::nullopt};
  const crash::State on_mount = crash::read_tree(mount);
  const crash::State on_server = server.empty() ? crash::State() : crash::read_tree(server);
  std::string out;
  for (const auto& m : crash::compare(model, want, on_mount, on_server, !server.empty(), nullptr)) {
    out += m.kind + ": " + m.path + " [" + m.where + "] " + m.detail + "\n";
  }
  return out;
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST_F(Faults, AFileChangedOnTheServerIsReadAnewNeverAsAnErrorOrAMix) {
  mkdir_on_server("shared");
  put_on_server("shared/cached.txt", "the old text, read once through the drive\n");
  put_on_server("shared/shrinks.txt", "an old text that is rather longer than the new one\n");
  put_on_server("shared/grows.txt", "old\n");
  ASSERT_TRUE(start_drive());
  ASSERT_EQ(sh("ls " + shell_word(at("shared"))).exit_code, 0);
  const std::string old_cached = "the old text, read once through the drive\n";
  ASSERT_EQ(read_or_error(at("shared/cached.txt")), old_cached);

  // Another client of the server changes all three.
  const std::string new_cached = "new text\n";
  put_on_server("shared/cached.txt", new_cached);
  put_on_server("shared/shrinks.txt", "new, short\n");
  put_on_server("shared/grows.txt", "the new text is longer than the old one was\n");
  // The kernel keeps a file's attributes for a second; past that it asks the drive again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // Not read before: the first read gets the new text whole.
  EXPECT_EQ(read_or_error(at("shared/shrinks.txt")), "new, short\n") << output();
  EXPECT_EQ(read_or_error(at("shared/grows.txt")), "the new text is longer than the old one was\n") << output();

  // Read before: the old text whole until the folder's poll brings the change in, then the new one.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    seen = read_or_error(at("shared/cached.txt"));
    ASSERT_TRUE(seen == old_cached || seen == new_cached) << "read: \"" << seen << "\"";
    if (seen == new_cached) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(seen, new_cached) << output();
}

TEST_F(Faults, UserTimesReachTheServerOneDaemonPerDriveAndAQuietStart) {
  constexpr int64_t kTime = 981173106;  // 2001-02-03 04:05:06 UTC
  put_on_server("old.txt", "uploaded long ago\n");
  put_on_server("report.txt.0A1B2C3D4E.part", "a file of the same form as an upload's");
  ASSERT_EQ(sh("mkdir -p " + shell_word(local("tree/sub")) + " && echo a > " + shell_word(local("tree/a.txt")) +
               " && echo b > " + shell_word(local("tree/sub/b.txt")))
                .exit_code,
            0);
  ASSERT_TRUE(start_drive());

  // A second daemon for the same drive refuses, naming the running one; the first goes on.
  {
    const std::string other_mount = tmp_ / "drive2";
    std::filesystem::create_directories(other_mount);
    std::vector<std::string> argv = {QORM_BINARY,
                                     "type=sftp",
                                     "host=127.0.0.1",
                                     "port=" + std::to_string(server_->port()),
                                     "username=" + server_->user(),
                                     "id=" + id_,
                                     "authMethods=agent",
                                     "remotePath=" + remote_,
                                     "mountPath=" + other_mount};
    BackgroundProcess second(argv, {"SSH_AUTH_SOCK=" + agent_->socket(), "LOCALAPPDATA=" + home_ + "/local",
                                    "APPDATA=" + home_ + "/roaming", "CORVALTINE_SYSTEM_DIR=" + home_ + "/system"});
    ASSERT_TRUE(second.started());
    EXPECT_NE(second.wait_exit(std::chrono::seconds(120)), -2) << second.output();
    EXPECT_FALSE(kernel::mount_point_in_use(other_mount));
    unmount_leftover(other_mount);
    std::vector<std::string> failures;
    for (const auto& l : second.lines()) {
      if (l.rfind("CORVALTINE_CONNECT_FAILURE:", 0) == 0) failures.push_back(l);
    }
    ASSERT_EQ(failures.size(), 1u) << second.output();
    EXPECT_NE(failures[0].find("process " + std::to_string(drive_->pid())), std::string::npos) << failures[0];
  }

  // A name of an upload's temporary form that no upload of this drive made is a file like any other.
  auto listing = sh("ls -a " + shell_word(mnt_));
  EXPECT_NE(listing.out.find("report.txt.0A1B2C3D4E.part"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("old.txt"), std::string::npos) << listing.out;

  // Times set by the user: on a file only the server had, and on a new one.
  const size_t from = mark();
  write_file(at("new.txt"), "made here\n");
  ASSERT_EQ(sh("touch -d @" + std::to_string(kTime) + " " + shell_word(at("old.txt")) + " " +
               shell_word(at("new.txt")))
                .exit_code,
            0);
  EXPECT_EQ(mtime_of(at("old.txt")), kTime);
  EXPECT_EQ(settle(from,
                   [&] {
                     for (const char* name : {"old.txt", "new.txt"}) {
                       if (mtime_of(on_server(name)) != kTime) {
                         return std::string(name) + " on the server has the time " +
                                std::to_string(mtime_of(on_server(name)));
                       }
                     }
                     return std::string();
                   }),
            "")
      << output();
  EXPECT_EQ(server_state(on_server("old.txt")), "uploaded long ago\n");

  // A folder copied in: the time it shows does not go back when it is listed, as tar finds when it
  // compares the folder before and after reading it. The pauses let the drive's own listing freshness
  // and then the kernel's copy of the attributes lapse, as they do while tar reads a large copy.
  // Nor does it move on when tar's read lists the server's folders, which the uploads stamped later.
  const size_t copied = mark();
  ASSERT_EQ(sh("cp -r " + shell_word(local("tree")) + " " + shell_word(at("tree"))).exit_code, 0);
  EXPECT_EQ(settle(copied, [&] { return server_state(on_server("tree/sub/b.txt")) == "b\n" ? "" : "tree/sub/b.txt"; }),
            "")
      << output();
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  const int64_t before_listing = mtime_of(at("tree"));
  ASSERT_EQ(sh("ls " + shell_word(at("tree"))).exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GE(mtime_of(at("tree")), before_listing);
  auto tar = sh("tar cf /dev/null -C " + shell_word(mnt_) + " tree");
  EXPECT_EQ(tar.exit_code, 0) << tar.out;
  EXPECT_EQ(tar.out.find("changed as we read"), std::string::npos) << tar.out;
  // While the drive is idle a folder's time looks fresh (programs that cache a folder by its time list
  // it again), but its change time stays: tar compares that after reading the files a folder holds,
  // which can take longer than the drive stays busy.
  const int64_t tree_changed = ctime_of(at("tree"));
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_GT(mtime_of(at("tree")), tree_changed);
  EXPECT_EQ(ctime_of(at("tree")), tree_changed);

  // After a restart on the now current database: the times stand, and the start is quiet.
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(mtime_of(at("old.txt")), kTime);
  EXPECT_EQ(mtime_of(at("new.txt")), kTime);
  EXPECT_EQ(read_or_error(at("old.txt")), "uploaded long ago\n");
  for (const auto& line : drive_->lines()) {
    EXPECT_EQ(line.find("duplicate column"), std::string::npos) << line;
    EXPECT_EQ(line.find("already added"), std::string::npos) << line;
    EXPECT_EQ(line.find("Wasnot"), std::string::npos) << line;
    if (line.rfind("{", 0) == 0) {
      EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
    }
  }
  EXPECT_EQ(server_state(on_server("report.txt.0A1B2C3D4E.part")), "a file of the same form as an upload's");
}

TEST_F(Faults, ARefusedUploadHoldsNothingBackAndACutUploadLeavesNoPartialFile) {
  mkdir_on_server("locked");
  ASSERT_EQ(::chmod(on_server("locked").c_str(), 0555), 0);
  ASSERT_TRUE(start_drive());

  // Refused: the other file goes at once, and the controlling application hears which and why.
  const size_t from = mark();
  write_file(at("locked/a.txt"), "refused at first\n");
  write_file(at("free.txt"), "not held back\n");
  const std::string message = "CORVALTINE_BACKGROUND_MESSAGE:/locked/a.txt - permission denied";
  EXPECT_GE(drive_->wait_for_line(message, from, kQueueBound), 0) << output();
  EXPECT_EQ(settle(from, [&] { return server_state(on_server("free.txt")) == "not held back\n" ? "" : "free.txt"; }),
            "")
      << output();
  // Once the server lets it in, the retry brings it.
  ASSERT_EQ(::chmod(on_server("locked").c_str(), 0755), 0);
  EXPECT_EQ(settle(from,
                   [&] {
                     return server_state(on_server("locked/a.txt")) == "refused at first\n" ? "" : "locked/a.txt";
                   }),
            "")
      << output();
  EXPECT_EQ(count_lines(drive_->lines(), "CORVALTINE_BACKGROUND_MESSAGE:"), 1u) << output();
  EXPECT_TRUE(part_files(on_server("locked")).empty());

  // An upload cut short by a crash: its temporary file goes at the next start.
  constexpr size_t kMb = 300;
  {
    std::string block(1 << 20, '\0');
    int fd = ::open(at("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (size_t m = 0; m < kMb; ++m) {
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>('a' + (m + i / 4096) % 26);
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(::close(fd), 0);
  }
  std::vector<std::string> parts;
  const auto deadline = std::chrono::steady_clock::now() + kQueueBound;
  while (parts.empty() && std::chrono::steady_clock::now() < deadline) {
    parts = part_files(remote_);
    if (parts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(parts.empty()) << "no upload of big.bin was seen on its way; output:\n" << output();
  stop_drive(SIGKILL);
  unmount_leftover(mnt_);
  ASSERT_TRUE(part_files(remote_) == parts) << "the upload ended before the kill";

  ASSERT_TRUE(start_drive());
  for (const auto& p : parts) EXPECT_EQ(server_state(on_server(p)), "<absent>") << p;
  EXPECT_EQ(settle(0,
                   [&] {
                     struct stat st {};
                     if (::stat(on_server("big.bin").c_str(), &st) != 0 ||
                         st.st_size != static_cast<off_t>(kMb << 20)) {
                       return std::string("big.bin is not whole on the server");
                     }
                     const auto left = part_files(remote_);
                     return left.empty() ? std::string() : "a partial file is left: " + left[0];
                   }),
            "")
      << output();
}

TEST_F(Faults, AFileUnlinkedWhileOpenServesItsHandlesAndNothingOfItReachesTheServer) {
  mkdir_on_server("scratch");
  put_on_server("scratch/old.txt", "the server's copy\n");
  ASSERT_TRUE(start_drive());
  const size_t from = mark();

  // One file the server had (read whole first, so that it is local), one made here, as a temporary file is.
  ASSERT_EQ(read_or_error(at("scratch/old.txt")), "the server's copy\n");
  const int old_fd = ::open(at("scratch/old.txt").c_str(), O_RDWR);
  ASSERT_GE(old_fd, 0) << std::strerror(errno);
  const int new_fd = ::open(at("scratch/new.txt").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(new_fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(new_fd, "before ", 7), 7);
  ASSERT_EQ(::unlink(at("scratch/old.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(at("scratch/new.txt").c_str()), 0) << std::strerror(errno);

  struct Case {
    const char* name;
    int fd;
    std::string expected;  // after the writes below
  };
  const std::vector<Case> cases = {
      {"old.txt", old_fd, "the server's copy\nafter unlink\n"},
      {"new.txt", new_fd, "before after unlink\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    EXPECT_EQ(::stat(at(std::string("scratch/") + c.name).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    const std::string tail = "after unlink\n";
    const off_t end = static_cast<off_t>(c.expected.size() - tail.size());
    ASSERT_EQ(::pwrite(c.fd, tail.data(), tail.size(), end), static_cast<ssize_t>(tail.size())) << std::strerror(errno);
    std::string back(c.expected.size() + 16, '\0');
    const ssize_t n = ::pread(c.fd, back.data(), back.size(), 0);
    ASSERT_GE(n, 0) << std::strerror(errno);
    back.resize(static_cast<size_t>(n));
    EXPECT_EQ(back, c.expected);
    ASSERT_EQ(::fstat(c.fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.expected.size()));
  }
  // The folder that held them is empty now and goes, while both are still open.
  EXPECT_EQ(sh("ls -A " + shell_word(at("scratch"))).out, "");
  EXPECT_EQ(::rmdir(at("scratch").c_str()), 0) << std::strerror(errno);
  auto server_has = [&](const std::string& path, const std::string& want) {
    const std::string have = server_state(on_server(path));
    return have == want ? std::string() : path + " on the server is \"" + have + "\", expected \"" + want + "\"";
  };
  EXPECT_EQ(settle(from, [&] { return server_has("scratch", "<absent>"); }), "") << output();

  // The last close sends nothing, and a restart brings no name back.
  const size_t closed = mark();
  EXPECT_EQ(::close(old_fd), 0);
  EXPECT_EQ(::close(new_fd), 0);
  write_file(at("marker.txt"), "after the closes\n");
  EXPECT_EQ(settle(closed, [&] { return server_has("marker.txt", "after the closes\n"); }), "") << output();
  EXPECT_EQ(server_state(on_server("scratch")), "<absent>");
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
  EXPECT_EQ(query("SELECT path FROM FILES WHERE path LIKE '/scratch%';"), "");
  ASSERT_TRUE(start_drive());
  struct stat st {};
  EXPECT_EQ(::stat(at("scratch").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(server_state(on_server("scratch")), "<absent>");
}

// A file or folder whose move (of its own, or of a folder above it) has returned but is not on the server
// yet is listed, read and changed under its new name, its content fetched from where the server still
// holds it; a kill before the queue sends anything loses none of it.
TEST_F(Faults, NamesMovedBeforeTheServerHasTheMoveAreListedReadAndChanged) {
  const std::vector<std::string> live = {
      // A folder never listed, moved: its files under the new name.
      "server d0/f1 100; rename d0 d2; append d2/f1 50",
      "server d0/f1 100; rename d0 d2; overwrite d2/f1 70",
      "server d0/f1 100; rename d0 d2; rename d2/f1 d2/f3",
      "server d0/f0 100; rename d0 d1; truncate d1/f0 50",
      "server d0/d1/f1 100; rename d0 d2; append d2/d1/f1 30",
      "server d0/f1 100; rename d0 d2; rename d2 d3; append d3/f1 20",
      // A file never downloaded, moved.
      "server f0 100; rename f0 f1; append f1 100",
      "server f0 100; rename f0 f1; truncate f1 50",
      "server d0/f1 100; mkdir d0/d2; rename d0/f1 d0/d2/f1",
      "server d0/f1 100; rename d0 d3; mkdir d3/d2; rename d3/f1 d3/d2/f1",
  };
  const std::vector<std::string> killed = {
      // Moved over a server file, then away: the old name stays gone after the restart.
      "server f0 100; create f4 300; rename f4 f0; rename f0 f2",
      "server d0/f1 100; rename d0 d2; append d2/f1 50",
  };

  auto prepare = [&](const std::vector<std::string>& scripts) {
    Sequences out;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string folder = "c" + std::to_string(i);
      const auto in_folder = [folder](const std::string& p) { return p.empty() ? p : folder + "/" + p; };
      std::string error;
      auto script = crash::parse_script(scripts[i], i + 1, &error);
      EXPECT_TRUE(script) << scripts[i] << ": " << error;
      if (!script) continue;
      out.model.add(folder, crash::Node{true, {}, {}});
      mkdir_on_server(folder);
      for (const auto& d : script->server_dirs) {
        mkdir_on_server(in_folder(d));
        for (std::string p = d; !p.empty(); p = crash::parent_of(p)) out.model.add(in_folder(p), crash::Node{true, {}, {}});
      }
      for (const auto& [path, size] : script->server_files) {
        const std::string data = crash::payload(i + 1, -1 - static_cast<int>(out.model.state.size()), size);
        put_on_server(in_folder(path), data);
        for (std::string p = crash::parent_of(path); !p.empty(); p = crash::parent_of(p)) {
          out.model.add(in_folder(p), crash::Node{true, {}, {}});
        }
        out.model.add(in_folder(path), crash::Node{false, data, {}});
      }
      for (crash::Op op : script->calls) {
        out.names.push_back(scripts[i] + " -> " + crash::describe(op));
        op.path = in_folder(op.path);
        op.to = in_folder(op.to);
        out.calls.push_back(std::move(op));
      }
    }
    return out;
  };

  // Checked live, while the queue has sent nothing yet, and once it has sent everything.
  Sequences now = prepare(live);
  ASSERT_TRUE(start_drive());
  size_t from = mark();
  perform_all(mnt_, now);
  EXPECT_EQ(differences(now.model, mnt_, ""), "") << output();
  EXPECT_EQ(settle(from, [&] { return differences(now.model, mnt_, remote_); }), "") << output();
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();

  // Killed before the queue's first pass, on a drive of its own.
  id_ = "killed";
  mkdir_on_server("killed");
  remote_ += "/killed";
  Sequences before_kill = prepare(killed);
  ASSERT_TRUE(start_drive());
  perform_all(mnt_, before_kill);
  stop_drive(SIGKILL);
  unmount_leftover(mnt_);
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle(0, [&] { return differences(before_kill.model, mnt_, remote_); }), "") << output();
}


TEST_F(Faults, AFullLocalDiskSaysNoSpaceThroughTheMountAndTheDriveGoesOnOnceThereIsRoom) {
  // The drive's folder (its database, cache files and logs) on a small disk of its own.
  testing_support::SmallDisk disk(home_ + "/local", "size=16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  put_on_server("remote.txt", "on the server\n");
  ASSERT_TRUE(start_drive());
  write_file(at("kept.txt"), "written with room\n");
  EXPECT_EQ(settle(0, [&] { return server_state(on_server("kept.txt")) == "written with room\n" ? "" : "kept.txt"; }),
            "")
      << output();

  disk.fill_blocks();
  for (const std::string command : {"echo x > new.txt", "mkdir made", "cat remote.txt",
                                     "head -c 1000000 /dev/zero >> kept.txt"}) {
    const ShellResult r = sh("cd " + shell_word(mnt_) + " && " + command);
    EXPECT_NE(r.exit_code, 0) << command;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << command << ": " << r.out;
  }
  EXPECT_EQ(server_state(on_server("new.txt")), "<absent>");

  disk.make_room();
  const size_t from = mark();
  const ShellResult r = sh("cd " + shell_word(mnt_) + " && echo x > new.txt && mkdir made && cat remote.txt");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "on the server\n");
  EXPECT_EQ(settle(from,
                   [&] {
                     if (server_state(on_server("new.txt")) != "x\n") return std::string("new.txt");
                     return server_state(on_server("made")) == "<dir>" ? std::string() : std::string("made");
                   }),
            "")
      << output();
  // The full database was said once, not at every attempt.
  EXPECT_LE(count_lines(drive_->lines(), "Failed to execute statement: database or disk is full"), 1u) << output();
  stop_drive(SIGTERM);
  drive_.reset();
}

}  // namespace
}  // namespace e2e
