// FileTable's rows and its index of each folder's children: after every change (a row set, set again,
// erased, a subtree erased or moved), each folder lists exactly the rows whose folder it is, in byte
// order, with the very records `find` gives, whose path is their key, and a prefix gives exactly the keys
// that begin with it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/file_table.h"

namespace {

struct Step {
  enum Kind { kSet, kErase, kErasePrefix, kMove } kind;
  std::string path;
  std::string to{};  // kMove: the rows below `path` go below `to`, as FilesDB's rename moves them
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// The caller's `path` member need not be the key (a record may come without one): the table's is.
RepoObject record(const std::string& path, int64_t size) {
  RepoObject r;
  r.path = size % 2 == 0 ? std::string() : "/elsewhere" + path;
  r.name = path.substr(path.rfind('/') + 1);
  r.size = size;
  return r;
}

// What the index should hold: every row by its folder, in byte order.
std::map<std::string, std::vector<std::string>> expected_children(const FileTable& table) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [path, row] : table) {
    EXPECT_EQ(row.path, path);
    EXPECT_EQ(&row, table.find(path));
    if (auto folder = FileTable::folder_of(path)) out[*folder].push_back(path);
  }
  return out;
}

void check_index(const FileTable& table, const std::vector<std::string>& folders, const std::string& after) {
  const auto expected = expected_children(table);
  for (const std::string& folder : folders) {
    const FileTable::Children* children = table.children(folder);
    auto want = expected.find(folder);
    if (want == expected.end()) {
      EXPECT_EQ(children, nullptr) << "folder \"" << folder << "\" after " << after;
      continue;
    }
    ASSERT_NE(children, nullptr) << "folder \"" << folder << "\" after " << after;
    std::vector<std::string> got;
    for (const auto& [path, row] : *children) {
      got.push_back(path);
      EXPECT_EQ(row, table.find(path)) << path << " after " << after;
      EXPECT_EQ(row->path, path) << " after " << after;
      EXPECT_TRUE(children->contains(path));
    }
    EXPECT_EQ(got, want->second) << "folder \"" << folder << "\" after " << after;
    EXPECT_EQ(children->size(), want->second.size());
    EXPECT_EQ(children->empty(), want->second.empty());
    for (const auto& [path, row] : table) {
      EXPECT_EQ(children->contains(path), FileTable::folder_of(path) == folder)
          << path << " in \"" << folder << "\" after " << after;
    }
  }
}

// Every prefix a caller asks for gives the keys a walk of the table finds, in order.
void check_prefixes(const FileTable& table, const std::vector<std::string>& prefixes, const std::string& after) {
  for (const std::string& prefix : prefixes) {
    std::vector<std::string> want;
    for (const auto& [path, row] : table) {
      if (path.starts_with(prefix)) want.push_back(path);
    }
    EXPECT_EQ(table.keys_with_prefix(prefix), want) << "prefix \"" << prefix << "\" after " << after;
  }
}

void move_subtree(FileTable& table, const std::string& from, const std::string& to) {
  for (const std::string& key : table.keys_with_prefix(from + "/")) {
    RepoObject r = *table.find(key);
    const std::string moved = to + key.substr(from.size());
    r.path = moved;
    table.erase(key);
    table.set(moved, r);
  }
}

TEST(FileTable, EachFolderListsItsOwnRowsInByteOrder) {
  const std::vector<std::string> folders = {"", "/", "/a", "/a/b", "/a/b/c", "/a b", "/a!", "/a0", "/x", "/x/y", "a",
                                            "/z", "/z/b", "/z/b/c"};
  const std::vector<std::string> prefixes = {"", "/", "/a", "/a/", "/a/b", "/a/b/", "/x/", "/z/", "a"};
  const std::vector<Case> cases = {
      {"rows in several folders", {{Step::kSet, "/a"}, {Step::kSet, "/a/b"}, {Step::kSet, "/a/b/c"}, {Step::kSet, "/a/c"},
                                   {Step::kSet, "/x"}, {Step::kSet, "/x/y"}}},
      {"the root keys belong to no folder", {{Step::kSet, ""}, {Step::kSet, "/"}, {Step::kSet, "/a"}}},
      {"names that sort around the separator",
       {{Step::kSet, "/a/z"}, {Step::kSet, "/a b/1"}, {Step::kSet, "/a!/1"}, {Step::kSet, "/a0/1"},
        {Step::kSet, "/a/ "}, {Step::kSet, "/a/!"}, {Step::kSet, "/a/\xff"}}},
      {"a row set again keeps one place", {{Step::kSet, "/a/b"}, {Step::kSet, "/a/b"}, {Step::kSet, "/a/c"}}},
      {"an erased row leaves its folder", {{Step::kSet, "/a/b"}, {Step::kSet, "/a/c"}, {Step::kErase, "/a/b"}}},
      {"the last row gone takes the folder with it", {{Step::kSet, "/a/b"}, {Step::kErase, "/a/b"}}},
      {"erasing what is not there", {{Step::kSet, "/a/b"}, {Step::kErase, "/a/c"}, {Step::kErase, "/a/b/c"}}},
      {"a subtree erased by prefix",
       {{Step::kSet, "/a"}, {Step::kSet, "/a/b"}, {Step::kSet, "/a/b/c"}, {Step::kSet, "/a b/1"},
        {Step::kSet, "/a0/1"}, {Step::kErasePrefix, "/a/"}}},
      {"rows back after their subtree went",
       {{Step::kSet, "/a/b/c"}, {Step::kErasePrefix, "/a/"}, {Step::kSet, "/a/b/c"}, {Step::kSet, "/a/b"}}},
      {"children among their own subtrees and siblings that sort inside them",
       {{Step::kSet, "/a/b"}, {Step::kSet, "/a/b/c/d"}, {Step::kSet, "/a/b/c"}, {Step::kSet, "/a/b x"},
        {Step::kSet, "/a/b!/y"}, {Step::kSet, "/a/b.c/d/e"}, {Step::kSet, "/a/c"}, {Step::kSet, "/a/b0/1"}, {Step::kSet, "/a/b0"},
        {Step::kErase, "/a/b"}, {Step::kErase, "/a/c"}}},
      {"folders known only by the rows below them", {{Step::kSet, "/a/b/c"}, {Step::kSet, "/x/y/z"}, {Step::kSet, "/a0/1"}}},
      {"keys without a leading slash and under the root key",
       {{Step::kSet, "a"}, {Step::kSet, "a/b"}, {Step::kSet, "//a"}, {Step::kSet, "/a"}, {Step::kSet, ""},
        {Step::kSet, "/"}, {Step::kSet, "b"}, {Step::kErase, "a"}}},
      {"a row set again after a change below it",
       {{Step::kSet, "/a"}, {Step::kSet, "/a/b"}, {Step::kSet, "/a/b/c"}, {Step::kSet, "/a/b"}, {Step::kSet, "/a"}}},
      {"a subtree moved elsewhere",
       {{Step::kSet, "/a"}, {Step::kSet, "/a/b"}, {Step::kSet, "/a/b/c"}, {Step::kSet, "/a/d"}, {Step::kSet, "/a b/1"},
        {Step::kSet, "/z"}, {Step::kMove, "/a", "/z"}, {Step::kErase, "/a"}}},
      {"a subtree moved to a name that sorts among its rows, then below itself",
       {{Step::kSet, "/a/b/c"}, {Step::kSet, "/a/b/c/d"}, {Step::kSet, "/a/e"}, {Step::kMove, "/a/b", "/a/b x"},
        {Step::kMove, "/a", "/a/b"}}},
      {"long paths",
       {{Step::kSet, "/a/" + std::string(300, 'n')}, {Step::kSet, "/a/" + std::string(200, 'n')},
        {Step::kErase, "/a/" + std::string(300, 'n')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable table;
    int64_t size = 0;
    for (const Step& step : c.steps) {
      const char* kinds[] = {"set ", "erase ", "erase below ", "move below "};
      const std::string after = kinds[step.kind] + step.path + (step.to.empty() ? "" : " to " + step.to);
      switch (step.kind) {
        case Step::kSet:
          table.set(step.path, record(step.path, ++size));
          EXPECT_EQ(table.find(step.path)->size, size) << after;
          EXPECT_EQ(table.find(step.path)->path, step.path) << after;
          break;
        case Step::kErase:
          table.erase(step.path);
          break;
        case Step::kErasePrefix:
          table.erase_prefix(step.path);
          break;
        case Step::kMove:
          move_subtree(table, step.path, step.to);
          break;
      }
      check_index(table, folders, after);
      check_prefixes(table, prefixes, after);
    }
  }
}

// The index of waiting rows and the cache total follow every change of a row: after each step the index
// holds exactly the rows the predicate picks, in byte order, as the very records `find` gives, and the
// waiting rows found by an id are exactly those whose own id or parent id it is.
TEST(FileTable, TheWaitingRowsAndTheCacheTotalFollowEveryChange) {
  struct Change {
    enum Kind { kSet, kErase, kErasePrefix } kind;
    std::string path;
    int64_t dirty = 0;
    std::string operation{};
    int32_t sync_state = 0;
    int64_t cached = 0;
    std::string id{};
    std::string parent_id{};
  };
  struct WaitCase {
    const char* name;
    std::vector<Change> steps;
  };
  const std::vector<WaitCase> cases = {
      {"written, then uploaded",
       {{Change::kSet, "/a", 0, "", 0, 10}, {Change::kSet, "/a/f", 5, "write", 0, 4}, {Change::kSet, "/a/f", 0, "", 0, 4}}},
      {"its due time put off, then refused",
       {{Change::kSet, "/f", 5, "write", 0, 1}, {Change::kSet, "/f", 90, "write", 0, 1}, {Change::kSet, "/f", 300, "write_error", 0, 1}}},
      {"a stamp without an operation, an operation without a stamp",
       {{Change::kSet, "/s", 7, "", 0, 0}, {Change::kSet, "/p", 0, "rename_src", 0, 0}, {Change::kSet, "/s", 0, "", 0, 0}}},
      {"pinned, fetched, unpinned",
       {{Change::kSet, "/p", 0, "", 1, 0}, {Change::kSet, "/p", 0, "", 2, 8}, {Change::kSet, "/p", 0, "", 0, 0}}},
      {"deleted, then dropped", {{Change::kSet, "/d", 0, "", 0, 3}, {Change::kSet, "/d", 9, "unlink", 0, 3}, {Change::kErase, "/d"}}},
      {"a moved subtree: new rows waiting, the old ones erased",
       {{Change::kSet, "/m/a", 4, "write", 0, 2}, {Change::kSet, "/m/b", 0, "", 0, 6}, {Change::kSet, "/m b/x", 1, "write", 0, 0},
        {Change::kSet, "/n/a", 4, "write", 0, 2}, {Change::kSet, "/n/b", 0, "", 0, 6}, {Change::kErasePrefix, "/m/"}}},
      {"the root under both keys", {{Change::kSet, "", 3, "write", 0, 5}, {Change::kSet, "/", 3, "write", 0, 5}, {Change::kErase, "/"}}},
      {"erasing what is not there", {{Change::kSet, "/a", 1, "write", 0, 1}, {Change::kErase, "/b"}, {Change::kErasePrefix, "/b/"}}},
      {"a new folder's entries carry its id until it has its own",
       {{Change::kSet, "/d", 1, "write", 0, 0, "t1"}, {Change::kSet, "/d/a", 2, "write", 0, 1, "t2", "t1"},
        {Change::kSet, "/d/b", 2, "write", 0, 1, "t3", "t1"}, {Change::kSet, "/d", 0, "", 0, 0, "r1"},
        {Change::kSet, "/d/a", 2, "write", 0, 1, "t2", "r1"}, {Change::kErase, "/d/b"}}},
      {"a row that stops waiting is found by no id",
       {{Change::kSet, "/f", 5, "write", 0, 1, "t1", "p"}, {Change::kSet, "/f", 0, "", 0, 1, "t1", "p"},
        {Change::kSet, "/f", 6, "write", 0, 1, "t1", "p"}, {Change::kErasePrefix, "/"}}},
      {"one id as its own and its parent's", {{Change::kSet, "/s", 3, "write", 0, 0, "t1", "t1"}, {Change::kErase, "/s"}}},
  };
  const std::vector<std::string> ids = {"t1", "t2", "t3", "r1", "p"};
  auto waits = [](const RepoObject& r) { return r.dirty != 0 || r.sync_state == 1 || !r.operation.empty(); };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable table;
    table.index_waiting(waits);
    for (const Change& step : c.steps) {
      const std::string after = std::to_string(step.kind) + " " + step.path + " " + step.operation;
      switch (step.kind) {
        case Change::kSet: {
          RepoObject r = record(step.path, 1);
          r.dirty = step.dirty;
          r.operation = step.operation;
          r.sync_state = step.sync_state;
          r.cached_size = step.cached;
          r.id = step.id;
          r.parent_id = step.parent_id;
          table.set(step.path, r);
          break;
        }
        case Change::kErase:
          table.erase(step.path);
          break;
        case Change::kErasePrefix:
          table.erase_prefix(step.path);
          break;
      }
      std::vector<std::string> want;
      int64_t total = 0;
      for (const auto& [path, row] : table) {
        if (waits(row)) want.push_back(path);
        if (path != "/" && row.cached_size > 0) total += row.cached_size;
      }
      std::vector<std::string> got;
      for (const auto& [path, row] : table.waiting()) {
        got.push_back(path);
        EXPECT_EQ(&row, table.find(path)) << after;
        EXPECT_TRUE(table.waiting().contains(path)) << after;
      }
      EXPECT_EQ(got, want) << after;
      EXPECT_EQ(table.waiting().size(), want.size()) << after;
      EXPECT_EQ(table.cached_total(), total) << after;
      for (const std::string& id : ids) {
        std::vector<std::string> carrying, found;
        for (const auto& [path, row] : table.waiting()) {
          if (row.id == id || row.parent_id == id) carrying.push_back(path);
        }
        for (const RepoObject* row : table.waiting_with_id(id)) {
          found.push_back(row->path);
          EXPECT_EQ(row, table.find(row->path)) << after;
        }
        EXPECT_EQ(found, carrying) << after << " id " << id;
      }
    }
  }
}

}  // namespace
