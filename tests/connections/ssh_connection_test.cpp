// The SFTP backend against a real OpenSSH server: file operations, replacement without loss, link
// failures in the middle of transfers, and the exits of the first connect.
#include "connections/ssh_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "core/network_state.h"
#include "fakes/http_fixture.h"
#include "fakes/scripted_parent.h"
#include "platform/folders.h"
#include "servers/sshd_server.h"
#include "support/small_disk.h"
#include "support/test_data.h"
#include "support/test_env.h"

using testing_support::letter_pattern;
using testing_support::read_file;
using testing_support::SshdServer;
using testing_support::write_file;

namespace {

// An upload source over bytes in memory; `hook` runs before each read (to break the link, to fail).
class MemorySource : public UploadSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  int64_t read_at(int64_t offset, char* buffer, int64_t length) override {
    if (hook) {
      int64_t forced = hook(offset);
      if (forced != 0) return forced;
    }
    std::lock_guard lock(mutex_);
    if (offset >= static_cast<int64_t>(data_.size())) return 0;
    int64_t n = std::min<int64_t>(length, static_cast<int64_t>(data_.size()) - offset);
    data_.copy(buffer, static_cast<size_t>(n), static_cast<size_t>(offset));
    return n;
  }
  bool more_may_come() override {
    std::lock_guard lock(mutex_);
    return writing_;
  }
  int32_t mtime() override { return 1600000000; }
  void wait_for_more() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !writing_ || appended_; });
    appended_ = false;
  }
  void start_writing() { writing_ = true; }
  void append(const std::string& more, bool last) {
    std::lock_guard lock(mutex_);
    data_ += more;
    appended_ = true;
    writing_ = !last;
    cv_.notify_all();
  }
  std::function<int64_t(int64_t offset)> hook;  // non-zero answer replaces the read's result

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string data_;
  bool writing_ = false;
  bool appended_ = false;
};

class SSHConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) {
      FAIL() << server_.skip_reason();
    }
    parent_ = std::make_unique<fakes::ScriptedParent>([this](const std::string& line) -> std::optional<std::string> {
      if (line == "CORVALTINE_AUTH_PRIVATEKEY") return server_.user_key();
      if (line.rfind("CORVALTINE_AUTH_PASSWORD:", 0) == 0) return std::string();
      return std::nullopt;
    });
    saved_standalone_ = standalone_mode;
    standalone_mode = false;
    conn_ = make_connection(server_.port());
  }
  void TearDown() override {
    conn_.reset();
    parent_.reset();
    standalone_mode = saved_standalone_;
  }

  std::unique_ptr<SSHConnection> make_connection(int port, const std::string& host = "127.0.0.1",
                                                 int timeout_ms = 5000) {
    auto c = std::make_unique<SSHConnection>();
    c->options = {{"type", "sftp"},          {"id", "0123456789"},       {"host", host},
                  {"port", std::to_string(port)}, {"username", server_.user()}, {"authMethods", "publickey"},
                  {"remotePath", server_.data_dir()}};
    c->set_request_timeout_ms(timeout_ms);
    c->finish_setup();
    return c;
  }
  // Where a drive path lives on the server's disk (the server runs here).
  std::string on_server(const std::string& path) const { return server_.data_dir() + path; }
  // Server-side files made by the test belong to the login user, as the server's own would.
  void put(const std::string& path, const std::string& data) {
    write_file(on_server(path), data);
    if (const passwd* pw = ::getpwnam(server_.user().c_str())) {
      (void)::chown(on_server(path).c_str(), pw->pw_uid, pw->pw_gid);
    }
  }
  std::vector<RepoObject> list(const std::string& folder, bool* ok = nullptr) {
    std::vector<RepoObject> entries;
    ConnectionResult r = conn_->listdir(folder, "", entries);
    if (ok) *ok = r.ok();
    return entries;
  }
  std::string download(const std::string& path, int64_t offset, int64_t length, bool* ok = nullptr) {
    std::string buf(static_cast<size_t>(length), '\0');
    int64_t count = 0;
    ConnectionResult r = conn_->download(path, "", buf.data(), offset, length, 0, &count);
    if (ok) *ok = r.ok();
    buf.resize(static_cast<size_t>(count));
    return buf;
  }
  std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(on_server(folder))) {
      std::string n = e.path().filename();
      if (n.find(".part") != std::string::npos || n.find(".backup") != std::string::npos) names.push_back(n);
    }
    return names;
  }

  SshdServer server_;
  std::unique_ptr<fakes::ScriptedParent> parent_;
  std::unique_ptr<SSHConnection> conn_;
  bool saved_standalone_ = true;
};

TEST(SSHConnectionSetup, RemoteRootAndMethodsFromTheOptions) {
  struct Case {
    const char* remote_path;  // nullptr: option absent
    const char* root;
  } cases[] = {{nullptr, "."}, {"", "."}, {"/data", "/data"}, {"data", "./data"}, {"./data", "./data"},
               {"~", "."},     {"~/data", "./data"}};
  for (const Case& c : cases) {
    SSHConnection conn;
    if (c.remote_path) conn.options["remotePath"] = c.remote_path;
    conn.finish_setup();
    EXPECT_EQ(conn.remote_root(), c.root) << (c.remote_path ? c.remote_path : "(absent)");
    EXPECT_EQ(conn.allowed_methods(), (std::vector<std::string>{"agent", "password", "keyboard-interactive"}));
  }
  SSHConnection conn;
  conn.options = {{"authMethods", "password"}, {"type", "sftp"}, {"id", "ABC"}};
  conn.finish_setup();
  EXPECT_EQ(conn.allowed_methods(), std::vector<std::string>{"password"});
  EXPECT_EQ(conn.known_hosts_file(), platform::local_app_data() + "/Corvaltine/sftp-ABC/known_hosts");
  EXPECT_EQ(conn.root_id(), "");
  EXPECT_EQ(conn.max_cache_filesize(), 500000000);
  EXPECT_EQ(conn.max_cache_size(), 900000000);
}

TEST_F(SSHConnectionTest, FoldersFilesRenamesAndRemovals) {
  conn_->ensure_authorization();
  ASSERT_EQ(conn_->authorized, 1);
  EXPECT_TRUE(conn_->mkdir("docs", "/", 0).ok());
  EXPECT_TRUE(conn_->mkdir("docs", "/", 0).ok()) << "an existing folder counts as created";
  EXPECT_FALSE(conn_->mkdir("x", "/no-such-parent", 0).ok());

  const std::string data = letter_pattern(3 * 1024 * 1024 + 17);
  MemorySource src(data);
  ASSERT_TRUE(conn_->upload_from("/docs/a.bin", src, nullptr).ok());
  EXPECT_EQ(read_file(on_server("/docs/a.bin")), data);
  EXPECT_EQ(std::filesystem::last_write_time(on_server("/docs/a.bin")).time_since_epoch().count() != 0, true);

  auto entries = list("/docs");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.bin");
  EXPECT_EQ(entries[0].size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(entries[0].isdir, 0);
  EXPECT_EQ(entries[0].permissions, 0755);
  EXPECT_EQ(entries[0].mtime, 1600000000);

  // Whole and ranged reads, the second through the handle the first opened.
  bool ok = false;
  EXPECT_EQ(download("/docs/a.bin", 0, static_cast<int64_t>(data.size()), &ok), data);
  EXPECT_TRUE(ok);
  EXPECT_EQ(download("/docs/a.bin", 1000000, 4096, &ok), data.substr(1000000, 4096));
  EXPECT_TRUE(ok);
  // Sequential ranges that arrive out of order, as the kernel's read-ahead sends them: the bytes a
  // request skips serve the request for them, whole and in part.
  EXPECT_EQ(download("/docs/a.bin", 1004096 + 8192, 4096, &ok), data.substr(1004096 + 8192, 4096));
  EXPECT_EQ(download("/docs/a.bin", 1004096, 4096, &ok), data.substr(1004096, 4096));
  EXPECT_EQ(download("/docs/a.bin", 1004096 + 4096, 8192, &ok), data.substr(1004096 + 4096, 8192));
  EXPECT_TRUE(ok);
  EXPECT_EQ(download("/docs/a.bin", 0, 100, &ok), data.substr(0, 100));
  EXPECT_TRUE(ok);
  conn_->close_handle("/docs/a.bin");
  download("/docs/a.bin", static_cast<int64_t>(data.size()) - 10, 100, &ok);
  EXPECT_FALSE(ok) << "a range past the end is not a whole read";
  download("/docs/missing", 0, 10, &ok);
  EXPECT_FALSE(ok);

  // Rename, also onto an existing file (which OpenSSH refuses natively).
  put("/docs/other.txt", "other");
  EXPECT_TRUE(conn_->rename("/docs/a.bin", "", "", "/docs/b.bin", "", false).ok());
  EXPECT_TRUE(conn_->rename("/docs/b.bin", "", "", "/docs/other.txt", "", false).ok());
  EXPECT_EQ(read_file(on_server("/docs/other.txt")), data);
  EXPECT_FALSE(std::filesystem::exists(on_server("/docs/b.bin")));
  EXPECT_TRUE(leftovers("/docs").empty());

  EXPECT_TRUE(conn_->remove("/docs/other.txt", "", false).ok());
  EXPECT_FALSE(conn_->remove("/docs/other.txt", "", false).ok());
  EXPECT_TRUE(conn_->remove("/docs", "", true).ok());
  EXPECT_TRUE(list("/", &ok).empty());
  EXPECT_TRUE(ok);
  list("/no-such-folder", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(conn_->get_quota(), (std::pair<uint64_t, uint64_t>{10995116277760ULL, 10995116277760ULL}));
}

TEST_F(SSHConnectionTest, LinksShowAsTheirTargets) {
  ASSERT_EQ(::mkdir(on_server("/folder").c_str(), 0755), 0);
  put("/file.txt", std::string(5000, 'x'));
  std::filesystem::create_directory_symlink(on_server("/folder"), on_server("/to-folder"));
  std::filesystem::create_symlink(on_server("/file.txt"), on_server("/to-file"));
  std::map<std::string, RepoObject> by_name;
  for (auto& e : list("/")) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["to-folder"].isdir, 1);
  EXPECT_EQ(by_name["to-file"].isdir, 0);
  EXPECT_EQ(by_name["to-file"].size, 5000) << "the target's size, not the link's";
}

// A folder that names more entries than a listing may hold fails to list instead of growing without end.
TEST_F(SSHConnectionTest, AListingLongerThanTheBoundFails) {
  ASSERT_EQ(::mkdir(on_server("/many").c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i) put("/many/f" + std::to_string(i), "x");
  bool ok = false;
  EXPECT_EQ(list("/many", &ok).size(), 5u);
  EXPECT_TRUE(ok);
  ReplyLimits limits = reply_limits();
  limits.listing_entries = 4;  // "." and ".." count: a server could send nothing else
  http_test::ScopedReplyLimits small(limits);
  EXPECT_TRUE(list("/many", &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(list("/", &ok).size() >= 1);
  EXPECT_TRUE(ok);
}

// Listings keep several requests in flight and read some answers only at the next request: folders of
// more names than one answer holds (OpenSSH sends 100 at a time), empty and missing folders, one after
// another, each get exactly their own entries. A server that allows one channel per connection lists
// over the file channel instead.
TEST_F(SSHConnectionTest, ListingsInARowGetTheirOwnEntries) {
  ASSERT_EQ(::mkdir(on_server("/big").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(on_server("/empty").c_str(), 0755), 0);
  std::set<std::string> big;
  for (int i = 0; i < 250; ++i) {
    big.insert("f" + std::to_string(i));
    put("/big/f" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
  }
  put("/small", "s");
  auto names = [](const std::vector<RepoObject>& entries) {
    std::set<std::string> out;
    for (const RepoObject& e : entries) out.insert(e.name);
    return out;
  };
  auto check = [&](SSHConnection& c, const std::string& label) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(label + " round " + std::to_string(round));
      std::vector<RepoObject> entries;
      ASSERT_TRUE(c.listdir("/big", "", entries).ok());
      EXPECT_EQ(entries.size(), 250u);
      EXPECT_EQ(names(entries), big);
      for (const RepoObject& e : entries) EXPECT_EQ(e.size, std::stoll(e.name.substr(1)));
      entries.clear();
      EXPECT_EQ(c.listdir("/no-such-folder", "", entries).code, RESULT_NOT_FOUND);
      EXPECT_TRUE(entries.empty());
      ASSERT_TRUE(c.listdir("/empty", "", entries).ok());
      EXPECT_TRUE(entries.empty());
      RepoObject small;
      EXPECT_TRUE(c.stat("/small", "", small).ok());
      ASSERT_TRUE(c.listdir("/", "", entries).ok());
      EXPECT_EQ(names(entries), (std::set<std::string>{"big", "empty", "small"}));
    }
  };
  check(*conn_, "own channel");

  SshdServer one_channel(testing_support::SshdOptions{.max_sessions = 1});
  ASSERT_TRUE(one_channel.running()) << one_channel.skip_reason();
  parent_.reset();  // one parent channel at a time
  parent_ = std::make_unique<fakes::ScriptedParent>([&](const std::string& line) -> std::optional<std::string> {
    if (line == "CORVALTINE_AUTH_PRIVATEKEY") return one_channel.user_key();
    return std::nullopt;
  });
  auto c = make_connection(one_channel.port());
  check(*c, "one channel");
}

TEST_F(SSHConnectionTest, FailedOverwriteKeepsTheOldFile) {
  put("/keep.txt", "old content");
  MemorySource failing(letter_pattern(3 * 1024 * 1024));
  failing.hook = [](int64_t offset) -> int64_t { return offset >= 1024 * 1024 ? -1 : 0; };
  EXPECT_FALSE(conn_->upload_from("/keep.txt", failing, nullptr).ok());
  EXPECT_EQ(read_file(on_server("/keep.txt")), "old content");
  EXPECT_TRUE(leftovers("/").empty());

  MemorySource good("new content");
  EXPECT_TRUE(conn_->upload_from("/keep.txt", good, nullptr).ok());
  EXPECT_EQ(read_file(on_server("/keep.txt")), "new content");
  EXPECT_TRUE(leftovers("/").empty());
}

TEST_F(SSHConnectionTest, RefusedUploadsTemporaryNamesAndPartialUploadsLeftBehind) {
  // A folder the login may not write to: the upload is refused as forbidden and leaves nothing.
  ASSERT_EQ(::mkdir(on_server("/locked").c_str(), 0755), 0);
  if (const passwd* pw = ::getpwnam(server_.user().c_str())) {
    ASSERT_EQ(::chown(on_server("/locked").c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  ASSERT_EQ(::chmod(on_server("/locked").c_str(), 0555), 0);
  MemorySource refused("refused");
  EXPECT_EQ(conn_->upload_from("/locked/a.txt", refused, nullptr).code, RESULT_FORBIDDEN);
  EXPECT_TRUE(leftovers("/locked").empty());
  ASSERT_EQ(::chmod(on_server("/locked").c_str(), 0755), 0);

  // Listings leave out the temporary file of an upload on its way, which the drive's list of them names,
  // and only such names: a name of the same form the list does not hold is not this drive's, and a
  // user's file like any other, also after its own upload.
  put("/report.txt", "r");
  put("/report.txt.0A1B2C3D4E.part", "not this drive's");
  put("/notes.part", "a file of its own");
  MemorySource movie("movie");
  ASSERT_TRUE(conn_->upload_from("/movie.1700000000.part", movie, nullptr).ok());
  MemorySource growing("first part;");
  growing.start_writing();
  std::thread upload([&] { EXPECT_TRUE(conn_->upload_from("/growing.txt", growing, nullptr).ok()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (leftovers("/").size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> names;
  for (const auto& e : list("/")) names.push_back(e.name);
  growing.append("", true);
  upload.join();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"locked", "movie.1700000000.part", "notes.part", "report.txt",
                                             "report.txt.0A1B2C3D4E.part"}));
  EXPECT_EQ(read_file(on_server("/growing.txt")), "first part;");

  // A temporary file a crash left (named in the drive's list of them) goes at the next connection;
  // one the list does not name is not this drive's and stays.
  put("/left.bin.0123456789.part", "cut short");
  const std::string folder = platform::local_app_data() + "/Corvaltine/sftp-0123456789";
  std::filesystem::create_directories(folder);
  write_file(folder + "/partial_uploads", server_.data_dir() + "/left.bin.0123456789.part\n");
  auto next = make_connection(server_.port());
  next->ensure_authorization();
  ASSERT_EQ(next->authorized, 1);
  EXPECT_FALSE(std::filesystem::exists(on_server("/left.bin.0123456789.part")));
  EXPECT_TRUE(std::filesystem::exists(on_server("/report.txt.0A1B2C3D4E.part")));
  EXPECT_EQ(read_file(folder + "/partial_uploads"), "");

  // A finished upload leaves its name off the list.
  MemorySource good("done");
  ASSERT_TRUE(next->upload_from("/done.txt", good, nullptr).ok());
  EXPECT_EQ(read_file(folder + "/partial_uploads"), "");
}

// A name up to the 255 bytes servers take goes up and is replaced whole: the temporary name beside it,
// and the name the old version is moved aside to (OpenSSH will not rename over a file), are cut to fit.
TEST_F(SSHConnectionTest, ANameOfUpTo255BytesGoesUpAndIsReplacedWhole) {
  for (size_t length : {239, 240, 250, 255}) {
    SCOPED_TRACE(length);
    const std::string name = "/" + std::string(length - 4, 'n') + ".txt";
    MemorySource first("first");
    MemorySource second("second");
    ASSERT_TRUE(conn_->upload_from(name, first, nullptr).ok());
    ASSERT_TRUE(conn_->upload_from(name, second, nullptr).ok());
    EXPECT_EQ(read_file(on_server(name)), "second");
  }
  EXPECT_TRUE(leftovers("/").empty());
}

// The processes below `root` (the server's sessions), read from /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid) == 1) parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1 && parent.count(up) != 0; up = parent[up]) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The server's open handles of `folder`: its sessions' descriptors that name it.
int server_handles_of(pid_t server, const std::string& folder) {
  int n = 0;
  for (pid_t pid : descendants(server)) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == folder) ++n;
    }
  }
  return n;
}

// A listing ends without waiting for the answer to its folder's close, which a later request reads.
// Listings many times over, between other requests that read those answers, each see the whole folder,
// and the server never holds more than the one folder handle of the last listing, none once the
// connection is gone.
TEST_F(SSHConnectionTest, ListingsCloseTheirFoldersOnTheServer) {
  ASSERT_TRUE(conn_->mkdir("/walk", "", 0).ok());
  for (int i = 0; i < 5; ++i) put("/walk/f" + std::to_string(i), "data" + std::to_string(i));
  const std::string folder = std::filesystem::canonical(on_server("/walk"));
  for (int round = 0; round < 300; ++round) {
    bool ok = false;
    EXPECT_EQ(list("/walk", &ok).size(), 5u) << round;
    EXPECT_TRUE(ok) << round;
    if (round % 3 == 1) {
      EXPECT_EQ(download("/walk/f2", 0, 5), "data2") << round;
    } else if (round % 3 == 2) {
      RepoObject entry;
      EXPECT_TRUE(conn_->stat("/walk/f3", "", entry).ok()) << round;
      EXPECT_EQ(entry.size, 5) << round;
    }
    if (round % 50 == 0) {
      EXPECT_LE(server_handles_of(server_.pid(), folder), 1) << round;
    }
  }
  EXPECT_LE(server_handles_of(server_.pid(), folder), 1);
  conn_.reset();
  for (int i = 0; i < 100 && server_handles_of(server_.pid(), folder) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server_handles_of(server_.pid(), folder), 0);
}

// A server whose disk is full refuses a write while more are on their way: the upload fails at once as
// "server full", its temporary file goes, and the link stays in step for the next request (no timeout,
// no new login). The server's session is held still at first, so that the client fills the channel's
// window and a refusal meets requests still in flight.
TEST_F(SSHConnectionTest, AWriteAFullServerRefusesFailsAtOnceAndKeepsTheLink) {
  testing_support::SmallDisk disk(on_server("/full"), "size=4m");
  if (!disk.mounted()) GTEST_FAIL() << disk.why();
  if (const passwd* pw = ::getpwnam(server_.user().c_str())) {
    ASSERT_EQ(::chown(on_server("/full").c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  ASSERT_TRUE(conn_->get_quota().first > 0);  // connected
  const int dropped = conn_->links_dropped.load();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Room for less than half the server's window.
    write_file(on_server("/full/filler"), std::string(3 * 1024 * 1024 + 512 * 1024, 'f'));
    const std::vector<pid_t> sessions = descendants(server_.pid());
    for (pid_t pid : sessions) ::kill(pid, SIGSTOP);
    MemorySource big(letter_pattern(24 * 1024 * 1024));
    ConnectionResult r;
    std::thread upload([&] { r = conn_->upload_from("/full/big.bin", big, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window fills meanwhile
    for (pid_t pid : sessions) ::kill(pid, SIGCONT);
    upload.join();
    EXPECT_TRUE(r.server_full()) << r.code;
    EXPECT_TRUE(r.refused());
    EXPECT_TRUE(leftovers("/full").empty());
    EXPECT_EQ(conn_->links_dropped.load(), dropped);
    bool listed = false;
    list("/full", &listed);
    EXPECT_TRUE(listed);
    EXPECT_EQ(conn_->links_dropped.load(), dropped);
    ::unlink(on_server("/full/filler").c_str());
  }
  MemorySource small("fits");
  EXPECT_TRUE(conn_->upload_from("/full/small.txt", small, nullptr).ok());
  EXPECT_EQ(read_file(on_server("/full/small.txt")), "fits");
  EXPECT_EQ(conn_->links_dropped.load(), dropped);
}

TEST_F(SSHConnectionTest, FailedRenameTouchesNoOtherFile) {
  put("/existing.txt", "unrelated");
  EXPECT_FALSE(conn_->rename("/missing.txt", "", "", "/existing.txt", "", false).ok());
  EXPECT_EQ(read_file(on_server("/existing.txt")), "unrelated");
  EXPECT_TRUE(leftovers("/").empty());
}

TEST_F(SSHConnectionTest, UploadOfAFileStillBeingWritten) {
  MemorySource growing("first part;");
  growing.start_writing();
  std::thread writer([&] {
    growing.append("second part;", false);
    growing.append(letter_pattern(2 * 1024 * 1024), true);
  });
  ConnectionResult r = conn_->upload_from("/growing.bin", growing, nullptr);
  writer.join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(read_file(on_server("/growing.bin")), "first part;second part;" + letter_pattern(2 * 1024 * 1024));
}

TEST_F(SSHConnectionTest, DroppedLinkMidTransferIsResumedWithoutLoss) {
  const std::string data = letter_pattern(4 * 1024 * 1024);
  MemorySource src(data);
  bool dropped = false;
  src.hook = [&](int64_t offset) -> int64_t {
    if (offset >= 2 * 1024 * 1024 && !dropped) {
      dropped = true;
      server_.drop_connections();
    }
    return 0;
  };
  ASSERT_TRUE(conn_->upload_from("/big.bin", src, nullptr).ok());
  EXPECT_TRUE(dropped);
  EXPECT_EQ(read_file(on_server("/big.bin")), data);
  EXPECT_TRUE(leftovers("/").empty());

  bool ok = false;
  EXPECT_EQ(download("/big.bin", 0, 1024 * 1024, &ok), data.substr(0, 1024 * 1024));
  server_.drop_connections();
  EXPECT_EQ(download("/big.bin", 1024 * 1024, 2 * 1024 * 1024, &ok), data.substr(1024 * 1024, 2 * 1024 * 1024));
  EXPECT_TRUE(ok) << "the read handle of the lost session is replaced";
  server_.drop_connections();
  EXPECT_EQ(list("/", &ok).size(), 1u);
  EXPECT_TRUE(ok);
}

// The kernel's requests of a sequential reader: 128 KiB each, two at a time and not always in order.
// They ramp up the read-ahead (and its background reads); every request must still get its own bytes,
// also across a lost link, a jump back, the end of the file and a file replaced after its handle closed.
TEST_F(SSHConnectionTest, SequentialReadsInAnyOrderGetTheirOwnBytes) {
  constexpr int64_t kChunk = 128 * 1024;
  const std::string data = letter_pattern(29 * 1024 * 1024 + 777);
  const auto size = static_cast<int64_t>(data.size());
  put("/seq.bin", data);
  auto read = [&](int64_t offset, int64_t length, bool* ok) {
    std::string buf(static_cast<size_t>(length), '\0');
    int64_t count = 0;
    *ok = conn_->download("/seq.bin", "", buf.data(), offset, length, size, &count).ok();
    buf.resize(static_cast<size_t>(count));
    return buf;
  };
  bool ok = false;
  for (int64_t at = 0; at < size; at += 2 * kChunk) {
    if (at == 16 * 1024 * 1024) server_.drop_connections();  // while the background read-ahead runs
    for (int64_t offset : {at + kChunk, at}) {
      if (offset >= size) continue;
      const int64_t length = std::min(kChunk, size - offset);
      ASSERT_EQ(read(offset, length, &ok), data.substr(static_cast<size_t>(offset), static_cast<size_t>(length)))
          << "at " << offset;
      EXPECT_TRUE(ok);
    }
  }
  EXPECT_EQ(read(kChunk, 3 * kChunk, &ok), data.substr(kChunk, 3 * kChunk)) << "a jump back";
  EXPECT_TRUE(ok);
  EXPECT_EQ(read(size - 10, 100, &ok), data.substr(static_cast<size_t>(size - 10))) << "past the end";
  EXPECT_FALSE(ok);

  conn_->close_handle("/seq.bin");
  std::string changed = data;
  std::reverse(changed.begin(), changed.end());
  put("/seq.bin", changed);
  for (int64_t at = 0; at < size; at += kChunk) {
    const int64_t length = std::min(kChunk, size - at);
    ASSERT_EQ(read(at, length, &ok), changed.substr(static_cast<size_t>(at), static_cast<size_t>(length)))
        << "at " << at;
  }
  conn_->close_handle("/seq.bin");
}

TEST_F(SSHConnectionTest, ServerDownAfterStartLeavesTheDriveRunning) {
  conn_->ensure_authorization();
  ASSERT_EQ(conn_->authorized, 1);
  server_.stop();
  bool ok = true;
  list("/", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(conn_->authorized, 0);
  server_.restart();
  ASSERT_TRUE(server_.running());
  list("/", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(conn_->authorized, 1);
}

// No answer at all is a transport failure (tried again, told to nobody); what the server answers is not.
TEST_F(SSHConnectionTest, ChangesWhileTheServerIsDownAreTransportFailures) {
  conn_->ensure_authorization();
  ASSERT_EQ(conn_->authorized, 1);
  EXPECT_EQ(conn_->mkdir("x", "/no-such-parent", 0).code, RESULT_FAILURE);
  ASSERT_TRUE(conn_->mkdir("docs", "/", 0).ok());
  server_.stop();
  MemorySource src("content");
  EXPECT_EQ(conn_->upload_from("/docs/a.txt", src, nullptr).code, RESULT_TRANSPORT);
  EXPECT_EQ(conn_->mkdir("more", "/", 0).code, RESULT_TRANSPORT);
  EXPECT_EQ(conn_->rename("/docs", "", "", "/moved", "", true).code, RESULT_TRANSPORT);
  EXPECT_EQ(conn_->remove("/docs", "", true).code, RESULT_TRANSPORT);
  server_.restart();
  ASSERT_TRUE(server_.running());
  EXPECT_TRUE(conn_->remove("/docs", "", true).ok());
}

TEST_F(SSHConnectionTest, EveryAuthorizationSetsTheNetworkOnline) {
  struct Restore {
    ~Restore() { network_online = 1; }
  } restore;
  // The first connect, and a reconnection after the link broke while the drive counted as offline.
  network_online = 0;
  conn_->ensure_authorization();
  ASSERT_EQ(conn_->authorized, 1);
  EXPECT_EQ(network_online.load(), 1);
  network_online = 0;
  server_.drop_connections();
  bool ok = false;
  list("/", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(network_online.load(), 1);
}

// A folder listed before answers from its rows while a background listing runs: asking for the
// connection then must not wait for the session, which that listing holds until its answer comes.
TEST_F(SSHConnectionTest, AuthorizationOfALiveSessionDoesNotWaitForAListingInFlight) {
  conn_ = make_connection(server_.port(), "127.0.0.1", 120000);  // the paused server's answer is awaited
  conn_->ensure_authorization();
  ASSERT_EQ(conn_->authorized, 1);
  server_.pause_connections(true);
  struct Resume {
    SshdServer& server;
    ~Resume() { server.pause_connections(false); }
  } resume{server_};
  std::atomic<bool> listed{false};
  bool ok = false;
  std::thread listing([&] {
    list("/", &ok);
    listed = true;
  });
  // Time for the listing to take the session and send its request (it cannot end while paused).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::mutex m;
  std::condition_variable cv;
  bool asked = false;
  std::thread asking([&] {
    conn_->ensure_authorization();
    std::lock_guard lock(m);
    asked = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    // Not a measure of speed: a bound on how long the paused listing is kept waiting when the call hangs.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }))
        << "the authorization waited for the listing in flight";
  }
  EXPECT_FALSE(listed.load());
  server_.pause_connections(false);
  asking.join();
  listing.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(conn_->authorized, 1);
}

TEST_F(SSHConnectionTest, FirstConnectEndsTheProcessWhenTheServerIsOutOfReach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int closed_port = testing_support::free_port();
  EXPECT_EXIT(make_connection(closed_port)->ensure_authorization(), testing::ExitedWithCode(2), "failed to connect");
  EXPECT_EXIT(make_connection(server_.port(), "no-such-host.invalid")->ensure_authorization(),
              testing::ExitedWithCode(1), "getaddrinfo: ");
}

}  // namespace
