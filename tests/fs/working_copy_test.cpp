// The working copy's attribute query and folder listing over a real metadata database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/nativity.h"
#include "fakes/scripted_parent.h"
#include "fs/drive_fixture.h"
#include "fs/files_db.h"
#include "fs/working_copy.h"
#include "platform/clock.h"

namespace {

RepoObject row(const std::string& name, bool folder, int64_t size = 10, int32_t mtime = 1600000000) {
  RepoObject r;
  r.name = name;
  r.id = "id-" + name;
  r.parent_id = "parent";
  r.isdir = folder ? 1 : 0;
  r.size = size;
  r.mtime = mtime;
  r.permissions = 0755;
  return r;
}

class WorkingCopyTest : public drive_test::FilesDbFixture {
 protected:
  WorkingCopyTest() {
    open_db(nullptr);
    wc_ = std::make_unique<WorkingCopy>(drive_, db_.get(), WorkingCopy::Options{});
  }
  ~WorkingCopyTest() override { standalone_mode = true; }

  fakes::ScriptedParent parent_;
  std::unique_ptr<WorkingCopy> wc_;
};

TEST_F(WorkingCopyTest, ConstructionAnnouncesTheDataCacheAndMakesTheDataFolder) {
  EXPECT_EQ(parent_.lines(), std::vector<std::string>{"CORVALTINE_DATACACHE:" + drive_});
  struct stat st {};
  ASSERT_EQ(::stat((drive_ + "/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(wc_->local_path("/a/b"), drive_ + "/data/a/b");
}

TEST_F(WorkingCopyTest, StartWaitsTwoSecondsThenStartsTheQueue) {
  platform::ManualClock clock;
  platform::set_clock(&clock);
  bool started = false;
  wc_->start_worker = [&] {
    started = true;
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
  };
  wc_->start();
  platform::set_clock(nullptr);
  EXPECT_TRUE(started);
}

struct AttrCase {
  const char* path;
  int result;
  uint16_t mode;     // checked when result is 0
  int64_t size;      // -2: not checked
  int16_t nlink;
  bool mtime_now;
};

class GetattrTable : public WorkingCopyTest, public testing::WithParamInterface<AttrCase> {};

TEST_P(GetattrTable, AnswersFromTheRows) {
  add("/docs", row("docs", true, 0));
  add("/docs/a.txt", row("a.txt", false, 1234));
  RepoObject temp = row("new.txt", false, 5);
  temp.id = "__cvtemp__0123456789";
  add("/docs/new.txt", temp);
  add("/gone.txt", [] { auto r = row("gone.txt", false, -1); return r; }());
  add("/deleted.txt", [] { auto r = row("deleted.txt", false); r.deleted = 1; return r; }());
  add("/com.corvaltineFolder", row("com.corvaltineFolder", true, 0));
  RepoObject ro = row("ro", true, 0);
  ro.permissions = 0555;
  add("/ro", ro);

  const AttrCase& c = GetParam();
  platform::ManualClock clock(1700000000);
  platform::set_clock(&clock);
  struct stat st{};
  st.st_uid = 77;  // every field the query does not set comes back 0
  const int rc = wc_->getattr_(c.path, &st);
  platform::set_clock(nullptr);

  ASSERT_EQ(rc, c.result) << c.path;
  if (rc != 0) return;
  EXPECT_EQ(st.st_mode, c.mode) << c.path;
  if (c.size != -2) {
    EXPECT_EQ(st.st_size, c.size) << c.path;
  }
  EXPECT_EQ(st.st_nlink, c.nlink) << c.path;
  EXPECT_EQ(st.st_mtime, c.mtime_now ? 1700000000 : 1600000000) << c.path;
  EXPECT_EQ(st.st_ctime, 1600000000) << c.path;
  EXPECT_EQ(st.st_uid, 0);
  EXPECT_EQ(st.st_dev, 0u);
  EXPECT_EQ(st.st_ino, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GetattrTable,
    testing::Values(
        AttrCase{"/docs", 0, 0040755, 0, 10000, false},
        AttrCase{"/docs/a.txt", 0, 0100755, 1234, 1, false},
        AttrCase{"/ro", 0, 0040555, 0, 10000, false},
        AttrCase{"/docs/a.txt:com.corvaltine.objectID", 0, 0100755, 8 /* "id-a.txt" */, 1, true},
        AttrCase{"/docs/new.txt:com.corvaltine.objectID", -2, 0, 0, 0, false},
        AttrCase{"/docs/a.txt:com.corvaltine.fileIconID", 0, 0100755, 1, 1, true},
        AttrCase{"/docs/a.txt:Zone.Identifier", -2, 0, 0, 0, false},
        AttrCase{"/docs/com.corvaltine.objectID", 0, 0100755, 0, 1, false},  // the folder's row, as a file
        AttrCase{"/com.corvaltineFolder", 0, 0100755, 0, 1, false},         // a real folder, as a file
        AttrCase{"/gone.txt", -2, 0, 0, 0, false},
        AttrCase{"/deleted.txt", -2, 0, 0, 0, false},
        AttrCase{"/missing", -2, 0, 0, 0, false},
        AttrCase{"/docs/ ", -2, 0, 0, 0, false}));

TEST_F(WorkingCopyTest, RootAnswersFromTheEmptyPathRow) {
  struct stat st{};
  ASSERT_EQ(wc_->getattr_("/", &st), 0);
  EXPECT_EQ(st.st_mode, 0040755);
  EXPECT_EQ(st.st_nlink, 10000);
}

TEST_F(WorkingCopyTest, DotSpaceIsAlwaysAFolder) {
  struct stat st{};
  ASSERT_EQ(wc_->getattr_("/. ", &st), 0);
  EXPECT_EQ(st.st_mode, 0040000);  // no row: no permissions
  EXPECT_EQ(st.st_nlink, 10000);
  EXPECT_EQ(st.st_size, 0);
}

// ---- Listings

struct Listed {
  std::string name;
  struct stat st;
  int64_t next;
};

struct Filler {
  std::vector<Listed> entries;
  size_t room = SIZE_MAX;  // entries accepted before the buffer is "full"
  static int fill(void* buf, const char* name, const struct stat* st, int64_t next) {
    auto* f = static_cast<Filler*>(buf);
    if (f->entries.size() >= f->room) return 1;
    f->entries.push_back(Listed{name, *st, next});
    return 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
};

class ListingTest : public WorkingCopyTest {
 protected:
  std::vector<std::string> list(const std::string& path) {
    fs::fuse_file_info fi{};
    EXPECT_EQ(wc_->opendir_(path, &fi), 0);
    Filler f;
    EXPECT_EQ(wc_->readdir_(path, &f, &Filler::fill, 0, &fi), 0);
    EXPECT_EQ(wc_->releasedir_(&fi), 0);
    return f.names();
  }
};

TEST_F(ListingTest, ListsDotEntriesThenChildrenWithTheirStats) {
  add("/docs", row("docs", true, 0));
  add("/docs/a.txt", row("a.txt", false, 3));
  add("/docs/sub", row("sub", true, 0));
  add("/docs/com.corvaltine.x", row("com.corvaltine.x", true, 0));
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc_->opendir_("/docs", &fi), 0);
  Filler f;
  ASSERT_EQ(wc_->readdir_("/docs", &f, &Filler::fill, 0, &fi), 0);
  wc_->releasedir_(&fi);
  EXPECT_EQ(f.names(), (std::vector<std::string>{".", "..", "a.txt", "com.corvaltine.x", "sub"}));
  EXPECT_EQ(f.entries[2].st.st_mode, 0100755);
  EXPECT_EQ(f.entries[2].st.st_size, 3);
  EXPECT_EQ(f.entries[2].st.st_nlink, 1);
  EXPECT_EQ(f.entries[2].st.st_atime, 1600000000);
  EXPECT_EQ(f.entries[3].st.st_mode, 0040755);  // a folder in a listing, whatever its name
  EXPECT_EQ(f.entries[4].st.st_nlink, 100);
  for (size_t i = 0; i < f.entries.size(); ++i) EXPECT_EQ(f.entries[i].next, static_cast<int64_t>(i + 1));
}

TEST_F(ListingTest, AFolderWithoutRowsListsNothing) {
  add("/empty", row("empty", true, 0));
  EXPECT_TRUE(list("/empty").empty());
  EXPECT_TRUE(list("/nowhere").empty());
}

TEST_F(ListingTest, OwnFolderIsHiddenInTheRootUnlessStandalone) {
  add("/.corvaltine", row(".corvaltine", true, 0));
  add("/a", row("a", false));
  standalone_mode = false;
  EXPECT_EQ(list("/"), (std::vector<std::string>{".", "..", "a"}));
  standalone_mode = true;
  EXPECT_EQ(list("/"), (std::vector<std::string>{".", "..", ".corvaltine", "a"}));
}

TEST_F(ListingTest, AFullBufferResumesAtTheCallersOffsetAndOffsetZeroTakesAFreshSnapshot) {
  for (const char* n : {"a", "b", "c", "d", "e"}) add(std::string("/") + n, row(n, false));
  fs::fuse_file_info fi{};
  ASSERT_EQ(wc_->opendir_("/", &fi), 0);
  Filler first;
  first.room = 3;
  wc_->readdir_("/", &first, &Filler::fill, 0, &fi);
  ASSERT_EQ(first.names(), (std::vector<std::string>{".", "..", "a"}));

  add("/f", row("f", false));  // not in the snapshot until the listing restarts
  Filler rest;
  wc_->readdir_("/", &rest, &Filler::fill, first.entries.back().next, &fi);
  EXPECT_EQ(rest.names(), (std::vector<std::string>{"b", "c", "d", "e"}));

  Filler again;
  wc_->readdir_("/", &again, &Filler::fill, 0, &fi);
  EXPECT_EQ(again.names(), (std::vector<std::string>{".", "..", "a", "b", "c", "d", "e", "f"}));
  wc_->releasedir_(&fi);
}

TEST_F(ListingTest, AFirstCallAtANonZeroOffsetListsNothing) {
  add("/a", row("a", false));
  fs::fuse_file_info fi{};
  wc_->opendir_("/", &fi);
  Filler f;
  EXPECT_EQ(wc_->readdir_("/", &f, &Filler::fill, 2, &fi), 0);
  EXPECT_TRUE(f.entries.empty());
  wc_->releasedir_(&fi);
}

}  // namespace
