// Folding remote listings into FILES: new, changed, vanished and locally pending rows, the mtime
// slack of stores that set their own times, and office lock files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/log.h"
#include "fakes/fake_connection.h"
#include "fs/drive_fixture.h"
#include "fs/files_db.h"
#include "platform/clock.h"

namespace {

RepoObject remote(const std::string& name, int64_t size = 10, int32_t mtime = 1600000000, bool folder = false) {
  RepoObject r;
  r.name = name;
  r.id = "rid-" + name;
  r.parent_id = "rpid";
  r.etag = "e1";
  r.size = size;
  r.mtime = mtime;
  r.isdir = folder ? 1 : 0;
  r.permissions = 0755;
  return r;
}

std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class MergeTest : public drive_test::FilesDbFixture {
 protected:
  MergeTest() { open(); }
  void open() { open_db(&connection_); }
  // A known row as an earlier merge and later local use left it.
  void known(const std::string& path, RepoObject r) {
    r.cache_file = "ABCDEF0123";
    r.cached_size = r.size;
    r.download_url = "https://dl/" + r.name;
    r.sync_state = 1;
    r.last_poll = 42;
    add(path, r);
  }
  RepoObject at(const std::string& path) {
    auto [found, r] = db_->get(path);
    EXPECT_TRUE(found) << path;
    return r;
  }
  bool has(const std::string& path) { return db_->get(path).first; }
  // The folder a listing lands in: a listing lands only where a folder holds the name.
  void folder(const std::string& path) { known(path, remote(leaf_of(path), 0, 1600000000, true)); }
};

TEST_F(MergeTest, NewEntriesAreStoredAsListedUnderTheFolder) {
  folder("/docs");
  db_->merge_listing("/docs", {remote("a.txt", 5), remote("sub", 0, 1600000000, true)});
  RepoObject a = at("/docs/a.txt");
  EXPECT_EQ(a.id, "rid-a.txt");
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.etag, "e1");
  EXPECT_EQ(a.last_poll, 0);
  EXPECT_EQ(a.cache_file, "");
  EXPECT_EQ(at("/docs/sub").isdir, 1);

  open();  // and they are in the file, not only in memory
  EXPECT_EQ(at("/docs/a.txt").id, "rid-a.txt");
}

// A first listing kept in memory for later (a folder walk's): written as memory holds the rows then.
TEST_F(MergeTest, RowsKeptForLaterAreWrittenAsMemoryHoldsThem) {
  folder("/docs");
  known("/docs/old.txt", remote("old.txt"));
  db_->merge_listing("/docs", {remote("old.txt"), remote("a.txt", 5), remote("b.txt", 6)}, nullptr, true);
  EXPECT_TRUE(has("/docs/a.txt"));
  RepoObject a = at("/docs/a.txt");
  a.cache_file = "0123456789";
  a.cached_size = 5;
  db_->put("/docs/a.txt", a, false);
  db_->remove("/docs/b.txt");
  ASSERT_TRUE(db_->save_listed("/docs"));
  open();
  EXPECT_EQ(at("/docs/a.txt").cached_size, 5);
  EXPECT_EQ(at("/docs/old.txt").cache_file, "ABCDEF0123");
  EXPECT_FALSE(has("/docs/b.txt"));
}

TEST_F(MergeTest, RootChildrenGetSlashPathsAndTheRootRowStays) {
  db_->merge_listing("", {remote("top.txt")});
  EXPECT_TRUE(has("/top.txt"));
  EXPECT_TRUE(has("/"));
  db_->merge_listing("", {});
  EXPECT_FALSE(has("/top.txt"));
  EXPECT_TRUE(has("/"));
  EXPECT_TRUE(has(""));
}

TEST_F(MergeTest, UnchangedContentKeepsTheLocalCacheFields) {
  known("/a.txt", remote("a.txt", 10));
  RepoObject listed = remote("a.txt", 10);
  listed.etag = "e2";
  listed.permissions = 0700;  // stored permissions win while no lock file is involved
  db_->merge_listing("", {listed});
  RepoObject a = at("/a.txt");
  EXPECT_EQ(a.cache_file, "ABCDEF0123");
  EXPECT_EQ(a.cached_size, 10);
  EXPECT_EQ(a.sync_state, 1);
  EXPECT_EQ(a.download_url, "https://dl/a.txt");
  EXPECT_EQ(a.last_poll, 42);
  EXPECT_EQ(a.etag, "e2");
  EXPECT_EQ(a.permissions, 0755);
}

TEST_F(MergeTest, ChangedContentDropsTheCacheAndTakesTheListedPinState) {
  known("/a.txt", remote("a.txt", 10));
  known("/b.txt", remote("b.txt", 10));
  db_->merge_listing("", {remote("a.txt", 11), remote("b.txt", 10, 1600000001)});
  for (const char* p : {"/a.txt", "/b.txt"}) {
    RepoObject r = at(p);
    EXPECT_EQ(r.cache_file, "") << p;
    EXPECT_EQ(r.cached_size, 0) << p;
    EXPECT_EQ(r.sync_state, 0) << p;
    EXPECT_EQ(r.last_poll, 42) << p;
  }
  EXPECT_EQ(at("/a.txt").size, 11);
}

struct SlackCase {
  int preserves;
  int32_t delta;     // listed mtime minus stored mtime
  bool keeps_cache;  // the stored mtime (and so the cache) stays
};

class MtimeSlack : public MergeTest, public testing::WithParamInterface<SlackCase> {};

TEST_P(MtimeSlack, StoresThatSetTheirOwnTimesGetThirtySeconds) {
  const SlackCase& c = GetParam();
  connection_.preserves_mtime = c.preserves;
  known("/a.txt", remote("a.txt", 10, 1600000000));
  db_->merge_listing("", {remote("a.txt", 10, 1600000000 + c.delta)});
  RepoObject a = at("/a.txt");
  EXPECT_EQ(a.mtime, c.keeps_cache ? 1600000000 : 1600000000 + c.delta);
  EXPECT_EQ(a.cache_file, c.keeps_cache ? "ABCDEF0123" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MtimeSlack,
                         testing::Values(SlackCase{0, 30, true}, SlackCase{0, 31, false}, SlackCase{0, -500, true},
                                         SlackCase{1, 1, false}, SlackCase{1, 0, true}));

TEST_F(MergeTest, OnStoresThatSetTheirOwnTimesTheStoredTimesStand) {
  connection_.preserves_mtime = 0;
  // A folder listed with the current time, as object stores list their prefixes: the row keeps its
  // time and its pin state.
  known("/sub", remote("sub", 0, 1600000000, true));
  // A file the user dated back after this side sent it: the listing shows the upload's time, which the
  // row noted (`last_poll`).
  RepoObject dated = remote("dated.txt", 10, 978307200);
  known("/dated.txt", dated);
  RepoObject noted = at("/dated.txt");
  noted.last_poll = 1600000100;
  add("/dated.txt", noted);
  db_->merge_listing("", {remote("sub", 0, 1600003600, true), remote("dated.txt", 10, 1600000090)});
  EXPECT_EQ(at("/sub").mtime, 1600000000);
  EXPECT_EQ(at("/sub").sync_state, 1);
  EXPECT_EQ(at("/dated.txt").mtime, 978307200);
  EXPECT_EQ(at("/dated.txt").cache_file, "ABCDEF0123");
  // Changed by another client after that: a change.
  db_->merge_listing("", {remote("sub", 0, 1600003600, true), remote("dated.txt", 10, 1600000200)});
  EXPECT_EQ(at("/dated.txt").mtime, 1600000200);
  EXPECT_EQ(at("/dated.txt").cache_file, "");
}

// A store that keeps times stamps a folder whenever an entry in it comes or goes, so the queue's own
// sends move a folder's time past the one shown here; programs that compare a folder's times before
// and after reading it (tar) must not see that as a change. A later change by another client counts.
TEST_F(MergeTest, AFolderTimeMovedOnlyByOurOwnSendsStands) {
  connection_.preserves_mtime = 1;
  const auto now = static_cast<int32_t>(platform::unix_now());
  const int32_t shown = now - 60;
  for (const char* folder : {"/copied", "/made", "/untouched", "/later"}) {
    known(folder, remote(leaf_of(folder), 0, shown, true));
  }
  db_->own_changes().note_sent("/copied/f.txt");  // an upload into the folder
  db_->own_changes().note_sent("/made");          // the folder's own creation
  db_->own_changes().note_sent("/later/g.txt");
  db_->merge_listing("", {remote("copied", 0, now, true), remote("made", 0, now, true),
                          remote("untouched", 0, now, true), remote("later", 0, now + 120, true)});
  EXPECT_EQ(at("/copied").mtime, shown);
  EXPECT_EQ(at("/made").mtime, shown);
  EXPECT_EQ(at("/untouched").mtime, now);  // changed elsewhere: nothing of ours explains it
  EXPECT_EQ(at("/later").mtime, now + 120);
}

TEST_F(MergeTest, PendingLocalChangesAreNeitherUpdatedNorRemoved) {
  RepoObject local = remote("draft.txt", 99);
  local.operation = "write";
  local.dirty = 1700000000;
  known("/draft.txt", local);
  RepoObject moved = remote("moved.txt", 1);
  moved.operation = "rename";
  moved.dirty = 1700000000;
  known("/moved.txt", moved);
  known("/clean.txt", remote("clean.txt"));

  db_->merge_listing("", {remote("draft.txt", 1)});
  EXPECT_EQ(at("/draft.txt").size, 99);
  EXPECT_EQ(at("/draft.txt").operation, "write");
  EXPECT_TRUE(has("/moved.txt"));
  EXPECT_FALSE(has("/clean.txt"));  // clean and gone remotely: removed
}

TEST_F(MergeTest, AVanishedFolderTakesAlongWhatItHeldButTheChangesStillToBeSent) {
  for (const char* folder : {"/d", "/d/a", "/d/a/b", "/d/c", "/e"}) {
    known(folder, remote(leaf_of(folder), 0, 1600000000, true));
  }
  for (const char* file : {"/d/x", "/d/a/y", "/d/a/b/old", "/d/c/z", "/e/w"}) known(file, remote(leaf_of(file)));
  RepoObject fresh = remote("new");
  fresh.operation = "write";
  fresh.dirty = 1700000000;
  known("/d/a/b/new", fresh);

  db_->merge_listing("", {remote("e", 0, 1600000000, true)});
  // Kept: the change and the folders that lead to it, for the queue to make again.
  for (const char* p : {"/d", "/d/a", "/d/a/b", "/d/a/b/new", "/e", "/e/w"}) EXPECT_TRUE(has(p)) << p;
  for (const char* p : {"/d/x", "/d/a/y", "/d/a/b/old", "/d/c", "/d/c/z"}) EXPECT_FALSE(has(p)) << p;

  open();  // and so in the file, not only in memory
  EXPECT_FALSE(has("/d/a/b/old"));
  EXPECT_TRUE(has("/d/a/b/new"));
}

TEST_F(MergeTest, AVanishedFolderWithNothingToSendGoesWithAllItHeld) {
  known("/d", remote("d", 0, 1600000000, true));
  known("/d/sub", remote("sub", 0, 1600000000, true));
  known("/d/sub/x", remote("x"));
  db_->merge_listing("", {});
  for (const char* p : {"/d", "/d/sub", "/d/sub/x"}) EXPECT_FALSE(has(p)) << p;
}

TEST_F(MergeTest, NamesThatCannotBeOneComponentAreLeftOut) {
  folder("/docs");
  db_->merge_listing("/docs", {remote("ok"), remote("."), remote(".."), remote("a/b"), remote("")});
  EXPECT_TRUE(has("/docs/ok"));
  for (const char* p : {"/docs/.", "/docs/..", "/docs/a/b", "/docs/", "/docs/a"}) EXPECT_FALSE(has(p)) << p;
}

// Whatever a backend lists, the merge alone keeps out of FILES what the drive cannot show, and says each
// once however often the folder is listed: a file of negative size, a name that is no single component,
// one holding a character the drive refuses, no UTF-8 or too long. A folder's negative size becomes 0.
TEST_F(MergeTest, WhatTheDriveCannotShowNeverBecomesARowAndIsSaidOnce) {
  connection_.add_folder("/sifted");
  folder("/sifted");
  struct Case {
    RepoObject entry;
    const char* logged;  // the path as the log shows it; null: the entry becomes a row
  } cases[] = {
      {remote("minus", -1), "/sifted/minus"},
      {remote("far minus", INT64_MIN), "/sifted/far minus"},
      {remote("empty", 0), nullptr},
      {remote("dir", -1, 1600000000, true), nullptr},
      {remote("a/b"), "/sifted/a/b"},
      {remote("."), "/sifted/."},
      {remote(".."), "/sifted/.."},
      {remote(""), "/sifted/"},
      {remote(std::string(256, 'x')), nullptr},  // `logged` filled in below
      {remote(std::string(255, 'y')), nullptr},
      {remote("a:b"), "/sifted/a:b"},
      {remote("why?"), "/sifted/why?"},
      {remote("new\nline"), "/sifted/new\\x0Aline"},
      {remote("bad\xff"), "/sifted/bad\xff"},
  };
  const std::string too_long = "/sifted/" + std::string(256, 'x');
  cases[8].logged = too_long.c_str();
  for (const Case& c : cases) connection_.list_also("/sifted", c.entry);

  testing::internal::CaptureStdout();
  for (int round = 0; round < 2; ++round) {
    std::vector<RepoObject> entries;
    ASSERT_TRUE(connection_.listdir("/sifted", "", entries).ok());
    db_->merge_listing("/sifted", std::move(entries));
  }
  const std::string log = testing::internal::GetCapturedStdout();

  // Records are plain text or, once the logging is configured for the controlling application, JSON.
  auto count = [&](const std::string& form) {
    size_t n = 0;
    for (size_t at = log.find(form); at != std::string::npos; at = log.find(form, at + 1)) ++n;
    return n;
  };
  auto said = [&](const std::string& text) {
    const std::string json = core::json_text(text);
    return count(text) + (json == text ? 0 : count(json));
  };
  size_t left_out = 0;
  for (const Case& c : cases) {
    const std::string path = "/sifted/" + c.entry.name;
    EXPECT_EQ(has(path), c.logged == nullptr) << path;
    if (c.logged == nullptr) continue;
    ++left_out;
    EXPECT_EQ(said("\"" + std::string(c.logged) + "\""), 1u) << c.logged << "\n" << log;
  }
  EXPECT_EQ(said("Left out of the folder's listing"), left_out) << log;
  EXPECT_EQ(at("/sifted/dir").size, 0);
  EXPECT_FALSE(has("/sifted/a"));
  std::vector<std::string> rows;
  for (const RepoObject& r : db_->list_dir("/sifted").second) {
    if (r.name != "." && r.name != "..") rows.push_back(r.name);
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"dir", "empty", std::string(255, 'y')}));
}

struct LockCase {
  const char* lock;
  const char* document;
  bool marks;
};

class LockFiles : public MergeTest, public testing::WithParamInterface<LockCase> {};

TEST_P(LockFiles, ALockFileMakesItsDocumentReadOnlyUntilItGoes) {
  const LockCase& c = GetParam();
  RepoObject doc = remote(c.document);
  doc.permissions = 0;
  RepoObject other = remote("other.txt");
  other.permissions = 0;
  db_->merge_listing("", {doc, remote(c.lock, 1), other});
  EXPECT_EQ(at(std::string("/") + c.document).permissions, c.marks ? 0555 : 0755);
  EXPECT_EQ(at("/other.txt").permissions, 0755);

  db_->merge_listing("", {remote(c.document), remote("other.txt")});
  EXPECT_EQ(at(std::string("/") + c.document).permissions, 0755);
}

INSTANTIATE_TEST_SUITE_P(Names, LockFiles,
                         testing::Values(LockCase{"~$port.docx", "Report.docx", true},     // name less 2 chars
                                         LockCase{"~$Report.docx", "Report.docx", true},   // whole name
                                         LockCase{"~$other.docx", "Report.docx", false}));

TEST_F(MergeTest, OurOwnLockFileMarksNothing) {
  RepoObject own = remote("~$Report.docx", 1);
  own.permissions = 0444;
  known("/~$Report.docx", own);
  db_->merge_listing("", {remote("Report.docx"), remote("~$Report.docx", 1)});
  EXPECT_EQ(at("/Report.docx").permissions, 0755);
}

TEST_F(MergeTest, AReadOnlyDocumentStaysReadOnlyWhileItsLockFileIsListed) {
  db_->merge_listing("", {remote("Report.docx"), remote("~$Report.docx", 1)});
  ASSERT_EQ(at("/Report.docx").permissions, 0555);
  db_->merge_listing("", {remote("Report.docx"), remote("~$Report.docx", 1)});
  EXPECT_EQ(at("/Report.docx").permissions, 0555);
}

// A pending move (of the object, or of a folder above it) whose placeholder row is gone, because a new entry
// took the old name and went on itself: the listing still has the object, under a name it no longer has here.
struct LeavingCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> moves;  // path -> its pending operation
  std::string folder;                                      // the folder listed
  std::vector<std::string> gone;                            // listed, yet no row may come of them
};

void PrintTo(const LeavingCase& c, std::ostream* os) { *os << c.what; }

class PendingMoves : public MergeTest, public testing::WithParamInterface<LeavingCase> {};

TEST_P(PendingMoves, AnObjectAPendingMoveTakesAwayIsNotListedBackUnderItsOldName) {
  const LeavingCase& c = GetParam();
  for (const auto& [path, operation] : c.moves) {
    const std::string name = path.substr(path.rfind('/') + 1);
    RepoObject r = remote(name, 10, 1600000000, name.starts_with("d"));
    r.operation = operation;
    r.dirty = 1700000000;
    r.deleted = operation.starts_with("rename_from-") ? 1 : 0;
    add(path, r);
  }
  if (!c.folder.empty() && !has(c.folder)) folder(c.folder);
  std::vector<RepoObject> listing = {remote("stays")};
  for (const auto& path : c.gone) listing.push_back(remote(path.substr(path.rfind('/') + 1)));
  db_->merge_listing(c.folder, listing);
  EXPECT_TRUE(has(c.folder + "/stays"));
  for (const auto& path : c.gone) EXPECT_FALSE(has(path)) << path;
  for (const auto& [path, operation] : c.moves) EXPECT_EQ(at(path).operation, operation) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PendingMoves,
    testing::Values(
        LeavingCase{"moved", {{"/d0/f5", "rename_from:/d0/f0"}}, "/d0", {"/d0/f0"}},
        LeavingCase{"moved, then deleted", {{"/d0/f5", "rename_from-/d0/f0"}}, "/d0", {"/d0/f0"}},
        LeavingCase{"moved out of the root", {{"/d0/f5", "rename_from+/f0"}}, "", {"/f0"}},
        // The folder listed is itself moved: a source by the old folder's path, and one by the new.
        LeavingCase{"old path", {{"/d2", "rename_from:/d0"}, {"/x/f5", "rename_from:/d0/f0"}}, "/d2", {"/d2/f0"}},
        LeavingCase{"new path", {{"/d2", "rename_from:/d0"}, {"/d2/f3", "rename_from+/d2/f1"}}, "/d2", {"/d2/f1"}}),
    [](const testing::TestParamInfo<LeavingCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != 0; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace

namespace {

// A listing is answered with the remote side as it stood when it was asked for. What changed here after
// that (the queue settled a deletion, an upload or a move) must not be undone when it is merged.
struct LaterChange {
  const char* what;
  std::function<void(FilesDB&)> change;                      // made after the listing was asked for
  std::vector<RepoObject> listed;                            // the listing of "/d" as it was asked for
  std::function<void(FilesDB&)> expect;
};

TEST_F(MergeTest, AListingAskedBeforeAChangeHereDoesNotUndoIt) {
  const std::vector<LaterChange> cases = {
      {"a deletion the queue settled is not brought back",
       [](FilesDB& db) { db.remove("/d/gone.txt"); },
       {remote("gone.txt"), remote("a.txt")},
       [](FilesDB& db) { EXPECT_FALSE(db.get("/d/gone.txt").first); }},
      {"a file uploaded since is not removed",
       [](FilesDB& db) {
         RepoObject sent = remote("new.txt", 7);
         sent.cache_file = "0123456789";
         sent.cached_size = 7;
         db.put("/d/new.txt", sent, true);
       },
       {remote("gone.txt"), remote("a.txt")},
       [](FilesDB& db) {
         auto [found, r] = db.get("/d/new.txt");
         EXPECT_TRUE(found);
         EXPECT_EQ(r.cache_file, "0123456789");
       }},
      {"new content uploaded since keeps its size and cache file",
       [](FilesDB& db) {
         RepoObject sent = remote("a.txt", 20, 1700000000);
         sent.cache_file = "FEDCBA9876";
         sent.cached_size = 20;
         db.put("/d/a.txt", sent, true);
       },
       {remote("gone.txt"), remote("a.txt", 10)},
       [](FilesDB& db) {
         auto [found, r] = db.get("/d/a.txt");
         EXPECT_EQ(r.size, 20);
         EXPECT_EQ(r.cache_file, "FEDCBA9876");
         EXPECT_EQ(r.cached_size, 20);
       }},
      {"bytes cached since hold nothing back: a change on the remote side is taken",
       [](FilesDB& db) {
         auto [found, r] = db.get("/d/a.txt");
         r.cached_size = 5;
         db.put("/d/a.txt", r, false);
       },
       {remote("gone.txt"), remote("a.txt", 30, 1700000000)},
       [](FilesDB& db) {
         auto [found, r] = db.get("/d/a.txt");
         EXPECT_EQ(r.size, 30);
         EXPECT_EQ(r.cache_file, "");
       }},
      {"the rows of a folder moved away are not listed back under its old name",
       [](FilesDB& db) {
         db.rename_dir("/d/sub", "/d/other");
         db.put("/d/other", remote("other", 0, 1600000000, true), true);
         db.remove("/d/sub");
       },
       {remote("gone.txt"), remote("a.txt"), remote("sub", 0, 1600000000, true)},
       [](FilesDB& db) {
         EXPECT_FALSE(db.get("/d/sub").first);
         EXPECT_TRUE(db.get("/d/other").first);
         EXPECT_TRUE(db.get("/d/other/x").first);
       }},
  };
  for (const LaterChange& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* p : {"/d/gone.txt", "/d/a.txt", "/d/new.txt", "/d/sub", "/d/sub/x", "/d/other", "/d/other/x"}) {
      db_->remove(p);
    }
    known("/d", remote("d", 0, 1600000000, true));
    known("/d/gone.txt", remote("gone.txt"));
    known("/d/a.txt", remote("a.txt", 10));
    known("/d/sub", remote("sub", 0, 1600000000, true));
    known("/d/sub/x", remote("x"));
    OwnChanges::Listing asked(db_->own_changes());
    c.change(*db_);
    db_->merge_listing("/d", c.listed, &asked);
    c.expect(*db_);
  }
  // A listing asked for after the change is merged as it comes: the remote side still has the file.
  {
    db_->remove("/d/gone.txt");
    OwnChanges::Listing later(db_->own_changes());
    db_->merge_listing("/d", {remote("gone.txt")}, &later);
    EXPECT_TRUE(has("/d/gone.txt"));
  }
  // A listing asked for before it is merged as it comes too: nothing changed meanwhile.
  {
    OwnChanges::Listing asked(db_->own_changes());
    db_->merge_listing("/d", {remote("a.txt", 10)}, &asked);
    EXPECT_FALSE(has("/d/gone.txt"));
  }
}

// A listing answered for a folder lands only in the very row it was asked for: not in whatever holds
// the name by the time the answer comes, nor below a name that holds no folder any more.
TEST_F(MergeTest, AListingLandsOnlyInTheFolderItWasAskedFor) {
  struct Case {
    const char* what;
    std::function<void(FilesDB&)> change;  // made after the listing was asked for
    bool lands;
  };
  auto made_here = [](FilesDB& db, const std::string& path) {
    RepoObject r = remote(leaf_of(path), 0, 1600000000, true);
    r.id = "__cvtemp__0123456789";
    r.operation = "write";
    r.dirty = 1700000000;
    db.put(path, r, true);
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](FilesDB&) {}, true},
      {"a file beside it changed", [](FilesDB& db) { db.put("/d/a.txt", remote("a.txt", 20), true); }, true},
      {"the folder's deletion sent, no folder at its name", [](FilesDB& db) { db.remove("/d"); }, false},
      {"removed and made again here",
       [&](FilesDB& db) {
         db.remove("/d");
         made_here(db, "/d");
       },
       false},
      {"removed, made again and sent: the new folder has a real id",
       [](FilesDB& db) {
         db.remove("/d");
         db.put("/d", remote("d", 0, 1700000000, true), true);
       },
       false},
      {"moved away and another folder moved to its name",
       [](FilesDB& db) {
         db.rename_dir("/d", "/e");
         db.remove("/d");
         RepoObject moved = remote("d", 0, 1600000000, true);
         moved.id = "rid-other";
         db.put("/d", moved, true);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* p : {"/d", "/d/a.txt", "/d/f21", "/e", "/e/a.txt"}) db_->remove(p);
    known("/d", remote("d", 0, 1600000000, true));
    known("/d/a.txt", remote("a.txt", 10));
    OwnChanges::Listing asked(db_->own_changes());
    c.change(*db_);
    db_->merge_listing("/d", {remote("a.txt", 10), remote("f21")}, &asked);
    EXPECT_EQ(has("/d/f21"), c.lands);
  }
  // Asked for a name no folder holds here: its entries would be rows below no folder.
  db_->merge_listing("/gone/d", {remote("f21")});
  EXPECT_FALSE(has("/gone/d/f21"));
}

// The record of the drive's own changes is pruned as it grows: what a listing still in flight needs
// stays, however many changes and other listings come and go around it.
TEST_F(MergeTest, ManyChangesAroundAListingInFlightKeepWhatItNeeds) {
  known("/d", remote("d", 0, 1600000000, true));
  known("/d/gone.txt", remote("gone.txt"));
  known("/d/sub", remote("sub", 0, 1600000000, true));
  known("/d/sub/x", remote("x"));
  auto churn = [&](int from) {
    for (int i = from; i < from + 5000; ++i) {
      db_->put("/e/f" + std::to_string(i), remote("f" + std::to_string(i)), false);
    }
  };
  OwnChanges::Listing asked(db_->own_changes());
  db_->remove("/d/gone.txt");
  db_->remove_tree("/d/sub");
  {
    OwnChanges::Listing other(db_->own_changes());
    churn(0);
  }
  churn(5000);
  db_->merge_listing("/d", {remote("gone.txt")}, &asked);
  db_->merge_listing("/d/sub", {remote("x")}, &asked);
  EXPECT_FALSE(has("/d/gone.txt"));
  EXPECT_FALSE(has("/d/sub/x"));
}

}  // namespace

namespace {

// The merge asks an index of the pending moves' sources, not the whole table: it must follow every way a
// move's row goes or stops being a move.
struct SourceGoneCase {
  const char* what;
  std::function<void(FilesDB&)> change;
};

TEST_F(MergeTest, AnObjectIsListedAgainOnceNoPendingMoveTakesItAway) {
  const std::vector<SourceGoneCase> cases = {
      {"the move's row is removed", [](FilesDB& db) { db.remove("/x/f5"); }},
      {"the folder holding it is removed", [](FilesDB& db) { db.remove_tree("/x"); }},
      {"its folder moved: the move goes along", [](FilesDB& db) { db.rename_dir("/x", "/y"); }},
      {"it is unlinked", [](FilesDB& db) { db.unlink("/x/f5", db.get("/x/f5").second); }},
      {"the move is done", [](FilesDB& db) {
         RepoObject r = db.get("/x/f5").second;
         r.operation.clear();
         r.dirty = 0;
         db.put("/x/f5", r, true);
       }},
  };
  for (const SourceGoneCase& c : cases) {
    SCOPED_TRACE(c.what);
    db_->remove_tree("/d0");
    db_->remove_tree("/x");
    db_->remove_tree("/y");
    add("/d0", remote("d0", 0, 1600000000, true));
    add("/x", remote("x", 0, 1600000000, true));
    RepoObject moved = remote("f5");
    moved.operation = "rename_from:/d0/f0";
    moved.dirty = 1700000000;
    add("/x/f5", moved);
    db_->merge_listing("/d0", {remote("f0")});
    EXPECT_FALSE(has("/d0/f0")) << "a pending move takes it away";
    c.change(*db_);
    const bool still_moving = std::string(c.what).starts_with("its folder moved");
    db_->merge_listing("/d0", {remote("f0")});
    EXPECT_EQ(has("/d0/f0"), !still_moving);
  }
}

}  // namespace
