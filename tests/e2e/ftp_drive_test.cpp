// FTP drives end to end: the real binary mounts a real FTP server's folder through FUSE, with TLS
// required (pure-ftpd, MLSD) and in plain text (vsftpd, LIST only); ordinary commands work in the mount,
// and their changes are checked in the server's own folder once the queue reports "Up to date".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sha.h"
#include "e2e/drive_fixture.h"
#include "servers/ftp_servers.h"
#include "support/small_disk.h"

namespace e2e {
namespace {

using testing_support::FtpServer;
using testing_support::FtpTls;
using testing_support::PureFtpdServer;
using testing_support::read_file;
using testing_support::VsftpdServer;
using testing_support::write_file;

// Writes `mb` MiB of a seeded pattern; answers its SHA-256.
std::string write_pattern_file(const std::string& path, size_t mb, unsigned seed) {
  const std::string block = pattern(1 << 20, seed);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "<cannot write>";
  class SHA256 sha;  // the class, not OpenSSL's function of that name
  for (size_t i = 0; i < mb; ++i) {
    std::string b = block;
    std::memcpy(b.data(), &i, sizeof i);  // every block differs, so a misplaced one shows
    if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) break;
    sha.add(b.data(), b.size());
  }
  ::close(fd);
  return sha.hex_digest();
}

struct FtpDriveCase {
  const char* name;
  bool pure;
  FtpTls tls;
  const char* authentication;
};

void PrintTo(const FtpDriveCase& c, std::ostream* os) { *os << c.name; }

const FtpDriveCase kDriveCases[] = {
    {"PureFtpdTlsRequired", true, FtpTls::kRequired, "ENC_REQ"},
    {"VsftpdPlain", false, FtpTls::kNone, ""},
};

// One FTP server and the drive process mounting its folder "drive" (the drive's remote folder).
class FtpDrive : public ::testing::TestWithParam<FtpDriveCase> {
 protected:
  void SetUp() override {
    if (!fuse_usable()) FAIL() << "/dev/fuse cannot be opened here: the drive cannot mount";
    if (GetParam().pure) {
      server_ = std::make_unique<PureFtpdServer>(GetParam().tls);
    } else {
      server_ = std::make_unique<VsftpdServer>(GetParam().tls);
    }
    if (!server_->running()) FAIL() << server_->skip_reason();
    mnt_ = tmp_ / "drive";
    local_ = tmp_ / "local";
    home_ = tmp_ / "appdata";
    for (const auto& d : {mnt_, local_, home_ + "/local", home_ + "/roaming", home_ + "/system"}) {
      std::filesystem::create_directories(d);
    }
    server_->make_dir("drive");
    remote_ = server_->data_dir() + "/drive";
  }

  void TearDown() override {
    if (drive_) {
      drive_->stop(SIGTERM, std::chrono::seconds(120));
      drive_.reset();
    }
    unmount_leftover(mnt_);
  }

  bool start_drive() {
    unmount_leftover(mnt_);
    drive_.reset();
    std::vector<std::string> argv = {QORM_BINARY,         "type=ftp",
                                     "host=" + server_->host(), "username=" + server_->user(),
                                     "id=e2e",            "remotePath=/drive",
                                     "mountPath=" + mnt_, "qorm=true"};
    if (*GetParam().authentication) argv.push_back(std::string("authentication=") + GetParam().authentication);
    drive_ = std::make_unique<testing_support::BackgroundProcess>(
        argv, std::vector<std::string>{"LOCALAPPDATA=" + home_ + "/local", "APPDATA=" + home_ + "/roaming",
                                       "CORVALTINE_SYSTEM_DIR=" + home_ + "/system",
                                       "CORVALTINE_CA_FILE=" + server_->ca_file()});
    if (!drive_->started()) {
      ADD_FAILURE() << "cannot start " << QORM_BINARY;
      return false;
    }
    size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (kernel::mount_point_in_use(mnt_)) return true;
      auto lines = drive_->lines();
      for (; answered < lines.size(); ++answered) {
        if (lines[answered].starts_with("CORVALTINE_AUTH_PASSWORD:")) drive_->send(server_->password() + "\n");
        if (lines[answered].starts_with("CORVALTINE_PROXY_URL:")) drive_->send("\n");
      }
      if (int status = drive_->wait_exit(std::chrono::milliseconds(0)); status != -2) {
        ADD_FAILURE() << "the drive ended with status " << status << " before it mounted:\n" << drive_->output();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the drive did not mount; its output:\n" << drive_->output();
    return false;
  }

  std::string settle(size_t from, const std::function<std::string()>& done) {
    const std::string complaint = settle_queue(drive_.get(), from, std::chrono::seconds(240), done);
    if (complaint.empty()) return "";
    return complaint + "; queued rows:\n" + query("SELECT path, operation, dirty FROM FILES WHERE operation != '';");
  }

  std::string query(const std::string& sql) const {
    auto r = testing_support::run_process(
        {"/usr/bin/sqlite3", home_ + "/local/Corvaltine/ftp-e2e/qorm_files.db", sql});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.exit_code == 0 ? out : "<sqlite3: " + r.err + ">";
  }

  size_t mark() const { return drive_ ? drive_->line_count() : 0; }
  std::string output() const { return drive_ ? drive_->output() : std::string(); }
  std::string at(const std::string& relative) const { return mnt_ + "/" + relative; }
  std::string local(const std::string& relative) const { return local_ + "/" + relative; }
  std::string on_server(const std::string& relative) const { return remote_ + "/" + relative; }

  testing_support::TempDir tmp_;
  std::unique_ptr<FtpServer> server_;
  std::unique_ptr<testing_support::BackgroundProcess> drive_;
  std::string mnt_, local_, home_, remote_;
};

TEST_P(FtpDrive, OrdinaryCommandsReachTheServer) {
  const std::string source = pattern(300000, 1);
  server_->put_file("drive/hello.txt", "Hello from the server\n");
  server_->put_file("drive/folder/inner.txt", "inner text\n");
  server_->put_file("drive/server.bin", source);
  server_->put_file("outside.txt", "not the drive's");
  write_file(local("src.txt"), source);
  std::filesystem::create_directories(local("tree/a/b"));
  write_file(local("tree/one.txt"), "one");
  write_file(local("tree/a/two.txt"), "two");
  write_file(local("tree/a/b/three.txt"), source.substr(0, 1000));
  ASSERT_EQ(sh("cd " + shell_word(local_) + " && git init -q -b main repo && cd repo && echo 'first line' > README.md"
               " && mkdir -p lib && echo 'int x;' > lib/x.c && git add . && "
               "git -c user.name=t -c user.email=t@example.com commit -q -m 'initial import'")
                .exit_code,
            0);
  ASSERT_TRUE(start_drive());

  std::vector<ShellCase> cases = {
      {"ls lists the drive's folder only", "ls $D $D/folder", {"hello.txt", "folder", "inner.txt"}, {}},
      {"cat reads a server file", "cat $D/hello.txt", {"Hello from the server"}, {}},
      {"mkdir", "mkdir $D/docs $D/gone", {}, {{"docs", "<dir>"}, {"gone", "<dir>"}}},
      {"cp copies in", "cp $L/src.txt $D/docs/copy.txt", {}, {{"docs/copy.txt", source}}},
      {"cp copies out", "cp $D/docs/copy.txt $L/back.txt && cmp $L/src.txt $L/back.txt && echo same", {"same"}, {}},
      {"reads at an offset", "tail -c 5000 $D/server.bin > $L/t1 && tail -c 5000 $L/src.txt > $L/t2 && cmp $L/t1 $L/t2"
       " && echo same", {"same"}, {}},
      {"cp -r copies a tree", "cp -r $L/tree $D/tree", {},
       {{"tree/one.txt", "one"}, {"tree/a/two.txt", "two"}, {"tree/a/b/three.txt", source.substr(0, 1000)}}},
      {"mv renames", "mv $D/docs/copy.txt $D/docs/renamed.txt", {},
       {{"docs/copy.txt", "<absent>"}, {"docs/renamed.txt", source}}},
      {"mv moves across folders", "mv $D/docs/renamed.txt $D/folder/", {},
       {{"docs/renamed.txt", "<absent>"}, {"folder/renamed.txt", source}}},
      {"mv renames a folder with its files", "mv $D/folder $D/folder2", {},
       {{"folder", "<absent>"}, {"folder2/inner.txt", "inner text\n"}, {"folder2/renamed.txt", source}}},
      {"an editor saves through a temporary file and rename",
       "printf 'edited\\n' > $D/.hello.txt.swp && mv $D/.hello.txt.swp $D/hello.txt && cat $D/hello.txt", {"edited"},
       {{"hello.txt", "edited\n"}, {".hello.txt.swp", "<absent>"}}},
      {"rm", "rm $D/tree/one.txt", {}, {{"tree/one.txt", "<absent>"}}},
      {"rmdir", "rmdir $D/gone $D/docs", {}, {{"gone", "<absent>"}, {"docs", "<absent>"}}},
      {"rm -r removes a tree", "rm -r $D/tree", {}, {{"tree", "<absent>"}}},
      {"git clone", "git clone -q $L/repo $D/clone && git -C $D/clone log --oneline && git -C $D/clone status --short",
       {"initial import"},
       {{"clone/README.md", "first line\n"}, {"clone/lib/x.c", "int x;\n"}, {"clone/.git/HEAD", "ref: refs/heads/main\n"}}},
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
  EXPECT_EQ(read_file(server_->data_dir() + "/outside.txt"), "not the drive's");
}

TEST_P(FtpDrive, ALargeFileKeepsItsSha256BothWays) {
  constexpr size_t kMb = 200;
  const std::string in_sha = write_pattern_file(local("big.in"), kMb, 1);
  server_->put_file("drive/big.server", "");
  const std::string server_sha = write_pattern_file(on_server("big.server"), kMb, 2);
  ASSERT_TRUE(start_drive());
  const size_t from = mark();
  auto r = sh("cp " + shell_word(local("big.in")) + " " + shell_word(at("big.in")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = sh("cp " + shell_word(at("big.server")) + " " + shell_word(local("big.out")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_sha256(local("big.out")), server_sha);
  EXPECT_EQ(settle(from,
                   [&] {
                     const std::string have = read_sha256(on_server("big.in"));
                     return have == in_sha ? "" : "big.in on the server has SHA-256 " + have;
                   }),
            "")
      << output();
}

TEST_P(FtpDrive, APendingUploadWaitsForTheServerAcrossARestart) {
  ASSERT_TRUE(start_drive());
  const size_t before = mark();
  write_file(at("first.txt"), "uploaded at once");
  ASSERT_EQ(settle(before, [&] { return compare_server(remote_, {{"first.txt", "uploaded at once"}}); }), "")
      << output();

  server_->stop();
  const size_t after = mark();
  write_file(at("pending.txt"), "waits for the server");
  drive_->wait_for_line(
      [](const std::string& l) { return l.starts_with("CORVALTINE_STATUS:") && l.find("pending.txt") != std::string::npos; },
      after, std::chrono::seconds(30));
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << output();
  EXPECT_EQ(server_state(on_server("pending.txt")), "<absent>");
  EXPECT_EQ(query("SELECT operation FROM FILES WHERE path = '/pending.txt' AND dirty != 0;"), "write") << output();

  ASSERT_TRUE(server_->restart()) << server_->skip_reason();
  ASSERT_TRUE(start_drive());
  EXPECT_EQ(settle(0, [&] { return compare_server(remote_, {{"pending.txt", "waits for the server"}}); }), "")
      << output();
  EXPECT_EQ(drive_->stop(SIGTERM, std::chrono::seconds(120)), 0) << output();
}

// What the server will not do is said, and holds nothing else back: a file it refuses is told once while
// the other files go up, and a folder it will not list is an error (never empty) until it lists it.
TEST_P(FtpDrive, ARefusedFileIsToldOnceAndAFolderTheServerWillNotListIsAnError) {
  server_->put_file("drive/locked/keep.txt", "kept");
  server_->put_file("drive/shut/inner.txt", "inner");
  server_->put_file("drive/unreadable/inner.txt", "inner");
  // The folders belong to root: the login may not write in the first, nor enter the second, nor read the
  // third (which vsftpd answers with a success and no entries).
  for (const char* folder : {"locked", "shut", "unreadable"}) ASSERT_EQ(::chown(on_server(folder).c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(on_server("shut").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(on_server("unreadable").c_str(), 0711), 0);
  ASSERT_TRUE(start_drive());

  ShellResult r;
  for (const char* folder : {"shut", "unreadable"}) {
    SCOPED_TRACE(folder);
    r = sh("ls " + shell_word(at(folder)));
    EXPECT_NE(r.exit_code, 0) << r.out << output();
    EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
  }
  // The server refuses the listing as such (550): a name in the folder is not there to the drive, so
  // that a folder the login may only write in still takes new files.
  r = sh("cat " + shell_word(at("shut/inner.txt")));
  EXPECT_NE(r.exit_code, 0) << r.out;

  const size_t from = mark();
  r = sh("ls " + shell_word(at("locked")) + " && echo refused > " + shell_word(at("locked/new.txt")) +
         " && echo fine > " + shell_word(at("ok.txt")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto told = [](const std::string& l) {
    return l.starts_with("CORVALTINE_BACKGROUND_MESSAGE:") && l.ends_with("/locked/new.txt");
  };
  EXPECT_GE(drive_->wait_for_line(told, from, std::chrono::seconds(60)), 0) << output();
  EXPECT_EQ(settle(from, [&] { return compare_server(remote_, {{"ok.txt", "fine\n"}}); }), "") << output();
  const auto lines = drive_->lines();
  EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(from), lines.end(), told), 1) << output();
  EXPECT_EQ(server_state(on_server("locked/new.txt")), "<absent>");

  // The next access lists the folder the server now lets the login read.
  ASSERT_EQ(::chmod(on_server("shut").c_str(), 0755), 0);
  r = sh("ls " + shell_word(at("shut")) + " && cat " + shell_word(at("shut/inner.txt")));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("inner.txt"), std::string::npos) << r.out;
}

// A folder sent with a file, removed on the server while mounted, then made again by `mkdir -p` over the
// rows the drive still shows, with two files: the server's "not found" for the missing folders has the
// queue make them again, and both files go up.
TEST_P(FtpDrive, AFolderDeletedWhileMountedAndMadeAgainWithTwoFilesGetsThemBoth) {
  ASSERT_TRUE(start_drive());
  const std::string in_drive = "cd " + shell_word(mnt_) + " && ";
  size_t from = mark();
  ASSERT_EQ(sh(in_drive + "mkdir -p x/b/c && echo one > x/b/c/f1").exit_code, 0);
  ASSERT_EQ(settle(from, [&] { return compare_server(remote_, {{"x/b/c/f1", "one\n"}}); }), "") << output();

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
  EXPECT_EQ(query("SELECT count(*) FROM FILES WHERE operation != '' OR dirty != 0;"), "0") << output();
  const auto lines = drive_->lines();
  EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(from), lines.end(),
                          [](const std::string& l) { return l.starts_with("CORVALTINE_BACKGROUND_MESSAGE:"); }),
            0)
      << output();
}

// A server whose disk is full fails an upload part way: that upload is told, the server keeps the old
// version whole and no cut-short file under any name, and what fits still goes up.
TEST_P(FtpDrive, AnUploadTheServersDiskCannotHoldIsToldAndLeavesTheOldVersionWhole) {
  server_->make_dir("drive/small");
  struct stat owner {};
  ASSERT_EQ(::stat(on_server("small").c_str(), &owner), 0);
  testing_support::SmallDisk disk(on_server("small"), "size=4m");
  if (!disk.mounted()) FAIL() << disk.why();
  ASSERT_EQ(::chown(on_server("small").c_str(), owner.st_uid, owner.st_gid), 0);
  ASSERT_EQ(::chmod(on_server("small").c_str(), 0755), 0);
  const std::string old_content = pattern(1 << 20, 3);
  server_->put_file("drive/small/old.bin", old_content);
  write_pattern_file(local("big.bin"), 6, 4);
  ASSERT_TRUE(start_drive());

  const size_t from = mark();
  const ShellResult r = sh("D=" + shell_word(at("small")) + "; cat $D/old.bin > /dev/null && cp " +
                           shell_word(local("big.bin")) + " $D/old.bin && cp " + shell_word(local("big.bin")) +
                           " $D/b3");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (const char* name : {"/small/old.bin", "/small/b3"}) {
    SCOPED_TRACE(name);
    const std::string suffix = name;
    auto told = [&](const std::string& l) {
      return l.starts_with("CORVALTINE_BACKGROUND_MESSAGE:" + suffix);
    };
    EXPECT_GE(drive_->wait_for_line(told, from, std::chrono::seconds(120)), 0) << output();
  }
  EXPECT_EQ(server_state(on_server("small/old.bin")), old_content);
  EXPECT_EQ(server_state(on_server("small/b3")), "<absent>");
  // Between the attempts the queue goes on making (one may be under way now), nothing else is there.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(on_server("small"))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto wait_for = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  wait_for([&] { return names() == std::vector<std::string>{"old.bin"}; });
  EXPECT_EQ(names(), std::vector<std::string>{"old.bin"});

  // What fits still goes up.
  write_file(at("small/ok.txt"), "fits\n");
  wait_for([&] { return server_state(on_server("small/ok.txt")) == "fits\n"; });
  EXPECT_EQ(server_state(on_server("small/ok.txt")), "fits\n") << output();
  EXPECT_EQ(server_state(on_server("small/old.bin")), old_content);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpDrive, ::testing::ValuesIn(kDriveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
