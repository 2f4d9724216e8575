// The memory cache of cache mode 2: the library's side (set-up, users, the commit thread as a driver sees
// it through the descriptor), the stand-in driver's check of the descriptor, and reads through the
// injector that the stand-in answers from the cache.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "driver/fake_volume.h"
#include "driver/vidoapi/internal.h"
#include "platform/clock.h"

namespace driver_test {
namespace {

using vidoapi::CacheDescriptor;
using vidoapi::mcache_join;
using vidoapi::mcache_leave;
using vidoapi::mcache_state;

constexpr uint32_t kKiB = 1024;

HANDLE handle_of(uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }
uint8_t* address_of(uint64_t v) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(v)); }

// Plays the driver on the commit protocol: one request and its answer.
uint64_t ask(const CacheDescriptor& d, uint32_t operation, uint32_t size, uint64_t address = 0) {
  auto* page = reinterpret_cast<vidoapi::CacheRequest*>(static_cast<uintptr_t>(d.request_page));
  *page = vidoapi::CacheRequest{operation, size, address};
  SetEvent(handle_of(d.request_event));
  EXPECT_EQ(WaitForSingleObject(handle_of(d.completion_event), 60000), WAIT_OBJECT_0) << "no answer";
  return page->address;
}

void set_event_log(bool on) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrune\\EventLog", REG_OPTION_VOLATILE, KEY_WRITE, &key), 0);
  DWORD v = on ? 1 : 0;
  RegSetValueExW(key, u"Enabled", REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
  RegCloseKey(key);
  vidoapi::reload_event_log_switch();
}

// Leaves the process-wide cache behind as it found it: absent.
void drop_cache() {
  while (mcache_state().exists) mcache_leave();
}

class MemoryCache : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::Driver::instance().set_installed(true);
    ASSERT_TRUE(vidoapi::Initialize("Corvaltine5"));
    ASSERT_FALSE(mcache_state().exists);
    clear_recorded();
  }
  void TearDown() override {
    for (uint32_t id : kernel::Driver::instance().storage_ids()) vidoapi::DeleteStorage(id);
    drop_cache();
    kernel::Driver::instance().faults.memory_cache_refused = false;
    set_reservation_limit(0);
    set_event_log(false);
  }
  uint32_t create() {
    uint32_t id = 0;
    EXPECT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id)) << GetLastError();
    return id;
  }
  static uint32_t mode_of(uint32_t id) { return kernel::Driver::instance().storage(id)->cache_mode; }
};

TEST_F(MemoryCache, TheDescriptorNamesTheCacheAndFurtherUsersJoinIt) {
  std::unique_ptr<CacheDescriptor> d;
  ASSERT_TRUE(mcache_join(100000, &d));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->range_size, 128u * kKiB);  // whole allocation granules
  auto state = mcache_state();
  EXPECT_TRUE(state.exists);
  EXPECT_EQ(state.users, 1u);
  EXPECT_EQ(state.size, 128u * kKiB);
  auto request = object_as<EventObject>(handle_of(d->request_event));
  auto completion = object_as<EventObject>(handle_of(d->completion_event));
  ASSERT_TRUE(request && completion);
  EXPECT_NE(request, completion);
  EXPECT_FALSE(request->manual_reset());
  EXPECT_FALSE(completion->manual_reset());
  EXPECT_TRUE(committed_range(address_of(d->request_page), 4096));
  EXPECT_FALSE(committed_range(state.base, 4096));  // reserved, nothing committed yet

  std::unique_ptr<CacheDescriptor> again;
  ASSERT_TRUE(mcache_join(5 << 20, &again));  // the size of a later user changes nothing
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request_page, d->request_page);
  EXPECT_EQ(again->range_size, d->range_size);
  EXPECT_EQ(mcache_state().users, 2u);
  auto made = vidoapi::mcache_descriptor();  // made anew on each call, naming the same cache
  ASSERT_TRUE(made);
  EXPECT_NE(made.get(), d.get());
  EXPECT_EQ(std::memcmp(made.get(), d.get(), sizeof *made), 0);
  mcache_leave();
  EXPECT_TRUE(mcache_state().exists);
  mcache_leave();
  EXPECT_FALSE(mcache_state().exists);
  EXPECT_FALSE(vidoapi::mcache_descriptor());
  EXPECT_FALSE(committed_range(address_of(d->request_page), 4096));  // all of it given back
  EXPECT_FALSE(object_as<EventObject>(handle_of(d->request_event)));
}

TEST_F(MemoryCache, SizeZeroOrLessWithoutACacheMakesNothingSoModeTwoIsRefused) {
  std::unique_ptr<CacheDescriptor> d;
  for (int64_t size : {int64_t{0}, int64_t{-1}}) {
    EXPECT_TRUE(mcache_join(size, &d)) << size;
    EXPECT_FALSE(d) << size;
    EXPECT_FALSE(mcache_state().exists) << size;
  }
  uint32_t id = create();
  EXPECT_FALSE(vidoapi::SetCacheMode(id, 2, -1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(mode_of(id), 0u);
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 0)) << GetLastError();  // 0: the default size
  EXPECT_EQ(mcache_state().size, 0x12C00000u);
  EXPECT_EQ(mode_of(id), 2u);
}

TEST_F(MemoryCache, AReservationThatFailsIsTriedSmallerDownToOneGranule) {
  struct Case {
    size_t limit;
    int64_t size;
    bool made;
    uint64_t got;
  };
  set_event_log(true);
  for (Case c : {Case{256 * kKiB, 1 << 20, true, 256 * kKiB}, Case{64 * kKiB, 1 << 20, false, 0}}) {
    const size_t handles = open_handle_count();
    clear_recorded();
    set_reservation_limit(c.limit);
    std::unique_ptr<CacheDescriptor> d;
    EXPECT_EQ(mcache_join(c.size, &d) != 0, c.made) << c.limit;
    set_reservation_limit(0);
    EXPECT_EQ(mcache_state().size, c.got) << c.limit;
    if (!c.made) {
      EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
      EXPECT_TRUE(reported_events().empty()) << "running out of address space is no event";
      EXPECT_EQ(open_handle_count(), handles) << "nothing of a failed set-up stays";
    }
    drop_cache();
  }
}

TEST_F(MemoryCache, TheCommitThreadAnswersCommitsAndDecommitsWithinItsRange) {
  std::unique_ptr<CacheDescriptor> d;
  ASSERT_TRUE(mcache_join(256 * kKiB, &d));
  uint8_t* base = static_cast<uint8_t*>(mcache_state().base);
  const auto at = [&](uint32_t offset) { return reinterpret_cast<uintptr_t>(base) + offset; };

  EXPECT_EQ(ask(*d, vidoapi::kCacheCommit, 320 * kKiB), 0u);  // more than there is
  EXPECT_EQ(ask(*d, vidoapi::kCacheCommit, 1000), 0u);        // not whole pages
  EXPECT_EQ(ask(*d, vidoapi::kCacheCommit, 256 * kKiB), at(0));  // the failures took nothing
  EXPECT_TRUE(committed_range(base, 256 * kKiB));
  EXPECT_EQ(ask(*d, vidoapi::kCacheCommit, 4 * kKiB), 0u);  // full

  ask(*d, vidoapi::kCacheDecommit, 64 * kKiB, at(64 * kKiB));
  EXPECT_FALSE(committed_range(base + 64 * kKiB, 4 * kKiB));
  EXPECT_TRUE(committed_range(base, 64 * kKiB));
  EXPECT_EQ(ask(*d, vidoapi::kCacheCommit, 64 * kKiB), at(64 * kKiB));  // from the end round to the start

  // Addresses that are not pages of the range are answered and left alone.
  static uint64_t outside = 42;
  ask(*d, vidoapi::kCacheDecommit, 4 * kKiB, reinterpret_cast<uintptr_t>(&outside));
  EXPECT_EQ(outside, 42u);
  ask(*d, vidoapi::kCacheDecommit, 4 * kKiB, at(100));
  ask(*d, vidoapi::kCacheDecommit, 8 * kKiB, at(252 * kKiB));
  ask(*d, vidoapi::kCacheDecommit, 0, at(0));
  EXPECT_TRUE(committed_range(base, 256 * kKiB));

  // Anything but a commit or a decommit is not answered, and the thread serves on.
  auto* page = reinterpret_cast<vidoapi::CacheRequest*>(static_cast<uintptr_t>(d->request_page));
  *page = vidoapi::CacheRequest{7, 4096, 0};
  SetEvent(handle_of(d->request_event));
  EXPECT_EQ(WaitForSingleObject(handle_of(d->completion_event), 200), WAIT_TIMEOUT);
  ask(*d, vidoapi::kCacheDecommit, 256 * kKiB, at(0));
  EXPECT_FALSE(committed_range(base, 4 * kKiB));
  EXPECT_NE(ask(*d, vidoapi::kCacheCommit, 128 * kKiB), 0u);
}

TEST_F(MemoryCache, TwoStoragesShareOneCacheUntilBothHaveLeft) {
  uint32_t a = create(), b = create();
  kernel::Driver::instance().reset_counts();
  ASSERT_TRUE(vidoapi::SetCacheMode(a, 2, 1 << 20)) << GetLastError();
  ASSERT_TRUE(vidoapi::SetCacheMode(a, 2, 1 << 20)) << GetLastError();  // already: nothing sent, nobody joins
  ASSERT_TRUE(vidoapi::SetCacheMode(b, 2, 4 << 20)) << GetLastError();
  EXPECT_EQ(kernel::Driver::instance().count(kernel::FSCTL_CACHE_MODE_2), 2);
  EXPECT_EQ(mcache_state().users, 2u);
  EXPECT_EQ(mcache_state().size, 1u << 20);
  EXPECT_EQ(kernel::Driver::instance().storage(b)->memory_cache->range_size(), 1u << 20);

  ASSERT_TRUE(vidoapi::SetCacheMode(a, 1, 0));
  EXPECT_EQ(mode_of(a), 1u);
  EXPECT_FALSE(kernel::Driver::instance().storage(a)->memory_cache);
  EXPECT_EQ(mcache_state().users, 1u);
  ASSERT_TRUE(vidoapi::SetCacheMode(b, 0, 0));
  EXPECT_FALSE(mcache_state().exists);
}

// An unmount whose volume has not ended when the wait for it gives up keeps the cache: the driver may
// still use its pages.
TEST_F(MemoryCache, AnUnmountThatDoesNotSeeTheVolumeEndKeepsTheCache) {
  FakeFs fs;
  DriverCallbackTable table = fs.table();
  uint32_t id = create();
  ASSERT_TRUE(vidoapi::MountVolume(id, &table, 1, 1, 1, 50000, 260, 32767, 4, u"QORM", &fs));
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 1 << 20)) << GetLastError();
  // A worker channel nobody closes: the driver never signals the end.
  HANDLE channel = kernel::Driver::instance().volume(id)->open_channel();
  uint64_t stray = 0;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(channel, kernel::IOCTL_CHANNEL_NEW_WORKER, nullptr, 0, &stray, 8, &returned));
  platform::ManualClock clock;
  platform::set_clock(&clock);
  EXPECT_TRUE(vidoapi::UnmountStorage(id, TRUE));
  platform::set_clock(nullptr);
  EXPECT_EQ(mcache_state().users, 1u);
  CloseHandle(handle_of(stray));
  CloseHandle(channel);
  HANDLE ended = OpenEventW((u"Global\\vido6TerminationEvent" + to_utf16(std::to_string(id))).c_str());
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
  CloseHandle(ended);
}

TEST_F(MemoryCache, ARefusedModeTwoLeavesTheCacheAgainWithAnEvent) {
  uint32_t id = create();
  set_event_log(true);
  kernel::Driver::instance().faults.memory_cache_refused = true;
  EXPECT_FALSE(vidoapi::SetCacheMode(id, 2, 1 << 20));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(mcache_state().exists);
  EXPECT_EQ(mode_of(id), 0u);
  bool logged = false;
  for (const auto& e : reported_events()) {
    std::string raw(e.raw.begin() + 4, e.raw.end());
    logged |= e.text == "50" && raw.find("mcache") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(MemoryCache, TheDriverRefusesAMalformedDescriptor) {
  uint32_t id = create();
  std::unique_ptr<CacheDescriptor> good;
  ASSERT_TRUE(mcache_join(1 << 20, &good));
  HANDLE manual = CreateEventW(TRUE, FALSE, nullptr);
  HANDLE closed = CreateEventW(FALSE, FALSE, nullptr);
  CloseHandle(closed);
  void* reserved = VirtualAlloc(nullptr, 64 * kKiB, MEM_RESERVE, PAGE_READWRITE);
  void* heap_page = std::aligned_alloc(4096, 4096);
  struct Case {
    const char* name;
    std::function<void(CacheDescriptor&, uint64_t& address, DWORD& in_size)> spoil;
  };
  const Case cases[] = {
      {"the address in 4 bytes", [](CacheDescriptor&, uint64_t&, DWORD& n) { n = 4; }},
      {"no address", [](CacheDescriptor&, uint64_t& a, DWORD&) { a = 0; }},
      {"an address where nothing is readable", [&](CacheDescriptor&, uint64_t& a, DWORD&) { a = reinterpret_cast<uintptr_t>(reserved); }},
      {"a request event that is no handle", [](CacheDescriptor& d, uint64_t&, DWORD&) { d.request_event = 0x7777; }},
      {"a manual-reset request event", [&](CacheDescriptor& d, uint64_t&, DWORD&) { d.request_event = reinterpret_cast<uintptr_t>(manual); }},
      {"a closed completion event", [&](CacheDescriptor& d, uint64_t&, DWORD&) { d.completion_event = reinterpret_cast<uintptr_t>(closed); }},
      {"one event for both", [](CacheDescriptor& d, uint64_t&, DWORD&) { d.completion_event = d.request_event; }},
      {"no range", [](CacheDescriptor& d, uint64_t&, DWORD&) { d.range_size = 0; }},
      {"a range of part of a page", [](CacheDescriptor& d, uint64_t&, DWORD&) { d.range_size = 1000; }},
      {"a request page off a page boundary", [](CacheDescriptor& d, uint64_t&, DWORD&) { d.request_page += 16; }},
      {"a request page on the heap", [&](CacheDescriptor& d, uint64_t&, DWORD&) { d.request_page = reinterpret_cast<uintptr_t>(heap_page); }},
      {"a request page not committed", [&](CacheDescriptor& d, uint64_t&, DWORD&) { d.request_page = reinterpret_cast<uintptr_t>(reserved); }},
  };
  for (const auto& c : cases) {
    CacheDescriptor d = *good;
    uint64_t address = reinterpret_cast<uintptr_t>(&d);
    DWORD in_size = sizeof address, returned = 0;
    c.spoil(d, address, in_size);
    EXPECT_EQ(kernel::Driver::instance().storage_io_control(static_cast<uint16_t>(id), kernel::FSCTL_CACHE_MODE_2,
                                                           &address, in_size, nullptr, 0, &returned),
              ERROR_INVALID_PARAMETER)
        << c.name;
    EXPECT_EQ(mode_of(id), 0u) << c.name;
    EXPECT_FALSE(kernel::Driver::instance().storage(id)->memory_cache) << c.name;
  }
  CacheDescriptor d = *good;
  uint64_t address = reinterpret_cast<uintptr_t>(&d);
  DWORD returned = 0;
  EXPECT_EQ(kernel::Driver::instance().storage_io_control(static_cast<uint16_t>(id), kernel::FSCTL_CACHE_MODE_2,
                                                         &address, sizeof address, nullptr, 0, &returned),
            ERROR_SUCCESS);
  EXPECT_EQ(mode_of(id), 2u);
  std::free(heap_page);
  VirtualFree(reserved, 0, MEM_RELEASE);
  CloseHandle(manual);
}

// ---- reads through the stand-in's file-system layer

// Reads that, once they have their bytes, wait while `hold` is set: a read under way across a change.
struct HeldReads {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int held = 0;
} g_held;

DWORD read_then_wait(Owner o, Info file, void* buffer, const int64_t* offset, uint32_t count, uint32_t* done) {
  DWORD rc = fake_read(o, file, buffer, offset, count, done);
  std::unique_lock lock(g_held.mu);
  if (g_held.hold) {
    ++g_held.held;
    g_held.cv.notify_all();
    g_held.cv.wait(lock, [] { return !g_held.hold; });
    --g_held.held;
  }
  return rc;
}

class MemoryCacheVolume : public MountedVolume {
 protected:
  void customise(DriverCallbackTable& t) override { t.read_file_data = read_then_wait; }
  void TearDown() override {
    MountedVolume::TearDown();
    EXPECT_FALSE(mcache_state().exists) << "the unmount leaves the cache";
    drop_cache();
  }
  kernel::FileSystem::Handle open(const std::string& path, kernel::Disposition d = kernel::kOpen) {
    kernel::FileSystem::Handle h = 0;
    EXPECT_EQ(kfs().open(path, d, kernel::kGenericRead | kernel::kGenericWrite, 0, 0, &h), 0u) << path;
    return h;
  }
  // The file's contents, read through a handle of its own in one request at most.
  std::string read_all(const std::string& path) {
    auto h = open(path);
    std::string out(1 << 20, '\0');
    uint32_t done = 0;
    EXPECT_EQ(kfs().read(h, 0, out.data(), static_cast<uint32_t>(out.size()), &done), 0u);
    kfs().close(h);
    out.resize(done);
    return out;
  }
};

TEST_F(MemoryCacheVolume, OnlyInModeTwoAreSecondReadsAnsweredWithoutARequest) {
  const std::string data(200 * kKiB, 'd');
  for (uint32_t mode : {0u, 1u, 2u}) {
    ASSERT_TRUE(vidoapi::SetCacheMode(id, mode, 1 << 20)) << GetLastError();
    const std::string name = "/f" + std::to_string(mode);
    fs.add(u"\\f" + to_utf16(std::to_string(mode)), false, data);
    ASSERT_EQ(read_all(name), data);
    const int reads = fs.calls.read;
    ASSERT_EQ(read_all(name), data);
    EXPECT_EQ(fs.calls.read - reads, mode == 2 ? 0 : 1) << "mode " << mode;
  }
}

// A full range makes room by giving back the pages of the file filled longest ago.
TEST_F(MemoryCacheVolume, AFullCacheGivesUpTheFileFilledLongestAgo) {
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 128 * kKiB)) << GetLastError();  // room for two chunks
  for (const char16_t* name : {u"\\a", u"\\b", u"\\c"}) fs.add(name, false, std::string(64 * kKiB, 'x'));
  for (const char* name : {"/a", "/b", "/c"}) ASSERT_EQ(read_all(name).size(), 64 * kKiB) << name;
  EXPECT_EQ(kernel::Driver::instance().volume(id)->memory_cache()->chunks(), 2u);
  struct Case {
    const char* name;
    bool asks;
  };
  for (Case c : {Case{"/c", false}, Case{"/b", false}, Case{"/a", true}}) {
    const int reads = fs.calls.read;
    ASSERT_EQ(read_all(c.name).size(), 64 * kKiB) << c.name;
    EXPECT_EQ(fs.calls.read != reads, c.asks) << c.name;
  }
}

TEST_F(MemoryCacheVolume, EveryChangeOfAFileDropsItsBytes) {
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 1 << 20)) << GetLastError();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a write", [this] {
         auto h = open("/m");
         uint32_t done = 0;
         EXPECT_EQ(kfs().write(h, 70 * kKiB, "XYZ", 3, &done), 0u);
         kfs().close(h);
       }},
      {"a truncation", [this] {
         auto h = open("/m");
         EXPECT_EQ(kfs().set_end_of_file(h, 10), 0u);
         kfs().close(h);
       }},
      {"an overwrite at open", [this] {
         auto h = open("/m", kernel::kOverwrite);
         uint32_t done = 0;
         EXPECT_EQ(kfs().write(h, 0, "new", 3, &done), 0u);
         kfs().close(h);
       }},
      {"a remote change of its size", [this] { fs.add(u"\\m", false, "remote"); }},
      {"a rename away and a new file in its place", [this] {
         auto h = open("/m");
         EXPECT_EQ(kfs().rename(h, "/gone"), 0u);
         kfs().close(h);
         fs.add(u"\\m", false, std::string(100 * kKiB, 'n'));
       }},
      {"a delete and a new file of the name", [this] {
         EXPECT_EQ(kfs().remove("/m"), 0u);
         auto h = open("/m", kernel::kCreate);
         uint32_t done = 0;
         EXPECT_EQ(kfs().write(h, 0, "fresh", 5, &done), 0u);
         kfs().close(h);
       }},
  };
  size_t size = 100 * kKiB;
  for (const auto& c : cases) {
    // A size of its own each time: what the file held before is seen to be gone.
    fs.add(u"\\m", false, std::string(++size, 'o'));
    ASSERT_EQ(read_all("/m"), fs.content(u"\\m")) << c.name;
    int reads = fs.calls.read;
    ASSERT_EQ(read_all("/m"), fs.content(u"\\m")) << c.name;
    ASSERT_EQ(fs.calls.read, reads) << c.name << ": held before the change";
    c.change();
    EXPECT_EQ(read_all("/m"), fs.content(u"\\m")) << c.name;
    EXPECT_GT(fs.calls.read, reads) << c.name;
    fs.add(u"\\gone", false, "");
    kfs().remove("/gone");
  }
}

TEST_F(MemoryCacheVolume, AReadUnderWayWhenTheFileChangesKeepsNothing) {
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 1 << 20)) << GetLastError();
  const std::string before(64 * kKiB, 'A'), after(64 * kKiB, 'B');
  fs.add(u"\\s", false, before);
  {
    std::lock_guard lock(g_held.mu);
    g_held.hold = true;
  }
  std::string got;
  std::thread reader([&] { got = read_all("/s"); });
  {
    std::unique_lock lock(g_held.mu);
    ASSERT_TRUE(g_held.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_held.held == 1; }));
  }
  auto h = open("/s");
  uint32_t wrote = 0;
  EXPECT_EQ(kfs().write(h, 0, after.data(), static_cast<uint32_t>(after.size()), &wrote), 0u);
  kfs().close(h);
  kernel::FileInfo info;
  EXPECT_EQ(kfs().lookup("/s", &info), 0u);  // its attributes seen again after the change
  {
    std::lock_guard lock(g_held.mu);
    g_held.hold = false;
  }
  g_held.cv.notify_all();
  reader.join();
  EXPECT_EQ(got, before);  // answered with what it read
  EXPECT_EQ(read_all("/s"), after);  // but kept none of it
}

// Readers of one file while a writer replaces its contents and the cache is switched off and on again:
// a read never answers with contents older than the last write that finished before it began.
TEST_F(MemoryCacheVolume, ConcurrentReadersNeverSeeBytesOlderThanTheLastWrite) {
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 1 << 20)) << GetLastError();
  constexpr size_t kSize = 128 * kKiB;
  fs.add(u"\\v", false, std::string(kSize, 'A'));
  std::atomic<char> published{'A'};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        const char floor = published;
        const std::string got = read_all("/v");
        ++reads;
        if (got.size() != kSize || got.find_first_not_of(got[0]) != std::string::npos) ++torn;
        else if (got[0] < floor) ++stale;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 6 && !done; ++i) {
      EXPECT_TRUE(vidoapi::SetCacheMode(id, 1, 0));
      EXPECT_TRUE(vidoapi::SetCacheMode(id, 2, 1 << 20));
    }
  });
  for (char v = 'B'; v <= 'Z'; ++v) {
    const std::string contents(kSize, v);
    auto h = open("/v");
    uint32_t wrote = 0;
    ASSERT_EQ(kfs().write(h, 0, contents.data(), kSize, &wrote), 0u);
    kfs().close(h);
    published = v;
    const int seen = reads;
    while (reads < seen + 3) std::this_thread::yield();  // let the readers read (and cache) this one
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(torn, 0);
}

TEST_F(MemoryCacheVolume, AnUnmountInModeTwoGivesThePagesBackAndLeavesTheCache) {
  ASSERT_TRUE(vidoapi::SetCacheMode(id, 2, 1 << 20)) << GetLastError();
  fs.add(u"\\u", false, std::string(150 * kKiB, 'u'));
  ASSERT_EQ(read_all("/u").size(), 150 * kKiB);
  auto cache = kernel::Driver::instance().volume(id)->memory_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->chunks(), 3u);
  const uint8_t* base = static_cast<uint8_t*>(mcache_state().base);
  EXPECT_TRUE(committed_range(base, 64 * kKiB));
  injector.reset();
  ASSERT_TRUE(vidoapi::UnmountStorage(id, TRUE)) << GetLastError();
  EXPECT_EQ(cache->chunks(), 0u);
  EXPECT_FALSE(mcache_state().exists);
  EXPECT_EQ(kernel::Driver::instance().storage(id)->cache_mode, 0u);
  EXPECT_TRUE(vidoapi::DeleteStorage(id));
  mounted = false;
}

}  // namespace
}  // namespace driver_test
