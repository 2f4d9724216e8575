// A volume mounted on the stand-in driver, driven through the injector: mount, requests from several
// threads, unmount and storage deletion.
#include <gtest/gtest.h>

#include <thread>

#include "driver/fake_volume.h"

namespace driver_test {
namespace {

using kernel::FileSystem;

TEST_F(MountedVolume, MountSendsTheFlagWordAndNameAndCallsMountOnce) {
  EXPECT_EQ(injector->volume().flags(), 0x00404683u);
  EXPECT_EQ(injector->volume().fs_name(), u"QORM");
  EXPECT_EQ(injector->volume().timeout_ms(), 50000u);
  EXPECT_EQ(injector->volume().longest_name_bytes(), 520);
  EXPECT_EQ(injector->volume().min_workers(), 4u);
  EXPECT_EQ(fs.calls.mount, 1);
  EXPECT_TRUE(injector->volume().live());
}

TEST_F(MountedVolume, RequestsFromSeveralThreadsComeBackWithTheirAnswers) {
  for (int i = 0; i < 8; ++i) fs.add(u"\\f" + win32::to_utf16(std::to_string(i)), false, "content " + std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        FileSystem::Handle h = 0;
        std::string path = "/f" + std::to_string(i);
        if (kfs().open(path, kernel::kOpen, kernel::kGenericRead, 0, 0, &h) != 0) return;
        char buf[64] = {};
        uint32_t done = 0;
        DWORD rc = kfs().read(h, 0, buf, sizeof buf, &done);
        if (rc == 0 && std::string(buf, done) == "content " + std::to_string(i)) ++good;
        kfs().close(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
  EXPECT_EQ(kfs().open_files(), 0u);
}

TEST(Volume, UnmountEndsTheWorkersCallsUnmountOnceAndDeletesTheStorage) {
  set_processor_count(2);
  kernel::Driver::instance().set_installed(true);
  ASSERT_TRUE(vidoapi::Initialize("Corvaltine5"));
  FakeFs fs;
  fs.add(u"\\open", false, "x");
  fs.add(u"\\other", false, "y");
  DriverCallbackTable table = fs.table();
  uint32_t id = 0;
  ASSERT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id));
  ASSERT_TRUE(vidoapi::MountVolume(id, &table, 1, 0, 0, 50000, 260, 32767, 4, u"QORM", &fs));
  auto volume = kernel::Driver::instance().volume(id);
  {
    FileSystem kfs(volume);
    FileSystem::Handle h;
    ASSERT_EQ(kfs.open("/open", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
    ASSERT_EQ(kfs.open("/open", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
    ASSERT_EQ(kfs.open("/other", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
    // Left open: the teardown of the last worker closes every handle.
  }
  EXPECT_TRUE(vidoapi::IsVolumeMounted(id));
  EXPECT_TRUE(vidoapi::UnmountStorage(id, TRUE)) << GetLastError();
  EXPECT_EQ(volume->live_workers(), 0u);
  EXPECT_FALSE(vidoapi::IsVolumeMounted(id));
  EXPECT_EQ(fs.calls.unmount, 1);
  EXPECT_EQ(fs.calls.close, 3);
  EXPECT_TRUE(vidoapi::DeleteStorage(id));
  EXPECT_EQ(kernel::Driver::instance().storage(id), nullptr);
  set_processor_count(0);
}

TEST(Volume, MandatorySlotsAreCheckedBeforeAnyDeviceRequest) {
  kernel::Driver::instance().set_installed(true);
  ASSERT_TRUE(vidoapi::Initialize("Corvaltine5"));
  FakeFs fs;
  uint32_t id = 0;
  ASSERT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id));
  for (int slot : {3, 4, 5, 6, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}) {
    DriverCallbackTable table = fs.table();
    std::memset(reinterpret_cast<uint8_t*>(&table) + 24 + 8 * (slot - 1), 0, 8);
    kernel::Driver::instance().reset_counts();
    EXPECT_FALSE(vidoapi::MountVolume(id, &table, 1, 0, 0, 50000, 260, 32767, 4, u"QORM", &fs)) << slot;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << slot;
    EXPECT_EQ(kernel::Driver::instance().count(0x242004), 0) << slot;
  }
  EXPECT_EQ(fs.calls.mount, 0);
  EXPECT_TRUE(vidoapi::DeleteStorage(id));
}

TEST(Volume, FailingMountCallbackFailsTheMountWithoutUnmount) {
  kernel::Driver::instance().set_installed(true);
  ASSERT_TRUE(vidoapi::Initialize("Corvaltine5"));
  FakeFs fs;
  DriverCallbackTable table = fs.table();
  table.mount = [](Owner o, void* owner) -> DWORD {
    *o = owner;
    return ERROR_ACCESS_DENIED;
  };
  uint32_t id = 0;
  ASSERT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id));
  EXPECT_FALSE(vidoapi::MountVolume(id, &table, 1, 0, 0, 50000, 260, 32767, 4, u"QORM", &fs));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fs.calls.unmount, 0);
  EXPECT_TRUE(vidoapi::DeleteStorage(id));
}

// ERROR_RETRY from the mount completion: the storage is recreated once; a second one is an internal error.
TEST(Volume, RetryFromTheMountCompletionRecreatesTheStorageOnce) {
  set_processor_count(1);
  kernel::Driver::instance().set_installed(true);
  ASSERT_TRUE(vidoapi::Initialize("Corvaltine5"));
  for (int retries : {1, 2}) {
    FakeFs fs;
    DriverCallbackTable table = fs.table();
    uint32_t id = 0;
    ASSERT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id));
    kernel::Driver::instance().reset_counts();
    kernel::Volume::complete_mount_retries = retries;
    BOOL ok = vidoapi::MountVolume(id, &table, 1, 0, 0, 50000, 260, 32767, 4, u"QORM", &fs);
    DWORD err = GetLastError();
    kernel::Volume::complete_mount_retries = 0;
    EXPECT_EQ(kernel::Driver::instance().count(0x2A2008), 1) << retries;  // one delete
    EXPECT_EQ(kernel::Driver::instance().count(0x2A2004), 1) << retries;  // one create
    EXPECT_EQ(kernel::Driver::instance().count(0x242004), 2) << retries;  // two mounts
    auto ids = kernel::Driver::instance().storage_ids();
    ASSERT_EQ(ids.size(), 1u);
    uint32_t new_id = ids[0];
    if (retries == 1) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(fs.calls.mount, 1);
      kernel::FileSystem kfs(kernel::Driver::instance().volume(new_id));
      int64_t total = 0, free = 0;
      EXPECT_EQ(kfs.volume_size(&total, &free), 0u);
      EXPECT_TRUE(vidoapi::UnmountStorage(new_id, TRUE));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, ERROR_INTERNAL_ERROR);
      vidoapi::UnmountStorage(new_id, TRUE);
    }
    EXPECT_TRUE(vidoapi::DeleteStorage(new_id));
    // Each pool's last worker has dropped its reference: unmount ran once for the mounted context.
    EXPECT_EQ(fs.calls.unmount, 1) << retries;
  }
  set_processor_count(0);
}

}  // namespace
}  // namespace driver_test
