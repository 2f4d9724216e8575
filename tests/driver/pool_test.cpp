// The request worker pool: sizing, growth under load, and a clean end at unmount.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver/fake_volume.h"

namespace driver_test {
namespace {

TEST(PoolSize, DefaultsFollowTheProcessorCount) {
  struct Case {
    uint32_t processors, min, max, want_min, want_max;
  };
  for (Case c : {Case{1, 0, 0, 4, 4}, Case{2, 0, 0, 4, 8}, Case{4, 0, 0, 4, 16}, Case{5, 0, 0, 5, 20},
                 Case{8, 0, 0, 8, 32}, Case{2, 0, 100, 4, 16}, Case{2, 30, 0, 8, 8}}) {
    auto s = vidoapi::pool_size(c.processors, c.min, c.max);
    EXPECT_EQ(s.minimum, c.want_min) << c.processors;
    EXPECT_EQ(s.maximum, c.want_max) << c.processors;
  }
}

class Pool : public MountedVolume {};

TEST_F(Pool, GrowsWhileEveryOtherWorkerIsBusyUpToTheMaximumAndEndsCleanly) {
  fs.add(u"\\block", false, "blocked data");
  kernel::FileSystem::Handle h;
  ASSERT_EQ(kfs().open("/block", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
  uint64_t file = 0, handle = 0;
  kfs().records_of(h, &file, &handle);
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = false;
  }
  std::vector<std::shared_ptr<kernel::Request>> reads;
  for (int i = 0; i < 10; ++i) {
    auto r = injector->make(6);
    r->set<uint64_t>(8, file);
    r->set<uint64_t>(16, handle);
    r->set<uint32_t>(32, 7);
    r->attach(48, 7);
    injector->submit(r);
    reads.push_back(r);
  }
  {
    std::unique_lock lock(fs.gate_mu);
    ASSERT_TRUE(fs.gate_cv.wait_for(lock, std::chrono::seconds(60), [&] { return fs.blocked == 8; }));
  }
  EXPECT_EQ(injector->volume().live_workers(), 8u);  // grown from 4 to the maximum of 8 for 2 processors
  EXPECT_EQ(injector->volume().queued(), 2u);        // the rest wait: no worker beyond the maximum
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = true;
  }
  fs.gate_cv.notify_all();
  for (auto& r : reads) {
    EXPECT_EQ(injector->wait(r), 0u);
    EXPECT_EQ(r->get<uint32_t>(44), 7u);
  }
  EXPECT_EQ(fs.calls.worker_started, 8);
  kfs().close(h);

  auto volume = kernel::Driver::instance().volume(id);
  injector.reset();
  EXPECT_TRUE(vidoapi::UnmountStorage(id, FALSE)) << GetLastError();
  EXPECT_EQ(volume->live_workers(), 0u);
  EXPECT_EQ(fs.calls.unmount, 1);
  EXPECT_TRUE(vidoapi::DeleteStorage(id));
  mounted = false;
}

TEST_F(Pool, UnforcedUnmountIsRefusedWhileFilesAreOpen) {
  fs.add(u"\\busy", false, "x");
  kernel::FileSystem::Handle h;
  ASSERT_EQ(kfs().open("/busy", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
  EXPECT_FALSE(vidoapi::UnmountStorage(id, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(injector->volume().live());
  kfs().close(h);
}

TEST_F(Pool, PerThreadRequestsReachTheServingWorkersChannel) {
  // Off a worker there is no channel: nothing is sent.
  EXPECT_EQ(vidoapi::RequestorToken(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(vidoapi::ExtendTimeout(1000));
  EXPECT_EQ(vidoapi::OriginatorThread(1), ~uint64_t{0});
}

// A callback asks for its requestor's token and originator name while it serves.
struct TokenProbe {
  static inline std::string sid;
  static inline std::u16string process;
  static inline uint32_t short_length = 0;
  static inline std::thread::id served_on;
  static DWORD volume_size(Owner, int64_t* total, int64_t* free) {
    served_on = std::this_thread::get_id();
    HANDLE token = vidoapi::RequestorToken();
    if (token == INVALID_HANDLE_VALUE) return ERROR_NO_TOKEN;
    uint8_t buf[128];
    DWORD needed = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &needed)) {
      char* text = nullptr;
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
      sid = text;
      LocalFree(text);
    }
    CloseHandle(token);
    WCHAR name[64];
    uint32_t len = sizeof name;
    if (vidoapi::OriginatorProcessName(GetCurrentProcessId(), name, &len)) process.assign(name, len / 2 - 1);
    WCHAR tiny[1];
    short_length = 2;
    vidoapi::OriginatorProcessName(GetCurrentProcessId(), tiny, &short_length);
    *total = *free = 100;
    return 0;
  }
};

class PerThread : public MountedVolume {
  void customise(DriverCallbackTable& t) override { t.get_volume_size = TokenProbe::volume_size; }
};

TEST_F(PerThread, TokenAndProcessNameComeFromTheRequest) {
  auto r = injector->make(3, 1);
  r->who = kernel::Identity{4242, 4242, static_cast<uint32_t>(::getpid()), 1};
  ASSERT_EQ(injector->call(r), 0u);
  EXPECT_EQ(TokenProbe::sid, "S-1-22-1-4242");
  EXPECT_FALSE(TokenProbe::process.empty());
  EXPECT_EQ(TokenProbe::short_length, TokenProbe::process.size() * 2 + 2);  // the size needed, plus the terminator
  EXPECT_NE(TokenProbe::served_on, std::this_thread::get_id());  // queued: a worker served it
}

TEST_F(PerThread, AProducerThatWaitsServesItsRequestOnItsOwnThreadWithTheSamePerThreadRequests) {
  TokenProbe::sid.clear();
  TokenProbe::process.clear();
  auto r = injector->make(3, 1);
  r->who = kernel::Identity{4343, 4343, static_cast<uint32_t>(::getpid()), 1};
  ASSERT_EQ(injector->volume().call_here(r), 0u);
  EXPECT_EQ(TokenProbe::served_on, std::this_thread::get_id());
  EXPECT_EQ(TokenProbe::sid, "S-1-22-1-4343");
  EXPECT_FALSE(TokenProbe::process.empty());
  EXPECT_EQ(TokenProbe::short_length, TokenProbe::process.size() * 2 + 2);
  EXPECT_EQ(r->get<int64_t>(8), 100);  // the answer is in the request's record
  // Done serving, the thread has no channel again.
  EXPECT_EQ(vidoapi::RequestorToken(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(vidoapi::OriginatorThread(1), ~uint64_t{0});
}

TEST_F(PerThread, AClosedVolumeRefusesARequestToBeServedOnTheProducersThread) {
  auto volume = kernel::Driver::instance().volume(id);
  volume->close();
  auto r = injector->make(3, 1);
  EXPECT_EQ(volume->call_here(r), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

}  // namespace
}  // namespace driver_test
