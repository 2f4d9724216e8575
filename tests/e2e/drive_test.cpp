// The drive end to end: the real binary mounts an account of a real sshd; ordinary commands work in the
// mount, and what they change reaches the server's folder once the queue reports "Up to date".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/sha.h"
#include "e2e/drive_fixture.h"
#include "support/as_nobody.h"

namespace e2e {
namespace {

using testing_support::as_nobody;
using testing_support::read_file;
using testing_support::write_file;

using Drive = DriveFixture;

TEST_F(Drive, EveryCommandWorksAndItsChangeReachesTheServer) {
  const std::string source = pattern(100000, 1);
  put_on_server("hello.txt", "Hello from the server\n");
  mkdir_on_server("folder");
  put_on_server("folder/inner.txt", "inner text\n");
  write_file(local("src.txt"), source);
  // A small repository to clone into the drive.
  ASSERT_EQ(sh("cd " + shell_word(local("")) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && mkdir -p lib && echo 'int x;' > lib/x.c && git add . && "
               "git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
  ASSERT_TRUE(start_drive());

  const std::string zeros(7, '\0');
  std::vector<ShellCase> cases = {
      {"ls lists the server's files", "ls $D $D/folder", {"hello.txt", "folder", "inner.txt"}, {}},
      {"cat reads a server file", "cat $D/hello.txt", {"Hello from the server"}, {}},
      {"mkdir", "mkdir $D/docs && mkdir $D/gone", {}, {{"docs", "<dir>"}, {"gone", "<dir>"}}},
      {"touch", "touch $D/docs/empty.txt", {}, {{"docs/empty.txt", ""}}},
      {"cp copies in", "cp $L/src.txt $D/docs/copy.txt", {}, {{"docs/copy.txt", source}}},
      {"cp copies out", "cp $D/docs/copy.txt $L/back.txt && cmp $L/src.txt $L/back.txt && echo same", {"same"}, {}},
      {"truncate shrinks", "truncate -s 5 $D/docs/copy.txt", {}, {{"docs/copy.txt", source.substr(0, 5)}}},
      {"truncate grows", "truncate -s 12 $D/docs/copy.txt", {}, {{"docs/copy.txt", source.substr(0, 5) + zeros}}},
      {"mv renames", "mv $D/docs/copy.txt $D/docs/renamed.txt", {},
       {{"docs/copy.txt", "<absent>"}, {"docs/renamed.txt", source.substr(0, 5) + zeros}}},
      {"mv moves into another folder", "mv $D/docs/renamed.txt $D/folder/", {},
       {{"docs/renamed.txt", "<absent>"}, {"folder/renamed.txt", source.substr(0, 5) + zeros}}},
      // As vim and gedit save: a temporary file, flushed, renamed over the original.
      {"an editor saves through a temporary file and rename",
       "printf 'edited\\n' > $D/.hello.txt.swp && sync $D/.hello.txt.swp && mv $D/.hello.txt.swp $D/hello.txt "
       "&& cat $D/hello.txt",
       {"edited"},
       {{"hello.txt", "edited\n"}, {".hello.txt.swp", "<absent>"}}},
      // The kernel releases a closed file after close() has returned: a rename right after must not be busy.
      {"files written and at once renamed over each other",
       "for i in $(seq 1 40); do printf \"a$i\\n\" > $D/swap.a && printf \"b$i\\n\" > $D/swap.b && "
       "mv $D/swap.b $D/swap.a || exit 1; done && cat $D/swap.a",
       {"b40"},
       {{"swap.a", "b40\n"}, {"swap.b", "<absent>"}}},
      {"rm", "rm $D/docs/empty.txt", {}, {{"docs/empty.txt", "<absent>"}}},
      {"rmdir", "rmdir $D/gone $D/docs", {}, {{"gone", "<absent>"}, {"docs", "<absent>"}}},
      {"rmdir refuses a folder with files", "rmdir $D/folder || echo refused", {"refused", "not empty"}, {}},
      {"mv renames a folder with its files", "mv $D/folder $D/folder2", {},
       {{"folder", "<absent>"}, {"folder2/inner.txt", "inner text\n"}, {"folder2/renamed.txt", source.substr(0, 5) + zeros}}},
      {"df shows the drive", "df -P $D", {"Filesystem", "drive"}, {}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline && git -C $D/clone status --short",
       {"initial import"},
       {{"clone/README.md", "first line\n"}, {"clone/lib/x.c", "int x;\n"},
        {"clone/.git/HEAD", "ref: refs/heads/main\n"}}},
  };
  for (ShellCase& c : temporary_like_name_cases()) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = mark();
    auto r = sh("D=" + shell_word(mnt_) + " L=" + shell_word(local_) + " S=" + shell_word(remote_) + "; " + c.command);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const auto& piece : c.output_has) EXPECT_NE(r.out.find(piece), std::string::npos) << piece << " in:\n" << r.out;
    if (!c.store.empty()) {
      EXPECT_EQ(settle(from, [&] { return compare_server(remote_, c.store); }), "") << output();
    }
  }
}

TEST_F(Drive, ReadsPastTheEndOfAFileAnswerShortOrNothing) {
  put_on_server("ten.txt", "0123456789");
  ASSERT_TRUE(start_drive());
  write_file(at("written.txt"), "0123456789");  // served from the cache, not yet uploaded
  struct Case {
    off_t offset;
    size_t length;
    std::string expected;
  } cases[] = {
      {0, 100, "0123456789"}, {5, 100, "56789"}, {9, 1, "9"}, {10, 1, ""}, {11, 10, ""}, {1 << 20, 4096, ""},
  };
  for (const char* name : {"ten.txt", "written.txt"}) {
    int fd = ::open(at(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    for (const auto& c : cases) {
      std::string buf(c.length, '\0');
      ssize_t n = ::pread(fd, buf.data(), buf.size(), c.offset);
      ASSERT_GE(n, 0) << name << " at " << c.offset << ": " << std::strerror(errno);
      buf.resize(static_cast<size_t>(n));
      EXPECT_EQ(buf, c.expected) << name << " at " << c.offset;
    }
    char byte = 0;
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 10);
    EXPECT_EQ(::read(fd, &byte, 1), 0) << name;
    ::close(fd);
  }
}

TEST_F(Drive, ConcurrentReadersAndWritersOnDifferentFiles) {
  constexpr int kFiles = 4;
  constexpr size_t kSize = 3 << 20;
  std::vector<std::string> server_texts, drive_texts;
  for (int i = 0; i < kFiles; ++i) {
    server_texts.push_back(pattern(kSize, 100 + i));
    drive_texts.push_back(pattern(kSize, 200 + i));
    put_on_server("read" + std::to_string(i), server_texts.back());
  }
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  std::atomic<int> bad_reads{0}, bad_writes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        if (read_file(at("read" + std::to_string(i))) != server_texts[i]) ++bad_reads;
      }
    });
    threads.emplace_back([&, i] {
      // Written in pieces of odd sizes, so that the pieces and the kernel's pages do not line up.
      int fd = ::open(at("write" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        ++bad_writes;
        return;
      }
      for (size_t off = 0; off < kSize;) {
        size_t n = std::min<size_t>(kSize - off, 70001);
        if (::write(fd, drive_texts[i].data() + off, n) != static_cast<ssize_t>(n)) {
          ++bad_writes;
          break;
        }
        off += n;
      }
      if (::close(fd) != 0) ++bad_writes;
      if (read_file(at("write" + std::to_string(i))) != drive_texts[i]) ++bad_writes;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(bad_writes, 0);
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < kFiles; ++i) expected.emplace_back("write" + std::to_string(i), drive_texts[i]);
  EXPECT_EQ(settle(from, [&] { return compare_server(remote_, expected); }), "") << output();
}

// A folder removed while another process holds it open (a file manager or `ls` listing it) loses its name at
// once: `rm -r` of the tree goes through, a new folder or a moved file takes the name, and the server ends
// with what the mount shows, also once the held handle has closed.
TEST_F(Drive, AFolderRemovedWhileHeldOpenFreesItsNameAtOnce) {
  struct Case {
    const char* what;
    std::string command;  // $R is the case's folder in the drive
    std::vector<std::pair<std::string, std::string>> store;  // below the case's folder
  };
  const std::vector<Case> cases = {
      {"rm -r of the tree", "rm -r $R/a", {{"a", "<absent>"}, {"e/f", "moved"}}},
      {"a new folder at the name", "rm -r $R/a/b && mkdir $R/a/b && printf new > $R/a/b/in",
       {{"a/b/in", "new"}, {"a/b/x", "<absent>"}, {"a/b/c", "<absent>"}}},
      {"a file moved onto the name", "rm -r $R/a/b && mv $R/e/f $R/a/b", {{"a/b", "moved"}, {"e/f", "<absent>"}}},
  };
  ASSERT_TRUE(start_drive());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = "case" + std::to_string(n++);
    const std::string r = shell_word(at(root));
    size_t from = mark();
    auto made = sh("mkdir -p " + r + "/a/b/c " + r + "/e && printf x > " + r + "/a/b/x && printf moved > " + r + "/e/f");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // On the server first, so that the removal has something there to delete.
    ASSERT_EQ(settle(from, [&] { return compare_server(on_server(root), {{"a/b/x", "x"}, {"a/b/c", "<dir>"}}); }), "")
        << output();
    const int held = ::open(at(root + "/a/b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    from = mark();
    auto done = sh("R=" + r + "; " + c.command);
    EXPECT_EQ(done.exit_code, 0) << done.out;
    EXPECT_EQ(settle(from, [&] { return compare_server(on_server(root), c.store); }), "") << output();
    ASSERT_EQ(::close(held), 0);
    // Once a later change is up to date, what the close set off is too: the server still holds the same.
    from = mark();
    write_file(at(root + "/after"), "after");
    auto store = c.store;
    store.emplace_back("after", "after");
    EXPECT_EQ(settle(from, [&] { return compare_server(on_server(root), store); }), "") << output();
    EXPECT_EQ(query("SELECT path, operation FROM FILES WHERE operation != '';"), "");
  }
}

// Writes `mb` MB of pseudo-random bytes to `path`; answers their SHA-256.
std::string write_big(const std::string& path, size_t mb, unsigned seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "cannot create " + path;
  class SHA256 sha;  // the class, not OpenSSL's function of that name
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t m = 0; m < mb; ++m) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    sha.add(block.data(), 1 << 20);
    if (::write(fd, block.data(), 1 << 20) != 1 << 20) {
      ::close(fd);
      return "cannot write " + path;
    }
  }
  ::close(fd);
  return sha.hex_digest();
}

TEST_F(Drive, ALargeFileCopiedInAndOutKeepsItsSha256) {
  // QORM_E2E_BIG_MB, else 256. A gigabyte (QORM_E2E_BIG_MB=1024, past the largest file the cache keeps, so
  // that it streams) takes minutes under the sanitizers.
  const size_t mb = static_cast<size_t>(big_file_mb(256));
  const std::string in_sha = write_big(local("big.in"), mb, 1);
  const std::string server_sha = write_big(on_server("big.server"), mb, 2);
  own_on_server("big.server");
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  // In: through cp, uploaded by the queue.
  auto r = sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("big.in")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Out: a file only the server had, downloaded through the drive.
  r = sh("cp " + shell_word(at("big.server")) + " " + shell_word(local("big.out")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_sha256(local("big.out")), server_sha);
  EXPECT_EQ(settle(from,
                   [&] {
                     std::string have = read_sha256(on_server("big.in"));
                     return have == in_sha ? "" : "big.in on the server has SHA-256 " + have;
                   }),
            "")
      << mb << " MB; output:\n" << output();
  // And back out of the drive as written.
  r = sh("cp " + shell_word(at("big.in")) + " " + shell_word(local("big.back")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_sha256(local("big.back")), in_sha);
}

enum class Unmount { fusermount, sigterm };
void PrintTo(Unmount u, std::ostream* os) { *os << (u == Unmount::fusermount ? "fusermount3 -u" : "SIGTERM"); }

class DriveRestart : public DriveFixture, public ::testing::WithParamInterface<Unmount> {};

TEST_P(DriveRestart, APendingUploadStaysQueuedAndResumesOnTheNextMount) {
  ASSERT_TRUE(start_drive());
  const size_t before = mark();
  write_file(at("first.txt"), "uploaded at once");
  ASSERT_EQ(settle(before, [&] { return compare_server(remote_, {{"first.txt", "uploaded at once"}}); }), "")
      << output();

  server_->stop();  // the upload cannot happen now
  write_file(at("pending.txt"), "waits for the server");
  // The queue takes the write after its settling time and fails against the stopped server.
  const size_t after_write = mark();
  drive_->wait_for_line(
      [](const std::string& l) { return l.rfind("CORVALTINE_STATUS:", 0) == 0 && l.find("pending.txt") != std::string::npos; },
      after_write, std::chrono::seconds(30));
  if (GetParam() == Unmount::fusermount) {
    EXPECT_EQ(unmount_drive(), 0) << output();
  } else {
    EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
  }
  EXPECT_FALSE(kernel::mount_point_in_use(mnt_));
  EXPECT_EQ(server_state(on_server("pending.txt")), "<absent>");
  EXPECT_EQ(query("SELECT operation FROM FILES WHERE path = '/pending.txt' AND dirty != 0;"), "write")
      << output();

  server_->restart();
  ASSERT_TRUE(server_->running());
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle(0, [&] { return compare_server(remote_, {{"pending.txt", "waits for the server"}}); }), "")
      << output();
  EXPECT_EQ(query("SELECT count(*) FROM FILES WHERE path = '/pending.txt' AND dirty != 0;"), "0");
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

INSTANTIATE_TEST_SUITE_P(Ways, DriveRestart, ::testing::Values(Unmount::fusermount, Unmount::sigterm),
                         [](const auto& info) { return info.param == Unmount::fusermount ? "Fusermount" : "Sigterm"; });

// A folder another client removes from the server, between two mounts or during one: what the drive
// knew of it goes with the next listing, and what is written into the folder made again goes up.
TEST_F(Drive, AFolderDeletedOnTheServerAndMadeAgainGetsItsFiles) {
  auto write_into_folder = [&](const std::string& file, const std::string& content) {
    const std::string folder = at("a/b/c");
    auto r = sh("mkdir -p " + shell_word(folder) + " && printf %s " + shell_word(content) + " > " +
                shell_word(folder + "/" + file));
    ASSERT_EQ(r.exit_code, 0) << r.out;
  };
  ASSERT_TRUE(start_drive());
  size_t from = mark();
  write_into_folder("f1", "one");
  ASSERT_EQ(settle(from, [&] { return compare_server(remote_, {{"a/b/c/f1", "one"}}); }), "") << output();
  EXPECT_EQ(unmount_drive(), 0) << output();

  std::filesystem::remove_all(on_server("a"));
  ASSERT_TRUE(start_drive());
  // The root is listed again in the background; its listing takes the folder's files along.
  std::string seen;
  for (int i = 0; i < 120 && (seen = server_state(at("a/b/c/f1"))) != "<absent>"; ++i) {
    sh("ls " + shell_word(mnt_) + " > /dev/null");
    ::usleep(500000);
  }
  EXPECT_EQ(seen, "<absent>") << output();
  from = mark();
  write_into_folder("f2", "two");
  EXPECT_EQ(settle(from, [&] { return compare_server(remote_, {{"a/b/c/f2", "two"}}); }), "") << output();

  // Gone while mounted, before any listing shows it: the upload makes the folders again.
  std::filesystem::remove_all(on_server("a"));
  from = mark();
  write_into_folder("f3", "three");
  EXPECT_EQ(settle(from, [&] { return compare_server(remote_, {{"a/b/c/f3", "three"}}); }), "") << output();
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

// A folder another client made, moved through the drive before it was listed: it shows what it holds
// once the move is sent, and rmdir finds it not empty (and leaves its files on the server).
TEST_F(Drive, AFolderMovedBeforeItWasListedShowsWhatItHolds) {
  put_on_server("v/f1", "one");
  put_on_server("v/sub/f2", "two");
  ASSERT_TRUE(start_drive());
  auto r = sh("ls " + shell_word(mnt_));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const size_t from = mark();
  ASSERT_EQ(std::rename(at("v").c_str(), at("w").c_str()), 0) << std::strerror(errno);
  const std::vector<std::pair<std::string, std::string>> moved = {
      {"v", "<absent>"}, {"w/f1", "one"}, {"w/sub/f2", "two"}};
  ASSERT_EQ(settle(from, [&] { return compare_server(remote_, moved); }), "") << output();
  r = sh("cd " + shell_word(at("w")) + " && find . | sort");
  EXPECT_EQ(r.out, ".\n./f1\n./sub\n./sub/f2\n") << output();
  EXPECT_EQ(::rmdir(at("w").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(compare_server(remote_, moved), "");
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

// The user's steps: a folder sent with a file, removed on the server while mounted, then made again by
// `mkdir -p` over the rows the drive still shows, with two files: the folders are made again and both
// files go up; the file the server lost is no longer shown.
TEST_F(Drive, AFolderDeletedWhileMountedAndMadeAgainWithTwoFilesGetsThemBoth) {
  ASSERT_TRUE(start_drive());
  const std::string in_drive = "cd " + shell_word(mnt_) + " && ";
  size_t from = mark();
  ASSERT_EQ(sh(in_drive + "mkdir -p x/b/c && echo one > x/b/c/f1").exit_code, 0);
  ASSERT_EQ(settle(from, [&] { return compare_server(remote_, {{"x/b/c/f1", "one\n"}}); }), "") << output();

  // The drive's background listings show the folder as the server lists it (with the size SFTP gives a
  // folder) before another client removes it.
  std::string size;
  for (int i = 0; i < 120 && ((size = query("SELECT size FROM FILES WHERE path = '/x';")) == "0" || size.empty()); ++i) {
    sh("ls " + shell_word(mnt_) + " " + shell_word(at("x")) + " > /dev/null");
    ::usleep(500000);
  }
  ASSERT_NE(size, "0") << output();
  std::filesystem::remove_all(on_server("x"));
  from = mark();
  const ShellResult made = sh(in_drive + "mkdir -p x/b/c && echo two > x/b/c/f2 && echo three > x/b/c/f3");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  EXPECT_EQ(settle(from,
                   [&] {
                     return compare_server(remote_,
                                           {{"x/b/c/f2", "two\n"}, {"x/b/c/f3", "three\n"}, {"x/b/c/f1", "<absent>"}});
                   }),
            "")
      << output();
  EXPECT_EQ(sh("ls " + shell_word(at("x/b/c"))).out, "f2\nf3\n");
  EXPECT_EQ(query("SELECT count(*) FROM FILES WHERE operation != '' OR dirty != 0;"), "0");
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

TEST_F(Drive, OnlyTheMountingUserGetsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second uid needs root to switch to";
  put_on_server("secret.txt", "secret");
  mkdir_on_server("dir");
  // Without allow_other the kernel itself refuses everybody else.
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(as_nobody(mnt_, [] {
              struct stat st {};
              return ::stat("secret.txt", &st) < 0 && errno == EACCES ? 0 : 1;
            }),
            0);
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();

  // With allow_other the requests reach the drive, whose requestor check answers access denied.
  drive_env_ = {"CORVALTINE_TEST_ALLOW_OTHER=1"};
  ASSERT_TRUE(start_drive());
  int code = as_nobody(mnt_, [] {
    int result = 0;
    if (::open("secret.txt", O_RDONLY) >= 0 || errno != EACCES) result |= 1;
    if (::open("new.txt", O_CREAT | O_WRONLY, 0644) >= 0 || errno != EACCES) result |= 2;
    if (::opendir("dir") != nullptr || errno != EACCES) result |= 4;
    return result;
  });
  EXPECT_EQ(code, 0) << "bits: 1 open, 2 create, 4 opendir not refused; 100 no uid switch";
  EXPECT_EQ(read_file(at("secret.txt")), "secret");  // the mounting user still gets in
  const size_t from = mark();
  write_file(at("mine.txt"), "mine");
  EXPECT_EQ(settle(from, [&] { return compare_server(remote_, {{"mine.txt", "mine"}}); }), "") << output();
  EXPECT_EQ(server_state(on_server("new.txt")), "<absent>");
}

// The options of the mount at `dir` as the kernel lists them ("" when nothing is mounted there).
std::string mount_options(const std::string& dir) {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == dir) return line;
  }
  return "";
}

TEST_F(Drive, AllowOtherIsNoLaunchArgument) {
  // A caller's "-allow_other" does not open the mount to other users.
  ASSERT_TRUE(start_drive({"-allow_other"}));
  std::string options = mount_options(mnt_);
  EXPECT_NE(options, "");
  EXPECT_EQ(options.find("allow_other"), std::string::npos) << options;
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
  if (::geteuid() != 0) GTEST_SKIP() << "allow_other needs root or user_allow_other";
  // The tests' own switch does.
  drive_env_ = {"CORVALTINE_TEST_ALLOW_OTHER=1"};
  ASSERT_TRUE(start_drive());
  options = mount_options(mnt_);
  EXPECT_NE(options.find("allow_other"), std::string::npos) << options;
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

// A key-file login in standalone mode (no "qorm" option): the drive still asks for its key file.
TEST_F(Drive, AKeyFileDriveInStandaloneModeAsksForItsKey) {
  put_on_server("hello.txt", "by key file");
  int asked = 0;
  answer_ = [&](const std::string& line) -> std::optional<std::string> {
    if (line != "CORVALTINE_AUTH_PRIVATEKEY") return std::nullopt;
    ++asked;
    return server_->user_key();
  };
  ASSERT_TRUE(start_drive({}, "publickey"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read_file(at("hello.txt")), "by key file");
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

// The shell integration says the network is gone; once the drive has reconnected to its server, it
// works again without waiting for an "online" message.
TEST_F(Drive, AReconnectionAfterAnOfflineMessageLeavesAWorkingDrive) {
  put_on_server("before.txt", "read while offline");
  put_on_server("after.txt", "read after the reconnection");
  ASSERT_TRUE(start_drive({"qorm=true"}));
  const std::string announce = "CORVALTINE_START_EXSHELL:";
  const long at_line = drive_->wait_for_line([&](const std::string& l) { return l.starts_with(announce); }, 0, 60s);
  ASSERT_GE(at_line, 0) << output();
  const std::string endpoint = drive_->lines()[static_cast<size_t>(at_line)].substr(announce.size());
  const size_t colon = endpoint.find(':');
  ASSERT_NE(colon, std::string::npos);
  const int port = std::stoi(endpoint.substr(0, colon));

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_client{client};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string message = endpoint.substr(colon + 1) + "\n" +
                              R"({"command":"setOnlineStatus","value":"offline"})" + "\n";
  ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ASSERT_GE(drive_->wait_for_line(
                [](const std::string& l) { return l.find("Setting online mode: offline") != std::string::npos; }, 0,
                60s),
            0)
      << output();
  // Offline: what is not cached yet cannot be read.
  const int fd = ::open(at("before.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);

  // The link breaks; the next upload reconnects.
  server_->drop_connections();
  const size_t from = mark();
  write_file(at("new.txt"), "written while offline");
  EXPECT_EQ(settle(from, [&] { return compare_server(remote_, {{"new.txt", "written while offline"}}); }), "")
      << output();
  EXPECT_EQ(read_file(at("after.txt")), "read after the reconnection") << output();
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

// A password login answered on standard input, as the controlling application answers it.
class DriveWithPassword : public DriveFixture {
 protected:
  testing_support::SshdOptions server_options() override {
    testing_support::SshdOptions o;
    o.password = true;
    return o;
  }
};

TEST_F(DriveWithPassword, APasswordAnsweredOnStandardInputMounts) {
  if (!server_->password_logins()) GTEST_SKIP() << "password logins need root (a test account with a password)";
  put_on_server("hello.txt", "by password");
  int prompts = 0;
  answer_ = [&](const std::string& line) -> std::optional<std::string> {
    // The drive asks for the stored password first, and prompts for one when that fails.
    if (line.rfind("CORVALTINE_AUTH_PASSWORD:", 0) != 0 && line.rfind("CORVALTINE_PROMPT_PASSWORD:", 0) != 0) {
      return std::nullopt;
    }
    ++prompts;
    return std::string(testing_support::SshdServer::kPassword);
  };
  ASSERT_TRUE(start_drive({"qorm=true"}, "password"));
  EXPECT_GE(prompts, 1);
  EXPECT_EQ(read_file(at("hello.txt")), "by password");
  EXPECT_EQ(stop_drive(SIGTERM), 0) << output();
}

}  // namespace
}  // namespace e2e
