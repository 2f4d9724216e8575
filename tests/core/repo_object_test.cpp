#include <gtest/gtest.h>

#include "core/repo_object.h"

namespace {

TEST(ConnectionResult, StatusMapping) {
  struct Case {
    int status;
    int code;
  } cases[] = {
      {200, 10}, {201, 10}, {204, 10}, {299, 10}, {100, 0},  {199, 0},  {302, 0}, {304, 0},
      {400, 0},  {401, 0},  {403, 8},  {404, 4},  {405, 0},  {409, 2},  {410, 0}, {412, 2},
      {423, 5},  {429, 6},  {500, 9},  {503, 9},  {599, 9},  {600, 1},  {601, 0}, {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionResult(c.status).code, c.code) << "status " << c.status;
    EXPECT_EQ(ConnectionResult(c.status, "m").message, "m");
  }
}

TEST(ConnectionResult, ConstructorsAndSetObject) {
  EXPECT_EQ(ConnectionResult().code, RESULT_FAILURE);
  EXPECT_EQ(ConnectionResult(RESULT_LOCKED).code, RESULT_LOCKED);
  EXPECT_EQ(ConnectionResultSuccess().code, RESULT_SUCCESS);
  EXPECT_EQ(ConnectionResultError().code, RESULT_FAILURE);
  EXPECT_EQ(ConnectionResultError(429).code, RESULT_RATE_LIMITED);
  EXPECT_TRUE(ConnectionResult().data.is_null());

  ConnectionResult r;
  RepoObject o;
  o.path = "/a";
  r.set_object(o);
  EXPECT_EQ(r.code, RESULT_SUCCESS);
  EXPECT_EQ(r.object.path, "/a");
  EXPECT_EQ(ConnectionResult(o).code, RESULT_SUCCESS);
}

TEST(RepoObject, DefaultAndCopyKeepEveryField) {
  RepoObject d;
  EXPECT_EQ(d.path, "");
  EXPECT_EQ(d.isdir, 0);
  EXPECT_EQ(d.last_poll, 0);
  EXPECT_EQ(d.size, 0);

  RepoObject o{"n", "i", "p", "u", "e", 1, 2, 3, 1, 1, 1, 1, 0755, "write", "sp", "/s", 7, 8, "ABCDEF0123", 9, "/n"};
  RepoObject c = o;
  RepoObject a;
  a = o;
  for (const RepoObject* x : {&c, &a}) {
    EXPECT_EQ(x->name, "n");
    EXPECT_EQ(x->atime, 2);
    EXPECT_EQ(x->permissions, 0755);
    EXPECT_EQ(x->src_path, "/s");
    EXPECT_EQ(x->cached_size, 9);
    EXPECT_EQ(x->path, "/n");
  }
}

// The narrow text fields read, copy, compare and empty as the std::string they stand for.
TEST(RepoObject, RareTextFieldsBehaveAsStrings) {
  RepoObject o;
  EXPECT_TRUE(o.download_url.empty());
  EXPECT_EQ(o.src_path, "");
  EXPECT_EQ(o.src_path.str().size(), 0u);

  o.download_url = std::string("https://dl/a");
  o.src_path = "/s";
  o.src_parent_id = o.download_url;
  RepoObject copy = o;
  o.download_url = "https://dl/b";  // the copy holds text of its own
  EXPECT_EQ(copy.download_url, "https://dl/a");
  EXPECT_EQ(copy.src_parent_id, std::string("https://dl/a"));
  EXPECT_EQ(o.download_url, "https://dl/b");
  const std::string& read = copy.src_path;
  EXPECT_EQ(read + "/x", "/s/x");
  EXPECT_FALSE(copy == o);
  copy.download_url = o.download_url;
  EXPECT_TRUE(copy == o);

  RepoObject moved = std::move(copy);
  EXPECT_EQ(moved.src_path, "/s");
  moved.src_path = std::string();  // empty text holds nothing
  EXPECT_TRUE(moved.src_path.empty());
  EXPECT_EQ(moved.src_path, o.src_parent_id.str().substr(0, 0));
  moved.src_path = o.src_path;
  EXPECT_EQ(moved.src_path, "/s");
}

}  // namespace
