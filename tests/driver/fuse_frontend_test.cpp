// The FUSE front-end end to end: a real mount in a temporary folder, real file calls from this process,
// served by the driver library with a callback table over an in-memory tree. Skipped where /dev/fuse
// cannot be opened.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "driver/fake_volume.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/kernel/fuse_frontend.h"
#include "support/as_nobody.h"
#include "support/run_process.h"
#include "support/test_env.h"

namespace driver_test {
namespace {

using testing_support::as_nobody;
using testing_support::TempDir;

// What the requestor check of the adapter sees, and its answer: only the mounting user may open.
std::mutex g_seen_mu;
std::set<std::string> g_seen_sids;
std::atomic<uint32_t> g_largest_write{0};

std::string requestor_sid() {
  HANDLE token = vidoapi::RequestorToken();
  if (token == INVALID_HANDLE_VALUE) return "error";
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<uint8_t> buffer(needed);
  std::string sid = "error";
  char* text = nullptr;
  if (needed && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

DWORD check_requestor() {
  std::string sid = requestor_sid();
  {
    std::lock_guard lock(g_seen_mu);
    g_seen_sids.insert(sid);
  }
  return sid == "S-1-22-1-" + std::to_string(::geteuid()) ? 0 : ERROR_ACCESS_DENIED;
}

DWORD checked_create(Owner o, Info file, Info handle, const WCHAR* name, uint32_t bytes, uint32_t access,
                     uint32_t attrs, uint16_t share) {
  if (DWORD rc = check_requestor()) return rc;
  return fake_create(o, file, handle, name, bytes, access, attrs, share);
}
DWORD checked_open(Owner o, Info file, Info handle, uint32_t count, const WCHAR* name, uint32_t bytes,
                   uint32_t access, uint32_t attrs, uint16_t share, uint32_t disposition) {
  if (DWORD rc = check_requestor()) return rc;
  return fake_open(o, file, handle, count, name, bytes, access, attrs, share, disposition);
}
DWORD counted_write(Owner o, Info file, const void* buffer, const int64_t* offset, uint32_t count, uint32_t* done) {
  uint32_t seen = g_largest_write;
  while (count > seen && !g_largest_write.compare_exchange_weak(seen, count)) {
  }
  return fake_write(o, file, buffer, offset, count, done);
}

bool fuse_usable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Waits (bounded) until `done` holds; the caller asserts it afterwards.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) platform::sleep_for(std::chrono::milliseconds(10));
  return done();
}

std::string slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<" + std::string(std::strerror(errno)) + ">";
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool spill(const std::string& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {"<" + std::string(std::strerror(errno)) + ">"};
  while (dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

const char* const kFusermount = "/usr/bin/fusermount3";

int error_of(int rc) { return rc == 0 ? 0 : errno; }

class FuseDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuse_usable()) FAIL() << "/dev/fuse cannot be opened here: the FUSE front-end is not tested";
    {
      std::lock_guard lock(g_seen_mu);
      g_seen_sids.clear();
    }
    g_largest_write = 0;
    set_processor_count(2);
    kernel::Driver::instance().set_installed(true);
    kernel::enable_fuse_mounts(true, options());
    ASSERT_TRUE(vidoapi::Initialize("Corvaltine5")) << GetLastError();
    ASSERT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id)) << GetLastError();
    table = fs.table();
    table.create_file = checked_create;
    table.open_file = checked_open;
    table.write_file_data = counted_write;
    ASSERT_TRUE(vidoapi::MountVolume(id, &table, 1, 0, 0, 50000, 260, 32767, 4, u"QORM", &fs)) << GetLastError();
    // The driver's own cache, as the class layer selects it at every mount.
    ASSERT_TRUE(vidoapi::SetCacheMode(id, 1, 0)) << GetLastError();
    mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    if (kernel::mount_point_in_use(mnt)) testing_support::run_process({kFusermount, "-uz", mnt});
    link = to_utf16(mnt) + u";Corvaltine;a1-0";
    ASSERT_TRUE(vidoapi::AddMountPoint(id, kShareLink, nullptr, link.c_str())) << GetLastError();
    ASSERT_TRUE(kernel::fuse_mounted(mnt));
  }

  void TearDown() override {
    if (!fuse_usable()) return;
    vidoapi::RemoveMountPoint(id, kShareLink, nullptr, link.c_str());
    EXPECT_FALSE(kernel::fuse_mounted(mnt));
    EXPECT_FALSE(kernel::mount_point_in_use(mnt));
    vidoapi::UnmountStorage(id, TRUE);
    vidoapi::DeleteStorage(id);
    kernel::enable_fuse_mounts(false);
    set_processor_count(0);
  }

  virtual kernel::FuseOptions options() { return {}; }
  std::string at(const std::string& name) const { return mnt + "/" + name; }

  static constexpr uint32_t kShareLink = 0x10040002;  // network-share form, per logon session
  TempDir dir;
  std::string mnt;
  std::u16string link;
  FakeFs fs;
  DriverCallbackTable table{};
  uint32_t id = 0;
};

TEST_F(FuseDrive, FilesAndFoldersGoThroughTheDriver) {
  fs.add(u"\\old.txt", false, "remote content");
  EXPECT_EQ(slurp(at("old.txt")), "remote content");

  ASSERT_TRUE(spill(at("a.txt"), "hello"));
  EXPECT_EQ(fs.content(u"\\a.txt"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_uid, ::geteuid());

  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  EXPECT_TRUE(fs.exists(u"\\d"));
  ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(spill(at("d/in.txt"), "inside"));
  EXPECT_EQ(listing(mnt), (std::set<std::string>{".", "..", "a.txt", "d", "old.txt"}));
  EXPECT_EQ(listing(at("d")), (std::set<std::string>{".", "..", "in.txt"}));

  ASSERT_EQ(::rename(at("a.txt").c_str(), at("d/b.txt").c_str()), 0);
  EXPECT_FALSE(fs.exists(u"\\a.txt"));
  EXPECT_EQ(fs.content(u"\\d\\b.txt"), "hello");
  EXPECT_EQ(slurp(at("d/b.txt")), "hello");

  ASSERT_EQ(::truncate(at("d/b.txt").c_str(), 2), 0);
  EXPECT_EQ(fs.content(u"\\d\\b.txt"), "he");
  EXPECT_EQ(slurp(at("d/b.txt")), "he");

  int before = fs.calls.set_attributes;
  timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("d/b.txt").c_str(), times, 0), 0);
  EXPECT_GT(fs.calls.set_attributes, before);
  EXPECT_TRUE(fs.calls.last_had_write_time);

  EXPECT_EQ(error_of(::rmdir(at("d").c_str())), ENOTEMPTY);
  ASSERT_EQ(::unlink(at("d/b.txt").c_str()), 0);
  ASSERT_EQ(::unlink(at("d/in.txt").c_str()), 0);
  EXPECT_FALSE(fs.exists(u"\\d\\b.txt"));
  ASSERT_EQ(::rmdir(at("d").c_str()), 0);
  EXPECT_FALSE(fs.exists(u"\\d"));
  EXPECT_EQ(error_of(::stat(at("d").c_str(), &st)), ENOENT);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bsize, 512u);
  EXPECT_EQ(vfs.f_blocks, 16u);  // the library's smallest volume
  EXPECT_EQ(vfs.f_bfree, 10u);
  EXPECT_EQ(vfs.f_namemax, 255u);
}

// A listed name the drive cannot open (a character it refuses, a name too long) is left out of the listing
// rather than shown and then refused at every use.
TEST_F(FuseDrive, NamesTheDriveCannotUseAreLeftOutOfListings) {
  fs.add(u"\\ok.txt", false, "fine");
  for (const char16_t* bad : {u"\\new\nline", u"\\tab\there", u"\\bell\x07", u"\\a:b", u"\\why?", u"\\a|b"}) {
    fs.add(bad, false, "unusable");
  }
  fs.add(u"\\" + std::u16string(256, u'x'), false, "too long");
  EXPECT_EQ(listing(mnt), (std::set<std::string>{".", "..", "ok.txt"}));
  EXPECT_EQ(slurp(at("ok.txt")), "fine");
}

TEST_F(FuseDrive, ErrorsComeBackAsErrnos) {
  fs.add(u"\\dir", true);
  fs.add(u"\\dir\\x", false, "x");
  fs.add(u"\\file", false, "f");
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"open of a missing file", [&] { return ::open(at("nope").c_str(), O_RDONLY); }, ENOENT},
      {"mkdir of an existing name", [&] { return ::mkdir(at("file").c_str(), 0755); }, EEXIST},
      {"exclusive create of an existing file", [&] { return ::open(at("file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); }, EEXIST},
      {"rmdir of a folder with files", [&] { return ::rmdir(at("dir").c_str()); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return ::rmdir(at("file").c_str()); }, ENOTDIR},
      {"unlink of a folder", [&] { return ::unlink(at("dir").c_str()); }, EISDIR},
      {"backslash in a name", [&] { return ::open(at("a\\b").c_str(), O_CREAT | O_WRONLY, 0644); }, EINVAL},
      {"colon in a name", [&] { return ::open(at("a:b").c_str(), O_CREAT | O_WRONLY, 0644); }, EINVAL},
      {"star in a folder name", [&] { return ::mkdir(at("a*b").c_str(), 0755); }, EINVAL},
      {"rename onto a refused name", [&] { return ::rename(at("file").c_str(), at("f?le").c_str()); }, EINVAL},
      {"symbolic link", [&] { return ::symlink("file", at("link").c_str()); }, EPERM},
      {"hard link", [&] { return ::link(at("file").c_str(), at("hard").c_str()); }, EPERM},
      {"rename without replacing",
       [&] {
         return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, at("dir/x").c_str(), AT_FDCWD,
                                           at("file").c_str(), RENAME_NOREPLACE));
       },
       EEXIST},
      {"rename of a folder over a file", [&] { return ::rename(at("dir").c_str(), at("file").c_str()); }, ENOTDIR},
  };
  for (const auto& c : cases) {
    errno = 0;
    int rc = c.call();
    if (rc >= 0 && c.expected != 0) ::close(rc);
    EXPECT_EQ(rc < 0 ? errno : 0, c.expected) << c.what;
  }
  EXPECT_EQ(fs.content(u"\\file"), "f");
  EXPECT_TRUE(fs.exists(u"\\dir\\x"));
}

// A file renamed over another reaches the drive as one move that replaces it: a deletion sent first would
// leave neither file where the drive's process ends between the two. An empty folder in the way goes first.
TEST_F(FuseDrive, ARenameOverAFileReplacesItInOneStep) {
  ASSERT_TRUE(spill(at("new"), "new content"));
  ASSERT_TRUE(spill(at("old"), "old content"));
  int deletes = fs.calls.deletes;
  ASSERT_EQ(::rename(at("new").c_str(), at("old").c_str()), 0);
  EXPECT_EQ(fs.calls.deletes, deletes);
  EXPECT_EQ(fs.content(u"\\old"), "new content");
  EXPECT_FALSE(fs.exists(u"\\new"));
  EXPECT_EQ(slurp(at("old")), "new content");

  ASSERT_EQ(::mkdir(at("from").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("to").c_str(), 0755), 0);
  deletes = fs.calls.deletes;
  ASSERT_EQ(::rename(at("from").c_str(), at("to").c_str()), 0);
  EXPECT_EQ(fs.calls.deletes, deletes + 1);
  EXPECT_TRUE(fs.exists(u"\\to"));
  EXPECT_FALSE(fs.exists(u"\\from"));
}

TEST_F(FuseDrive, ReadsAtAndPastTheEndOfFile) {
  fs.add(u"\\ten", false, "0123456789");
  int fd = ::open(at("ten").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    off_t offset;
    size_t count;
    std::string expected;
  } cases[] = {{0, 4, "0123"}, {5, 100, "56789"}, {9, 1, "9"}, {10, 10, ""}, {4096, 10, ""}, {1 << 30, 1, ""}};
  for (const auto& c : cases) {
    std::string buf(c.count, '\0');
    ssize_t n = ::pread(fd, buf.data(), c.count, c.offset);
    ASSERT_GE(n, 0) << "offset " << c.offset << ": " << std::strerror(errno);
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.expected) << "offset " << c.offset;
  }
  ::close(fd);
  EXPECT_EQ(error_of(::truncate(at("ten").c_str(), 3)), 0);
  EXPECT_EQ(slurp(at("ten")), "012");
}

TEST_F(FuseDrive, LargeCopiesArriveWholeInLargeRequests) {
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 8);
  ASSERT_TRUE(spill(at("big"), data));
  EXPECT_EQ(g_largest_write, 1u << 20);
  EXPECT_TRUE(fs.content(u"\\big") == data);
  std::string back = slurp(at("big"));
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  // Pages stay cached between opens while the file is unchanged. The kernel may still drop a few clean
  // pages under load, so the second read asks for little; a cache dropped at open would ask for all of it.
  const uint64_t asked = fs.calls.read_bytes;
  EXPECT_TRUE(slurp(at("big")) == data);
  EXPECT_LT(fs.calls.read_bytes - asked, data.size() / 8);
}

// Who answers a second read of an unchanged file: the kernel's page cache (mode 1), the driver from the
// library's memory cache (mode 2), or, without a cache (mode 0), the file system again.
TEST_F(FuseDrive, TheCacheModeDecidesWhetherASecondReadReachesTheFileSystem) {
  std::string data(200 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 >> 4);
  struct Case {
    uint32_t mode;
    bool second_read_asks;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{0, true}}) {
    ASSERT_TRUE(vidoapi::SetCacheMode(id, c.mode, 1 << 20)) << GetLastError();
    const std::string name = "mode" + std::to_string(c.mode);
    fs.add(u"\\" + to_utf16(name), false, data);
    ASSERT_TRUE(slurp(at(name)) == data) << c.mode;
    const uint64_t asked = fs.calls.read_bytes;
    ASSERT_TRUE(slurp(at(name)) == data) << c.mode;
    // Under load the kernel may drop a few clean pages, which a later read asks for again.
    if (c.second_read_asks) {
      EXPECT_GE(fs.calls.read_bytes - asked, data.size()) << "mode " << c.mode;
    } else {
      EXPECT_LT(fs.calls.read_bytes - asked, data.size() / 4) << "mode " << c.mode;
    }
    auto cache = kernel::Driver::instance().volume(id)->memory_cache();
    EXPECT_EQ(cache != nullptr, c.mode == 2);
    if (cache) {
      EXPECT_EQ(cache->chunks(), 4u);  // 200 KiB in chunks of 64 KiB
    }
  }
  // Still mode 0: not even the pages just written through a truncating open are kept.
  int fd = ::open(at("mode0").c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  const std::string page(8192, 'w');
  ASSERT_EQ(::write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  const int reads = fs.calls.read;
  std::string back(page.size(), '\0');
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  ::close(fd);
  EXPECT_EQ(back, page);
  EXPECT_GT(fs.calls.read, reads);
}

// In the memory cache a file's bytes never outlive a change: a write, a truncation, a remote change of the
// same size that arrives as a change of its folder.
TEST_F(FuseDrive, TheMemoryCacheNeverAnswersWithBytesAFileNoLongerHas) {
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 1 << 20)) << GetLastError();
  fs.add(u"\\m.txt", false, std::string(100000, 'a'));
  ASSERT_EQ(slurp(at("m.txt")), std::string(100000, 'a'));
  ASSERT_EQ(slurp(at("m.txt")), std::string(100000, 'a'));
  ASSERT_TRUE(spill(at("m.txt"), std::string(70000, 'b'), O_WRONLY));  // over the start, keeping the size
  EXPECT_EQ(slurp(at("m.txt")), std::string(70000, 'b') + std::string(30000, 'a'));
  ASSERT_EQ(::truncate(at("m.txt").c_str(), 5), 0);
  EXPECT_EQ(slurp(at("m.txt")), "bbbbb");
  const int reads = fs.calls.read;
  EXPECT_EQ(slurp(at("m.txt")), "bbbbb");
  EXPECT_EQ(fs.calls.read, reads);
  fs.add(u"\\m.txt", false, "ccccc");
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, to_utf16(mnt).c_str(), nullptr);
  EXPECT_EQ(slurp(at("m.txt")), "ccccc");
}

TEST_F(FuseDrive, OpenFilesSurviveUnlinkAndRename) {
  // Unlinked while open: the file is deleted at once, its handle keeps reading and writing it until
  // the close, and the name is free for a new file meanwhile.
  int fd = ::open(at("gone").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  int deletes = fs.calls.deletes;
  ASSERT_EQ(::unlink(at("gone").c_str()), 0);
  EXPECT_EQ(fs.calls.deletes, deletes + 1);
  EXPECT_FALSE(fs.exists(u"\\gone"));
  struct stat st {};
  EXPECT_EQ(error_of(::stat(at("gone").c_str(), &st)), ENOENT);
  EXPECT_EQ(listing(mnt).count("gone"), 0u);
  EXPECT_EQ(::write(fd, "def", 3), 3);
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 6);
  char back[8] = {};
  EXPECT_EQ(::pread(fd, back, sizeof back, 0), 6);
  EXPECT_EQ(std::string(back, 6), "abcdef");
  ASSERT_TRUE(spill(at("gone"), "new"));
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(fs.calls.deletes, deletes + 1);
  EXPECT_EQ(fs.content(u"\\gone"), "new");
  ASSERT_EQ(::unlink(at("gone").c_str()), 0);

  // Renamed while open: later writes land under the new name.
  fd = ::open(at("moving").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one ", 4), 4);
  ASSERT_EQ(::rename(at("moving").c_str(), at("moved").c_str()), 0);
  ASSERT_EQ(::write(fd, "two", 3), 3);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_FALSE(fs.exists(u"\\moving"));
  EXPECT_EQ(fs.content(u"\\moved"), "one two");

  // Renamed over an existing file: the target is replaced.
  ASSERT_TRUE(spill(at("target"), "old"));
  ASSERT_EQ(::rename(at("moved").c_str(), at("target").c_str()), 0);
  EXPECT_EQ(fs.content(u"\\target"), "one two");
  EXPECT_EQ(slurp(at("target")), "one two");
  EXPECT_FALSE(fs.exists(u"\\moved"));
}

// A folder removed while another handle holds it open (a file manager listing it) loses its name at
// once, as on Linux: its parent may go, a new folder or a moved file may take the name, and the held
// handle's close later leaves that new object alone.
TEST_F(FuseDrive, AFolderRemovedWhileHeldOpenFreesItsNameAtOnce) {
  // "c/a/b" -> "\c\a\b", as the fake keys its tree.
  auto key = [](const std::string& path) { return kernel::FileSystem::to_driver_path("/" + path); };
  struct Case {
    const char* what;
    std::function<int(const std::string& root)> after_removal;  // 0 or an errno
    std::function<void(const std::string& root)> check;  // after the held handle's close
  };
  const Case cases[] = {
      {"the parent is removed", [&](const std::string& r) { return error_of(::rmdir(at(r + "/a").c_str())); },
       [&](const std::string& r) {
         EXPECT_FALSE(fs.exists(key(r + "/a")));
         EXPECT_EQ(listing(at(r)), (std::set<std::string>{".", "..", "e"}));
       }},
      {"a new folder takes the name",
       [&](const std::string& r) {
         if (::mkdir(at(r + "/a/b").c_str(), 0755) != 0) return errno;
         return spill(at(r + "/a/b/in"), "in") ? 0 : errno;
       },
       [&](const std::string& r) {
         EXPECT_EQ(fs.content(key(r + "/a/b/in")), "in");
         EXPECT_EQ(listing(at(r + "/a/b")), (std::set<std::string>{".", "..", "in"}));
       }},
      {"a file moved onto the name",
       [&](const std::string& r) {
         if (!spill(at(r + "/e/f"), "moved")) return errno;
         return error_of(::rename(at(r + "/e/f").c_str(), at(r + "/a/b").c_str()));
       },
       [&](const std::string& r) {
         EXPECT_EQ(fs.content(key(r + "/a/b")), "moved");
         EXPECT_EQ(slurp(at(r + "/a/b")), "moved");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = "case" + std::to_string(n++);
    for (const char* d : {"", "/a", "/a/b", "/e"}) ASSERT_EQ(::mkdir(at(root + d).c_str(), 0755), 0) << d;
    const int held = ::open(at(root + "/a/b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    const int deletes = fs.calls.deletes;
    ASSERT_EQ(error_of(::rmdir(at(root + "/a/b").c_str())), 0);
    EXPECT_EQ(fs.calls.deletes, deletes + 1);
    EXPECT_FALSE(fs.exists(key(root + "/a/b")));
    EXPECT_EQ(listing(at(root + "/a")), (std::set<std::string>{".", ".."}));
    const int rc = c.after_removal(root);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    const int deletes_before_close = fs.calls.deletes;
    // The held handle stays on the removed folder, whatever has the name now.
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_nlink, 0u);
    char entries[4096];
    EXPECT_LE(::syscall(SYS_getdents64, held, entries, sizeof entries), 0);
    ASSERT_EQ(::close(held), 0);
    // The kernel sends the release after close() has returned: then the fake lets the removed folder go.
    EXPECT_TRUE(eventually([&] { return !fs.exists(u"unlinked:" + key(root + "/a/b")); }));
    EXPECT_EQ(fs.calls.deletes, deletes_before_close);
    c.check(root);
  }
}

TEST_F(FuseDrive, ConcurrentReadersAndWritersOnDifferentFiles) {
  fs.add(u"\\shared", false, std::string(300000, 's'));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        if (t % 2 == 0) {
          std::string name = at("w" + std::to_string(t));
          std::string data(100000 + round * 1000 + t, static_cast<char>('a' + t));
          if (!spill(name, data) || slurp(name) != data) ++failures;
        } else if (slurp(at("shared")) != std::string(300000, 's')) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < 8; t += 2) {
    EXPECT_EQ(fs.content(u"\\w" + to_utf16(std::to_string(t))), std::string(103000 + t, static_cast<char>('a' + t)));
  }
}

TEST_F(FuseDrive, TheCallersUidBecomesTheRequestorToken) {
  ASSERT_TRUE(spill(at("mine"), "x"));
  std::lock_guard lock(g_seen_mu);
  EXPECT_EQ(g_seen_sids, (std::set<std::string>{"S-1-22-1-" + std::to_string(::geteuid())}));
}

TEST_F(FuseDrive, WithoutAllowOtherTheKernelRefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second uid needs root to switch to";
  fs.add(u"\\file", false, "secret");
  int code = as_nobody(mnt, [] {
    struct stat st {};
    return ::stat("file", &st) < 0 && errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  std::lock_guard lock(g_seen_mu);
  EXPECT_EQ(g_seen_sids.count("S-1-22-1-65534"), 0u);
}

TEST_F(FuseDrive, DeletingTheStorageUnmounts) {
  ASSERT_TRUE(vidoapi::UnmountStorage(id, TRUE)) << GetLastError();
  ASSERT_TRUE(vidoapi::DeleteStorage(id)) << GetLastError();
  EXPECT_FALSE(kernel::fuse_mounted(mnt));
  EXPECT_FALSE(kernel::mount_point_in_use(mnt));
}

class FuseDriveCachingLong : public FuseDrive {
 protected:
  kernel::FuseOptions options() override {
    kernel::FuseOptions o;
    o.cache_seconds = 3600;
    return o;
  }
};

TEST_F(FuseDriveCachingLong, FolderChangesOnTheRemoteSideReachTheKernel) {
  fs.add(u"\\f", false, "1");
  fs.add(u"\\sub", true);
  fs.add(u"\\sub\\g", false, "1");
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  ASSERT_EQ(::stat(at("sub/g").c_str(), &st), 0);
  fs.add(u"\\f", false, "12345");
  fs.add(u"\\sub\\g", false, "123");
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);  // still the cached answer
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, to_utf16(mnt).c_str(), nullptr);
  EXPECT_TRUE(eventually([&] { return ::stat(at("f").c_str(), &st) == 0 && st.st_size == 5; }));
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, to_utf16(mnt + "/sub").c_str(), nullptr);
  EXPECT_TRUE(eventually([&] { return ::stat(at("sub/g").c_str(), &st) == 0 && st.st_size == 3; }));
}

// A change notice for a folder tells the kernel only what changed in it: a name gone or now of another
// kind is dropped, a changed file's attributes and content are, and an unchanged folder stays as the kernel
// holds it, so that a process working in it keeps its working folder.
TEST_F(FuseDriveCachingLong, AChangeNoticeDropsOnlyWhatChanged) {
  fs.add(u"\\sub", true);
  fs.add(u"\\sub\\g", false, "1");
  fs.add(u"\\same", false, "1");
  fs.add(u"\\grown", false, "1");
  fs.add(u"\\gone", false, "1");
  fs.add(u"\\kind", false, "1");
  fs.add(u"\\other", true);
  fs.add(u"\\other\\x", false, "1");
  struct stat st {};
  for (const char* name : {"sub/g", "same", "grown", "gone", "kind", "other/x"}) {
    ASSERT_EQ(::stat(at(name).c_str(), &st), 0) << name;
  }
  ASSERT_EQ(slurp(at("grown")), "1");
  ASSERT_EQ(::stat(at("sub").c_str(), &st), 0);
  const ino_t sub_ino = st.st_ino;
  ASSERT_EQ(::stat(at("same").c_str(), &st), 0);
  const ino_t same_ino = st.st_ino;

  // A thread with a working folder of its own, in "sub".
  std::promise<int> in_sub;
  std::promise<void> noticed;
  std::promise<std::string> cwd_after;
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0 || ::chdir(at("sub").c_str()) != 0) return in_sub.set_value(errno);
    in_sub.set_value(0);
    noticed.get_future().wait();
    char buf[4096];
    cwd_after.set_value(::getcwd(buf, sizeof buf) ? std::string(buf) : "<" + std::string(std::strerror(errno)) + ">");
  });
  if (const int rc = in_sub.get_future().get(); rc != 0) {
    worker.join();
    FAIL() << "cannot work in the folder: " << std::strerror(rc);
  }
  // No fatal assertion until the worker is released.

  fs.add(u"\\grown", false, "12345");
  {
    std::lock_guard lock(fs.mu);
    fs.nodes_.erase(u"\\gone");
  }
  fs.add(u"\\kind", true);
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, to_utf16(mnt).c_str(), nullptr);
  // Notices are served in order: once the second one has reached the kernel, so has the first.
  fs.add(u"\\other\\x", false, "123");
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, to_utf16(mnt + "/other").c_str(), nullptr);
  EXPECT_TRUE(eventually([&] { return ::stat(at("other/x").c_str(), &st) == 0 && st.st_size == 3; }));
  noticed.set_value();
  auto cwd = cwd_after.get_future();
  worker.join();
  EXPECT_EQ(cwd.get(), at("sub"));

  ASSERT_EQ(::stat(at("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, sub_ino);
  ASSERT_EQ(::stat(at("same").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, same_ino);
  EXPECT_EQ(st.st_size, 1);
  ASSERT_EQ(::stat(at("grown").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(slurp(at("grown")), "12345");
  EXPECT_EQ(error_of(::stat(at("gone").c_str(), &st)), ENOENT);
  ASSERT_EQ(::stat(at("kind").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A listing leaves out the attributes the kernel holds already, but hands over the ones that changed.
TEST_F(FuseDriveCachingLong, AListingHandsOverChangedAttributes) {
  fs.add(u"\\f", false, "1");
  fs.add(u"\\g", false, "1");
  struct stat st {};
  ASSERT_EQ(listing(mnt), (std::set<std::string>{".", "..", "f", "g"}));
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  const ino_t f_ino = st.st_ino;
  fs.add(u"\\f", false, "12345");
  ASSERT_EQ(listing(mnt), (std::set<std::string>{".", "..", "f", "g"}));
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_ino, f_ino);
  ASSERT_EQ(::stat(at("g").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
}

// The kernel keeps the inode of a renamed entry: the session's inode table follows the name, so that the
// entry answers under its new name (and tells of changes there) and the old name is free for another.
TEST_F(FuseDriveCachingLong, ARenamedEntryKeepsItsInodeUnderItsNewName) {
  const std::string long_a(60, 'a'), long_b(70, 'b');
  struct Case {
    const char* name;
    std::string from, to;
    bool over_existing = false;
  };
  const std::vector<Case> cases = {
      {"short names", "s1", "s2"},
      {"long names", long_a, long_b},
      {"short to long", "s3", long_b + "3"},
      {"long to short", long_a + "4", "s4"},
      {"into a folder", "s5", "sub/s5"},
      {"out of a folder with a long name", "sub/" + long_a, long_b + "6"},
      {"over an existing file", "s7", "s8", true},
  };
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  auto remote = [](const std::string& path) {
    std::u16string out = u"\\";
    for (char c : path) out += c == '/' ? u'\\' : static_cast<char16_t>(c);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    ino_t replaced = 0;
    if (c.over_existing) {
      ASSERT_TRUE(spill(at(c.to), "old"));
      ASSERT_EQ(::stat(at(c.to).c_str(), &st), 0);
      replaced = st.st_ino;
    }
    ASSERT_TRUE(spill(at(c.from), "12"));
    ASSERT_EQ(::stat(at(c.from).c_str(), &st), 0);
    const ino_t ino = st.st_ino;
    ASSERT_EQ(::rename(at(c.from).c_str(), at(c.to).c_str()), 0);
    ASSERT_EQ(::stat(at(c.to).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_NE(st.st_ino, replaced);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(error_of(::stat(at(c.from).c_str(), &st)), ENOENT);

    // A change on the remote side reaches the kernel under the new name.
    fs.add(remote(c.to), false, "12345");
    const std::string folder = c.to.find('/') == std::string::npos ? mnt : at(c.to.substr(0, c.to.rfind('/')));
    SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, to_utf16(folder).c_str(), nullptr);
    EXPECT_TRUE(eventually([&] { return ::stat(at(c.to).c_str(), &st) == 0 && st.st_size == 5; }));

    // The old name is another file's now.
    ASSERT_TRUE(spill(at(c.from), "x"));
    ASSERT_EQ(::stat(at(c.from).c_str(), &st), 0);
    EXPECT_NE(st.st_ino, ino);
    EXPECT_EQ(st.st_size, 1);
    EXPECT_EQ(slurp(at(c.to)), "12345");
    ASSERT_EQ(::unlink(at(c.from).c_str()), 0);
    ASSERT_EQ(::unlink(at(c.to).c_str()), 0);
  }
}

class FuseDriveForOthers : public FuseDrive {
 protected:
  kernel::FuseOptions options() override {
    kernel::FuseOptions o;
    o.allow_other = true;
    return o;
  }
};

TEST_F(FuseDriveForOthers, AnotherUserIsRefusedByTheRequestorCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second uid needs root to switch to";
  fs.add(u"\\file", false, "secret");
  fs.add(u"\\dir", true);
  int code = as_nobody(mnt, [] {
    int result = 0;
    if (::open("file", O_RDONLY) >= 0 || errno != EACCES) result |= 1;
    if (::open("new", O_CREAT | O_WRONLY, 0644) >= 0 || errno != EACCES) result |= 2;
    DIR* d = ::opendir("dir");
    if (d || errno != EACCES) result |= 4;
    return result;
  });
  EXPECT_EQ(code, 0) << "bits: 1 open, 2 create, 4 opendir not refused; 100 no uid switch";
  EXPECT_FALSE(fs.exists(u"\\new"));
  EXPECT_EQ(slurp(at("file")), "secret");  // the mounting user still gets in
  std::lock_guard lock(g_seen_mu);
  EXPECT_EQ(g_seen_sids.count("S-1-22-1-65534"), 1u);
}

TEST_F(FuseDrive, AnExternalUnmountIsADismountByTheSystem) {
  ASSERT_TRUE(spill(at("x"), "x"));
  auto r = testing_support::run_process({kFusermount, "-u", mnt});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return fs.calls.unmount == 1; }));
  EXPECT_EQ(fs.calls.unmount, 1);
  EXPECT_FALSE(kernel::fuse_mounted(mnt));
  EXPECT_FALSE(kernel::mount_point_in_use(mnt));
  EXPECT_TRUE(kernel::Driver::instance().volume(id)->closed());
  EXPECT_TRUE(eventually([&] { return !vidoapi::IsVolumeMounted(id); }));
}

TEST_F(FuseDrive, RemovingTheMountPointEndsASessionThatAFileStillHoldsOpen) {
  int fd = ::open(at("held").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_TRUE(vidoapi::RemoveMountPoint(id, kShareLink, nullptr, link.c_str())) << GetLastError();
  EXPECT_FALSE(kernel::fuse_mounted(mnt));
  EXPECT_FALSE(kernel::mount_point_in_use(mnt));
  EXPECT_LT(::write(fd, "def", 3), 0);  // the drive is gone for the file too
  ::close(fd);
  EXPECT_EQ(fs.content(u"\\held"), "abc");
}

TEST_F(FuseDrive, SigtermIsADismountByTheSystem) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
  ASSERT_NE(current.sa_handler, SIG_DFL) << "the mounted front-end handles SIGTERM";
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return fs.calls.unmount == 1; }));
  EXPECT_EQ(fs.calls.unmount, 1);
  EXPECT_FALSE(kernel::mount_point_in_use(mnt));
}

TEST_F(FuseDrive, ADriveLetterMountsInTheDrivesFolder) {
  const std::u16string letter_link = u"Q:;Corvaltine;a2-0";
  ASSERT_TRUE(vidoapi::AddMountPoint(id, kShareLink, nullptr, letter_link.c_str())) << GetLastError();
  std::string q = platform::drives_dir() + "/Q";
  EXPECT_TRUE(kernel::fuse_mounted(q));
  fs.add(u"\\seen", false, "by both");
  EXPECT_EQ(slurp(q + "/seen"), "by both");
  // A second storage cannot take a letter in use.
  uint32_t other = 0;
  ASSERT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &other));
  EXPECT_FALSE(vidoapi::AddMountPoint(other, kShareLink, nullptr, letter_link.c_str()));
  vidoapi::DeleteStorage(other);
  ASSERT_TRUE(vidoapi::RemoveMountPoint(id, kShareLink, nullptr, letter_link.c_str())) << GetLastError();
  EXPECT_FALSE(kernel::fuse_mounted(q));
  EXPECT_FALSE(kernel::mount_point_in_use(q));
}

TEST(FuseMountDirectory, LinksNameTheirDirectories) {
  std::string drives = platform::drives_dir();
  struct Case {
    std::u16string link;
    std::string dir;
  } cases[] = {
      {u"X:", drives + "/X"},
      {u"q:;Corvaltine;a1-0", drives + "/Q"},
      {u"/mnt/drive;Corvaltine;a1-0", "/mnt/drive"},
      {u"\\mnt\\drive;Corvaltine;a1-0", "/mnt/drive"},  // as the mount routine writes it
      {u"\\??\\/mnt/drive/", "/mnt/drive"},
      {u"/", "/"},
      {u"\\??\\Global\\Something", ""},
      {u"XY:", ""},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel::mount_directory(c.link), c.dir) << to_utf8(c.link);
}

}  // namespace
}  // namespace driver_test
