// The fake backend is what the file-system tests stand on: check that it behaves like a remote tree.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_connection.h"
#include "platform/clock.h"

namespace {

using fakes::FakeConnection;
using Op = FakeConnection::Op;
using Paths = std::vector<std::string>;
using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<RepoObject>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock_);
    docs_id = fake.add_folder("/docs", 100);
    a_id = fake.add_file("/docs/a.txt", "hello world", 200);
    fake.add_folder("/docs/sub");
    fake.add_file("/docs/sub/b.bin", "bb");
    fake.add_file("/top.txt", "t");
  }
  void TearDown() override { platform::set_clock(nullptr); }

  platform::ManualClock clock_{1'700'000'000};
  FakeConnection fake;
  std::string docs_id, a_id;
};

TEST_F(FakeTree, ListsAFolderByPath) {
  std::vector<RepoObject> entries;
  ASSERT_EQ(fake.listdir("/docs", "", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(names(entries), (Paths{"a.txt", "sub"}));
  EXPECT_EQ(entries[0].id, a_id);
  EXPECT_EQ(entries[0].parent_id, docs_id);
  EXPECT_EQ(entries[0].size, 11);
  EXPECT_EQ(entries[0].mtime, 200);
  EXPECT_EQ(entries[0].isdir, 0);
  EXPECT_EQ(entries[0].path, "/docs/a.txt");
  EXPECT_EQ(entries[1].isdir, 1);

  entries.clear();
  ASSERT_EQ(fake.listdir("", "root", entries).code, RESULT_SUCCESS);
  EXPECT_EQ(names(entries), (Paths{"docs", "top.txt"}));
  EXPECT_EQ(entries[0].parent_id, "root");

  EXPECT_EQ(fake.listdir("/missing", "", entries).code, RESULT_NOT_FOUND);
  EXPECT_EQ(fake.listdir("/top.txt", "", entries).code, RESULT_NOT_FOUND);
}

TEST_F(FakeTree, DownloadsByteRanges) {
  struct Case {
    int64_t offset, length;
    std::string bytes;
  } cases[] = {{0, 11, "hello world"}, {6, 5, "world"}, {6, 100, "world"}, {11, 4, ""}, {50, 4, ""}, {0, 0, ""}};
  for (const auto& k : cases) {
    std::string buffer(16, '\0');
    int64_t count = -1;
    ASSERT_EQ(fake.download("/docs/a.txt", a_id, buffer.data(), k.offset, k.length, 11, &count).code,
              RESULT_SUCCESS);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(count)), k.bytes) << k.offset << "+" << k.length;
  }
  int64_t count = -1;
  char b[4];
  EXPECT_EQ(fake.download("/nope", "", b, 0, 4, 4, &count).code, RESULT_NOT_FOUND);
  EXPECT_EQ(count, 0);
}

TEST_F(FakeTree, MkdirUploadRenameRemoveChangeTheTree) {
  ConnectionResult r = fake.mkdir("new", "/docs", 300);
  ASSERT_EQ(r.code, RESULT_SUCCESS);
  EXPECT_EQ(r.object.name, "new");
  EXPECT_EQ(r.object.parent_id, docs_id);
  EXPECT_EQ(r.object.isdir, 1);
  EXPECT_EQ(r.object.mtime, 300);
  EXPECT_EQ(fake.mkdir("new", "/docs", 0).code, RESULT_CONFLICT);
  EXPECT_EQ(fake.mkdir("x", "/nope", 0).code, RESULT_NOT_FOUND);

  fake.set_upload_content("/docs/new/c.txt", "content", 400);
  r = fake.upload("/docs/new/c.txt", "__cvtemp__0123456789", "", nullptr, nullptr);
  ASSERT_EQ(r.code, RESULT_SUCCESS);
  EXPECT_EQ(fake.content("/docs/new/c.txt"), "content");
  EXPECT_EQ(r.object.size, 7);
  EXPECT_EQ(r.object.mtime, 400);
  EXPECT_FALSE(r.object.id.empty());
  EXPECT_NE(r.object.id, "__cvtemp__0123456789");

  // A second upload replaces the content, keeps the id and takes the clock's time.
  const auto before = *fake.entry("/docs/a.txt");
  fake.set_upload_content("/docs/a.txt", "changed");
  r = fake.upload("/docs/a.txt", a_id, docs_id, nullptr, nullptr);
  ASSERT_EQ(r.code, RESULT_SUCCESS);
  EXPECT_EQ(r.object.id, a_id);
  EXPECT_NE(r.object.etag, before.etag);
  EXPECT_EQ(r.object.mtime, 1'700'000'000);
  EXPECT_EQ(fake.content("/docs/a.txt"), "changed");
  EXPECT_EQ(fake.upload("/nope/x", "", "", nullptr, nullptr).code, RESULT_NOT_FOUND);

  // A folder moves with everything in it.
  const std::string sub_id = fake.entry("/docs/sub")->id;
  r = fake.rename("/docs/sub", sub_id, docs_id, "/moved", "root", true);
  ASSERT_EQ(r.code, RESULT_SUCCESS);
  EXPECT_EQ(r.object.parent_id, "root");
  EXPECT_EQ(fake.entry("/moved")->id, sub_id);
  EXPECT_EQ(fake.content("/moved/b.bin"), "bb");
  EXPECT_FALSE(fake.exists("/docs/sub/b.bin"));
  EXPECT_EQ(fake.rename("/moved", sub_id, "root", "/moved/inner", sub_id, true).code, RESULT_CONFLICT);
  EXPECT_EQ(fake.rename("/gone", "", "", "/x", "", false).code, RESULT_NOT_FOUND);
  EXPECT_EQ(fake.rename("/top.txt", "", "", "/nope/x", "", false).code, RESULT_NOT_FOUND);
  // A file replaces a file.
  EXPECT_EQ(fake.rename("/top.txt", "", "", "/docs/a.txt", "", false).code, RESULT_SUCCESS);
  EXPECT_EQ(fake.content("/docs/a.txt"), "t");

  EXPECT_EQ(fake.remove("/docs", docs_id, true).code, RESULT_SUCCESS);
  EXPECT_EQ(fake.remove("/docs", docs_id, true).code, RESULT_NOT_FOUND);
  EXPECT_EQ(fake.paths(), (Paths{"/moved", "/moved/b.bin"}));
}

TEST_F(FakeTree, QuotaCountsTheStoredBytes) {
  fake.total_bytes = 100;
  EXPECT_EQ(fake.get_quota(), (std::pair<uint64_t, uint64_t>{100 - 14, 100}));
  fake.total_bytes = 10;
  EXPECT_EQ(fake.get_quota(), (std::pair<uint64_t, uint64_t>{0, 10}));
}

TEST(FakeConnectionIds, IdAddressedBackendFindsFoldersAndItemsById) {
  FakeConnection fake("drive-root");
  fake.uses_root_path = 1;
  const std::string docs = fake.add_folder("/docs");
  const std::string a = fake.add_file("/docs/a.txt", "A");

  std::vector<RepoObject> entries;
  ASSERT_EQ(fake.listdir("/whatever", docs, entries).code, RESULT_SUCCESS);
  EXPECT_EQ(names(entries), (Paths{"a.txt"}));
  EXPECT_EQ(fake.listdir("/docs", "unknown", entries).code, RESULT_NOT_FOUND);

  ASSERT_EQ(fake.mkdir("sub", docs, 0).code, RESULT_SUCCESS);
  EXPECT_TRUE(fake.exists("/docs/sub"));
  ASSERT_EQ(fake.upload("/docs/b.txt", "", docs, nullptr, nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(fake.content("/docs/b.txt"), "");
  ASSERT_EQ(fake.rename("/old/path", a, docs, "/x/renamed.txt", "drive-root", false).code, RESULT_SUCCESS);
  EXPECT_EQ(fake.entry("/renamed.txt")->id, a);
  ASSERT_EQ(fake.remove("/stale", a, false).code, RESULT_SUCCESS);
  EXPECT_FALSE(fake.exists("/renamed.txt"));
}

TEST(FakeConnectionScript, ScriptedFailuresAndTheCallLog) {
  FakeConnection fake;
  fake.add_folder("/d");
  fake.fail_next(Op::upload, RESULT_LOCKED);
  fake.fail_call(Op::listdir, 3, RESULT_SERVER_ERROR);
  fake.fail_next(Op::ensure_authorization, RESULT_FAILURE);

  EXPECT_EQ(fake.upload("/d/f", "", "", nullptr, nullptr).code, RESULT_LOCKED);
  EXPECT_FALSE(fake.exists("/d/f"));
  EXPECT_EQ(fake.upload("/d/f", "", "", nullptr, nullptr).code, RESULT_SUCCESS);

  std::vector<RepoObject> entries;
  std::vector<int32_t> codes;
  for (int i = 0; i < 4; ++i) codes.push_back(fake.listdir("/d", "", entries).code);
  EXPECT_EQ(codes, (std::vector<int32_t>{10, 10, 9, 10}));

  fake.ensure_authorization();
  EXPECT_EQ(fake.authorized, 0);
  fake.ensure_authorization();
  EXPECT_EQ(fake.authorized, 1);

  EXPECT_EQ(fake.count(Op::upload), 2);
  EXPECT_EQ(fake.count(Op::listdir), 4);
  EXPECT_EQ(fake.count(Op::remove), 0);
  auto uploads = fake.calls(Op::upload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].number, 2);
  EXPECT_EQ(uploads[1].path, "/d/f");
  EXPECT_EQ(fake.calls().size(), 8u);
  fake.clear_calls();
  EXPECT_TRUE(fake.calls().empty());
}

TEST(FakeConnectionScript, HookRunsInsideTheUploadAndCanCancelIt) {
  FakeConnection fake;
  bool cancel = false;
  std::vector<std::string> seen;
  fake.on_call(Op::upload, [&](const FakeConnection::Call& c) {
    seen.push_back(c.path + "#" + std::to_string(c.number));
    if (c.number == 1) cancel = true;
  });
  fake.set_upload_content("/f", "x");
  EXPECT_EQ(fake.upload("/f", "", "root", nullptr, &cancel).code, RESULT_CANCELLED);
  EXPECT_FALSE(fake.exists("/f"));
  cancel = false;
  EXPECT_EQ(fake.upload("/f", "", "root", nullptr, &cancel).code, RESULT_SUCCESS);
  EXPECT_EQ(fake.content("/f"), "x");  // the staged content waited for the upload that went through
  EXPECT_EQ(seen, (Paths{"/f#1", "/f#2"}));
}

TEST(FakeConnectionScript, UploadContentFunctionAndDelayOnTheClock) {
  platform::ManualClock clock;
  platform::set_clock(&clock);
  FakeConnection fake;
  fake.upload_content = [](const std::string& path, const std::shared_ptr<CacheFD>&) { return "from " + path; };
  fake.set_delay(Op::upload, 1500ms);
  EXPECT_EQ(fake.upload("/g", "", "", nullptr, nullptr).code, RESULT_SUCCESS);
  EXPECT_EQ(fake.content("/g"), "from /g");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1500ms}));
  platform::set_clock(nullptr);
}

TEST(FakeConnectionScript, ConcurrentCallsKeepTheTreeWhole) {
  FakeConnection fake;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fake, t] {
      const std::string dir = "/t" + std::to_string(t);
      fake.mkdir(dir.substr(1), "/", 0);
      for (int i = 0; i < 50; ++i) {
        const std::string path = dir + "/f" + std::to_string(i);
        fake.set_upload_content(path, path);
        fake.upload(path, "", "", nullptr, nullptr);
        std::vector<RepoObject> entries;
        fake.listdir(dir, "", entries);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fake.paths().size(), 4u * 51u);
  EXPECT_EQ(fake.content("/t3/f49"), "/t3/f49");
  EXPECT_EQ(fake.count(Op::upload), 200);
}

}  // namespace
