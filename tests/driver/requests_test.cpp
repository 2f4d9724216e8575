// Request handling by type, each request built byte by byte in its record and sent through the injector.
#include <gtest/gtest.h>

#include "driver/fake_volume.h"

namespace driver_test {
namespace {

using kernel::FileSystem;
using kernel::Request;

class Requests : public MountedVolume {
 protected:
  // Opens `path` through the file-system layer and returns the library's records for it.
  FileSystem::Handle open(const std::string& path, uint64_t* file, uint64_t* handle,
                          kernel::Disposition d = kernel::kOpen) {
    FileSystem::Handle h = 0;
    EXPECT_EQ(kfs().open(path, d, kernel::kGenericRead | kernel::kGenericWrite, 0, 0, &h), 0u) << path;
    EXPECT_TRUE(kfs().records_of(h, file, handle));
    return h;
  }
  std::shared_ptr<Request> on(uint16_t type, uint64_t file, uint64_t handle, uint16_t sub = 0) {
    auto r = injector->make(type, sub);
    r->set<uint64_t>(8, file);
    r->set<uint64_t>(16, handle);
    return r;
  }
};

TEST_F(Requests, VolumeSizeIsRaisedAndClamped) {
  struct Case {
    int64_t total, free, want_total, want_free;
  };
  for (Case c : {Case{3, 10, 16, 10}, Case{100, 200, 100, 100}, Case{1000, 5, 1000, 5}}) {
    fs.total_sectors = c.total;
    fs.free_sectors = c.free;
    auto r = injector->make(3, 1);
    ASSERT_EQ(injector->call(r), 0u);
    EXPECT_EQ(r->get<int64_t>(8), c.want_total);
    EXPECT_EQ(r->get<int64_t>(16), c.want_free);
  }
  auto other = injector->make(3, 2);  // not the volume itself: nothing to do
  EXPECT_EQ(injector->call(other), 0u);
  EXPECT_EQ(injector->call(injector->make(3, 7)), ERROR_INVALID_FUNCTION);
}

TEST_F(Requests, LabelAndIdAndSetLabel) {
  std::string label;
  uint32_t vid = 0;
  ASSERT_EQ(kfs().volume_label(&label, &vid), 0u);
  EXPECT_EQ(label, "Corvaltine");
  EXPECT_EQ(vid, 0x37373737u);
  auto r = injector->make(13);
  std::u16string text = u"Drive";
  r->attach(48, text.data(), text.size() * 2);
  r->set<uint16_t>(44, static_cast<uint16_t>(text.size() * 2));
  ASSERT_EQ(injector->call(r), 0u);
  EXPECT_EQ(fs.label, u"Drive");
}

// Types with no slot in this table, and types outside 1..27, are refused instead of answered as done.
TEST_F(Requests, UnknownTypesAndEmptySlotsAreInvalidFunctions) {
  for (uint16_t type : {0, 15, 16, 17, 18, 20, 21, 22, 24, 25, 28, 200}) {
    EXPECT_EQ(injector->call(injector->make(type)), ERROR_INVALID_FUNCTION) << type;
  }
  EXPECT_EQ(injector->call(injector->make(1, 1)), ERROR_INVALID_FUNCTION);  // no volume open slot
  EXPECT_EQ(injector->call(injector->make(2, 3)), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(injector->call(injector->make(19, 0)), ERROR_INVALID_FUNCTION);
}

TEST_F(Requests, SecondOpenSharesTheFileRecordUntilTheLastClose) {
  fs.add(u"\\a.txt", false, "abc");
  uint64_t f1, h1, f2, h2;
  auto a = open("/a.txt", &f1, &h1);
  auto b = open("/a.txt", &f2, &h2);
  EXPECT_EQ(f1, f2);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(fs.calls.open, 2);
  EXPECT_EQ(kfs().close(a), 0u);
  EXPECT_EQ(fs.calls.close, 1);
  EXPECT_EQ(kfs().close(b), 0u);
  EXPECT_EQ(fs.calls.close, 2);
  EXPECT_EQ(kfs().open_files(), 0u);
}

TEST_F(Requests, OpenOfTheRootMarksTheRootRecord) {
  uint64_t f, h;
  auto root = open("/", &f, &h);
  EXPECT_EQ(reinterpret_cast<vidoapi::FileRecord*>(f)->flags & 1, 1u);
  kfs().close(root);
}

TEST_F(Requests, OverwriteTruncatesAndStampsTheTimes) {
  fs.add(u"\\o.txt", false, "old content");
  uint64_t f, h;
  auto handle = open("/o.txt", &f, &h, kernel::kOverwriteIf);
  EXPECT_EQ(fs.content(u"\\o.txt"), "");
  EXPECT_EQ(fs.calls.set_size, 1);
  EXPECT_EQ(fs.calls.set_attributes, 1);
  EXPECT_EQ(fs.calls.last_attributes, 0x80u);  // attributes 0 are stored as NORMAL
  kfs().close(handle);
}

TEST_F(Requests, FailedOverwriteClosesTheNewHandleAgain) {
  fs.add(u"\\o.txt", false, "old");
  fs.fail_set_size_with = ERROR_ACCESS_DENIED;
  FileSystem::Handle h;
  EXPECT_EQ(kfs().open("/o.txt", kernel::kOverwrite, kernel::kGenericWrite, 0, 0, &h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fs.calls.close, 1);
  EXPECT_EQ(fs.calls.deletes, 0);  // not a create: the file stays
  EXPECT_TRUE(fs.exists(u"\\o.txt"));
}

TEST_F(Requests, FailedCreateIsReportedAndLeavesNoRecord) {
  fs.fail_create_with = ERROR_ACCESS_DENIED;
  FileSystem::Handle h;
  EXPECT_EQ(kfs().open("/new.txt", kernel::kCreate, kernel::kGenericWrite, 0, 0, &h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(kfs().open_files(), 0u);
  EXPECT_EQ(fs.calls.close, 0);
}

TEST_F(Requests, CloseFlagsDecideTheUpdates) {
  struct Case {
    uint8_t flags;
    int set_attributes;
    uint32_t attributes;
    bool write_time;
    int deletes;
  };
  for (Case c : {Case{0x0, 0, 0, false, 0}, Case{0x1, 1, 0x20, false, 0}, Case{0x2, 1, 0x80, true, 0},
                 Case{0x9, 0, 0, false, 1}}) {
    fs.add(u"\\c.txt", false, "x");
    fs.calls.set_attributes = 0;
    fs.calls.close = 0;
    fs.calls.deletes = 0;
    uint64_t f, h;
    auto r0 = injector->make(1, 2, 3);
    std::u16string name = u"\\c.txt";
    name.push_back(0);
    r0->attach(48, name.data(), name.size() * 2);
    r0->set<uint32_t>(44, static_cast<uint32_t>(name.size() * 2));
    r0->set<uint16_t>(26, 1);
    ASSERT_EQ(injector->call(r0), 0u);
    f = r0->get<uint64_t>(8);
    h = r0->get<uint64_t>(16);
    auto r = on(2, f, h, 2);
    r->set<int64_t>(24, -1);
    r->set<uint8_t>(32, c.flags);
    EXPECT_EQ(injector->call(r), 0u) << int(c.flags);
    EXPECT_EQ(fs.calls.set_attributes, c.set_attributes) << int(c.flags);
    if (c.set_attributes) {
      EXPECT_EQ(fs.calls.last_attributes, c.attributes) << int(c.flags);
      EXPECT_EQ(fs.calls.last_had_write_time, c.write_time) << int(c.flags);
    }
    EXPECT_EQ(fs.calls.close, 1) << "one close call for flags " << int(c.flags);
    EXPECT_EQ(fs.calls.deletes, c.deletes) << int(c.flags);
  }
}

TEST_F(Requests, DeleteIsPendingUntilTheLastClose) {
  fs.add(u"\\d.txt", false, "bye");
  uint64_t f, h;
  auto keep = open("/d.txt", &f, &h);
  EXPECT_EQ(kfs().remove("/d.txt"), 0u);
  kernel::FileInfo info;
  EXPECT_EQ(kfs().lookup("/d.txt", &info), ERROR_FILE_NOT_FOUND);  // the name is gone at once
  FileSystem::Handle again;
  EXPECT_EQ(kfs().open("/d.txt", kernel::kOpen, kernel::kGenericRead, 0, 0, &again), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs.exists(u"\\d.txt"));  // still there for the open handle
  char buf[8];
  uint32_t done = 0;
  EXPECT_EQ(kfs().read(keep, 0, buf, sizeof buf, &done), 0u);
  EXPECT_EQ(std::string(buf, done), "bye");
  EXPECT_EQ(kfs().close(keep), 0u);
  EXPECT_FALSE(fs.exists(u"\\d.txt"));
  EXPECT_EQ(fs.calls.deletes, 1);
}

TEST_F(Requests, CreateVersusOpenFollowsTheDisposition) {
  fs.add(u"\\there", false, "x");
  struct Case {
    const char* path;
    kernel::Disposition d;
    DWORD rc;
  };
  for (Case c : {Case{"/there", kernel::kCreate, ERROR_FILE_EXISTS}, Case{"/missing", kernel::kOpen, ERROR_FILE_NOT_FOUND},
                 Case{"/there", kernel::kOpenIf, 0}, Case{"/made", kernel::kOpenIf, 0},
                 Case{"/made2", kernel::kOverwriteIf, 0}, Case{"/a:b", kernel::kCreate, ERROR_INVALID_NAME},
                 Case{"/a\\b", kernel::kCreate, ERROR_INVALID_NAME}, Case{"/a*", kernel::kOpen, ERROR_INVALID_NAME},
                 Case{"relative", kernel::kOpen, ERROR_INVALID_NAME}}) {
    FileSystem::Handle h = 0;
    EXPECT_EQ(kfs().open(c.path, c.d, kernel::kGenericRead, 0, 0, &h), c.rc) << c.path;
    if (c.rc == 0) kfs().close(h);
  }
  EXPECT_TRUE(fs.exists(u"\\made"));
  EXPECT_TRUE(fs.exists(u"\\made2"));
}

TEST_F(Requests, FileInformationAndTheEmptinessProbe) {
  fs.add(u"\\dir", true);
  fs.add(u"\\dir\\x.txt", false, "12345");
  fs.add(u"\\empty", true);
  kernel::FileInfo info;
  ASSERT_EQ(kfs().lookup("/dir/x.txt", &info), 0u);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.links, 1u);
  EXPECT_EQ(info.attributes, 0x20u);
  EXPECT_EQ(kfs().lookup("/dir/none", &info), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kfs().remove("/dir"), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(kfs().remove("/empty"), 0u);
  EXPECT_FALSE(fs.exists(u"\\empty"));
}

TEST_F(Requests, RenameMovesTheOpenFile) {
  fs.add(u"\\old", false, "data");
  uint64_t f, h;
  auto handle = open("/old", &f, &h);
  EXPECT_EQ(kfs().rename(handle, "/new"), 0u);
  EXPECT_EQ(kfs().close(handle), 0u);
  EXPECT_TRUE(fs.exists(u"\\new"));
  EXPECT_FALSE(fs.exists(u"\\old"));
}

TEST_F(Requests, SetTimesOnlyWhenSomethingChanges) {
  fs.add(u"\\t", false, "");
  uint64_t f, h;
  auto handle = open("/t", &f, &h);
  fs.calls.set_attributes = 0;
  EXPECT_EQ(kfs().set_times(handle, 0, -1, 0), 0u);  // nothing to set
  EXPECT_EQ(fs.calls.set_attributes, 0);
  EXPECT_EQ(kfs().set_times(handle, 0, 132000000000000000LL, 0), 0u);
  EXPECT_EQ(fs.calls.set_attributes, 1);
  EXPECT_TRUE(fs.calls.last_had_write_time);
  EXPECT_EQ(kfs().set_end_of_file(handle, 3), 0u);
  EXPECT_EQ(fs.content(u"\\t").size(), 3u);
  kfs().close(handle);
}

TEST_F(Requests, NamedStreamsAreListedAsStreamInformation) {
  fs.add(u"\\s", false, "");
  uint64_t f, h;
  auto handle = open("/s", &f, &h);
  auto r = on(14, f, h);
  uint8_t* buf = r->attach(48, 256);
  r->set<uint32_t>(44, 256);
  ASSERT_EQ(injector->call(r), 0u);
  std::u16string name = u":com.corvaltine.objectID:$DATA";
  EXPECT_EQ(r->get<uint32_t>(44), (name.size() * 2 + 31) & ~7u);
  EXPECT_EQ(kernel::load<uint32_t>(buf, 0), 0u);
  EXPECT_EQ(kernel::load<uint32_t>(buf, 4), name.size() * 2);
  EXPECT_EQ(kernel::load<int64_t>(buf, 8), 100);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf + 24), name.size()), name);
  kfs().close(handle);
}

TEST_F(Requests, QuotaControlValuesAreReadIntoTheirPlaces) {
  auto r = injector->make(27);
  uint8_t* buf = r->attach(48, 48);
  std::memset(buf, 0xAB, 48);
  ASSERT_EQ(injector->call(r), 0u);
  EXPECT_EQ(kernel::load<uint64_t>(buf, 0), 0u);
  EXPECT_EQ(kernel::load<int64_t>(buf, 24), 1000);
  EXPECT_EQ(kernel::load<int64_t>(buf, 32), 2000);
  EXPECT_EQ(kernel::load<uint32_t>(buf, 40), 7u);
  auto s = injector->make(26);
  s->attach(48, buf, 48);
  EXPECT_EQ(injector->call(s), 0u);
}

TEST_F(Requests, ReadsAndWritesGoInChunksWithTimeoutExtensions) {
  std::string data(10000, 'z');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  fs.add(u"\\big", false, data);
  auto limit = injector->make(23);
  uint32_t chunk = 4096;
  limit->set<uint32_t>(8, 0x92384);
  limit->attach(48, &chunk, 4);
  limit->set<uint32_t>(44, 4);
  ASSERT_EQ(injector->call(limit), 0u);
  limit->set<uint32_t>(8, 0x92388);
  ASSERT_EQ(injector->call(limit), 0u);

  uint64_t f, h;
  auto handle = open("/big", &f, &h);
  auto r = on(6, f, h);
  r->set<int64_t>(24, 0);
  r->set<uint32_t>(32, 10000);
  uint8_t* buf = r->attach(48, 10000);
  fs.calls.read = 0;
  ASSERT_EQ(injector->call(r), 0u);
  EXPECT_EQ(r->get<uint32_t>(44), 10000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10000), data);
  EXPECT_EQ(fs.calls.read, 3);                      // 4096 + 4096 + 1808
  EXPECT_EQ(r->extensions, 3 + 2);  // after each of the three chunks, and before each of the next two

  // A read that reaches past the end is a successful short read.
  auto past = on(6, f, h);
  past->set<int64_t>(24, 9990);
  past->set<uint32_t>(32, 100);
  past->attach(48, 100);
  EXPECT_EQ(injector->call(past), 0u);
  EXPECT_EQ(past->get<uint32_t>(44), 10u);

  auto zero = on(6, f, h);
  zero->set<uint32_t>(32, 0);
  EXPECT_EQ(injector->call(zero), 0u);
  EXPECT_EQ(zero->get<uint32_t>(44), 0u);

  auto w = on(7, f, h);
  std::string out(9000, 'Q');
  w->set<int64_t>(24, 0);
  w->set<uint32_t>(32, 9000);
  w->attach(48, out.data(), out.size());
  fs.calls.write = 0;
  ASSERT_EQ(injector->call(w), 0u);
  EXPECT_EQ(w->get<uint32_t>(8), 9000u);  // over the low half of the file record field
  EXPECT_EQ(fs.calls.write, 3);

  fs.short_writes = true;
  auto sw = on(7, f, h);
  sw->set<uint32_t>(32, 100);
  sw->attach(48, out.data(), 100);
  EXPECT_EQ(injector->call(sw), ERROR_GEN_FAILURE);
  EXPECT_EQ(sw->get<uint32_t>(8), 50u);
  fs.short_writes = false;

  auto no_file = on(6, 0, 0);
  EXPECT_EQ(injector->call(no_file), ERROR_FILE_INVALID);
  kfs().close(handle);
}

TEST_F(Requests, TheFileSystemClampsReadsToTheEndOfFile) {
  fs.add(u"\\small", false, "12 bytes abc");
  FileSystem::Handle h;
  ASSERT_EQ(kfs().open("/small", kernel::kOpen, kernel::kGenericRead, 0, 0, &h), 0u);
  char buf[4096];
  uint32_t done = 0;
  fs.calls.read = 0;
  EXPECT_EQ(kfs().read(h, 0, buf, sizeof buf, &done), 0u);
  EXPECT_EQ(done, 12u);
  EXPECT_EQ(fs.calls.last_read_chunk, 12u);
  EXPECT_EQ(kfs().read(h, 12, buf, sizeof buf, &done), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(fs.calls.read, 1);  // nothing asked past the end
  kfs().close(h);
}

}  // namespace
}  // namespace driver_test
