// The FUSE front-end's inode table: its name index follows every way a node changes (a new name, a
// lookup of the same name, a name taken by an entry of the other kind, a forget, an unlink, a move over
// another name or into another folder), and the attributes kept apart from those given to the kernel
// come back as they were set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/inode_table.h"

namespace driver_test {
namespace {

using kernel::Attr;
using kernel::InodeNumber;
using kernel::InodeTable;
using kernel::kRootInode;

// The table beside a plain model of which inode each (parent, name) names and which inodes live.
class InodeTableTest : public ::testing::Test {
 protected:
  InodeNumber remember(InodeNumber parent, const std::string& name, bool directory) {
    const InodeNumber ino = table_.remember(parent, name, directory);
    named_[{parent, name}] = ino;
    ++lookups_[ino];
    return ino;
  }
  void forget(InodeNumber ino, uint64_t count) {
    table_.forget(ino, count);
    uint64_t& n = lookups_[ino];
    n = count >= n ? 0 : n - count;
    if (n > 0) return;
    lookups_.erase(ino);
    std::erase_if(named_, [&](const auto& e) { return e.second == ino; });
  }
  void unlink(InodeNumber parent, const std::string& name) {
    table_.unlink(parent, name);
    named_.erase({parent, name});
  }
  void move(InodeNumber parent, const std::string& name, InodeNumber to, const std::string& new_name) {
    table_.move(parent, name, to, new_name);
    auto it = named_.find({parent, name});
    if (it == named_.end()) return;
    const InodeNumber ino = it->second;
    named_.erase(it);
    named_[{to, new_name}] = ino;
  }

  // Every name of the model is found, every folder lists exactly its names, every live inode has its
  // path, and a name the model lacks is not found.
  void expect_index_follows(const std::string& step) {
    SCOPED_TRACE(step);
    std::map<InodeNumber, std::vector<std::pair<std::string, InodeNumber>>> listed;
    std::set<InodeNumber> folders = {kRootInode};
    for (const auto& [key, ino] : named_) {
      EXPECT_EQ(table_.child(key.first, key.second), ino) << key.second;
      listed[key.first].emplace_back(key.second, ino);
      folders.insert(key.first);
      folders.insert(ino);
    }
    for (InodeNumber folder : folders) EXPECT_EQ(table_.children(folder), listed[folder]) << "folder " << folder;
    EXPECT_EQ(table_.size(), lookups_.size() + 1);  // and the root
    for (const auto& [ino, n] : lookups_) {
      const InodeTable::Node* node = table_.find(ino);
      ASSERT_NE(node, nullptr) << ino;
      EXPECT_EQ(node->lookups(), n);
      EXPECT_EQ(node->unlinked(), std::none_of(named_.begin(), named_.end(), [&](const auto& e) {
                  return e.second == ino;
                })) << ino;
    }
    EXPECT_EQ(table_.child(kRootInode, "never"), 0u);
  }

  InodeTable table_;
  std::map<std::pair<InodeNumber, std::string>, InodeNumber> named_;
  std::map<InodeNumber, uint64_t> lookups_;
};

TEST_F(InodeTableTest, TheNameIndexFollowsEveryChange) {
  const InodeNumber a = remember(kRootInode, "a", true);
  const InodeNumber f = remember(a, "file-with-a-long-name.txt", false);
  const InodeNumber g = remember(a, "g", false);
  expect_index_follows("new names");

  EXPECT_EQ(remember(a, "g", false), g);
  expect_index_follows("a second lookup of the same name");

  const InodeNumber g_dir = remember(a, "g", true);
  EXPECT_NE(g_dir, g);
  EXPECT_TRUE(table_.find(g)->unlinked());
  expect_index_follows("a name taken by a folder");

  forget(g, 1);
  expect_index_follows("a forget of part of the lookups");
  forget(g, 1);
  EXPECT_EQ(table_.find(g), nullptr);
  expect_index_follows("the last forget of a node without a name");

  move(a, "file-with-a-long-name.txt", a, "renamed");
  expect_index_follows("a rename in its folder");
  std::string path;
  ASSERT_TRUE(table_.path_of(f, &path));
  EXPECT_EQ(path, "/a/renamed");

  const InodeNumber b = remember(kRootInode, "b", true);
  const InodeNumber there = remember(b, "there", false);
  move(a, "renamed", b, "there");
  EXPECT_TRUE(table_.find(there)->unlinked());
  expect_index_follows("a move over a name in another folder");
  ASSERT_TRUE(table_.path_of(f, &path));
  EXPECT_EQ(path, "/b/there");

  move(kRootInode, "a", b, "a");
  expect_index_follows("a folder moved with what it holds");
  ASSERT_TRUE(table_.path_of(g_dir, &path));
  EXPECT_EQ(path, "/b/a/g");

  move(kRootInode, "gone", b, "x");
  expect_index_follows("a move of a name the table lacks");

  unlink(b, "there");
  EXPECT_TRUE(table_.find(f)->unlinked());
  expect_index_follows("an unlink");
  const InodeNumber again = remember(b, "there", false);
  EXPECT_NE(again, f);
  expect_index_follows("the name taken again after an unlink");

  forget(f, 1);
  forget(there, 1);
  forget(b, 5);
  expect_index_follows("forgets of unlinked nodes and of a folder");
  EXPECT_FALSE(table_.path_of(g_dir, &path));  // its folder is gone

  forget(kRootInode, 1);
  EXPECT_NE(table_.find(kRootInode), nullptr);
  ASSERT_TRUE(table_.path_of(kRootInode, &path));
  EXPECT_EQ(path, "/");
}

// A listing looks its names up by a walk through the folder's names: whatever the order of the names
// asked, and whatever changed in between, it finds what a search finds.
TEST_F(InodeTableTest, AWalkThroughAFolderFindsWhatASearchFinds) {
  const InodeNumber a = remember(kRootInode, "a", true);
  remember(kRootInode, "b", true);
  remember(kRootInode, "c", false);  // names on either side of the folder's own in the index
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(100 + i));
  for (size_t i = 0; i < names.size(); ++i) {
    if (i % 3 != 1) remember(a, names[i], i % 5 == 0);  // every third name unknown
  }
  remember(a, "z", false);
  auto every = [](const std::vector<std::string>& all, size_t step) {
    std::vector<std::string> out;
    for (size_t i = 0; i < all.size(); i += step) out.push_back(all[i]);
    return out;
  };
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  std::vector<std::string> twice;
  for (const auto& n : names) twice.insert(twice.end(), {n, n});
  const std::pair<const char*, std::vector<std::string>> orders[] = {
      {"in order", names},
      {"backwards", reversed},
      {"each name twice", twice},
      {"every seventh name", every(names, 7)},
      {"around the folder's names", {"", "a", "m", "n100", "n139", "n2", "y", "z", "zz"}},
  };
  for (const auto& [order, asked] : orders) {
    SCOPED_TRACE(order);
    InodeTable::NameWalk walk(a);
    for (const auto& n : asked) EXPECT_EQ(table_.child(walk, n), table_.child(a, n)) << n;
  }

  // Lookups by the walk, with the names changing under it between two of them.
  InodeTable::NameWalk walk(a);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (i % 4 == 3) forget(table_.child(a, names[i + 1 < names.size() ? i + 1 : i]), 100);  // the next name goes
    if (i % 6 == 5) unlink(a, n);
    const bool directory = i % 10 == 0;
    const InodeNumber known = table_.child(walk, n);
    EXPECT_EQ(known, table_.child(a, n)) << n;
    const InodeNumber ino = table_.remember(walk, n, directory);
    named_[{a, n}] = ino;
    ++lookups_[ino];
    if (known != 0 && table_.find(known)->directory() == directory) EXPECT_EQ(ino, known) << n;
    else EXPECT_NE(ino, known) << n;
  }
  expect_index_follows("names remembered by a walk");
}

TEST_F(InodeTableTest, TheLastKnownAttributesStayApartFromTheGivenOnes) {
  const InodeNumber f = remember(kRootInode, "f", false);
  const auto until = InodeTable::Clock::now();
  auto attr = [](int64_t size, int64_t mtime) {
    Attr a;
    a.size = size;
    a.mtime = mtime;
    a.mode = S_IFREG | 0644;
    a.nlink = 1;
    return a;
  };
  table_.set_both(f, attr(1, 10), until);
  EXPECT_EQ(table_.last(f), attr(1, 10));
  EXPECT_EQ(table_.find(f)->given(), attr(1, 10));

  table_.set_last(f, attr(2, 20));  // learnt, not handed over
  EXPECT_EQ(table_.last(f), attr(2, 20));
  EXPECT_EQ(table_.find(f)->given(), attr(1, 10));

  table_.set_given(f, attr(3, 30), until);  // handed over; what was learnt stays
  EXPECT_EQ(table_.last(f), attr(2, 20));
  EXPECT_EQ(table_.find(f)->given(), attr(3, 30));

  table_.set_given(f, attr(2, 20), until);
  EXPECT_EQ(table_.last(f), attr(2, 20));
  table_.set_given(f, attr(4, 40), until);  // the last known ones were the given ones: they stay
  EXPECT_EQ(table_.last(f), attr(2, 20));
  EXPECT_EQ(table_.find(f)->given(), attr(4, 40));

  table_.set_both(f, attr(5, 50), until);
  unlink(kRootInode, "f");
  Attr unlinked = attr(5, 50);
  unlinked.nlink = 0;
  EXPECT_EQ(table_.last(f), unlinked);
  EXPECT_EQ(table_.find(f)->given(), attr(5, 50));
  expect_index_follows("unlinked");

  // A node forgotten takes its attributes along: a new one under the name starts from what it is given.
  forget(f, 1);
  const InodeNumber g = remember(kRootInode, "f", false);
  table_.set_given(g, attr(6, 60), until);
  EXPECT_EQ(table_.last(g), Attr{});
  EXPECT_EQ(table_.last(f), Attr{});
}

TEST_F(InodeTableTest, TheKernelsTrustEndsNoLaterThanGivenAndCanBeWithdrawn) {
  const InodeNumber f = remember(kRootInode, "f", false);
  const InodeTable::Node& n = *table_.find(f);
  EXPECT_LE(table_.given_until(n), InodeTable::Clock::now());  // nothing given yet
  const auto until = InodeTable::Clock::now() + std::chrono::seconds(30);
  table_.set_given(f, Attr{}, until);
  EXPECT_LE(table_.given_until(n), until);
  EXPECT_GT(table_.given_until(n), until - std::chrono::milliseconds(100));
  table_.distrust(f);
  EXPECT_LE(table_.given_until(n), InodeTable::Clock::now());
  table_.set_both(f, Attr{}, InodeTable::Clock::time_point::max());  // far beyond the range: still in the future
  EXPECT_GT(table_.given_until(n), InodeTable::Clock::now() + std::chrono::hours(24 * 365));
}

TEST_F(InodeTableTest, CachedPagesAreKeptWhileSizeAndTimeStay) {
  const InodeNumber f = remember(kRootInode, "f", false);
  EXPECT_FALSE(table_.keep_pages(f, 10, 100));  // none held before
  EXPECT_TRUE(table_.keep_pages(f, 10, 100));
  EXPECT_FALSE(table_.keep_pages(f, 11, 100));
  EXPECT_FALSE(table_.keep_pages(f, 11, 101));
  table_.drop_pages(f);
  EXPECT_FALSE(table_.keep_pages(f, 11, 101));
  EXPECT_TRUE(table_.keep_pages(f, 11, 101));
  forget(f, 1);
  EXPECT_FALSE(table_.keep_pages(f, 11, 101));  // gone with its node
}

TEST(InodeAttr, TimesAndSizesComeBackAsGiven) {
  struct stat st {};
  st.st_size = 12345;
  st.st_blocks = 25;
  st.st_mode = S_IFREG | 0444;
  st.st_nlink = 1;
  st.st_mtim = {1'600'000'000, 123'456'700};
  st.st_atim = {-5, 100};  // before the epoch
  st.st_ctim = {253'402'300'799, 999'999'900};  // the year 9999
  st.st_uid = 7;
  st.st_gid = 8;
  st.st_blksize = 4096;
  st.st_ino = 42;
  const struct stat back = Attr::of(st).to_stat(42, 7, 8, 4096);
  EXPECT_EQ(back.st_size, st.st_size);
  EXPECT_EQ(back.st_blocks, st.st_blocks);
  EXPECT_EQ(back.st_mode, st.st_mode);
  EXPECT_EQ(back.st_nlink, st.st_nlink);
  const std::pair<timespec, timespec> times[] = {
      {back.st_mtim, st.st_mtim}, {back.st_atim, st.st_atim}, {back.st_ctim, st.st_ctim}};
  for (const auto& [got, want] : times) {
    EXPECT_EQ(got.tv_sec, want.tv_sec);
    EXPECT_EQ(got.tv_nsec, want.tv_nsec);
  }
  EXPECT_EQ(back.st_uid, 7u);
  EXPECT_EQ(back.st_gid, 8u);
  EXPECT_EQ(back.st_blksize, 4096);
  EXPECT_EQ(back.st_ino, 42u);
}

}  // namespace
}  // namespace driver_test
