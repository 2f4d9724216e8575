// A folder listed again answers with the entries built at its last listing only while its rows are
// unchanged: every kind of change to the folder shows in the next listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fs/drive_fixture.h"
#include "fs/repo.h"

namespace {

// What a listing shows of one entry.
using Shown = std::tuple<std::string, int64_t, int64_t, unsigned>;  // name, size, mtime, mode

struct Collected {
  std::vector<Shown> entries;
  static int fill(void* buf, const char* name, const struct stat* st, int64_t) {
    const std::string n = name;
    // "." and ".." carry the time of the listing.
    if (n != "." && n != "..") {
      static_cast<Collected*>(buf)->entries.emplace_back(n, st->st_size, st->st_mtime, st->st_mode);
    }
    return 0;
  }
};

class ListingCacheTest : public drive_test::QormDriveFixture {
 protected:
  ListingCacheTest() : QormDriveFixture(100) {
    remote_->add_folder("/docs");
    remote_->add_file("/docs/a.txt", "hello", 1600000000);
    remote_->add_folder("/docs/old");
    remote_->add_folder("/other");
    remote_->add_file("/other/b.txt", "remote b", 1600000100);
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(build());
    list("/other");
    // Writable, as a listed folder of most servers is.
    RepoObject docs = qorm_.database->get("/docs").second;
    docs.permissions = 0755;
    ASSERT_GE(qorm_.database->put("/docs", docs, true), 0);
  }
  std::vector<Shown> list(const std::string& path) {
    fs::fuse_file_info fi{};
    EXPECT_EQ(fs_operations.opendir(path.c_str(), &fi), 0);
    Collected c;
    EXPECT_EQ(fs_operations.readdir(path.c_str(), &c, &Collected::fill, 0, &fi), 0);
    EXPECT_EQ(fs_operations.releasedir(path.c_str(), &fi), 0);
    return c.entries;
  }
  // The folder's rows as the database holds them now, read without the kept listing.
  std::vector<Shown> rows(const std::string& path) {
    std::vector<Shown> out;
    for (const RepoObject& r : qorm_.database->list_dir(path).second) {
      if (r.name == "." || r.name == "..") continue;
      out.emplace_back(r.name, r.size, r.mtime, (r.isdir == 1 ? S_IFDIR : S_IFREG) | r.permissions);
    }
    return out;
  }
};

struct Change {
  const char* what;
  std::function<void(fakes::FakeConnection& remote, Qorm& drive)> apply;
};
std::ostream& operator<<(std::ostream& out, const Change& c) { return out << c.what; }

int write_file(const char* path, const std::string& text, int64_t offset, bool create) {
  fs::fuse_file_info fi{};
  int rc = create ? fs_operations.create(path, 0644, &fi) : fs_operations.open(path, &fi);
  if (rc != 0) return rc;
  if (!text.empty()) rc = fs_operations.write(path, text.data(), text.size(), offset, &fi);
  fs_operations.release(path, &fi);
  return rc < 0 ? rc : 0;
}

class ListingCacheTable : public ListingCacheTest, public testing::WithParamInterface<Change> {};

TEST_P(ListingCacheTable, ShowsInTheNextListing) {
  const std::vector<Shown> before = list("/docs");
  ASSERT_EQ(list("/docs"), before);  // listed again unchanged: the same entries
  ASSERT_NO_FATAL_FAILURE(GetParam().apply(*remote_, qorm_));
  const std::vector<Shown> after = list("/docs");
  EXPECT_NE(after, before);
  EXPECT_EQ(after, rows("/docs"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ListingCacheTable,
    testing::Values(
        Change{"create", [](auto&, auto&) { ASSERT_EQ(write_file("/docs/new.txt", "", 0, true), 0); }},
        Change{"unlink", [](auto&, auto&) { ASSERT_EQ(fs_operations.unlink("/docs/a.txt"), 0); }},
        Change{"rename_in", [](auto&, auto&) { ASSERT_EQ(fs_operations.rename("/other/b.txt", "/docs/b.txt"), 0); }},
        Change{"rename_out", [](auto&, auto&) { ASSERT_EQ(fs_operations.rename("/docs/a.txt", "/other/a.txt"), 0); }},
        Change{"rename_within", [](auto&, auto&) { ASSERT_EQ(fs_operations.rename("/docs/a.txt", "/docs/c.txt"), 0); }},
        Change{"mkdir", [](auto&, auto&) { ASSERT_EQ(fs_operations.mkdir("/docs/sub", 0755), 0); }},
        Change{"rmdir", [](auto&, auto&) { ASSERT_EQ(fs_operations.rmdir("/docs/old"), 0); }},
        Change{"write", [](auto&, auto&) { ASSERT_EQ(write_file("/docs/a.txt", " and more", 5, false), 0); }},
        Change{"times",
               [](auto&, auto&) {
                 const timespec times[2] = {{1700000000, 0}, {1700000001, 0}};
                 ASSERT_EQ(fs_operations.utimens("/docs/a.txt", times), 0);
               }},
        Change{"server_listing_merged",
               [](fakes::FakeConnection& remote, Qorm& drive) {
                 ASSERT_TRUE(remote.remove("/docs/a.txt", remote.entry("/docs/a.txt")->id, false).ok());
                 remote.add_file("/docs/a.txt", "changed on the server", 1650000000);
                 remote.add_file("/docs/z.txt", "new on the server", 1650000000);
                 ASSERT_EQ(drive.repo->real_pull("/docs", true), 0);
               }},
        Change{"upload_answered",
               [](fakes::FakeConnection& remote, Qorm& drive) {
                 // On the server too: a background listing of the folder may come in meanwhile.
                 ASSERT_TRUE(remote.remove("/docs/a.txt", "", false).ok());
                 remote.add_file("/docs/a.txt", "uploads", 1660000000);
                 RepoObject a = drive.database->get("/docs/a.txt").second;
                 a.id = "uploaded-id";
                 a.size = 7;
                 a.mtime = 1660000000;
                 ASSERT_GE(drive.database->put_done("/docs/a.txt", a), 0);
               }}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.what); });

}  // namespace
