// The names uploads write under beside their targets: within the 255 bytes a server takes, whatever the
// target's length, cut between characters, and still of the form the drive's list of them holds; a name
// forgotten while a listing is held stays hidden from that listing.
#include "connections/upload_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/helpers.h"
#include "support/test_env.h"

namespace {

TEST(UploadParts, ATemporaryNameFitsInTheLengthServersTake) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += e_acute;
  struct Case {
    const char* what;
    std::string target;
    std::string kept;  // what the temporary name keeps of the target's name
  } cases[] = {
      {"a short name whole", "/d/report.txt", "report.txt"},
      {"239 bytes whole", "/d/" + std::string(239, 'a'), std::string(239, 'a')},
      {"240 bytes cut to 239", "/d/" + std::string(240, 'a'), std::string(239, 'a')},
      {"255 bytes cut to 239", "/" + std::string(255, 'a'), std::string(239, 'a')},
      {"a two-byte character never cut in half", "/d/" + accents, accents.substr(0, 238)},
      {"a name without a folder", std::string(250, 'b'), std::string(239, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string temp = UploadParts::temp_name(c.target);
    const std::string name = base_name(temp);
    EXPECT_LE(name.size(), UploadParts::kNameMax);
    EXPECT_TRUE(UploadParts::is_temp_name(name)) << name;
    EXPECT_EQ(temp.substr(0, temp.size() - name.size()), c.target.substr(0, c.target.rfind('/') + 1));
    EXPECT_EQ(name.substr(0, name.size() - 16), c.kept);
    EXPECT_NE(UploadParts::temp_name(c.target), temp) << "each upload's name is its own";
    EXPECT_LE(base_name(UploadParts::beside(c.target, ".backup")).size(), UploadParts::kNameMax);
  }
}

// The upload ended while the listing was under way: its file was renamed, so it is no name to remove (in
// memory or in the journal), yet the listing's answer may hold it. A listing sent after it ended may not.
TEST(UploadParts, ANameForgottenDuringAListingStaysHiddenFromThatListingOnly) {
  testing_support::TempDir dir;
  UploadParts parts;
  parts.set_file(dir / "partial_uploads");
  const std::string temp = UploadParts::temp_name("/d/report.txt");
  parts.note(temp, true);
  {
    UploadParts::Listing listing(parts);
    parts.forget(temp);
    EXPECT_TRUE(parts.hides("/d", base_name(temp)));
    EXPECT_EQ(parts.left(), std::vector<std::string>{});
    EXPECT_EQ(testing_support::read_file(dir / "partial_uploads"), "");
  }
  UploadParts::Listing later(parts);
  EXPECT_FALSE(parts.hides("/d", base_name(temp)));
}

}  // namespace
