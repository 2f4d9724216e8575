// The class layer, the adapter and the mount routine together: vido_mount runs on its own thread over a
// recording fs_operations; requests come through the stand-in driver's injector.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "driver/adapter/adapter.h"
#include "driver/adapter/conversions.h"
#include "driver/adapter/mount.h"
#include "driver/vidoapi/vidoapi.h"
#include "platform/clock.h"
#include "platform/kernel/injector.h"
#include "platform/win32_objects.h"
#include "recording_fs.h"

namespace driver_test {
namespace {

using kernel::FileSystem;
using namespace std::chrono_literals;

std::vector<std::string> link_names(uint32_t id) {
  std::vector<std::string> out;
  if (auto s = kernel::Driver::instance().storage(id)) {
    for (const auto& l : s->links) out.push_back(win32::to_utf8(l.name));
  }
  return out;
}

class MountedDrive : public ::testing::Test {
 protected:
  void SetUp() override { kernel::Driver::instance().set_installed(true); }
  void TearDown() override {
    if (thread_.joinable()) {
      unmount();
    }
    std::lock_guard lock(kernel::Driver::instance().faults.mu);
    kernel::Driver::instance().faults.refused_letters.clear();
  }

  // Starts vido_mount with `args` and waits until it has called init.
  void mount(std::vector<std::string> args) {
    args_ = std::move(args);
    thread_ = std::thread([this] {
      std::vector<char*> argv;
      for (auto& a : args_) argv.push_back(a.data());
      result_ = vido_mount(static_cast<int>(argv.size()), argv.data(), &rec.ops, sizeof rec.ops, nullptr);
    });
    std::unique_lock lock(rec.mu);
    ASSERT_TRUE(platform::wait_for(rec.init_cv, lock, 30s, [&] { return rec.init_called; })) << "init never came";
    id = static_cast<uint32_t>(adapter::vido_file_system().StorageId());
    injector = std::make_unique<kernel::Injector>(id);
    ASSERT_TRUE(injector->attached());
  }
  // The system dismounts the volume; the routine tears down and returns.
  int unmount() {
    injector.reset();
    if (auto v = kernel::Driver::instance().volume(id)) v->close();
    thread_.join();
    return result_;
  }
  FileSystem& kfs() { return injector->fs(); }
  // The opens and the releases among the calls the file system saw (taken).
  std::pair<int, int> opens_and_releases() {
    int opens = 0, releases = 0;
    for (const auto& c : rec.take_calls()) {
      if (c.rfind("open ", 0) == 0) ++opens;
      if (c.rfind("release ", 0) == 0) ++releases;
    }
    return {opens, releases};
  }

  RecordingFs rec;
  uint32_t id = 0;
  std::unique_ptr<kernel::Injector> injector;
  std::vector<std::string> args_;
  std::thread thread_;
  int result_ = 99;
};

int64_t filetime(int64_t unix_seconds) { return adapter::unix_to_filetime(unix_seconds); }

TEST_F(MountedDrive, MountsWithLabelAndMountPointsAndTearsDown) {
  const size_t boxes = win32::message_boxes().size();
  mount({"qorm", "-volname=Work", "-r-ish", "volname=Home", "-id=a1", "X:"});
  EXPECT_EQ(link_names(id), std::vector<std::string>{"X:;Corvaltine;a1-0"});
  EXPECT_TRUE(adapter::vido_file_system().IsMounted());
  // "-r-ish" is not the removable switch: the storage keeps its default flags.
  EXPECT_EQ(kernel::Driver::instance().storage(id)->bus_flags & 0x2, 0u);

  std::string label;
  uint32_t volume_id = 0;
  ASSERT_EQ(kfs().volume_label(&label, &volume_id), 0u);
  EXPECT_EQ(label, "Home");
  int64_t total = 0, free = 0;
  ASSERT_EQ(kfs().volume_size(&total, &free), 0u);
  EXPECT_EQ(total, 4096 * 1000 / 512);
  EXPECT_EQ(free, 4096 * 250 / 512);
  ASSERT_EQ(kfs().volume_label(&label, &volume_id), 0u);
  EXPECT_EQ(volume_id, 0x00ABCDEFu);

  // The label where Explorer looks for it.
  win32::HKEY key = nullptr;
  ASSERT_EQ(win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER,
                                 u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##Corvaltine#a1-0",
                                 0, win32::KEY_READ, &key),
            0);
  char16_t value[64] = {};
  win32::DWORD size = sizeof value, type = 0;
  ASSERT_EQ(win32::RegQueryValueExW(key, u"_LabelFromReg", &type, reinterpret_cast<win32::BYTE*>(value), &size), 0);
  win32::RegCloseKey(key);
  EXPECT_EQ(std::u16string(value, size / 2), u"Home");

  EXPECT_EQ(unmount(), 0);
  EXPECT_TRUE(kernel::Driver::instance().storage_ids().empty());
  EXPECT_EQ(win32::message_boxes().size(), boxes) << "teardown showed a message box";
}

TEST_F(MountedDrive, EjectionEndsTheMountWithoutAnErrorBox) {
  const size_t boxes = win32::message_boxes().size();
  mount({"qorm", "X:"});
  injector.reset();
  kernel::Driver::instance().eject(id);
  thread_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_FALSE(adapter::vido_file_system().StorageActive());
  EXPECT_EQ(win32::message_boxes().size(), boxes);
  // The stand-in keeps an ejected device on its bus; take it away for the tests that follow.
  for (uint32_t left : kernel::Driver::instance().storage_ids()) vidoapi::DeleteStorage(left);
}

TEST_F(MountedDrive, TakenLetterFallsBackFromZ) {
  {
    std::lock_guard lock(kernel::Driver::instance().faults.mu);
    kernel::Driver::instance().faults.refused_letters = {u'X', u'Z'};
  }
  mount({"qorm", "-id=a1", "X:"});
  EXPECT_EQ(link_names(id), std::vector<std::string>{"Y:;Corvaltine;a1-0"});
  EXPECT_EQ(unmount(), 0);
}

TEST_F(MountedDrive, DirectoryMountPointIsUsedAsItStands) {
  mount({"qorm", "-id=a1", "/srv/drive"});
  EXPECT_EQ(link_names(id), std::vector<std::string>{"\\srv\\drive;Corvaltine;a1-0"});
  EXPECT_EQ(unmount(), 0);
}

TEST_F(MountedDrive, FilesRoundTripThroughTheTable) {
  rec.add("/docs", true);
  mount({"qorm", "X:"});
  FileSystem::Handle h = 0;
  ASSERT_EQ(kfs().open("/docs/a.txt", kernel::kCreate, kernel::kGenericWrite | kernel::kGenericRead, 0x80, 0, &h), 0u);
  EXPECT_TRUE(rec.called("create /docs/a.txt"));
  uint32_t done = 0;
  ASSERT_EQ(kfs().write(h, 0, "hello", 5, &done), 0u);
  EXPECT_EQ(done, 5u);
  char buf[16] = {};
  ASSERT_EQ(kfs().read(h, 1, buf, 4, &done), 0u);
  EXPECT_EQ(std::string(buf, done), "ello");
  ASSERT_EQ(kfs().set_end_of_file(h, 2), 0u);
  ASSERT_EQ(kfs().close(h), 0u);
  EXPECT_TRUE(rec.called("release /docs/a.txt"));

  kernel::FileInfo info;
  ASSERT_EQ(kfs().lookup("/docs/a.txt", &info), 0u);
  EXPECT_EQ(info.size, 2);
  EXPECT_EQ(info.attributes, 0x20u);
  EXPECT_EQ(info.last_write_time, filetime(2000));
  EXPECT_EQ(kfs().lookup("/docs/missing", &info), win32::ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(kfs().open("/newdir", kernel::kCreate, kernel::kGenericRead, 0x10, kernel::kDirectoryFile, &h), 0u);
  EXPECT_TRUE(rec.called("mkdir /newdir"));
  kfs().close(h);
  EXPECT_EQ(unmount(), 0);
}

// The kernel's create comes after a lookup found nothing; the name may exist by now all the same.
TEST_F(MountedDrive, ACreateOfANameThatExistsAfterAllOpensItOrRefuses) {
  rec.add("/docs", true);
  rec.add("/docs/a.txt", false, "abc");
  mount({"qorm", "X:"});
  const uint32_t rw = kernel::kGenericWrite | kernel::kGenericRead;
  FileSystem::Handle h = 0;
  bool created = true;
  ASSERT_EQ(kfs().create("/docs/a.txt", kernel::kOpenIf, rw, 0x80, &h, kernel::current_identity(), &created), 0u);
  EXPECT_FALSE(created);
  char buf[8] = {};
  uint32_t done = 0;
  ASSERT_EQ(kfs().read(h, 0, buf, sizeof buf, &done), 0u);
  EXPECT_EQ(std::string(buf, done), "abc");
  kfs().close(h);

  EXPECT_EQ(kfs().create("/docs/a.txt", kernel::kCreate, rw, 0x80, &h, kernel::current_identity(), &created),
            win32::ERROR_FILE_EXISTS);

  ASSERT_EQ(kfs().create("/docs/b.txt", kernel::kOpenIf, rw, 0x80, &h, kernel::current_identity(), &created), 0u);
  EXPECT_TRUE(created);
  kfs().close(h);
  kernel::FileInfo info;
  ASSERT_EQ(kfs().lookup("/docs/b.txt", &info), 0u);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(unmount(), 0);
}

TEST_F(MountedDrive, FailuresReachTheCallerWithWin32Codes) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  struct Case {
    const char* call;
    int err;
    uint32_t win32;
  };
  const Case cases[] = {{"open /a.txt", -EACCES, 5}, {"read /a.txt", -EIO, 1117}, {"ftruncate /a.txt", -ENOSPC, 112},
                        {"utimens /a.txt", -EPERM, 5}, {"rename /a.txt /b.txt", -EIO, 1117}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    {
      std::lock_guard lock(rec.mu);
      rec.failures.clear();
      rec.failures[c.call] = c.err;
    }
    FileSystem::Handle h = 0;
    uint32_t r = kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead | kernel::kGenericWrite, 0, 0, &h);
    if (std::string(c.call).rfind("open", 0) == 0) {
      EXPECT_EQ(r, c.win32);
      continue;
    }
    ASSERT_EQ(r, 0u);
    char buf[8];
    uint32_t done = 0;
    if (std::string(c.call).rfind("read", 0) == 0) r = kfs().read(h, 0, buf, 3, &done);
    if (std::string(c.call).rfind("ftruncate", 0) == 0) r = kfs().set_end_of_file(h, 1);
    if (std::string(c.call).rfind("utimens", 0) == 0) r = kfs().set_times(h, 0, filetime(5000), 0);
    if (std::string(c.call).rfind("rename", 0) == 0) r = kfs().rename(h, "/b.txt");
    EXPECT_EQ(r, c.win32);
    kfs().close(h);
  }
  {
    std::lock_guard lock(rec.mu);
    rec.failures.clear();
    rec.failures["getattr /a.txt"] = -ENAMETOOLONG;
  }
  kernel::FileInfo info;
  EXPECT_EQ(kfs().lookup("/a.txt", &info), 206u);
  EXPECT_EQ(unmount(), 0);
}

TEST_F(MountedDrive, SettingOnlyTheWriteTimeKeepsTheAccessTime) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  FileSystem::Handle h = 0;
  ASSERT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericWrite, 0, 0, &h), 0u);
  ASSERT_EQ(kfs().set_times(h, 0, filetime(4102444800) + 15, 0), 0u);
  kfs().close(h);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.last_times[0].tv_sec, 1000);  // kept
  EXPECT_EQ(rec.last_times[1].tv_sec, 4102444800);
  EXPECT_EQ(rec.last_times[1].tv_nsec, 1500);
}

// A call that names a file without a handle of its own (a time set by name) goes through a handle the
// file has open, so that no open and close of its own reach the library; without one it opens one for
// itself and closes it after.
TEST_F(MountedDrive, ACallByNameBorrowsAHandleTheFileHasOpen) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  struct Case {
    const char* name;
    bool open_elsewhere;
  };
  for (const Case& c : {Case{"open elsewhere: that handle serves", true}, Case{"not open: a handle of its own", false}}) {
    SCOPED_TRACE(c.name);
    FileSystem::Handle held = 0;
    if (c.open_elsewhere) {
      ASSERT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead, 0, 0, &held), 0u);
    }
    FileSystem::Handle used = 0;
    const uint32_t rc = kfs().with_handle("/a.txt", kernel::kGenericWrite, kernel::current_identity(),
                                          [&](FileSystem::Handle h) {
                                            used = h;
                                            return kfs().set_times(h, 0, filetime(5000), 0);
                                          });
    EXPECT_EQ(rc, 0u);
    if (c.open_elsewhere) {
      EXPECT_EQ(used, held);
    } else {
      EXPECT_NE(used, 0u);
    }
    EXPECT_EQ(kfs().open_files(), c.open_elsewhere ? 1u : 0u);
    if (held != 0) kfs().close(held);
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.last_times[1].tv_sec, 5000);
    rec.last_times[1] = {};
  }
}

// The program that holds the file closes it while a borrowed handle serves a call by name (a copy's close,
// then its time set): the close waits for the call, whose requests still reach the handle.
TEST_F(MountedDrive, ACallByNameKeepsItsBorrowedHandleThroughItsClose) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  FileSystem::Handle held = 0;
  ASSERT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead, 0, 0, &held), 0u);
  std::thread closer;
  std::atomic<bool> closed{false};
  const uint32_t rc = kfs().with_handle("/a.txt", kernel::kGenericWrite, kernel::current_identity(),
                                        [&](FileSystem::Handle h) {
                                          EXPECT_EQ(h, held);
                                          closer = std::thread([&] {
                                            kfs().close(held);
                                            closed = true;
                                          });
                                          // The close has taken the handle from its callers; it waits for us.
                                          while (kfs().closes_waiting() == 0) std::this_thread::yield();
                                          EXPECT_FALSE(closed.load());
                                          return kfs().set_times(h, 0, filetime(6000), 0);
                                        });
  closer.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(kfs().open_files(), 0u);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.last_times[1].tv_sec, 6000);
}

TEST_F(MountedDrive, RequestsOfAnotherUserAreRefused) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  kernel::Identity other = kernel::current_identity();
  other.uid += 1;
  const size_t handles = win32::open_handle_count();
  FileSystem::Handle h = 0;
  EXPECT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead, 0, 0, &h, other), 5u);
  EXPECT_EQ(kfs().open("/b.txt", kernel::kCreate, kernel::kGenericWrite, 0x80, 0, &h, other), 5u);
  EXPECT_FALSE(rec.called("open /a.txt"));
  EXPECT_FALSE(rec.exists("/b.txt"));
  ASSERT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
  kfs().close(h);
  EXPECT_EQ(win32::open_handle_count(), handles) << "requestor tokens leaked";
  EXPECT_EQ(unmount(), 0);
}

TEST_F(MountedDrive, ListingsWithMasksAndAttributes) {
  rec.add("/d", true);
  rec.add("/d/a.txt", false, "12345");
  rec.add("/d/B.TXT", false, "", 0555);
  rec.add("/d/.profile", false);
  rec.add("/d/sub", true);
  rec.add("/d/ro", false, "", 0444);
  mount({"qorm", "X:"});
  FileSystem::Handle h = 0;
  ASSERT_EQ(kfs().open("/d", kernel::kOpen, kernel::kListDirectory, 0x10, kernel::kDirectoryFile, &h), 0u);
  EXPECT_FALSE(rec.called("open /d"));  // folders are opened by their enumerations
  std::vector<kernel::DirEntry> entries;
  ASSERT_EQ(kfs().list(h, &entries, u"*.txt"), 0u);
  std::map<std::string, uint32_t> seen;
  for (auto& e : entries) seen[e.name] = e.info.attributes;
  EXPECT_EQ(seen, (std::map<std::string, uint32_t>{{"B.TXT", 0x21}, {"a.txt", 0x20}}));

  entries.clear();
  ASSERT_EQ(kfs().list(h, &entries, u"*"), 0u);
  seen.clear();
  for (auto& e : entries) seen[e.name] = e.info.attributes;
  EXPECT_EQ(seen[".profile"], 0x22u);
  EXPECT_EQ(seen["sub"], 0x30u);
  EXPECT_EQ(seen["ro"], 0x20u);  // not exactly 0555: read-only only in its file information

  entries.clear();
  ASSERT_EQ(kfs().list(h, &entries, u"a.txt"), 0u);  // exact name: one lookup
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].info.size, 5);
  kfs().close(h);

  kernel::FileInfo info;
  ASSERT_EQ(kfs().lookup("/d/ro", &info), 0u);
  EXPECT_EQ(info.attributes, 0x1u);
  ASSERT_EQ(kfs().lookup("/d/.profile", &info), 0u);
  EXPECT_EQ(info.attributes, 0x22u);
  // Every enumeration released the directory handle it opened.
  EXPECT_EQ(unmount(), 0);
  EXPECT_EQ(rec.open_dir_handles, 0);
}

TEST_F(MountedDrive, AListingThatFailsReachesTheCallerAndIsAskedAgain) {
  rec.add("/d", true);
  rec.add("/d/a.txt", false, "12345");
  mount({"qorm", "X:"});
  {
    std::lock_guard lock(rec.mu);
    rec.failures["readdir /d"] = -EIO;
  }
  FileSystem::Handle h = 0;
  ASSERT_EQ(kfs().open("/d", kernel::kOpen, kernel::kListDirectory, 0x10, kernel::kDirectoryFile, &h), 0u);
  std::vector<kernel::DirEntry> entries;
  EXPECT_EQ(kfs().list(h, &entries, u"*"), 1117u);
  EXPECT_TRUE(entries.empty());
  {
    std::lock_guard lock(rec.mu);
    rec.failures.clear();
  }
  ASSERT_EQ(kfs().list(h, &entries, u"*"), 0u);
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt"}));
  kfs().close(h);
  EXPECT_EQ(unmount(), 0);
  EXPECT_EQ(rec.open_dir_handles, 0);
}

TEST_F(MountedDrive, RenameOfAnOpenFileReopensUnderTheNewName) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  FileSystem::Handle h = 0;
  ASSERT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead | kernel::kDeleteAccess, 0, 0, &h), 0u);
  rec.take_calls();
  ASSERT_EQ(kfs().rename(h, "/b.txt"), 0u);
  const auto calls = rec.take_calls();
  const std::vector<std::string> expected = {"release /a.txt", "rename /a.txt /b.txt", "open /b.txt"};
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + std::min(calls.size(), size_t{3})), expected);
  char buf[4] = {};
  uint32_t done = 0;
  ASSERT_EQ(kfs().read(h, 0, buf, 3, &done), 0u);
  EXPECT_EQ(std::string(buf, done), "abc");

  // A refused rename keeps the old name, and says so.
  {
    std::lock_guard lock(rec.mu);
    rec.failures["rename /b.txt /c.txt"] = -EIO;
  }
  EXPECT_EQ(kfs().rename(h, "/c.txt"), 1117u);
  EXPECT_TRUE(rec.called("open /b.txt"));
  kfs().close(h);
  EXPECT_TRUE(rec.exists("/b.txt"));
  EXPECT_EQ(unmount(), 0);
}

// Renames racing with opens and closes of other handles of the same file (as in a `git clone` on the
// drive): the rename closes and reopens the file's handles while other threads close them.
TEST_F(MountedDrive, RenamesRacingWithClosesOfTheSameFile) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  const std::string names[2] = {"/a.txt", "/b.txt"};
  // Opens the file under whichever name it has now; `at` tells which.
  auto open_either = [&](uint32_t access, FileSystem::Handle* h, int* at) {
    for (int i = 0; i < 2; ++i) {
      if (kfs().open(names[i], kernel::kOpen, access, 0, 0, h) == 0) {
        *at = i;
        return true;
      }
    }
    return false;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> closers;
  for (int t = 0; t < 4; ++t) {
    closers.emplace_back([&] {
      while (!stop) {
        FileSystem::Handle o = 0;
        int at = 0;
        if (open_either(kernel::kGenericRead, &o, &at)) kfs().close(o);
      }
    });
  }
  int tried = 0, renamed = 0;
  for (int i = 0; i < 400; ++i) {
    FileSystem::Handle h = 0;
    int at = 0;
    if (!open_either(kernel::kGenericRead | kernel::kDeleteAccess, &h, &at)) continue;
    ++tried;
    if (kfs().rename(h, names[1 - at]) == 0) ++renamed;
    kfs().close(h);
  }
  stop = true;
  for (auto& t : closers) t.join();
  EXPECT_GT(tried, 0);
  EXPECT_EQ(renamed, tried);
  EXPECT_NE(rec.exists(names[0]), rec.exists(names[1]));
  EXPECT_EQ(unmount(), 0);
  // Every open the file system saw was released again, once.
  const auto [opens, releases] = opens_and_releases();
  EXPECT_GT(opens, 0);
  EXPECT_EQ(opens, releases);
}

// The same race at the library itself, with rename requests sent raw (no path lock of the stand-in
// driver in between): the handles the rename closes and reopens are closed by other threads meanwhile.
TEST_F(MountedDrive, RawRenamesRacingWithClosesKeepTheHandlesAlive) {
  rec.add("/a.txt", false, "abc");
  mount({"qorm", "X:"});
  std::vector<FileSystem::Handle> others(200);
  for (auto& o : others) ASSERT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead, 0, 0, &o), 0u);
  FileSystem::Handle kept = 0;  // opened last: the rename walks the handles opened before it
  ASSERT_EQ(kfs().open("/a.txt", kernel::kOpen, kernel::kGenericRead | kernel::kDeleteAccess, 0, 0, &kept), 0u);
  uint64_t file = 0, handle = 0;
  ASSERT_TRUE(kfs().records_of(kept, &file, &handle));
  std::atomic<bool> closing{true};
  std::vector<std::thread> closers;
  for (int t = 0; t < 4; ++t) {
    closers.emplace_back([&, t] {
      for (size_t i = t; i < others.size(); i += 4) kfs().close(others[i]);
    });
  }
  std::thread watcher([&] {
    for (auto& c : closers) c.join();
    closing = false;
  });
  const std::u16string names[2] = {u"\\b.txt", u"\\a.txt"};
  int renames = 0;
  while (closing || renames % 2 != 0) {  // ends under the name the stand-in driver still has
    std::u16string name_z = names[renames % 2] + u'\0';
    auto r = injector->make(11);
    r->set<uint64_t>(8, file);
    r->set<uint64_t>(16, handle);
    r->attach(48, name_z.data(), name_z.size() * 2);
    r->set<uint32_t>(44, static_cast<uint32_t>(name_z.size() * 2));
    EXPECT_EQ(injector->call(r), 0u);
    ++renames;
  }
  watcher.join();
  EXPECT_EQ(kfs().close(kept), 0u);
  EXPECT_EQ(unmount(), 0);
  const auto [opens, releases] = opens_and_releases();
  EXPECT_EQ(opens, releases);
}

TEST_F(MountedDrive, DeleteOnCloseAndDeletability) {
  rec.add("/gone.txt", false, "x");
  rec.add("/ro.txt", false, "x", 0444);
  rec.add("/full", true);
  rec.add("/full/child", false);
  rec.add("/empty", true);
  mount({"qorm", "X:"});
  EXPECT_EQ(kfs().remove("/gone.txt"), 0u);
  EXPECT_FALSE(rec.exists("/gone.txt"));
  EXPECT_TRUE(rec.called("unlink /gone.txt"));
  EXPECT_EQ(kfs().remove("/ro.txt"), 5u);
  EXPECT_TRUE(rec.exists("/ro.txt"));
  EXPECT_EQ(kfs().remove("/full"), 145u);
  EXPECT_TRUE(rec.exists("/full/child"));
  EXPECT_EQ(kfs().remove("/empty"), 0u);
  EXPECT_TRUE(rec.called("rmdir /empty"));
  EXPECT_EQ(unmount(), 0);
}

TEST_F(MountedDrive, NamedStreamAndUnconvertibleNames) {
  rec.add("/ok", false);
  {
    std::lock_guard lock(rec.mu);
    rec.nodes["/bad\xff"] = RecordingFs::Node{};
  }
  mount({"qorm", "X:"});
  FileSystem::Handle h = 0;
  ASSERT_EQ(kfs().open("/", kernel::kOpen, kernel::kListDirectory, 0x10, kernel::kDirectoryFile, &h), 0u);
  std::vector<kernel::DirEntry> entries;
  ASSERT_EQ(kfs().list(h, &entries, u"*"), 0u);
  kfs().close(h);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"ok"});  // the undecodable name is left out, not mangled
  EXPECT_EQ(unmount(), 0);
}

TEST(MountRoutine, SidOfTheProcessTokenAndShellNotifications) {
  win32::HANDLE token = nullptr;
  ASSERT_TRUE(win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_QUERY, &token));
  EXPECT_EQ(token_user_sid(token), "S-1-22-1-" + std::to_string(geteuid()));
  win32::CloseHandle(token);
  EXPECT_EQ(token_user_sid(nullptr), "error");

  std::vector<std::string> notified;
  platform::set_shell_notify_hook([&](platform::ShellChange, const std::string& p) { notified.push_back(p); });
  EXPECT_EQ(shell_notify_path("/drive/docs"), 0);
  const std::string long_path = "/" + std::string(300, 'a');
  EXPECT_EQ(shell_notify_path(long_path), 0);
  platform::set_shell_notify_hook({});
  EXPECT_EQ(notified, (std::vector<std::string>{"/drive/docs", long_path}));
}

}  // namespace
}  // namespace driver_test
