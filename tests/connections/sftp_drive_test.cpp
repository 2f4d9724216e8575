// A whole drive of type "sftp" against a real OpenSSH server: `Qorm::init` builds it, and every step goes
// through the `fs_operations` entries as the driver calls them. Listings, cold and warm reads, writes,
// uploads and name-space changes are each checked in the server's own folder.
//
// The queue worker is stopped once the drive is up and the queue is stepped here pass by pass; the
// drive's clock runs waits 100 times faster and can be moved forward so that pending rows come due.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/nativity.h"
#include "core/connection.h"
#include "fakes/line_sink.h"
#include "fs/files_db.h"
#include "fs/fs_operations.h"
#include "fs/operation_queue.h"
#include "fs/qorm.h"
#include "platform/clock.h"
#include "servers/sshd_server.h"
#include "support/test_data.h"
#include "support/test_env.h"

namespace {

using testing_support::AgentSocket;
using testing_support::letter_pattern;
using testing_support::read_file;
using testing_support::SshAgent;
using testing_support::SshdServer;

// Waits scaled down 100 times; wall time can be moved forward by the test.
class DriveClock : public platform::ScaledClock {
 public:
  DriveClock() : ScaledClock(100) {}
  int64_t unix_now() override { return ScaledClock::unix_now() + offset_.load(); }
  void advance(int64_t seconds) { offset_ += seconds; }

 private:
  std::atomic<int64_t> offset_{0};
};

const std::string kUnicodeName = "Ünïcode café 文件 ✓.txt";
const std::string kBig = letter_pattern(3 * 1024 * 1024 + 17);  // more than one SFTP request each way

class SftpDrive : public testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) FAIL() << server_.skip_reason();
    platform::set_clock(&clock_);
    saved_standalone_ = standalone_mode;
    standalone_mode = false;

    put_dir("/docs");
    put_dir("/docs/nested");
    put_dir("/With Spaces");
    put("/readme.txt", "hello from the server\n");
    put("/docs/small.txt", "small remote file");
    put("/docs/big.bin", kBig);
    put("/docs/nested/deep.txt", "deep");
    put("/With Spaces/" + kUnicodeName, "unicode content ✓");
    put("/docs/empty.txt", "");
  }
  void TearDown() override {
    qorm_.reset();
    agent_env_.reset();
    standalone_mode = saved_standalone_;
    platform::set_clock(nullptr);
  }

  // Builds the drive. "agent" logs in with the key held by an ssh-agent; "publickey" with the key file
  // the controlling application names when asked.
  void build(const std::string& method) {
    static int n = 0;
    id_ = "sftp-drive-" + std::to_string(++n) + "-" + std::to_string(::getpid());
    // A refused first login ends the process: make sure the credentials are in place first.
    if (method == "agent") {
      ASSERT_TRUE(agent_.running());
      ASSERT_TRUE(agent_.add(server_.user_key()));
      agent_env_ = std::make_unique<AgentSocket>(agent_.socket());
    } else {
      std::string replies;
      for (int i = 0; i < 50; ++i) replies += server_.user_key() + "\n";  // one per (re)connection
      parent_in_.str(replies);
    }
    qorm_ = std::make_unique<Qorm>();
    qorm_->options = {{"type", "sftp"},
                      {"id", id_},
                      {"host", "127.0.0.1"},
                      {"port", std::to_string(server_.port())},
                      {"username", server_.user()},
                      {"authMethods", method},
                      {"remotePath", server_.data_dir()},
                      {"mountPath", "/mnt/drive"}};
    qorm_->parent_out = &lines_.stream();
    qorm_->make_parent_channel = Nativity::make;
    qorm_->parent_in = &parent_in_;
    ASSERT_EQ(qorm_->init(), 0);
    ASSERT_EQ(qorm_->connection->authorized, 1) << server_.log();
    qorm_->operation_queue->stop();  // the test steps the queue itself
    install_fuse_operations(qorm_.get());
  }

  // ---- The server's side
  std::string on_server(const std::string& path) const { return server_.data_dir() + path; }
  void own(const std::string& path) {
    if (const passwd* pw = ::getpwnam(server_.user().c_str())) {
      (void)::chown(on_server(path).c_str(), pw->pw_uid, pw->pw_gid);
    }
  }
  void put(const std::string& path, const std::string& data) {
    testing_support::write_file(on_server(path), data);
    own(path);
  }
  void put_dir(const std::string& path) {
    ::mkdir(on_server(path).c_str(), 0755);
    own(path);
  }
  bool server_has(const std::string& path) const { return std::filesystem::exists(on_server(path)); }
  bool server_dir(const std::string& path) const { return std::filesystem::is_directory(on_server(path)); }
  std::set<std::string> server_names(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(on_server(folder))) names.insert(e.path().filename());
    return names;
  }

  // ---- The drive's side, through the operations table
  std::map<std::string, struct stat> list(const std::string& folder) {
    std::map<std::string, struct stat> entries;
    fs::fuse_file_info fi{};
    EXPECT_EQ(fs_operations.opendir(folder.c_str(), &fi), 0) << folder;
    auto filler = [](void* buf, const char* name, const struct stat* st, off_t) -> int {
      (*static_cast<std::map<std::string, struct stat>*>(buf))[name] = *st;
      return 0;
    };
    EXPECT_EQ(fs_operations.readdir(folder.c_str(), &entries, filler, 0, &fi), 0) << folder;
    EXPECT_EQ(fs_operations.releasedir(folder.c_str(), &fi), 0) << folder;
    entries.erase(".");
    entries.erase("..");
    return entries;
  }
  std::set<std::string> names(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& [name, st] : list(folder)) out.insert(name);
    return out;
  }
  // The whole file, read in pieces of `piece` bytes.
  std::string read_all(const std::string& path, size_t piece = 128 * 1024) {
    struct stat st {};
    int rc = fs_operations.getattr(path.c_str(), &st);  // the kernel's lookup comes first
    if (rc != 0) return "<getattr " + std::to_string(rc) + ">";
    fs::fuse_file_info fi{};
    rc = fs_operations.open(path.c_str(), &fi);
    if (rc != 0) return "<open " + std::to_string(rc) + ">";
    std::string out;
    std::string buf(piece, '\0');
    for (;;) {
      rc = fs_operations.read(path.c_str(), buf.data(), piece, static_cast<off_t>(out.size()), &fi);
      if (rc <= 0) break;
      out.append(buf.data(), static_cast<size_t>(rc));
    }
    EXPECT_EQ(fs_operations.release(path.c_str(), &fi), 0) << path;
    if (rc < 0) return "<read " + std::to_string(rc) + ">";
    return out;
  }
  // Writes `data` at `offset`: into a new file (create) or an existing one (open).
  void write(const std::string& path, const std::string& data, int64_t offset = 0, bool create = false) {
    fs::fuse_file_info fi{};
    if (create) {
      ASSERT_EQ(fs_operations.create(path.c_str(), 0644, &fi), 0) << path;
    } else {
      struct stat st {};
      ASSERT_EQ(fs_operations.getattr(path.c_str(), &st), 0) << path;  // the kernel's lookup
      fi.flags = 2;
      ASSERT_EQ(fs_operations.open(path.c_str(), &fi), 0) << path;
    }
    for (size_t done = 0; done < data.size();) {
      const size_t n = std::min<size_t>(64 * 1024, data.size() - done);
      int rc = fs_operations.write(path.c_str(), data.data() + done, n, static_cast<off_t>(offset + done), &fi);
      ASSERT_EQ(rc, static_cast<int>(n)) << path;
      done += n;
    }
    EXPECT_EQ(fs_operations.flush(path.c_str(), &fi), 0) << path;
    EXPECT_EQ(fs_operations.release(path.c_str(), &fi), 0) << path;
  }

  // Steps the queue until nothing is left even after every wait has run out.
  void drain() {
    for (int round = 0; round < 20; ++round) {
      clock_.advance(90);
      int processed = 0;
      while (qorm_->operation_queue->run_once() && processed < 1000) ++processed;
      if (processed == 0) return;
    }
    ADD_FAILURE() << "the queue did not settle";
  }
  // Rows that still wait for the remote side.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    FilesDB& db = *qorm_->database;
    std::lock_guard lock(db.table_mutex("FILES"));
    for (const auto& [path, row] : db.table("FILES")) {
      if (row.dirty != 0 || row.sync_state == 1) out.push_back(path + " (" + row.operation + ")");
    }
    return out;
  }

  DriveClock clock_;
  SshdServer server_;
  SshAgent agent_;
  std::unique_ptr<AgentSocket> agent_env_;
  std::istringstream parent_in_;
  fakes::LineSink lines_;
  std::string id_;
  bool saved_standalone_ = true;
  std::unique_ptr<Qorm> qorm_;
};

TEST_F(SftpDrive, ListsTheRootAndSubfoldersAsTheServerHasThem) {
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  auto root = list("/");
  EXPECT_EQ(names("/"), (std::set<std::string>{"docs", "readme.txt", "With Spaces"}));
  ASSERT_TRUE(root.count("docs"));
  EXPECT_TRUE(S_ISDIR(root["docs"].st_mode));
  EXPECT_TRUE(S_ISREG(root["readme.txt"].st_mode));
  EXPECT_EQ(root["readme.txt"].st_size, 22);

  auto docs = list("/docs");
  EXPECT_EQ(names("/docs"), (std::set<std::string>{"big.bin", "empty.txt", "nested", "small.txt"}));
  EXPECT_EQ(docs["big.bin"].st_size, static_cast<off_t>(kBig.size()));
  EXPECT_EQ(docs["empty.txt"].st_size, 0);
  EXPECT_TRUE(S_ISDIR(docs["nested"].st_mode));
  EXPECT_EQ(names("/docs/nested"), std::set<std::string>{"deep.txt"});
  EXPECT_EQ(names("/With Spaces"), std::set<std::string>{kUnicodeName});

  struct stat st {};
  EXPECT_EQ(fs_operations.getattr(("/With Spaces/" + kUnicodeName).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(std::string("unicode content ✓").size()));
  EXPECT_EQ(fs_operations.getattr("/docs/missing.txt", &st), -ENOENT);
  EXPECT_EQ(lines_.count("CORVALTINE_CONNECT_PROGRESS:drive_connected"), 1u);
}

TEST_F(SftpDrive, LogsInWithTheKeyFileTheApplicationNames) {
  ASSERT_NO_FATAL_FAILURE(build("publickey"));
  EXPECT_EQ(lines_.count("CORVALTINE_AUTH_PRIVATEKEY"), 1u);
  EXPECT_EQ(names("/"), (std::set<std::string>{"docs", "readme.txt", "With Spaces"}));
  EXPECT_EQ(read_all("/readme.txt"), "hello from the server\n");
}

// A cold read fetches over SFTP into a cache file in the drive's folder; a warm read answers from that
// file: the server's copy is changed in place (same size and time) and the drive still answers the
// bytes it fetched.
TEST_F(SftpDrive, ReadsColdThroughSftpAndWarmFromTheCacheFile) {
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  struct Case {
    std::string path;
    std::string content;
    size_t piece;
  } cases[] = {
      {"/readme.txt", "hello from the server\n", 7},
      {"/docs/small.txt", "small remote file", 4096},
      {"/docs/big.bin", kBig, 300 * 1024},
      {"/docs/nested/deep.txt", "deep", 1},
      {"/With Spaces/" + kUnicodeName, "unicode content ✓", 5},
      {"/docs/empty.txt", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qorm_->database->cache_files().cache_path(c.path), "") << "nothing cached before the first read";
    EXPECT_EQ(read_all(c.path, c.piece), c.content);

    const std::string cache = qorm_->database->cache_files().cache_path(c.path);
    if (!c.content.empty()) {
      ASSERT_FALSE(cache.empty());
      EXPECT_EQ(cache.rfind(qorm_->drive_folder + "/", 0), 0u) << cache;
      EXPECT_EQ(read_file(cache), c.content);
    }

    // The server's bytes change under the drive; the cached ones are answered.
    struct stat before {};
    ASSERT_EQ(::stat(on_server(c.path).c_str(), &before), 0);
    std::string changed = c.content;
    for (char& ch : changed) ch = ch == 'X' ? 'Y' : 'X';
    testing_support::write_file(on_server(c.path), changed);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, on_server(c.path).c_str(), times, 0), 0);
    EXPECT_EQ(read_all(c.path, c.piece), c.content) << "a warm read is served from the cache file";
  }
  EXPECT_TRUE(pending().empty()) << "reading queues nothing";
}

// New files and overwrites reach the server byte for byte once the queue has run.
TEST_F(SftpDrive, WritesAreUploadedByteForByte) {
  const std::string cold_big = letter_pattern(2 * 1024 * 1024 + 5, 11);
  put("/cold big.bin", cold_big);
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  ASSERT_EQ(names("/docs").count("small.txt"), 1u);
  ASSERT_EQ(names("/With Spaces").size(), 1u);
  struct Case {
    std::string path;
    std::string data;
    int64_t offset;
    bool create;
    std::string expected;  // on the server afterwards
  } cases[] = {
      {"/new.txt", "a new file in the root", 0, true, "a new file in the root"},
      {"/docs/nested/new.bin", letter_pattern(200000, 3), 0, true, letter_pattern(200000, 3)},
      {"/docs/large new.bin", kBig, 0, true, kBig},
      {"/With Spaces/nouveau fichier é ✓.txt", "unicode name ✓", 0, true, "unicode name ✓"},
      {"/readme.txt", "HELLO", 0, false, "HELLO from the server\n"},        // overwrite of a cold file
      {"/docs/small.txt", " and more", 17, false, "small remote file and more"},  // appended
      {"/With Spaces/" + kUnicodeName, "UNI", 0, false, "UNIcode content ✓"},
      // Never read: the bytes around the write come from the server before the upload.
      {"/cold big.bin", "PATCH", 1536 * 1024, false, cold_big.substr(0, 1536 * 1024) + "PATCH" +
                                                          cold_big.substr(1536 * 1024 + 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_NO_FATAL_FAILURE(write(c.path, c.data, c.offset, c.create));
    EXPECT_EQ(read_all(c.path), c.expected) << "the drive shows its own write at once";
  }
  // An overwrite of a file that was read (cached) before.
  ASSERT_EQ(read_all("/docs/big.bin"), kBig);
  std::string big_after = kBig;
  big_after.replace(1024 * 1024 - 3, 6, "MIDDLE");
  ASSERT_NO_FATAL_FAILURE(write("/docs/big.bin", "MIDDLE", 1024 * 1024 - 3));

  EXPECT_FALSE(pending().empty());
  drain();
  EXPECT_TRUE(pending().empty()) << testing::PrintToString(pending());
  EXPECT_GE(lines_.count("CORVALTINE_STATUS:Up to date"), 1u);
  for (const Case& c : cases) EXPECT_EQ(read_file(on_server(c.path)), c.expected) << c.path;
  EXPECT_EQ(read_file(on_server("/docs/big.bin")), big_after);
  // No temporary copies are left beside the uploads.
  for (const char* folder : {"/", "/docs", "/docs/nested", "/With Spaces"}) {
    for (const std::string& name : server_names(folder)) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << folder << "/" << name;
      EXPECT_EQ(name.find(".backup"), std::string::npos) << folder << "/" << name;
    }
  }
  // What the drive lists after the upload agrees.
  auto docs = list("/docs");
  EXPECT_EQ(docs["large new.bin"].st_size, static_cast<off_t>(kBig.size()));
  EXPECT_EQ(read_all("/docs/large new.bin"), kBig);
}

// Folder creation, moves and deletions, one step at a time, each checked on the server.
TEST_F(SftpDrive, NameSpaceChangesReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  ASSERT_EQ(names("/docs").size(), 4u);
  ASSERT_EQ(names("/docs/nested").size(), 1u);
  ASSERT_EQ(names("/With Spaces").size(), 1u);

  struct Step {
    const char* what;
    std::function<int()> action;
    std::vector<std::string> present;  // on the server afterwards (a trailing "/" asks for a folder)
    std::vector<std::string> absent;
    std::map<std::string, std::string> contents;
  };
  const std::string unicode = "/With Spaces/" + kUnicodeName;
  std::vector<Step> steps = {
      {"mkdir", [] { return fs_operations.mkdir("/made", 0755); }, {"/made/"}, {}, {}},
      {"mkdir with spaces and unicode", [] { return fs_operations.mkdir("/made/sous dossier ✓", 0755); },
       {"/made/sous dossier ✓/"}, {}, {}},
      {"rename a file in its folder", [] { return fs_operations.rename("/docs/small.txt", "/docs/renamed.txt"); },
       {"/docs/renamed.txt"}, {"/docs/small.txt"}, {{"/docs/renamed.txt", "small remote file"}}},
      {"move a file to another folder",
       [] { return fs_operations.rename("/readme.txt", "/made/sous dossier ✓/readme moved.txt"); },
       {"/made/sous dossier ✓/readme moved.txt"}, {"/readme.txt"},
       {{"/made/sous dossier ✓/readme moved.txt", "hello from the server\n"}}},
      {"rename a unicode file", [&] { return fs_operations.rename(unicode.c_str(), "/With Spaces/plain.txt"); },
       {"/With Spaces/plain.txt"}, {unicode}, {{"/With Spaces/plain.txt", "unicode content ✓"}}},
      {"rename a folder with its contents", [] { return fs_operations.rename("/docs", "/Documents ✓"); },
       {"/Documents ✓/", "/Documents ✓/nested/", "/Documents ✓/nested/deep.txt", "/Documents ✓/big.bin"},
       {"/docs"}, {{"/Documents ✓/nested/deep.txt", "deep"}, {"/Documents ✓/big.bin", kBig}}},
      {"unlink", [] { return fs_operations.unlink("/Documents ✓/empty.txt"); }, {}, {"/Documents ✓/empty.txt"}, {}},
      {"unlink a unicode name", [] { return fs_operations.unlink("/With Spaces/plain.txt"); }, {"/With Spaces/"},
       {"/With Spaces/plain.txt"}, {}},
      {"rmdir", [] { return fs_operations.rmdir("/With Spaces"); }, {}, {"/With Spaces"}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.action(), 0);
    drain();
    EXPECT_TRUE(pending().empty()) << testing::PrintToString(pending());
    for (const std::string& p : s.present) {
      if (p.back() == '/') {
        EXPECT_TRUE(server_dir(p.substr(0, p.size() - 1))) << p;
      } else {
        EXPECT_TRUE(server_has(p)) << p;
      }
    }
    for (const std::string& p : s.absent) EXPECT_FALSE(server_has(p)) << p;
    for (const auto& [p, content] : s.contents) EXPECT_EQ(read_file(on_server(p)), content) << p;
  }
  EXPECT_EQ(server_names("/"), (std::set<std::string>{"Documents ✓", "made"}));
  EXPECT_EQ(names("/"), (std::set<std::string>{"Documents ✓", "made"}));
  EXPECT_EQ(names("/Documents ✓"), (std::set<std::string>{"big.bin", "nested", "renamed.txt"}));
  EXPECT_EQ(read_all("/Documents ✓/nested/deep.txt"), "deep");

  // A file written into a moved folder lands at the new place.
  ASSERT_NO_FATAL_FAILURE(write("/Documents ✓/nested/after.txt", "after the move", 0, true));
  drain();
  EXPECT_EQ(read_file(on_server("/Documents ✓/nested/after.txt")), "after the move");
}

// Changes that meet each other before the queue runs, and replacements of what the server has.
TEST_F(SftpDrive, ChangesMadeBeforeTheUploadEndWhereTheDriveLeftThem) {
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  ASSERT_EQ(names("/docs").size(), 4u);
  struct Case {
    const char* what;
    std::function<void()> act;
    std::map<std::string, std::string> files;  // on the server afterwards
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      {"an overwrite that truncates first",
       [this] {
         ASSERT_EQ(fs_operations.truncate("/readme.txt", 0), 0);
         write("/readme.txt", "short");
       },
       {{"/readme.txt", "short"}}, {}},
      {"a new file renamed before its upload",
       [this] {
         write("/draft.txt", "draft content", 0, true);
         ASSERT_EQ(fs_operations.rename("/draft.txt", "/final name ✓.txt"), 0);
       },
       {{"/final name ✓.txt", "draft content"}}, {"/draft.txt"}},
      {"a server file changed and then renamed",
       [this] {
         write("/docs/small.txt", "SMALL");
         ASSERT_EQ(fs_operations.rename("/docs/small.txt", "/docs/changed.txt"), 0);
       },
       {{"/docs/changed.txt", "SMALL remote file"}}, {"/docs/small.txt"}},
      {"a rename onto an existing file replaces it",
       [this] {
         struct stat st {};
         ASSERT_EQ(fs_operations.getattr("/docs/nested/deep.txt", &st), 0);  // the kernel's lookup
         ASSERT_EQ(fs_operations.rename("/docs/nested/deep.txt", "/docs/changed.txt"), 0);
       },
       {{"/docs/changed.txt", "deep"}}, {"/docs/nested/deep.txt"}},
      {"a new file deleted before its upload",
       [this] {
         write("/docs/scratch.tmp", "never sent", 0, true);
         ASSERT_EQ(fs_operations.unlink("/docs/scratch.tmp"), 0);
       },
       {}, {"/docs/scratch.tmp"}},
      {"a new folder with a file in it",
       [this] {
         ASSERT_EQ(fs_operations.mkdir("/fresh", 0755), 0);
         write("/fresh/inside.txt", "inside", 0, true);
       },
       {{"/fresh/inside.txt", "inside"}}, {}},
      {"an editor's save: new copy, original aside, copy in place, old one deleted",
       [this] {
         ASSERT_EQ(read_all("/fresh/inside.txt"), "inside");
         write("/fresh/.inside.txt.swp", "saved by the editor", 0, true);
         ASSERT_EQ(fs_operations.rename("/fresh/inside.txt", "/fresh/inside.txt~"), 0);
         ASSERT_EQ(fs_operations.rename("/fresh/.inside.txt.swp", "/fresh/inside.txt"), 0);
         ASSERT_EQ(fs_operations.unlink("/fresh/inside.txt~"), 0);
       },
       {{"/fresh/inside.txt", "saved by the editor"}}, {"/fresh/inside.txt~", "/fresh/.inside.txt.swp"}},
      {"a chain of moves",
       [this] {
         ASSERT_EQ(fs_operations.rename("/fresh/inside.txt", "/fresh/one.txt"), 0);
         ASSERT_EQ(fs_operations.rename("/fresh/one.txt", "/docs/two.txt"), 0);
       },
       {{"/docs/two.txt", "saved by the editor"}}, {"/fresh/inside.txt", "/fresh/one.txt"}},
      {"a deleted file made again under its name",
       [this] {
         ASSERT_EQ(fs_operations.unlink("/docs/two.txt"), 0);
         write("/docs/two.txt", "second life", 0, true);
       },
       {{"/docs/two.txt", "second life"}}, {}},
      {"a moved folder written into before the move reaches the server",
       [this] {
         ASSERT_EQ(fs_operations.rename("/docs", "/moved docs"), 0);
         write("/moved docs/nested/late.txt", "late", 0, true);
       },
       {{"/moved docs/nested/late.txt", "late"}, {"/moved docs/two.txt", "second life"}}, {"/docs"}},
      {"a folder made and removed again",
       [this] {
         ASSERT_EQ(fs_operations.mkdir("/short lived", 0755), 0);
         ASSERT_EQ(fs_operations.rmdir("/short lived"), 0);
       },
       {}, {"/short lived"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.act());
    drain();
    EXPECT_TRUE(pending().empty()) << testing::PrintToString(pending());
    for (const auto& [path, content] : c.files) {
      EXPECT_EQ(read_file(on_server(path)), content) << path;
      EXPECT_EQ(read_all(path), content) << path;
    }
    for (const std::string& path : c.absent) EXPECT_FALSE(server_has(path)) << path;
  }
  // A folder with contents is not removed.
  EXPECT_EQ(fs_operations.rmdir("/moved docs"), -ENOTEMPTY);
  drain();
  EXPECT_TRUE(server_dir("/moved docs"));
  // Nothing else was left behind on either side.
  const std::set<std::string> root{"With Spaces", "final name ✓.txt", "fresh", "moved docs", "readme.txt"};
  EXPECT_EQ(server_names("/"), root);
  EXPECT_EQ(names("/"), root);
  EXPECT_EQ(server_names("/fresh"), std::set<std::string>{});
  EXPECT_EQ(server_names("/moved docs"),
            (std::set<std::string>{"big.bin", "changed.txt", "empty.txt", "nested", "two.txt"}));
  EXPECT_EQ(server_names("/moved docs/nested"), std::set<std::string>{"late.txt"});
}

// The drive picks up what changed on the server once its listing is due again.
TEST_F(SftpDrive, ServerSideChangesShowUpInLaterListings) {
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  ASSERT_EQ(names("/docs"), (std::set<std::string>{"big.bin", "empty.txt", "nested", "small.txt"}));
  put("/docs/added on server.txt", "added");
  std::filesystem::remove(on_server("/docs/empty.txt"));
  const std::set<std::string> expected{"added on server.txt", "big.bin", "nested", "small.txt"};
  // A folder listed before answers from its rows and is listed again in the background; a new
  // listing is due after 5 s, which the drive's clock makes pass here.
  std::set<std::string> seen;
  for (int i = 0; i < 500 && seen != expected; ++i) {
    clock_.advance(6);
    seen = names("/docs");
    if (seen != expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(read_all("/docs/added on server.txt"), "added");
}

// The daemon's own worker (not stepped by the test) uploads and reports "Up to date".
TEST_F(SftpDrive, TheRunningWorkerUploadsAndReportsUpToDate) {
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  qorm_->operation_queue->start_worker();
  ASSERT_EQ(names("/docs").size(), 4u);
  const size_t before = lines_.count("CORVALTINE_STATUS:Up to date");
  ASSERT_NO_FATAL_FAILURE(write("/docs/by worker.txt", "uploaded by the worker", 0, true));
  ASSERT_NO_FATAL_FAILURE(write("/docs/small.txt", "SMALL"));
  clock_.advance(5);  // both rows are due at once
  for (int i = 0; i < 3000 && !(lines_.count("CORVALTINE_STATUS:Up to date") > before && pending().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(lines_.count("CORVALTINE_STATUS:Up to date"), before);
  EXPECT_TRUE(pending().empty()) << testing::PrintToString(pending());
  EXPECT_EQ(read_file(on_server("/docs/by worker.txt")), "uploaded by the worker");
  EXPECT_EQ(read_file(on_server("/docs/small.txt")), "SMALL remote file");
  auto all = lines_.lines();
  EXPECT_NE(std::find(all.begin(), all.end(), "CORVALTINE_ACTIVE"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "CORVALTINE_INACTIVE"), all.end());
  qorm_->operation_queue->stop();
}

// A link the server drops is made again for the next request: reads, uploads and moves go on.
TEST_F(SftpDrive, GoesOnAfterTheServerDropsTheLink) {
  ASSERT_NO_FATAL_FAILURE(build("agent"));
  ASSERT_EQ(read_all("/readme.txt"), "hello from the server\n");
  server_.drop_connections();
  EXPECT_EQ(read_all("/docs/small.txt"), "small remote file");
  ASSERT_NO_FATAL_FAILURE(write("/docs/after drop.txt", "written after the drop", 0, true));
  server_.drop_connections();
  drain();
  EXPECT_TRUE(pending().empty()) << testing::PrintToString(pending());
  EXPECT_EQ(read_file(on_server("/docs/after drop.txt")), "written after the drop");
  ASSERT_EQ(fs_operations.rename("/docs/after drop.txt", "/after drop.txt"), 0);
  server_.drop_connections();
  drain();
  EXPECT_EQ(read_file(on_server("/after drop.txt")), "written after the drop");
  EXPECT_FALSE(server_has("/docs/after drop.txt"));
}

}  // namespace
