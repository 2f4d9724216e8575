// Moves and removals in the working copy, carried to the fake's remote tree by the queue, on both
// kinds of backend (addressed by path and by id). Each scenario ends with the remote tree equal to
// what the user sees locally.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "fs/queue_fixture.h"

namespace {

using Op = fakes::FakeConnection::Op;

class QueueRenameTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    remote.uses_root_path = GetParam();
  }
  // Live local rows (what a listing shows), every path but the root.
  std::vector<std::string> local_paths() {
    std::vector<std::string> out;
    for (const auto& [path, r] : db->table("FILES")) {
      if (!path.empty() && path != "/" && r.deleted == 0) out.push_back(path);
    }
    return out;
  }
  void expect_in_step() {
    EXPECT_EQ(remote.paths(), local_paths());
    for (const auto& [path, r] : db->table("FILES")) {
      if (path.empty() || path == "/") continue;
      EXPECT_EQ(r.operation, "") << path;
      EXPECT_EQ(r.dirty, 0) << path;
      if (!r.isdir) {
        EXPECT_EQ(remote.content(path), testing_support::read_file(db->cache_files().cache_path(path))) << path;
      }
    }
  }
  // One pass of the queue: a listing merged right after it comes within the grace of what it sent.
  void one_pass() {
    clock.advance(std::chrono::seconds(90));
    while (queue->run_once()) {
    }
  }
  void merge(const std::string& folder, const std::vector<RepoObject>& entries) {
    OwnChanges::Listing asked(db->own_changes());
    db->merge_listing(folder, entries, &asked);
  }
  // What the store lists of `folder` ("" for the root) now, merged.
  void list(const std::string& folder) {
    std::vector<RepoObject> entries;
    const std::string id = folder.empty() ? remote.root_id() : row(folder).id;
    ASSERT_TRUE(remote.listdir(folder, id, entries).ok()) << folder;
    merge(folder, entries);
  }
};

TEST_P(QueueRenameTest, AnUploadedFileMovesRemotely) {
  write("/a.txt", "A");
  drain();
  const std::string id = row("/a.txt").id;
  ASSERT_EQ(wc->rename_("/a.txt", "/b.txt"), 0);
  EXPECT_TRUE(row("/a.txt").deleted);
  EXPECT_EQ(row("/b.txt").operation, "rename_from:/a.txt");
  drain();
  EXPECT_EQ(row("/b.txt").id, id);
  EXPECT_EQ(remote.count(Op::upload), 1);
  expect_in_step();
}

// A file moved out of its folder and deleted before its move was sent is deleted where it still is, in
// that folder; the folder, removed meanwhile, goes only after it, also when its own deletion is due first.
// Sent the other way, a server that keeps a folder with content (FTP answers 550) refuses the folder.
TEST_P(QueueRenameTest, AFolderIsDeletedAfterTheDeletionsBelowIt) {
  mkdir("/d0");
  write("/d0/f", "F");
  drain();
  mkdir("/d2");
  ASSERT_EQ(wc->rename_("/d0/f", "/d2/f"), 0);
  ASSERT_EQ(wc->rmdir_("/d0"), 0);
  clock.advance(std::chrono::seconds(2));
  ASSERT_EQ(wc->unlink_("/d2/f"), 0);
  clock.advance(std::chrono::seconds(1));  // the folder's deletion is due, the file's not yet
  while (queue->run_once()) {
  }
  drain();
  std::vector<std::string> removed;
  for (const auto& call : remote.calls(Op::remove)) removed.push_back(call.path);
  EXPECT_EQ(removed, (std::vector<std::string>{"/d0/f", "/d0"}));
  expect_in_step();
}

TEST_P(QueueRenameTest, AChangedFileKeepsItsNewContentWhenMoved) {
  write("/a.txt", "old");
  drain();
  write("/a.txt", "new content");
  ASSERT_EQ(wc->rename_("/a.txt", "/b.txt"), 0);
  drain();
  EXPECT_EQ(remote.content("/b.txt"), "new content");
  expect_in_step();
}

TEST_P(QueueRenameTest, MovingAsideThenCreatingTheOldNameKeepsBoth) {
  write("/doc", "version 1");
  drain();
  ASSERT_EQ(wc->rename_("/doc", "/doc~"), 0);
  write("/doc", "version 2");
  drain();
  EXPECT_EQ(remote.content("/doc~"), "version 1");
  EXPECT_EQ(remote.content("/doc"), "version 2");
  expect_in_step();
}

// A change that reaches a moved file before the queue took the move is sent after the move.
TEST_P(QueueRenameTest, AChangeAfterAMoveIsUploadedWithTheMove) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"write", [this](const std::string& b) { write_through(b, "new"); }, "new"},
      {"append", [this](const std::string& b) { write_through(b, "+tail", 3); }, "old+tail"},
      {"truncate", [this](const std::string& b) { ASSERT_EQ(wc->truncate_(b, 1), 0); }, "o"},
      {"moved on and back, then written",
       [this](const std::string& b) {
         ASSERT_EQ(wc->rename_(b, b + "c"), 0);
         ASSERT_EQ(wc->rename_(b + "c", b), 0);
         write_through(b, "again");
       },
       "again"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string a = "/a" + std::to_string(i);
    const std::string b = "/b" + std::to_string(i);
    write_through(a, "old");
    drain();
    ASSERT_EQ(wc->rename_(a, b), 0);
    cases[i].change(b);
    EXPECT_EQ(row(b).operation, "rename_from+" + a);
    drain();
    EXPECT_EQ(remote.content(b), cases[i].expected);
    EXPECT_FALSE(remote.exists(a));
    expect_in_step();
  }
}

// The user removes a moved file whose old name is taken again, then creates the moved name anew: the
// object is moved and takes the new content, and the old name keeps its own new file.
TEST_P(QueueRenameTest, CreatingAMovedNameAgainAfterRemovingItKeepsTheMove) {
  write_through("/a", "one");
  drain();
  const std::string id = row("/a").id;
  ASSERT_EQ(wc->rename_("/a", "/b"), 0);
  write_through("/a", "two");
  ASSERT_EQ(wc->unlink_("/b"), 0);
  EXPECT_EQ(row("/b").operation, "rename_from-/a");
  write_through("/b", "three");
  EXPECT_EQ(row("/b").operation, "rename_from+/a");
  drain();
  EXPECT_EQ(remote.content("/a"), "two");
  EXPECT_EQ(remote.content("/b"), "three");
  EXPECT_EQ(row("/b").id, id);
  EXPECT_EQ(remote.count(Op::remove), 0);
  expect_in_step();
}

// A write that lands while the remote move is under way is still sent.
TEST_P(QueueRenameTest, AWriteDuringTheRemoteMoveIsUploadedAfterIt) {
  write_through("/a", "old");
  drain();
  ASSERT_EQ(wc->rename_("/a", "/b"), 0);
  remote.on_call(Op::rename, [this](const auto&) { write_through("/b", "during"); });
  drain();
  remote.on_call(Op::rename, nullptr);
  EXPECT_EQ(remote.count(Op::rename), 1);
  EXPECT_EQ(remote.content("/b"), "during");
  expect_in_step();
}

TEST_P(QueueRenameTest, AChainOfMovesKeepsEveryObject) {
  write("/a", "AAA");
  write("/b", "BBB");
  drain();
  ASSERT_EQ(wc->rename_("/b", "/c"), 0);
  ASSERT_EQ(wc->rename_("/a", "/b"), 0);
  drain();
  EXPECT_EQ(remote.content("/b"), "AAA");
  EXPECT_EQ(remote.content("/c"), "BBB");
  expect_in_step();
}

// Names exchanged through a spare name form a cycle of moves, each waiting for the next one's source
// to be free; the queue breaks it with a temporary remote name.
TEST_P(QueueRenameTest, MovesInACycleReachTheRemoteSide) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> moves;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases{
      {"two names", {{"/a", "/t"}, {"/b", "/a"}, {"/t", "/b"}}, {{"/a", "B"}, {"/b", "A"}, {"/c", "C"}}},
      {"three names",
       {{"/a", "/t"}, {"/b", "/a"}, {"/c", "/b"}, {"/t", "/c"}},
       {{"/a", "B"}, {"/b", "C"}, {"/c", "A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, content] : std::map<std::string, std::string>{{"/a", "A"}, {"/b", "B"}, {"/c", "C"}}) {
      write_through(path, content);
    }
    drain();
    const int uploads = remote.count(Op::upload);
    for (const auto& [from, to] : c.moves) ASSERT_EQ(wc->rename_(from, to), 0) << from << " -> " << to;
    write_through("/b", c.expected.at("/b") + "+");  // a changed file in the cycle
    drain();
    for (const auto& [path, content] : c.expected) {
      EXPECT_EQ(remote.content(path), path == "/b" ? content + "+" : content) << path;
    }
    EXPECT_EQ(remote.count(Op::upload), uploads + 1);  // the change only: every object moved
    expect_in_step();
    for (const char* p : {"/a", "/b", "/c"}) ASSERT_EQ(wc->unlink_(p), 0);
    drain();
    ASSERT_TRUE(remote.paths().empty());
  }
}

// A move into a folder made locally waits for the folder's creation, and the busy spell it belongs
// to ends only once both are done.
TEST_P(QueueRenameTest, AMoveIntoANewFolderWaitsForTheFolder) {
  write_through("/x", "X");
  drain();
  const size_t idle_before = lines_with("CORVALTINE_STATUS:Up to date").size();
  const int uploads = remote.count(Op::upload);
  mkdir("/new");
  ASSERT_EQ(wc->rename_("/x", "/new/x"), 0);
  for (int second = 0; second < 120; ++second) {
    clock.advance(std::chrono::seconds(1));
    while (queue->run_once()) {
    }
  }
  std::vector<Op> order;
  for (const auto& call : remote.calls()) {
    if (call.op == Op::mkdir || call.op == Op::rename) order.push_back(call.op);
  }
  EXPECT_EQ(order, (std::vector<Op>{Op::mkdir, Op::rename}));
  EXPECT_EQ(remote.count(Op::upload), uploads);
  EXPECT_EQ(remote.paths(), (std::vector<std::string>{"/new", "/new/x"}));
  EXPECT_EQ(lines_with("CORVALTINE_STATUS:Up to date").size(), idle_before + 1);
  expect_in_step();
}

// A move onto an uploaded file (or an empty folder) replaces it remotely too, also where the store
// would keep two objects of one name.
TEST_P(QueueRenameTest, MovingOntoAnUploadedEntryLeavesOneObject) {
  remote.duplicate_names = true;
  write_through("/x", "X");
  write_through("/y", "Y");
  mkdir("/p");
  mkdir("/q");
  write_through("/fresh", "F");  // never sent: it takes over the replaced object
  drain();
  write_through("/y", "Y changed");  // a pending change of the replaced file is dropped with it
  ASSERT_EQ(wc->rename_("/x", "/y"), 0);
  // (A store addressed by path refuses a folder onto a folder; that move is undone locally.)
  if (GetParam()) {
    ASSERT_EQ(wc->rename_("/p", "/q"), 0);
  }
  drain();
  write_through("/fresh2", "F2");
  ASSERT_EQ(wc->rename_("/fresh2", "/fresh"), 0);
  drain();
  EXPECT_EQ(remote.paths(), GetParam() ? (std::vector<std::string>{"/fresh", "/q", "/y"})
                                        : (std::vector<std::string>{"/fresh", "/p", "/q", "/y"}));
  EXPECT_EQ(remote.content("/y"), "X");
  EXPECT_EQ(remote.content("/fresh"), "F2");
  for (const std::string& line : lines_with("CORVALTINE_STATUS:")) EXPECT_EQ(line.find(':', 18), std::string::npos);
  expect_in_step();
}

// A file moved over another (as the kernel sends a rename onto a file, with no removal first), then on
// before the queue ran: the object it replaced does not stay behind at that name, nor its content.
TEST_P(QueueRenameTest, AFileMovedOverAnotherAndOnLeavesNothingAtTheReplacedName) {
  struct Case {
    const char* what;
    bool sent;  // the moved file was on the remote side before
  };
  for (const Case& c : {Case{"an uploaded file", true}, Case{"a new file", false}}) {
    SCOPED_TRACE(c.what);
    for (const std::string& p : local_paths()) ASSERT_EQ(wc->unlink_(p), 0);
    drain();
    write("/b", "B");
    if (c.sent) write("/a", "A");
    drain();
    if (!c.sent) write("/a", "A");
    ASSERT_EQ(wc->rename_("/a", "/b"), 0);
    ASSERT_EQ(wc->rename_("/b", "/c"), 0);
    drain();
    EXPECT_EQ(remote.paths(), std::vector<std::string>{"/c"});
    EXPECT_EQ(remote.content("/c"), "A");
    expect_in_step();
  }
}

TEST_P(QueueRenameTest, AFileMovedTwiceBeforeTheQueueRanMovesOnce) {
  write("/x", "X");
  drain();
  ASSERT_EQ(wc->rename_("/x", "/y"), 0);
  ASSERT_EQ(wc->rename_("/y", "/z"), 0);
  drain();
  EXPECT_EQ(remote.count(Op::rename), 1);
  EXPECT_EQ(remote.content("/z"), "X");
  expect_in_step();
}

TEST_P(QueueRenameTest, AMovedFolderTakesItsPendingAndMovedChildrenAlong) {
  mkdir("/d");
  write("/d/kept", "k");
  write("/d/old", "o");
  drain();
  write("/d/new", "n");
  ASSERT_EQ(wc->rename_("/d/old", "/d/renamed"), 0);
  ASSERT_EQ(wc->rename_("/d", "/e"), 0);
  EXPECT_TRUE(has_row("/e/new"));
  drain();
  EXPECT_EQ(remote.content("/e/new"), "n");
  EXPECT_EQ(remote.content("/e/renamed"), "o");
  EXPECT_EQ(remote.content("/e/kept"), "k");
  expect_in_step();
}

TEST_P(QueueRenameTest, RemovingAMovedEntryDeletesTheRemoteObject) {
  write("/f", "F");
  mkdir("/g");
  drain();
  ASSERT_EQ(wc->rename_("/f", "/f2"), 0);
  ASSERT_EQ(wc->rename_("/g", "/g2"), 0);
  ASSERT_EQ(wc->unlink_("/f2"), 0);
  ASSERT_EQ(wc->rmdir_("/g2"), 0);
  drain();
  EXPECT_TRUE(remote.paths().empty());
  expect_in_step();
}

TEST_P(QueueRenameTest, RemovingAMovedFolderThatHoldsEntriesIsRefused) {
  mkdir("/h");
  write("/h/in", "i");
  drain();
  ASSERT_EQ(wc->rename_("/h", "/h2"), 0);
  EXPECT_EQ(wc->rmdir_("/h2"), -ENOTEMPTY);
  drain();
  expect_in_step();
}

TEST_P(QueueRenameTest, SavingByRenameReplacesTheObject) {
  write("/report", "v1");
  drain();
  const std::string id = row("/report").id;
  write("/report.tmp", "v2");
  ASSERT_EQ(wc->rename_("/report.tmp", "/report"), 0);
  EXPECT_EQ(row("/report").operation, "write");
  EXPECT_EQ(row("/report").id, id);
  drain();
  EXPECT_EQ(remote.content("/report"), "v2");
  expect_in_step();
}

TEST_P(QueueRenameTest, SyncRenameMovesAtOnceAndANeverSentFileStaysHere) {
  open({{"syncRename", "true"}});
  write("/s1", "S");
  drain();
  ASSERT_EQ(wc->rename_("/s1", "/s2"), 0);
  EXPECT_TRUE(remote.exists("/s2"));
  EXPECT_EQ(row("/s2").operation, "");
  EXPECT_FALSE(has_row("/s1"));
  write("/fresh", "F");
  ASSERT_EQ(wc->rename_("/fresh", "/fresh2"), 0);
  EXPECT_EQ(row("/fresh2").operation, "write");
  drain();
  expect_in_step();
}

TEST_P(QueueRenameTest, AMoveTheRemoteSideFailsIsRetried) {
  write("/m", "M");
  drain();
  remote.fail_next(Op::rename, RESULT_SERVER_ERROR, 4);
  ASSERT_EQ(wc->rename_("/m", "/n"), 0);
  drain();
  expect_in_step();
}

TEST_P(QueueRenameTest, MovesAreRefusedWhereTheyCannotBeDone) {
  mkdir("/p");
  write("/p/q", "q");
  drain();
  EXPECT_EQ(wc->rename_("/p", "/p/q2"), -EINVAL);
  remote.folder_renames_allowed = false;
  EXPECT_EQ(wc->rename_("/p", "/r"), -EIO);
  RepoObject locked = row("/p/q");
  locked.permissions = 0700;
  db->put("/p/q", locked, true);
  EXPECT_EQ(wc->rename_("/p/q", "/p/x"), -EPERM);
  EXPECT_EQ(wc->unlink_("/p/q"), -EPERM);
}

// A listing answered after a local removal and before the queue sent it: the remote side still has the
// object, yet the listing must not bring it back (rm -r would find the folder not empty), wherever the
// object is held remotely, and whatever comes of a later listing once the queue has run.
struct RemovalCase {
  const char* what;
  std::function<void()> before;  // made and sent before the removal
  std::function<void()> remove;  // the user's calls, not sent yet
  std::string listed;                            // the folder listed meanwhile
  std::vector<std::string> absent;               // no live row may come back here
};

TEST_P(QueueRenameTest, AListingBetweenALocalRemovalAndItsSendingBringsNothingBack) {
  const std::vector<RemovalCase> cases = {
      {"a file and its folder",
       [this] {
         mkdir("/a");
         write("/a/f", "F");
       },
       [this] { ASSERT_EQ(wc->unlink_("/a/f"), 0); },
       "/a", {"/a/f"}},
      {"a file of a folder whose move is not sent",
       [this] {
         mkdir("/b");
         mkdir("/b/sub");
         write("/b/sub/f", "F");
         write("/b/g", "G");
       },
       [this] {
         ASSERT_EQ(wc->rename_("/b", "/b2"), 0);
         ASSERT_EQ(wc->unlink_("/b2/sub/f"), 0);
         ASSERT_EQ(wc->rmdir_("/b2/sub"), 0);
         ASSERT_EQ(wc->unlink_("/b2/g"), 0);
       },
       "/b2", {"/b2/sub", "/b2/g"}},
      {"a moved file", [this] { write("/c", "C"); },
       [this] {
         ASSERT_EQ(wc->rename_("/c", "/c2"), 0);
         ASSERT_EQ(wc->unlink_("/c2"), 0);
       },
       "", {"/c", "/c2"}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    drain();
    c.remove();
    {
      OwnChanges::Listing asked(db->own_changes());
      std::vector<RepoObject> entries;
      const std::string at = c.listed.empty() ? c.listed : pending_move::remote_location(*db, c.listed);
      const std::string id = c.listed.empty() ? remote.root_id() : row(c.listed).id;
      ASSERT_TRUE(remote.listdir(at, id, entries).ok());
      db->merge_listing(c.listed, entries, &asked);
    }
    for (const std::string& path : c.absent) {
      auto [found, r] = db->get(path);
      EXPECT_TRUE(!found || r.deleted) << path << " came back";
    }
    if (!c.listed.empty()) {
      EXPECT_EQ(wc->rmdir_(c.listed), 0);
    }
    drain();
    expect_in_step();
  }
}

// Stores that list eventually answer a listing asked after the queue sent a change with what they held
// before it: the listing is the one taken before the queue ran, merged after it.
struct LateCase {
  const char* what;
  std::function<void()> before;       // made and sent first
  std::function<void()> change;       // the user's calls, sent by the queue
  std::string listed;                 // the folder listed late
  std::vector<std::string> absent;    // no live row may come back here
  std::vector<std::string> present;   // and these stay
};

TEST_P(QueueRenameTest, AStoreThatListsOurChangesLateDoesNotUndoThem) {
  remote.lists_late = 1;
  const std::vector<LateCase> cases = {
      {"a deleted file and folder are not listed back", [this] {
         mkdir("/a");
         mkdir("/a/deep");
         write("/a/deep/f", "F");
       },
       [this] {
         ASSERT_EQ(wc->unlink_("/a/deep/f"), 0);
         ASSERT_EQ(wc->rmdir_("/a/deep"), 0);
       },
       "/a", {"/a/deep"}, {}},
      {"an uploaded file and a made folder are not taken away", [] {},
       [this] {
         mkdir("/b");
         write("/b/new", "N");
         mkdir("/b/sub");
       },
       "/b", {}, {"/b/new", "/b/sub"}},
      {"a moved folder is neither listed back nor taken away", [this] {
         mkdir("/c");
         mkdir("/c/d");
         write("/c/d/f", "F");
       },
       [this] { ASSERT_EQ(wc->rename_("/c/d", "/c/e"), 0); },
       "/c", {"/c/d"}, {"/c/e", "/c/e/f"}},
  };
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    drain();
    c.change();
    std::vector<RepoObject> stale;
    if (row(c.listed).id.empty() || !is_temp_id(row(c.listed).id)) {
      remote.listdir(c.listed, row(c.listed).id, stale);  // a folder not made yet lists nothing
    }
    // One pass of the queue, the listing merged right after it (drain's later waits would outlast the store's lag).
    clock.advance(std::chrono::seconds(90));
    while (queue->run_once()) {
    }
    {
      OwnChanges::Listing asked(db->own_changes());
      db->merge_listing(c.listed, stale, &asked);
    }
    for (const std::string& path : c.absent) {
      auto [found, r] = db->get(path);
      EXPECT_TRUE(!found || r.deleted) << path << " came back";
    }
    for (const std::string& path : c.present) EXPECT_TRUE(has_row(path)) << path << " was taken away";
    expect_in_step();
  }
  // What the store lists once it has caught up is taken as it comes, and so is an object another client
  // made anew where one of ours was deleted.
  remote.add_file("/a/deep", "other client");
  std::vector<RepoObject> entries;
  ASSERT_TRUE(remote.listdir("/a", row("/a").id, entries).ok());
  {
    OwnChanges::Listing asked(db->own_changes());
    db->merge_listing("/a", entries, &asked);
  }
  EXPECT_TRUE(has_row("/a/deep"));
  clock.advance(std::chrono::seconds(OwnChanges::kSentGrace + 1));
  remote.add_file("/b/new2", "other client");
  ASSERT_TRUE(remote.remove("/b/new", row("/b/new").id, false).ok());
  entries.clear();
  ASSERT_TRUE(remote.listdir("/b", row("/b").id, entries).ok());
  {
    OwnChanges::Listing asked(db->own_changes());
    db->merge_listing("/b", entries, &asked);
  }
  EXPECT_TRUE(has_row("/b/new2"));
  EXPECT_FALSE(has_row("/b/new"));
}

// A folder another client made, moved here before the drive listed what it holds: the grace after the
// move keeps the rows the drive has and hides no entry it lacks, so the folder is not taken for empty and
// rmdir leaves it, and its files on the store, alone.
TEST_P(QueueRenameTest, AFolderMovedBeforeItWasListedShowsWhatItHolds) {
  remote.lists_late = 1;
  remote.add_folder("/v");
  remote.add_file("/v/f1", "1");
  remote.add_folder("/v/sub");
  remote.add_file("/v/sub/f2", "2");
  list("");
  ASSERT_EQ(wc->rename_("/v", "/w"), 0);
  one_pass();
  ASSERT_TRUE(remote.exists("/w/sub/f2"));
  list("/w");
  EXPECT_TRUE(has_row("/w/f1"));
  EXPECT_TRUE(has_row("/w/sub"));
  EXPECT_EQ(wc->rmdir_("/w"), -ENOTEMPTY);
  drain();
  EXPECT_EQ(remote.paths(), (std::vector<std::string>{"/w", "/w/f1", "/w/sub", "/w/sub/f2"}));
}

// A store that lists late, with no etag and its own times (Swift), lists a file deleted here with the
// store's time, not the user's one the drive kept: it is still the object deleted. One another client
// stores there after the deletion is new.
TEST_P(QueueRenameTest, AStoreWithItsOwnTimesThatListsADeletionLateDoesNotUndoIt) {
  remote.lists_late = 1;
  remote.preserves_mtime = 0;
  write("/a", "A");
  drain();
  ASSERT_NE(remote.entry("/a")->mtime, row("/a").mtime);  // the store's time, not the user's
  std::vector<RepoObject> stale;
  ASSERT_TRUE(remote.listdir("", remote.root_id(), stale).ok());
  for (RepoObject& e : stale) e.etag.clear();
  ASSERT_EQ(wc->unlink_("/a"), 0);
  one_pass();
  ASSERT_FALSE(remote.exists("/a"));
  merge("", stale);
  auto [found, r] = db->get("/a");
  EXPECT_TRUE(!found || r.deleted) << "the deleted file came back";
  clock.advance(std::chrono::seconds(1));
  remote.add_file("/a", "another client's", static_cast<int32_t>(platform::unix_now()));
  list("");
  EXPECT_TRUE(has_row("/a"));
}

// The grace after a send runs on the process's monotonic clock: a step of the wall clock (a time sync,
// the user setting the date) neither ends it early nor stretches it.
TEST_P(QueueRenameTest, TheGraceAfterASendIgnoresStepsOfTheWallClock) {
  remote.lists_late = 1;
  write("/a", "A");
  drain();
  std::vector<RepoObject> stale;
  ASSERT_TRUE(remote.listdir("", remote.root_id(), stale).ok());
  ASSERT_EQ(wc->unlink_("/a"), 0);
  one_pass();
  ASSERT_FALSE(remote.exists("/a"));
  clock.step_wall(std::chrono::hours(1));
  merge("", stale);
  EXPECT_FALSE(has_row("/a")) << "a step forward of the wall clock ended the grace";
  clock.step_wall(-std::chrono::hours(2));
  clock.advance(std::chrono::seconds(OwnChanges::kSentGrace + 1));
  merge("", stale);  // past the grace a listing is the store's word again
  EXPECT_TRUE(has_row("/a")) << "a step back of the wall clock stretched the grace";
}

// A store that lists at once: a listing right after the queue sent a change is the store's word, and
// another client's overwrite or removal shows at once.
TEST_P(QueueRenameTest, AStoreThatListsAtOnceShowsAnotherClientsChangeRightAway) {
  write("/a", "ours");
  write("/b", "ours");
  one_pass();
  ASSERT_TRUE(remote.exists("/a") && remote.exists("/b"));
  const std::string theirs = "another client's";
  remote.replace_content("/a", theirs, static_cast<int32_t>(platform::unix_now()));
  ASSERT_TRUE(remote.remove("/b", remote.entry("/b")->id, false).ok());
  list("");
  EXPECT_EQ(row("/a").size, static_cast<int64_t>(theirs.size()));
  EXPECT_FALSE(has_row("/b"));
}

// A store addressed by path that cannot do a move while the object stays at its source: one that moves
// by copying and finds no source by the name it was sent (a server that decodes "%23" otherwise), or
// that keeps another object at the destination. The move is undone here, so the drive shows what the
// store holds, and told once; a change made meanwhile still goes up, under the old name, and so do the
// writes of a program that opened the file under the new name and holds it across the undoing; nothing
// is uploaded anew under the new name and nothing removed.
class StoreCannotMoveTest : public QueueRenameTest {};

TEST_P(StoreCannotMoveTest, TheMoveIsUndoneHereAndTold) {
  struct Case {
    const char* name;
    bool folder;
    int32_t answer;
    bool changed;  // written to after the move, before the queue sent it
    bool held = false;  // opened under the new name after the move, written and closed after the undoing
  };
  const std::vector<Case> cases{
      {"folder, not found", true, RESULT_NOT_FOUND, false},
      {"folder, not found, a file in it changed", true, 404, true},
      {"file, not found", false, RESULT_NOT_FOUND, false},
      {"file, not found, changed", false, RESULT_NOT_FOUND, true},
      {"folder, conflict", true, RESULT_CONFLICT, false},
      {"folder, not found, a file in it held open", true, RESULT_NOT_FOUND, false, true},
      {"file, not found, held open", false, RESULT_NOT_FOUND, false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string from = "/dir#" + std::to_string(i);
    const std::string to = "/moved#" + std::to_string(i);
    const std::string file = c.folder ? "/in.txt" : "";
    if (c.folder) mkdir(from);
    write_through(from + file, "in");
    drain();
    remote.refuse(Op::rename, from, c.answer);
    const int uploads = remote.count(Op::upload);
    const int removals = remote.count(Op::remove);
    const size_t told = lines_with("CORVALTINE_BACKGROUND_MESSAGE:").size();
    ASSERT_EQ(wc->rename_(from, to), 0);
    if (c.changed) write_through(to + file, "changed");
    fs::fuse_file_info held{};
    held.flags = 2;
    if (c.held) {
      ASSERT_EQ(wc->open_(to + file, &held), 0);
    }
    drain();
    remote.refuse(Op::rename, from, -1);
    if (c.held) {
      EXPECT_EQ(wc->write_(to + file, "+held", 5, 2, &held), 5);
      char back[8] = {};
      EXPECT_EQ(wc->read_(to + file, back, sizeof back, 0, &held), 7);
      EXPECT_EQ(std::string(back, 7), "in+held");
      EXPECT_EQ(wc->release_(to + file, &held), 0);
      drain();
    }
    EXPECT_TRUE(has_row(from + file));
    EXPECT_FALSE(has_row(to));
    EXPECT_EQ(remote.content(from + file), c.changed ? "changed" : c.held ? "in+held" : "in");
    EXPECT_EQ(remote.count(Op::upload), uploads + (c.changed || c.held ? 1 : 0));
    EXPECT_EQ(remote.count(Op::remove), removals);
    const std::vector<std::string> lines = lines_with("CORVALTINE_BACKGROUND_MESSAGE:");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(told), lines.end()),
              std::vector<std::string>{"CORVALTINE_BACKGROUND_MESSAGE:" + to});
    expect_in_step();
  }
}

INSTANTIATE_TEST_SUITE_P(ByPath, StoreCannotMoveTest, ::testing::Values(0));

INSTANTIATE_TEST_SUITE_P(Addressing, QueueRenameTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "ById" : "ByPath"; });

}  // namespace
