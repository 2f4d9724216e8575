// FileTable's rows and its index of each folder's children: after every change, each folder lists exactly
// the rows whose folder it is, in byte order, with the very records `find` gives, whose path is their key.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/file_table.h"

namespace {

struct Step {
  enum Kind { kSet, kErase, kErasePrefix } kind;
  std::string path;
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
  }
}

TEST(FileTable, EachFolderListsItsOwnRowsInByteOrder) {
  const std::vector<std::string> folders = {"", "/", "/a", "/a/b", "/a b", "/a!", "/a0", "/x", "/x/y"};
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
      {"long paths",
       {{Step::kSet, "/a/" + std::string(300, 'n')}, {Step::kSet, "/a/" + std::string(200, 'n')},
        {Step::kErase, "/a/" + std::string(300, 'n')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable table;
    int64_t size = 0;
    for (const Step& step : c.steps) {
      const std::string after = (step.kind == Step::kSet ? "set " : step.kind == Step::kErase ? "erase " : "erase below ") +
                                step.path;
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
      }
      check_index(table, folders, after);
    }
  }
}

}  // namespace
