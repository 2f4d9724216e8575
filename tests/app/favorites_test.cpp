#include <gtest/gtest.h>

#include <sstream>

#include "app/favorites.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

struct Applied {
  bool ok;
  app::OptionMap local, qorm;
  Strings mount_args{"/usr/bin/qorm"};
};

Applied apply_entry(const json& entry, bool sync_writes = false, app::OptionMap start = {}) {
  Applied a;
  a.local = start;
  a.qorm = start;
  a.ok = app::apply_favorite(entry, "/fav.js", sync_writes, a.local, a.qorm, a.mount_args);
  return a;
}

TEST(FavoritesMount, FillsBothOptionMapsAndTheMountArguments) {
  auto a = apply_entry(json::parse(R"({"name":"Work","type":"sftp","server":"srv","username":"u","id":"7",
                                 "mountpoint":"/mnt/w","region":"eu","remotePath":"/r","root":"x",
                                 "mountType":"local","networkRead":true,"networkWrite":false,
                                 "password":"pw"})"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.mount_args, (Strings{"/usr/bin/qorm", "-f", "-id=7", "mountType=local", "networkRead=true",
                                   "networkWrite=false", "-volname=Work"}));
  const app::OptionMap both = {{"favoritesFile", "/fav.js"}, {"qorm", "true"},     {"name", "Work"},
                               {"region", "eu"},             {"remotePath", "/r"}, {"id", "7"},
                               {"type", "sftp"},             {"protocol", "sftp"}, {"host", "srv"},
                               {"username", "u"},            {"root", "x"},        {"mountPath", "/mnt/w"},
                               {"password", "pw"}};
  EXPECT_EQ(a.local, both);
  app::OptionMap with_volname = both;
  with_volname["volname"] = "Work";
  EXPECT_EQ(a.qorm, with_volname);
}

TEST(FavoritesMount, DefaultsForAbsentMembers) {
  auto a = apply_entry(json::parse(R"({"name":"N","type":"ftp","server":"s","username":"u","id":"1",
                                 "networkRead":"yes"})"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.mount_args, (Strings{"/usr/bin/qorm", "-f", "-id=1", "mountType=network", "networkRead=false",
                                   "networkWrite=false", "-volname=N"}));
  EXPECT_EQ(a.local.at("mountPath"), "");
  EXPECT_EQ(a.local.at("region"), "");
  EXPECT_EQ(a.local.at("root"), "");
  EXPECT_EQ(a.local.count("password"), 0u);
}

TEST(FavoritesMount, ProtocolNamesTheBackendAndTypeBecomesProtocol) {
  auto a = apply_entry(json::parse(R"({"name":"N","type":"Custom","protocol":"s3","server":"s","username":"u",
                                 "id":"1"})"));
  ASSERT_TRUE(a.ok);
  for (const auto* m : {&a.local, &a.qorm}) {
    EXPECT_EQ(m->at("type"), "s3");
    EXPECT_EQ(m->at("protocol"), "Custom");
  }
}

TEST(FavoritesMount, EmptyPasswordKeepsTheCommandLineOne) {
  auto a = apply_entry(json::parse(R"({"name":"N","type":"s3","server":"s","username":"u","id":"1","password":""})"),
                 false, {{"password", "fromcli"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.local.at("password"), "fromcli");
  EXPECT_EQ(a.qorm.at("password"), "fromcli");
}

TEST(FavoritesMount, SyncWritesGoOnlyToTheDriveOptions) {
  auto a = apply_entry(json::parse(R"({"name":"N","type":"s3","server":"s","username":"u","id":"1"})"), true);
  ASSERT_TRUE(a.ok);
  for (const char* key : {"syncUnlink", "syncMkdir", "syncRename"}) {
    EXPECT_EQ(a.qorm.at(key), "true");
    EXPECT_EQ(a.local.count(key), 0u);
  }
}

TEST(FavoritesMount, EntryWithoutIdIsRefused) {
  for (const char* text : {R"({"name":"N","type":"s3"})", R"({"name":"N","type":"s3","id":7})"}) {
    auto a = apply_entry(json::parse(text));
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.local.empty());
    EXPECT_EQ(a.mount_args, Strings{"/usr/bin/qorm"});
  }
}

TEST(Favorites, ReadFindAndPrint) {
  testing_support::TempDir dir;
  const std::string path = dir / "corvaltine.favorites.js";
  EXPECT_TRUE(app::read_favorites(path).empty());
  for (const char* bad : {"", "not json", "{\"name\":\"x\"}", "[1, \"x\"]"}) {
    testing_support::write_file(path, bad);
    EXPECT_TRUE(app::read_favorites(path).empty()) << bad;
  }
  testing_support::write_file(path, R"([{"name":"A","type":"sftp","id":"1"}, 5, {"name":"A","type":"s3","id":"2"},
                                        {"type":"ftp","id":"3"}, {"name":"A long drive name of more than thirty",
                                        "type":"onedrivebusiness-x"}])");
  auto entries = app::read_favorites(path);
  ASSERT_EQ(entries.size(), 4u);
  const json* found = app::find_favorite(entries, "A");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->at("id"), "2");
  EXPECT_EQ(app::find_favorite(entries, ""), nullptr);  // an entry without a name matches no name
  EXPECT_EQ(app::find_favorite(entries, "a"), nullptr);

  std::ostringstream out;
  app::print_favorites(entries, out);
  EXPECT_EQ(out.str(),
            "Name                           Drive Type     \n"
            "A                              sftp           \n"
            "A                              s3             \n"
            "                               ftp            \n"
            "A long drive name of more than thirty onedrivebusiness-x\n");
}

}  // namespace
