// Directory listings: dots, masks, restart, resume by name, deferred ends and entries that do not fit.
#include <gtest/gtest.h>

#include "driver/fake_volume.h"

namespace driver_test {
namespace {

using kernel::FileSystem;
using kernel::Request;

class Listing : public MountedVolume {
 protected:
  void SetUp() override {
    MountedVolume::SetUp();
    fs.add(u"\\dir", true);
    for (const char16_t* n : {u"a.TXT", u"b.doc", u"c.TXT", u"d.bin"}) fs.add(std::u16string(u"\\dir\\") + n, false, "x");
  }
  uint64_t open_dir(const std::string& path, FileSystem::Handle* h) {
    EXPECT_EQ(kfs().open(path, kernel::kOpen, kernel::kListDirectory, kernel::kAttributeDirectory,
                         kernel::kDirectoryFile, h), 0u);
    uint64_t f = 0, hr = 0;
    kfs().records_of(*h, &f, &hr);
    return hr;
  }
  // One listing request of class `cls`; returns the names it filled.
  std::vector<std::u16string> list(uint64_t handle, uint32_t flags, const std::u16string& slot, uint32_t size,
                                   DWORD* rc, uint32_t cls = 1, uint32_t skip = 0) {
    auto r = injector->make(5, 0, 2);
    r->set<uint64_t>(8, handle);
    r->set<uint32_t>(16, skip);
    r->set<uint32_t>(24, cls);
    r->set<uint32_t>(28, flags);
    uint8_t* out = r->attach(48, size);
    r->set<uint32_t>(44, size);
    if (!slot.empty()) {
      r->attach(64, slot.data(), slot.size() * 2);
      r->set<uint32_t>(60, static_cast<uint32_t>(slot.size() * 2));
    }
    *rc = injector->call(r);
    last_filled = r->get<uint32_t>(44);
    std::vector<std::u16string> names;
    if (*rc != 0) return names;
    uint32_t name_len_at = cls == 12 ? 8 : 60;
    uint32_t name_at = cls == 1 ? 64 : cls == 12 ? 12 : cls == 37 ? 104 : cls == 38 ? 80 : cls == 2 ? 68 : 94;
    uint32_t pos = 0;
    while (last_filled > 0) {
      EXPECT_EQ(pos % 8, 0u);
      uint32_t len = kernel::load<uint32_t>(out, pos + name_len_at);
      names.emplace_back(reinterpret_cast<char16_t*>(out + pos + name_at), len / 2);
      uint32_t next = kernel::load<uint32_t>(out, pos);
      if (!next) break;
      pos += next;
    }
    return names;
  }
  uint32_t last_filled = 0;
};

using Names = std::vector<std::u16string>;

TEST_F(Listing, RootHasNoDotsOtherFoldersBeginWithThem) {
  fs.add(u"\\top.txt", false);
  FileSystem::Handle root, dir;
  DWORD rc;
  EXPECT_EQ(list(open_dir("/", &root), 1, u"*", 4096, &rc), (Names{u"dir", u"top.txt"}));
  EXPECT_EQ(list(open_dir("/dir", &dir), 1, u"*", 4096, &rc),
            (Names{u".", u"..", u"a.TXT", u"b.doc", u"c.TXT", u"d.bin"}));
  kfs().close(root);
  kfs().close(dir);
}

TEST_F(Listing, EveryClassFillsItsFixedPartAndTheName) {
  FileSystem::Handle h;
  uint64_t handle = open_dir("/dir", &h);
  for (uint32_t cls : {1u, 2u, 3u, 12u, 37u, 38u}) {
    DWORD rc;
    auto names = list(handle, 1 | 2, u"a.TXT", 4096, &rc, cls);
    EXPECT_EQ(rc, 0u) << cls;
    EXPECT_EQ(names, (Names{u"a.TXT"})) << cls;  // an exact mask owes no dots
  }
  DWORD rc;
  list(handle, 1, u"*", 4096, &rc, 4);
  EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
  kfs().close(h);
}

TEST_F(Listing, MasksAreHandedOverWithDosWildcardsRewritten) {
  FileSystem::Handle h;
  uint64_t handle = open_dir("/dir", &h);
  DWORD rc;
  auto names = list(handle, 1, u"<\".TXT", 4096, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(names.front(), u"a.TXT");  // not a pure wildcard mask: no dots
  EXPECT_EQ(reinterpret_cast<vidoapi::HandleRecord*>(handle)->mask, u"*..TXT");
  EXPECT_EQ(list(handle, 1, u"<>", 4096, &rc).front(), u".");  // "*?" owes them
  EXPECT_EQ(reinterpret_cast<vidoapi::HandleRecord*>(handle)->mask, u"*?");
  kfs().close(h);
}

TEST_F(Listing, EndIsDeferredThenReportedAndRestartStartsOver) {
  FileSystem::Handle h;
  uint64_t handle = open_dir("/dir", &h);
  DWORD rc;
  EXPECT_EQ(list(handle, 1, u"*", 4096, &rc).size(), 6u);
  EXPECT_EQ(rc, 0u);
  list(handle, 0, u"", 4096, &rc);
  EXPECT_EQ(rc, ERROR_NO_MORE_FILES);  // the deferred end
  list(handle, 0, u"", 4096, &rc);
  EXPECT_EQ(rc, ERROR_NO_MORE_FILES);  // a continued listing with nothing left
  EXPECT_EQ(list(handle, 1, u"*", 4096, &rc).size(), 6u);
  kfs().close(h);
}

TEST_F(Listing, EmptyFolderAnswersFileNotFoundOnAFreshListing) {
  fs.add(u"\\void", true);
  FileSystem::Handle h;
  uint64_t handle = open_dir("/void", &h);
  DWORD rc;
  list(handle, 1, u"x*", 4096, &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  list(handle, 0, u"", 4096, &rc);
  EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
  kfs().close(h);
}

TEST_F(Listing, SingleEntriesAndResumeByName) {
  FileSystem::Handle h;
  uint64_t handle = open_dir("/dir", &h);
  DWORD rc;
  EXPECT_EQ(list(handle, 1 | 2, u"*", 4096, &rc), (Names{u"."}));
  EXPECT_EQ(list(handle, 2, u"", 4096, &rc), (Names{u".."}));
  EXPECT_EQ(list(handle, 2, u"", 4096, &rc), (Names{u"a.TXT"}));
  // Resume after the last name returned: the listing goes on.
  EXPECT_EQ(list(handle, 4 | 2, u"a.TXT", 4096, &rc), (Names{u"b.doc"}));
  // Resume after an earlier name: start again from the top, skip up to it, then skip one more.
  EXPECT_EQ(list(handle, 4, u"a.TXT", 4096, &rc, 1, 1), (Names{u"c.TXT", u"d.bin"}));
  kfs().close(h);
}

TEST_F(Listing, AnEntryThatDoesNotFitIsMoreDataOrWaitsForTheNextRequest) {
  FileSystem::Handle h;
  uint64_t handle = open_dir("/dir", &h);
  DWORD rc;
  // Room for the two dots and not for "a.TXT" (64 + 10 bytes): the entries so far are a success.
  auto names = list(handle, 1, u"*", 64 + 8 + 64 + 8 + 64 + 4, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(names, (Names{u".", u".."}));
  // Now not even one entry fits: ERROR_MORE_DATA with the fixed part's size.
  list(handle, 0, u"", 66, &rc);
  EXPECT_EQ(rc, ERROR_MORE_DATA);
  EXPECT_EQ(last_filled, 64u);
  kfs().close(h);
}

TEST_F(Listing, TheFileSystemLayerListsEveryEntry) {
  FileSystem::Handle h;
  open_dir("/dir", &h);
  std::vector<kernel::DirEntry> entries;
  ASSERT_EQ(kfs().list(h, &entries), 0u);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].name, "a.TXT");
  EXPECT_EQ(entries[2].info.size, 1);
  EXPECT_TRUE(entries[0].info.is_directory());
  kfs().close(h);
}

TEST_F(Listing, ListingWithoutAnOpenHandleIsRefused) {
  DWORD rc;
  list(0, 1, u"*", 4096, &rc);
  EXPECT_EQ(rc, ERROR_FILE_INVALID);
}

}  // namespace
}  // namespace driver_test
