// Request types whose slots this system leaves empty, served when a table fills them; volume handles; and
// the stand-in's deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "driver/fake_volume.h"
#include "platform/clock.h"

namespace driver_test {
namespace {

struct Optional {
  static inline std::atomic<int> volume_opens{0}, volume_closes{0}, volume_cleanups{0};
  static DWORD open_volume(Owner, Info handle, uint32_t, uint32_t, uint16_t) {
    ++volume_opens;
    *handle = nullptr;
    return 0;
  }
  static DWORD cleanup_volume(Owner, Info, uint32_t) {
    ++volume_cleanups;
    return 0;
  }
  static DWORD close_volume(Owner, Info, uint32_t) {
    ++volume_closes;
    return 0;
  }
  static DWORD get_security(Owner, Info, Info, uint32_t, void*, uint32_t size, uint32_t* needed) {
    *needed = 200;
    return size < 200 ? ERROR_INSUFFICIENT_BUFFER : 0;
  }
  static DWORD set_security(Owner, Info, Info, uint32_t, const void*, uint32_t) { return 0; }
  static DWORD name_by_id(Owner, uint64_t id, WCHAR* name, uint16_t* len) {
    std::u16string n = u"\\id" + win32::to_utf16(std::to_string(id));
    std::memcpy(name, n.data(), n.size() * 2);
    *len = static_cast<uint16_t>(n.size() * 2);
    return 0;
  }
  static DWORD request_20(Owner, Info, uint64_t* value) {
    *value += 1;
    return 0;
  }
  static DWORD links(Owner, Info, Info, void* buffer, uint32_t size, uint32_t* needed) {
    // Two entries: parent 7 "one", parent 9 "second".
    std::vector<uint8_t> data;
    auto add = [&](uint64_t parent, const std::u16string& name) {
      auto* p = reinterpret_cast<const uint8_t*>(&parent);
      data.insert(data.end(), p, p + 8);
      auto* n = reinterpret_cast<const uint8_t*>(name.c_str());
      data.insert(data.end(), n, n + (name.size() + 1) * 2);
    };
    add(7, u"one");
    add(9, u"second");
    *needed = static_cast<uint32_t>(data.size());
    if (size < data.size()) return ERROR_MORE_DATA;
    std::memcpy(buffer, data.data(), data.size());
    return 0;
  }
  static DWORD control(Owner, Info, Info, uint32_t code, const void*, uint32_t, void*, uint32_t out_size,
                       uint32_t* returned) {
    *returned = code == 0x1234 ? out_size + 1 : out_size;  // 0x1234 claims more than the buffer holds
    return 0;
  }
};

class OptionalSlots : public MountedVolume {
  void customise(DriverCallbackTable& t) override {
    t.open_volume = Optional::open_volume;
    t.cleanup_volume = Optional::cleanup_volume;
    t.close_volume = Optional::close_volume;
    t.get_file_security = Optional::get_security;
    t.set_file_security = Optional::set_security;
    t.get_file_name_by_id = Optional::name_by_id;
    t.handle_request_20 = Optional::request_20;
    t.enumerate_links = Optional::links;
    t.control = Optional::control;
  }

 protected:
  kernel::FileSystem::Handle open_file(uint64_t* f, uint64_t* h) {
    fs.add(u"\\file", false, "x");
    kernel::FileSystem::Handle handle;
    EXPECT_EQ(kfs().open("/file", kernel::kOpen, kernel::kGenericRead, 0, 0, &handle), 0u);
    kfs().records_of(handle, f, h);
    return handle;
  }
};

TEST_F(OptionalSlots, TheFlagWordAnnouncesThem) {
  uint32_t flags = injector->volume().flags();
  EXPECT_EQ(flags & 0x80, 0u);  // a volume pair is present
  EXPECT_TRUE(flags & 0x4);     // both security slots
  EXPECT_TRUE(flags & 0x20);
  EXPECT_TRUE(flags & 0x800);
  EXPECT_TRUE(flags & 0x1000);
  EXPECT_TRUE(flags & 0x8000);
}

TEST_F(OptionalSlots, VolumeHandlesOpenCleanUpCloseAndAreClosedAtTheEnd) {
  Optional::volume_opens = Optional::volume_closes = Optional::volume_cleanups = 0;
  auto open = injector->make(1, 1);
  ASSERT_EQ(injector->call(open), 0u);
  uint64_t handle = open->get<uint64_t>(16);
  ASSERT_NE(handle, 0u);
  auto cleanup = injector->make(19, 1);
  cleanup->set<uint64_t>(16, handle);
  EXPECT_EQ(injector->call(cleanup), 0u);
  auto close = injector->make(2, 1);
  close->set<uint64_t>(16, handle);
  EXPECT_EQ(injector->call(close), 0u);
  EXPECT_EQ(Optional::volume_closes, 1);
  ASSERT_EQ(injector->call(injector->make(1, 1)), 0u);  // left open for the teardown
  injector.reset();
  ASSERT_TRUE(vidoapi::UnmountStorage(id, TRUE));
  EXPECT_EQ(Optional::volume_opens, 2);
  EXPECT_EQ(Optional::volume_cleanups, 1);
  EXPECT_EQ(Optional::volume_closes, 2);
  EXPECT_TRUE(vidoapi::DeleteStorage(id));
  mounted = false;
}

TEST_F(OptionalSlots, SecurityNameByIdValuesLinksAndControls) {
  uint64_t f, h;
  auto handle = open_file(&f, &h);

  auto sec = injector->make(15);
  sec->set<uint64_t>(8, f);
  sec->set<uint64_t>(24, h);
  sec->attach(48, 16);
  sec->set<uint32_t>(44, 16);
  EXPECT_EQ(injector->call(sec), ERROR_MORE_DATA);
  EXPECT_EQ(sec->get<uint32_t>(20), 200u);

  auto byid = injector->make(17);
  byid->set<uint64_t>(8, 42);
  uint8_t* name = byid->attach(48, 64);
  ASSERT_EQ(injector->call(byid), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name), byid->get<uint32_t>(44) / 2), u"\\id42");

  auto v = injector->make(20);
  v->set<uint64_t>(8, f);
  v->set<uint64_t>(16, 41);
  v->set<uint64_t>(24, h);
  ASSERT_EQ(injector->call(v), 0u);
  EXPECT_EQ(v->get<uint64_t>(16), 42u);

  auto links = injector->make(21);
  links->set<uint64_t>(8, f);
  links->set<uint64_t>(16, h);
  uint8_t* out = links->attach(48, 40);  // room for the header and the first entry only
  links->set<uint32_t>(44, 40);
  ASSERT_EQ(injector->call(links), 0u);
  EXPECT_EQ(kernel::load<uint32_t>(out, 0), 8u + (3 * 2 + 22) + (6 * 2 + 22));  // bytes needed for all
  EXPECT_EQ(kernel::load<uint32_t>(out, 4), 1u);                                // entries returned
  EXPECT_EQ(kernel::load<uint64_t>(out, 16), 7u);
  EXPECT_EQ(kernel::load<uint32_t>(out, 24), 3u);
  EXPECT_EQ(links->get<uint32_t>(44), 8u + 28);

  auto ctl = injector->make(23);
  ctl->set<uint32_t>(8, 0x1234);
  ctl->attach(64, 8);
  ctl->set<uint32_t>(60, 8);
  EXPECT_EQ(injector->call(ctl), ERROR_GEN_FAILURE);
  ctl->set<uint32_t>(8, 0x5678);
  EXPECT_EQ(injector->call(ctl), 0u);
  EXPECT_EQ(ctl->get<uint32_t>(60), 8u);
  kfs().close(handle);
}

class Deadlines : public MountedVolume {};

// Time that stands still until the test moves it; timed waits block a millisecond at most, so that a
// waiter notices the move.
class HeldClock : public platform::ClockSource {
 public:
  int64_t unix_now() override { return 1700000000; }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load()));
  }
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds d) override {
    return std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1));
  }
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }

 private:
  std::atomic<int64_t> now_{0};
};

TEST_F(Deadlines, ARequestPastItsDeadlineTimesOutAndItsLateCompletionIsDiscarded) {
  fs.add(u"\\block", false, "late");
  kernel::FileSystem::Handle h;
  ASSERT_EQ(kfs().open("/block", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = false;
  }
  platform::ManualClock clock;
  platform::set_clock(&clock);
  kfs().set_timeout(std::chrono::milliseconds(100));
  char buf[8];
  uint32_t done = 0;
  EXPECT_EQ(kfs().read(h, 0, buf, sizeof buf, &done), ERROR_TIMEOUT);
  platform::set_clock(nullptr);
  kfs().set_timeout(std::nullopt);
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = true;
  }
  fs.gate_cv.notify_all();
  // The worker completes the abandoned request on its next fetch; the volume keeps serving.
  EXPECT_EQ(kfs().read(h, 0, buf, sizeof buf, &done), 0u);
  EXPECT_EQ(std::string(buf, done), "late");
  kfs().close(h);
}

// The close frees the library's records of the file (and the table's), which the late read still uses.
TEST_F(Deadlines, AHandleClosedWhileItsTimedOutRequestIsStillServedClosesOnceThatRequestFinishes) {
  fs.add(u"\\block", false, "late");
  kernel::FileSystem::Handle h;
  ASSERT_EQ(kfs().open("/block", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = false;
  }
  HeldClock clock;
  platform::set_clock(&clock);
  kfs().set_timeout(std::chrono::milliseconds(100));
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  uint32_t done = 1;
  DWORD read_rc = 0;
  std::thread reader([&] { read_rc = kfs().read(h, 0, buf, sizeof buf, &done); });
  {
    std::unique_lock lock(fs.gate_mu);
    fs.gate_cv.wait(lock, [&] { return fs.blocked == 1; });  // a worker serves the read
  }
  clock.advance(std::chrono::seconds(1));
  reader.join();
  platform::set_clock(nullptr);
  kfs().set_timeout(std::nullopt);
  EXPECT_EQ(read_rc, ERROR_TIMEOUT);

  const int closes = fs.calls.close.load();
  DWORD close_rc = ERROR_GEN_FAILURE;
  std::thread closer([&] { close_rc = kfs().close(h); });
  while (kfs().closes_waiting() == 0 && fs.calls.close.load() == closes) std::this_thread::yield();
  EXPECT_EQ(fs.calls.close.load(), closes) << "closed under the late read";
  EXPECT_FALSE(kfs().records_of(h, nullptr, nullptr)) << "the handle is gone for callers at once";
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = true;
  }
  fs.gate_cv.notify_all();
  closer.join();
  EXPECT_EQ(close_rc, 0u);
  EXPECT_EQ(fs.calls.close.load(), closes + 1);
  EXPECT_EQ(kfs().open_files(), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(std::string(buf, sizeof buf), "xxxxxxxx");  // the late completion is discarded
}

TEST_F(Deadlines, ARequestSubmittedAgainWaitsForItsNewCompletion) {
  fs.add(u"\\block", false, "late");
  kernel::FileSystem::Handle handle;
  ASSERT_EQ(kfs().open("/block", kernel::kOpen, kernel::kGenericRead, 0, 0, &handle), 0u);
  uint64_t f, h;
  kfs().records_of(handle, &f, &h);
  auto r = injector->make(6);
  r->set<uint64_t>(8, f);
  r->set<uint64_t>(16, h);
  r->set<uint32_t>(32, 4);
  r->attach(48, 4);
  kfs().hold(handle, *r);  // the close below waits for the abandoned round still being served
  ASSERT_EQ(injector->call(r), 0u);

  // Again, with the read held: the first round's result must not answer the second wait.
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = false;
  }
  injector->submit(r, std::chrono::milliseconds(100));
  {
    std::unique_lock lock(fs.gate_mu);
    fs.gate_cv.wait(lock, [&] { return fs.blocked == 1; });
  }
  platform::ManualClock clock;
  platform::set_clock(&clock);
  EXPECT_EQ(injector->wait(r), ERROR_TIMEOUT);
  platform::set_clock(nullptr);

  // A third round, while the abandoned second one is still being served: it gets its own answer.
  uint8_t* data = r->attach(48, 4);
  r->set<uint32_t>(44, 0);
  injector->submit(r);
  {
    std::lock_guard lock(fs.gate_mu);
    fs.gate_open = true;
  }
  fs.gate_cv.notify_all();
  EXPECT_EQ(injector->wait(r), 0u);
  EXPECT_EQ(r->get<uint64_t>(48), reinterpret_cast<uintptr_t>(data));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), r->get<uint32_t>(44)), "late");
  r.reset();
  kfs().close(handle);
}

}  // namespace
}  // namespace driver_test
