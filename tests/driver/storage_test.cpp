// Initialisation, storage lifecycle, mount points, the ejection watcher and the event log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "driver/fake_volume.h"
#include "driver/vidoapi/internal.h"
#include "platform/clock.h"

namespace driver_test {
namespace {

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::Driver::instance().set_installed(true);
    ASSERT_TRUE(vidoapi::Initialize("Corvaltine5"));
    clear_recorded();
  }
  void TearDown() override {
    set_event_log(false);
    for (uint32_t id : kernel::Driver::instance().storage_ids()) vidoapi::DeleteStorage(id);
    kernel::Driver::instance().set_installed(true);
  }
  static void set_event_log(bool on) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrune\\EventLog", REG_OPTION_VOLATILE, KEY_WRITE, &key), 0);
    DWORD v = on ? 1 : 0;
    RegSetValueExW(key, u"Enabled", REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
    RegCloseKey(key);
    vidoapi::reload_event_log_switch();
  }
  uint32_t create() {
    uint32_t id = 0;
    EXPECT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id)) << GetLastError();
    return id;
  }
};

TEST_F(Storage, InitializeNeedsTheInstalledDriverAndAWellFormedBusGuid) {
  kernel::Driver::instance().set_installed(false);
  EXPECT_FALSE(vidoapi::Initialize("Corvaltine5"));
  EXPECT_EQ(GetLastError(), ERROR_FS_DRIVER_REQUIRED);
  kernel::Driver::instance().set_installed(true);
  EXPECT_FALSE(vidoapi::Initialize("OtherProduct"));
  EXPECT_EQ(GetLastError(), ERROR_FS_DRIVER_REQUIRED);
  for (const char16_t* bad : {u"{5A1E3C9D-0B7F-4E62-9D38-C4A7F1B20E5}", u"{5A1E3C9D0-B7F-4E62-9D38-C4A7F1B20E55}",
                              u"{5A1E3C9D-0B7F-4E62-9D38-C4A7F1B20EZ5}"}) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\vido6\\Parameters", 0,
                            KEY_WRITE, &key), 0);
    std::u16string v = bad;
    RegSetValueExW(key, u"RiruRorBusGuid", REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * 2));
    RegCloseKey(key);
    EXPECT_FALSE(vidoapi::Initialize("Corvaltine5"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << win32::to_utf8(bad);
  }
  kernel::Driver::instance().set_installed(true);
  EXPECT_TRUE(vidoapi::Initialize("Corvaltine5"));
}

TEST_F(Storage, CreateChecksKindAndSectorSizeAndKeepsTheFlags) {
  uint32_t id = 0;
  for (uint32_t sector : {520u, 8192u, 0u}) {
    EXPECT_FALSE(vidoapi::CreateStorage(0, 16, sector, nullptr, &id)) << sector;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(vidoapi::CreateStorage(4, 16, 512, nullptr, &id));
  ASSERT_TRUE(vidoapi::CreateStorage(2, 0x1 | 0x2 | 0x8 | 0x10 | 0x2000 | 0x4000 | 0x8000 | 0x100, 4096, nullptr, &id));
  uint32_t kind = 0, flags = 0;
  uint16_t sector = 0;
  EXPECT_TRUE(vidoapi::GetStorageKind(id, &kind));
  EXPECT_EQ(kind, 2u);
  EXPECT_TRUE(vidoapi::GetStorageFlags(id, &flags));
  EXPECT_EQ(flags, 0x1u | 0x2 | 0x8 | 0x10 | 0x2000 | 0x4000 | 0x8000);  // 0x100 is not passed on
  EXPECT_EQ(kernel::Driver::instance().storage(id)->bus_flags, 0x4u | 0x2 | 0x8 | 0x1 | ((0x4u | 0x1 | 0x2) << 16));
  EXPECT_TRUE(vidoapi::GetStorageSectorSize(id, &sector));
  EXPECT_EQ(sector, 4096);
}

TEST_F(Storage, CreateIsRetriedOnceOnRetry) {
  uint32_t id = 0;
  kernel::Driver::instance().faults.create_storage_retries = 1;
  EXPECT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id));
  kernel::Driver::instance().faults.create_storage_retries = 2;
  EXPECT_FALSE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id));
  EXPECT_EQ(GetLastError(), ERROR_RETRY);
  kernel::Driver::instance().faults.create_storage_retries = 0;
}

TEST_F(Storage, CacheModeIsSentOnlyWhenItChanges) {
  uint32_t id = create();
  kernel::Driver::instance().reset_counts();
  EXPECT_TRUE(vidoapi::SetCacheMode(id, 1, 0));
  EXPECT_TRUE(vidoapi::SetCacheMode(id, 1, 0));
  EXPECT_EQ(kernel::Driver::instance().count(0x9233C), 1);
  EXPECT_FALSE(vidoapi::SetCacheMode(id, 7, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(vidoapi::SetStorageOption(id, 0x92148, 0));
  EXPECT_TRUE(vidoapi::SetStorageOption64(id, 0x92378, 5));
  EXPECT_EQ(kernel::Driver::instance().storage(id)->options[0x92378], 5u);
}

TEST_F(Storage, EventLogWritesFailuresOnlyWhenSwitchedOn) {
  uint32_t id = 0;
  set_event_log(false);
  EXPECT_FALSE(vidoapi::CreateStorage(0, 16, 520, nullptr, &id));
  EXPECT_TRUE(reported_events().empty());
  set_event_log(true);
  SetLastError(0);
  EXPECT_FALSE(vidoapi::CreateStorage(0, 16, 520, nullptr, &id));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // reporting keeps the last error
  auto events = reported_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].event_id, 1u);
  EXPECT_EQ(events[0].text, "87");
  std::string raw(events[0].raw.begin() + 4, events[0].raw.end());
  EXPECT_EQ(raw.substr(0, 12), std::string("Sep 21 2016\0", 12));
}

TEST_F(Storage, UnmountWithoutAVolumeIsABadCommandWithoutAnEvent) {
  set_event_log(true);
  uint32_t id = create();
  clear_recorded();
  EXPECT_FALSE(vidoapi::UnmountStorage(id, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
  EXPECT_TRUE(reported_events().empty());
}

TEST_F(Storage, TheWaitForTheTerminationEventIsBounded) {
  FakeFs fs;
  DriverCallbackTable table = fs.table();
  uint32_t id = create();
  ASSERT_TRUE(vidoapi::MountVolume(id, &table, 1, 1, 1, 50000, 260, 32767, 4, u"QORM", &fs));
  // A worker channel nobody closes: the driver never signals the end.
  auto volume = kernel::Driver::instance().volume(id);
  HANDLE channel = volume->open_channel();
  uint64_t stray = 0;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(channel, kernel::IOCTL_CHANNEL_NEW_WORKER, nullptr, 0, &stray, 8, &returned));
  set_event_log(true);
  platform::ManualClock clock;
  platform::set_clock(&clock);
  EXPECT_TRUE(vidoapi::UnmountStorage(id, TRUE));
  platform::set_clock(nullptr);
  bool logged = false;
  for (const auto& e : reported_events()) logged |= e.text.find("termination event") != std::string::npos;
  EXPECT_TRUE(logged);
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(stray)));
  CloseHandle(channel);
  HANDLE ended = OpenEventW((u"Global\\vido6TerminationEvent" + win32::to_utf16(std::to_string(id))).c_str());
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
  CloseHandle(ended);
  EXPECT_EQ(fs.calls.unmount, 1);
}

TEST_F(Storage, MountPointsAreAddedCountedReadAndRemoved) {
  uint32_t id = create();
  WCHAR host[256];
  DWORD n = 256;
  ASSERT_TRUE(GetComputerNameW(host, &n));
  std::u16string expected = u"X:;" + std::u16string(host, n) + u";Corvaltine";
  ASSERT_TRUE(vidoapi::AddMountPoint(id, vidoapi::MOUNT_POINT_NETWORK_SHARE | 0x2, nullptr, u"X:;;Corvaltine"));
  LUID session = session_of_uid(::geteuid());
  ASSERT_TRUE(vidoapi::AddMountPoint(id, vidoapi::MOUNT_POINT_NETWORK_SHARE | vidoapi::MOUNT_POINT_SESSION | 0x2,
                                     &session, u"X:;;Corvaltine"));
  uint32_t count = 0;
  ASSERT_TRUE(vidoapi::MountPointCount(id, &count));
  EXPECT_EQ(count, 2u);
  WCHAR name[300];
  uint32_t bytes = 4, flags = 0;
  LUID got{};
  EXPECT_FALSE(vidoapi::MountPointAt(id, 0, &flags, &got, &bytes, name));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(bytes, expected.size() * 2 + 2);
  bytes = sizeof name;
  ASSERT_TRUE(vidoapi::MountPointAt(id, 1, &flags, &got, &bytes, name));
  EXPECT_EQ(std::u16string(name), expected);
  EXPECT_EQ(flags, vidoapi::MOUNT_POINT_NETWORK_SHARE | vidoapi::MOUNT_POINT_SESSION | 0x2);
  EXPECT_EQ(luid_value(got), luid_value(session));
  EXPECT_TRUE(GetLogicalDrives() & (1u << ('X' - 'A')));
  bool arrival = false;
  for (const auto& b : broadcasts()) arrival |= b.letter == 'X' && b.arrival;
  EXPECT_TRUE(arrival);  // waited for: recorded before the add returned

  set_event_log(true);
  clear_recorded();
  auto* link = u"\\??\\somewhere";
  ASSERT_TRUE(vidoapi::AddMountPoint(id, vidoapi::MOUNT_POINT_SYMLINK, nullptr, link));
  EXPECT_FALSE(vidoapi::AddMountPoint(id, vidoapi::MOUNT_POINT_SYMLINK, nullptr, link));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(reported_events().empty());  // a duplicate is no event

  for (int i = 2; i >= 0; --i) {
    bytes = sizeof name;
    ASSERT_TRUE(vidoapi::MountPointAt(id, static_cast<uint32_t>(i), &flags, &got, &bytes, name));
    EXPECT_TRUE(vidoapi::RemoveMountPoint(id, flags | vidoapi::MOUNT_POINT_NO_BROADCAST_WAIT, &got, name)) << i;
  }
  ASSERT_TRUE(vidoapi::MountPointCount(id, &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(Storage, FirstFreeDriveLetterSkipsLettersInUse) {
  uint32_t id = create();
  for (const char16_t* l : {u"D:", u"E:", u"F:"}) ASSERT_TRUE(vidoapi::AddMountPoint(id, vidoapi::MOUNT_POINT_DRIVE_LETTER, nullptr, l));
  EXPECT_EQ(vidoapi::FirstFreeDriveLetter(), 'G');
  for (char c = 'G'; c <= 'Z'; ++c) {
    std::u16string l = {static_cast<char16_t>(c), u':'};
    ASSERT_TRUE(vidoapi::AddMountPoint(id, vidoapi::MOUNT_POINT_DRIVE_LETTER | vidoapi::MOUNT_POINT_NO_BROADCAST_WAIT, nullptr, l.c_str()));
  }
  EXPECT_EQ(vidoapi::FirstFreeDriveLetter(), 0);
  EXPECT_FALSE(vidoapi::AddMountPoint(id, vidoapi::MOUNT_POINT_SYMLINK, nullptr, u""));
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
}

struct Ejected {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t id = 0;
  static void callback(uint32_t id, void* ctx) {
    auto* e = static_cast<Ejected*>(ctx);
    vidoapi::StopEjectionWatcher(id);  // what the class layer's routine does first: no deadlock, no double close
    std::lock_guard lock(e->mu);
    e->id = id;
    e->cv.notify_all();
  }
};

TEST_F(Storage, EjectionWatcherCallsBackOnceAndRefusesADuplicate) {
  uint32_t id = create();
  Ejected e;
  ASSERT_TRUE(vidoapi::StartEjectionWatcher(id, Ejected::callback, &e));
  EXPECT_FALSE(vidoapi::StartEjectionWatcher(id, Ejected::callback, &e));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  size_t handles_before = open_handle_count();
  kernel::Driver::instance().eject(id);
  {
    std::unique_lock lock(e.mu);
    ASSERT_TRUE(e.cv.wait_for(lock, std::chrono::seconds(60), [&] { return e.id == id; }));
  }
  EXPECT_TRUE(vidoapi::StopEjectionWatcher(id));  // already gone: nothing to do

  uint32_t other = create();
  ASSERT_TRUE(vidoapi::StartEjectionWatcher(other, Ejected::callback, &e));
  EXPECT_TRUE(vidoapi::StopEjectionWatcher(other));
  EXPECT_LE(open_handle_count(), handles_before);
}

}  // namespace
}  // namespace driver_test
