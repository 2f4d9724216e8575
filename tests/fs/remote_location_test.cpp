// Where the remote side holds an entry while moves of it, or of folders above it, are not sent yet.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fs/drive_fixture.h"
#include "fs/pending_move.h"

namespace {

struct LocationCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> rows;  // path -> its pending operation
  std::string path;
  std::string remote;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.what; }

class RemoteLocation : public drive_test::FilesDbFixture, public testing::WithParamInterface<LocationCase> {
 protected:
  RemoteLocation() { open_db(nullptr); }
};

TEST_P(RemoteLocation, FollowsEveryMoveNotSentYet) {
  const LocationCase& c = GetParam();
  for (const auto& [path, operation] : c.rows) {
    RepoObject r;
    r.name = path.substr(path.rfind('/') + 1);
    r.id = "id" + path;
    r.isdir = r.name.starts_with("d") ? 1 : 0;
    r.operation = operation;
    r.dirty = 1700000000;
    r.deleted = operation == "rename_src" ? 1 : 0;
    add(path, r);
  }
  EXPECT_EQ(pending_move::remote_location(*db_, c.path), c.remote);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, RemoteLocation,
    testing::Values(
        LocationCase{"nothing pending", {{"/d0", ""}, {"/d0/f1", ""}}, "/d0/f1", "/d0/f1"},
        LocationCase{"the file moved", {{"/f0", "rename_src"}, {"/f1", "rename_from:/f0"}}, "/f1", "/f0"},
        LocationCase{"a folder above moved", {{"/d0", "rename_src"}, {"/d2", "rename_from:/d0"}}, "/d2/d1/f1", "/d0/d1/f1"},
        // Moved within a folder that is moved itself: the source names the folder's new path.
        LocationCase{"moved inside a moved folder",
                     {{"/d0", "rename_src"}, {"/d2", "rename_from:/d0"}, {"/d2/f1", "rename_src"},
                      {"/d2/f3", "rename_from+/d2/f1"}},
                     "/d2/f3",
                     "/d0/f1"},
        LocationCase{"moved twice, each time with its folder",
                     {{"/d0", "rename_src"}, {"/d3", "rename_from:/d0"}, {"/d3/f1", "rename_src"},
                      {"/d3/d2/f1", "rename_from:/d3/f1"}},
                     "/d3/d2/f1",
                     "/d0/f1"},
        // The source's folder name was taken by another folder moved in after the old one left: the source
        // still names the old folder's object, which the remote side holds there until its move is sent.
        LocationCase{"a name taken after the folder left",
                     {{"/d1/d4", "rename_from:/d0"}, {"/d1/d4/f5", "rename_from:/d0/f0"}, {"/d0", "rename_from:/d9"}},
                     "/d1/d4/f5",
                     "/d0/f0"},
        LocationCase{"a folder moved onto that name", {{"/d1/d4", "rename_from:/d0"}, {"/d0", "rename_from:/d9"}},
                     "/d0/f2",
                     "/d9/f2"},
        LocationCase{"moves in a cycle", {{"/f0", "rename_from:/f1"}, {"/f1", "rename_from:/f0"}}, "/f0", "/f1"}),
    [](const testing::TestParamInfo<LocationCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != 0; ++p) name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return name;
    });

}  // namespace
