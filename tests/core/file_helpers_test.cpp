#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/file_helpers.h"
#include "support/test_env.h"

namespace {

using testing_support::TempDir;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string content(const std::string& path) { return testing_support::read_file(path); }
void put(const std::string& path, const std::string& data) { testing_support::write_file(path, data); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class FileHelpers : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FileHelpers, StatFile) {
  put(dir / "f", "12345");
  struct stat st {};
  ASSERT_EQ(stat_file(dir / "f", st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  struct stat untouched {};
  untouched.st_size = 77;
  EXPECT_EQ(stat_file(dir / "missing", untouched), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(untouched.st_size, 77);
}

TEST_F(FileHelpers, TruncateFile) {
  put(dir / "f", "0123456789");
  EXPECT_EQ(truncate_file(dir / "f", 4), 0);
  EXPECT_EQ(content(dir / "f"), "0123");
  EXPECT_EQ(truncate_file(dir / "f", 6), 0);
  EXPECT_EQ(content(dir / "f"), std::string("0123\0\0", 6));
  EXPECT_EQ(truncate_file(dir / "f", 5'000'000'000), 0);  // a 64-bit length (sparse)
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5'000'000'000);

  // Failures are reported, a missing file included.
  EXPECT_EQ(truncate_file(dir / "missing", 0), -ENOENT);
  EXPECT_FALSE(exists(dir / "missing"));
  EXPECT_EQ(truncate_file(dir.path(), 0), -EISDIR);
  EXPECT_EQ(truncate_file(dir / "f", -1), -EINVAL);
}

TEST_F(FileHelpers, SetFileTimesUsesTheModificationTimeForBoth) {
  put(dir / "f", "x");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  for (const std::string& p : {dir / "f", dir / "d"}) {
    ASSERT_EQ(set_file_times(p, {1000, 4102444800}), 1) << p;  // 2100: past 32 bits
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 4102444800);
    EXPECT_EQ(st.st_atime, 4102444800);
  }
  EXPECT_EQ(set_file_times(dir / "missing", {1, 2}), 0);
}

TEST_F(FileHelpers, NamedStreamRoundTrip) {
  const std::string file = dir / "My File ü.txt";
  put(file, "content");
  EXPECT_EQ(write_file(file, "com.corvaltine.objectID", "abc", 3), 3u);
  EXPECT_EQ(content(file + ":com.corvaltine.objectID"), "abc");
  EXPECT_EQ(content(file), "content");  // the file itself is untouched

  char buf[16];
  EXPECT_EQ(read_file(file, "com.corvaltine.objectID", buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf), "abc");  // the rest of the buffer was cleared

  // A shorter write replaces the whole content.
  EXPECT_EQ(write_file(file, "com.corvaltine.objectID", "z", 1), 1u);
  EXPECT_EQ(read_file(file, "com.corvaltine.objectID", buf, sizeof buf), 1u);
  EXPECT_EQ(std::string(buf), "z");

  // At most `length` bytes are read.
  EXPECT_EQ(write_file(file, "s", "0123456789", 10), 10u);
  EXPECT_EQ(read_file(file, "s", buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");

  EXPECT_EQ(sorted(named_streams(file)), (std::vector<std::string>{"com.corvaltine.objectID", "s"}));
}

TEST_F(FileHelpers, NamedStreamRefusals) {
  const std::string file = dir / "f";
  put(file, "");
  char buf[8];
  std::fill(std::begin(buf), std::end(buf), 'x');
  EXPECT_EQ(read_file(file, "absent", buf, sizeof buf), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[7], '\0');

  // No stream is written for a file that does not exist: it would never be cleaned up.
  EXPECT_EQ(write_file(dir / "missing", "s", "a", 1), 0u);
  EXPECT_FALSE(exists(dir / "missing:s"));
  EXPECT_FALSE(exists(dir / "missing"));

  // Names that would leave the file's folder, or name nothing, are refused.
  for (const std::string& bad : {std::string(), std::string("../../escape"), std::string("a/b"),
                                 std::string("a\0b", 3)}) {
    EXPECT_EQ(write_file(file, bad, "a", 1), 0u);
    EXPECT_EQ(read_file(file, bad, buf, sizeof buf), 0u);
  }
  EXPECT_FALSE(exists(dir / "escape"));
  EXPECT_TRUE(named_streams(file).empty());
}

TEST_F(FileHelpers, RemoveFileTakesItsStreamsAlong) {
  const std::string file = dir / "a b";
  put(file, "x");
  put(dir / "a b:one", "1");
  put(dir / "a b:two", "2");
  put(dir / "a b2:other", "3");  // a stream of another file whose name begins alike
  put(dir / "a", "4");

  EXPECT_EQ(remove_file(file), 0);
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(exists(dir / "a b:one"));
  EXPECT_FALSE(exists(dir / "a b:two"));
  EXPECT_TRUE(exists(dir / "a b2:other"));
  EXPECT_TRUE(exists(dir / "a"));

  // Streams left behind by a file already gone are cleaned up; the missing file is still reported.
  put(dir / "gone:s", "1");
  EXPECT_EQ(remove_file(dir / "gone"), -ENOENT);
  EXPECT_FALSE(exists(dir / "gone:s"));

  // A file that cannot be deleted keeps its streams.
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  put(dir / "d:s", "1");
  EXPECT_EQ(remove_file(dir / "d"), -EISDIR);
  EXPECT_TRUE(exists(dir / "d:s"));
}

TEST_F(FileHelpers, RenameFileMovesItsStreams) {
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const std::string from = dir / "ファイル";
  const std::string to = dir / "sub/renamed file";
  put(from, "data");
  ASSERT_EQ(write_file(from, "com.corvaltine.objectID", "id-1", 4), 4u);

  EXPECT_EQ(rename_file(from, to), 0);
  EXPECT_FALSE(exists(from));
  EXPECT_FALSE(exists(from + ":com.corvaltine.objectID"));
  EXPECT_EQ(content(to), "data");
  EXPECT_EQ(content(to + ":com.corvaltine.objectID"), "id-1");
}

TEST_F(FileHelpers, RenameFileOverAnotherDropsTheReplacedStreams) {
  put(dir / "from", "new");
  put(dir / "from:shared", "from's");
  put(dir / "to", "old");
  put(dir / "to:shared", "to's");
  put(dir / "to:only-old", "stale");

  EXPECT_EQ(rename_file(dir / "from", dir / "to"), 0);
  EXPECT_EQ(content(dir / "to"), "new");
  EXPECT_EQ(content(dir / "to:shared"), "from's");
  EXPECT_FALSE(exists(dir / "to:only-old"));
  EXPECT_EQ(sorted(named_streams(dir / "to")), (std::vector<std::string>{"shared"}));
  EXPECT_TRUE(named_streams(dir / "from").empty());
}

TEST_F(FileHelpers, RenameFileFailuresAndNoOps) {
  put(dir / "to", "old");
  put(dir / "to:s", "kept");
  // A missing source changes nothing at the target.
  EXPECT_EQ(rename_file(dir / "missing", dir / "to"), -ENOENT);
  EXPECT_EQ(content(dir / "to:s"), "kept");

  // Onto itself, or onto another link of the same file: nothing moves, nothing is lost.
  EXPECT_EQ(rename_file(dir / "to", dir / "to"), 0);
  ASSERT_EQ(::link((dir / "to").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(rename_file(dir / "link", dir / "to"), 0);
  EXPECT_EQ(content(dir / "to"), "old");
  EXPECT_EQ(content(dir / "to:s"), "kept");

  // A failed rename (into a missing folder) keeps the streams where they were.
  put(dir / "f", "x");
  put(dir / "f:s", "y");
  EXPECT_EQ(rename_file(dir / "f", dir / "nofolder/f"), -ENOENT);
  EXPECT_EQ(content(dir / "f:s"), "y");
}

TEST_F(FileHelpers, MkdirAndMkdirP) {
  EXPECT_EQ(mkdir(dir / "one"), 0);
  EXPECT_EQ(mkdir(dir / "one"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(mkdir(dir / "no/such"), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(mkdir_p(dir / "a/b c/日本/"), 0);  // trailing "/" ignored
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b c/日本").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Everything there already: -1, nothing changes.
  EXPECT_EQ(mkdir_p(dir / "a/b c/日本"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(mkdir_p(""), -1);
  EXPECT_EQ(mkdir_p("/"), -1);

  // Long paths are made whole, never cut short.
  std::string deep = dir.path();
  for (int i = 0; i < 30; ++i) deep += "/component" + std::to_string(i);
  ASSERT_GT(deep.size(), 300u);
  EXPECT_EQ(mkdir_p(deep), 0);
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A file in the way is reported.
  put(dir / "file", "x");
  EXPECT_EQ(mkdir_p(dir / "file/below"), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
