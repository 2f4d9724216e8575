// The operation queue stepped pass by pass over the fake backend: selection order, skip rules, status
// lines, uploads with scripted results, folder creation, deletions and pinned downloads. Each scenario
// is judged by the fake's remote tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include <string>
#include <vector>

#include "core/helpers.h"
#include "fs/queue_fixture.h"
#include "support/small_disk.h"

namespace {

using fakes::FakeConnection;
using Op = FakeConnection::Op;

class OperationQueueTest : public queue_test::QueueFixture {};

// ---- Selection

TEST_F(OperationQueueTest, AWriteSettlesTwoSecondsAndADeletionOneOnSftp) {
  remote.deletion_settle_seconds = 1;  // as over SFTP
  remote.add_file("/old.txt", "x");
  RepoObject old;
  old.name = "old.txt";
  old.id = "id-old";
  old.size = 1;
  db->put("/old.txt", old, true);
  write("/new.txt", "n");
  const int64_t t = platform::unix_now();
  db->unlink("/old.txt", row("/old.txt"));
  ASSERT_EQ(row("/new.txt").dirty, t);

  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(queue->next_op().first, "/old.txt");  // t + 1 < now on "sftp"; it stays taken
  EXPECT_EQ(queue->next_op().first, "");          // the write stamped t is not taken at t + 2 ...
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(queue->next_op().first, "/new.txt");  // ... but at t + 3
}

TEST_F(OperationQueueTest, DeletionsFirstDeepestFirstThenFoldersBeforeTheirContents) {
  remote.add_folder("/z");
  remote.add_file("/z/y", "1");
  for (const auto& [path, isdir] : std::vector<std::pair<std::string, int>>{{"/z", 1}, {"/z/y", 0}}) {
    RepoObject r;
    r.name = base_name(path);
    r.id = "id" + path;
    r.isdir = isdir;
    db->put(path, r, true);
  }
  mkdir("/a");
  write("/a/b", "b");
  db->unlink("/z/y", row("/z/y"));
  db->unlink("/z", row("/z"));
  clock.advance(std::chrono::seconds(5));
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto [path, r] = queue->next_op();
    order.push_back(path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/z/y", "/z", "/a", "/a/b"}));
}

TEST_F(OperationQueueTest, AFileFullAsTheCacheLimitIsTakenAtOnce) {
  remote.cache_size_limit = 4;
  write("/big", "12345");
  EXPECT_EQ(queue->next_op().first, "/big");
}

// Its writer is held back until the upload starts: waiting for the write to settle would only stall it.
TEST_F(OperationQueueTest, AFilePastThePerFileLimitIsTakenAtOnce) {
  remote.cache_filesize_limit = 5;
  write("/fits", "12345");
  EXPECT_EQ(queue->next_op().first, "") << "a file within the limit settles first";
  write("/big", "123456");
  EXPECT_EQ(queue->next_op().first, "/big");
}

struct SkipCase {
  std::string path;
  int isdir;
  bool temp_id;
  bool skipped;
};

class SkipTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipTest, OfficeAndDesktopLeftoversStayLocal) {
  const SkipCase& c = GetParam();
  if (c.isdir) {
    mkdir(c.path);
    if (!c.temp_id) {
      RepoObject r = row(c.path);
      r.id = "remote-id";
      db->put(c.path, r, true);
    }
  } else {
    write(c.path, "x");
  }
  drain();
  EXPECT_EQ(remote.exists(c.path), !c.skipped) << c.path;
  EXPECT_EQ(row(c.path).operation, "");
  EXPECT_EQ(row(c.path).dirty, 0);
  if (c.skipped) {
    EXPECT_TRUE(lines_with("CORVALTINE_STATUS:Uploading " + base_name(c.path)).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Names, SkipTest,
                         ::testing::Values(SkipCase{"/Thumbs.db", 0, true, true},
                                           SkipCase{"/db.laccdb", 0, true, true},
                                           SkipCase{"/.fseventsd", 0, true, true},
                                           SkipCase{"/fseventsd-uuid", 0, true, true},
                                           SkipCase{"/Report.xlsx.sb-1", 1, true, true},
                                           SkipCase{"/Report.xlsx.sb-2", 0, true, false},
                                           SkipCase{"/~$Report.docx", 0, true, false},
                                           SkipCase{"/thumbs.db", 0, true, false}));

TEST_F(OperationQueueTest, ASkippedDeletionDropsTheRowWithoutARemoteCall) {
  RepoObject r;
  r.name = "Thumbs.db";
  r.id = "id-thumbs";
  db->put("/Thumbs.db", r, true);
  db->unlink("/Thumbs.db", row("/Thumbs.db"));
  drain();
  EXPECT_FALSE(has_row("/Thumbs.db"));
  EXPECT_EQ(remote.count(Op::remove), 0);
}

// ---- Status lines

TEST_F(OperationQueueTest, ABusySpellIsReportedOnceWithItsItems) {
  write("/docs.pdf", "x");
  write("/e.txt", "y");
  clock.advance(std::chrono::seconds(5));
  while (queue->run_once()) {
  }
  queue->run_once();
  queue->run_once();
  std::vector<std::string> expected{"CORVALTINE_ACTIVE", "CORVALTINE_STATUS:Uploading docs.pdf (2 items remaining)",
                                    "CORVALTINE_STATUS:Uploading e.txt (1 items remaining)", "CORVALTINE_INACTIVE",
                                    "CORVALTINE_STATUS:Up to date"};
  std::vector<std::string> got;
  for (const auto& l : parent->lines()) {
    if (l.rfind("CORVALTINE_ACTIVE", 0) == 0 || l.rfind("CORVALTINE_INACTIVE", 0) == 0 ||
        l.rfind("CORVALTINE_STATUS:", 0) == 0) {
      got.push_back(l);
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(queue->queue_active(), 0);
}

// A row waiting for its settle or retry time is still work: the spell goes on (its last status line
// stands) and "Up to date" follows only once nothing is left to send.
TEST_F(OperationQueueTest, UpToDateOnlyOnceNothingIsLeftToSend) {
  write("/keep", "k");
  write("/gone", "g");
  drain();
  const size_t idle_before = lines_with("CORVALTINE_STATUS:Up to date").size();
  // Refused and reported: each waits for its retry, and is not pending work meanwhile.
  remote.fail_next(Op::remove, RESULT_FORBIDDEN);
  remote.fail_next(Op::upload, RESULT_LOCKED);
  ASSERT_EQ(wc->unlink_("/gone"), 0);
  write("/keep", "changed");
  auto pending = [this] {
    const std::vector<std::string> told = lines_with("CORVALTINE_BACKGROUND_MESSAGE:");
    for (const auto& [path, r] : db->table("FILES")) {
      const bool reported = std::any_of(told.begin(), told.end(), [&](const std::string& line) {
        return line.find(":" + path) != std::string::npos;
      });
      if (r.dirty > 0 && !r.operation.empty() && r.operation != "write_error" && !reported) return path;
    }
    return std::string();
  };
  for (int second = 0; second < 200; ++second) {
    clock.advance(std::chrono::seconds(1));
    const size_t idle = lines_with("CORVALTINE_STATUS:Up to date").size();
    while (queue->run_once()) {
    }
    if (lines_with("CORVALTINE_STATUS:Up to date").size() != idle) {
      EXPECT_EQ(pending(), "") << "after " << second << " s";
    }
  }
  EXPECT_FALSE(remote.exists("/gone"));
  EXPECT_EQ(remote.content("/keep"), "changed");  // tried again once the lock was gone
  EXPECT_EQ(row("/keep").operation, "");
  // Idle while both refusals wait, and once more when everything is sent.
  EXPECT_EQ(lines_with("CORVALTINE_STATUS:Up to date").size(), idle_before + 2);
  EXPECT_EQ(queue->queue_active(), 0);
}

// ---- Folders

// Folder creation keeps no cache-file handle open, with or without "syncMkdir", nor when the queue
// makes a folder again.
TEST_F(OperationQueueTest, FolderCreationLeavesNoHandleOpen) {
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  for (const char* sync : {"false", "true"}) {
    SCOPED_TRACE(sync);
    open({{"syncMkdir", sync}});
    const auto before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
      const std::string path = std::string("/d-") + sync + "-" + std::to_string(i);
      mkdir(path);
      EXPECT_EQ(db->cache_files().find_fd_by_path(path), nullptr) << path;
    }
    EXPECT_EQ(open_descriptors(), before);
  }
  drain();
  remote.fail_next(Op::mkdir, RESULT_NOT_FOUND);  // the parent is gone remotely: it is made again
  const auto before = open_descriptors();
  mkdir("/d-true-0/inner");
  drain();
  EXPECT_TRUE(remote.exists("/d-true-0/inner"));
  EXPECT_EQ(db->cache_files().find_fd_by_path("/d-true-0"), nullptr);
  EXPECT_EQ(open_descriptors(), before);
}

// ---- Uploads

TEST_F(OperationQueueTest, ANewFileTakesItsRemoteIdEverywhereAndSurvivesAReopen) {
  mkdir("/a");
  write("/a/f.txt", "hello");
  const std::string temp_folder = row("/a").id;
  ASSERT_TRUE(is_temp_id(temp_folder));
  drain();
  EXPECT_EQ(remote.content("/a/f.txt"), "hello");
  const std::string folder_id = remote.entry("/a")->id;
  EXPECT_EQ(row("/a").id, folder_id);
  EXPECT_EQ(row("/a/f.txt").id, remote.entry("/a/f.txt")->id);
  EXPECT_EQ(row("/a/f.txt").operation, "");
  open();
  EXPECT_EQ(row("/a").id, folder_id);
  EXPECT_EQ(db->get_entry("/a/f.txt").second.parent_id, folder_id);
  for (const auto& [path, r] : db->table("FILES")) {
    EXPECT_FALSE(is_temp_id(r.parent_id)) << path;
  }
}

// Every row that names a new folder's temporary id takes its remote one, also an entry that waits for
// nothing (one a listing entered, named by path); a row of another folder keeps its parent.
TEST_F(OperationQueueTest, ANewFoldersEntriesTakeItsRemoteIdAlsoWhenTheyWaitForNothing) {
  mkdir("/a");
  mkdir("/b");
  const std::string temp_folder = row("/a").id;
  RepoObject listed;
  listed.name = "listed.txt";
  listed.id = "id-listed";
  listed.parent_id = temp_folder;
  ASSERT_GE(db->put("/a/listed.txt", listed, true), 0);
  listed.name = "other.txt";
  listed.id = "id-other";
  listed.parent_id = "id-elsewhere";
  ASSERT_GE(db->put("/b/other.txt", listed, true), 0);
  drain();
  const std::string folder_id = remote.entry("/a")->id;
  ASSERT_NE(folder_id, temp_folder);
  EXPECT_EQ(row("/a").id, folder_id);
  EXPECT_EQ(row("/a/listed.txt").parent_id, folder_id);
  EXPECT_EQ(row("/b/other.txt").parent_id, "id-elsewhere");
  open();
  EXPECT_EQ(row("/a/listed.txt").parent_id, folder_id) << "the new id reached the file";
}

// A new file settles a second before its new folder (written files are stamped now, new rows a second
// ahead): it must not be taken and put off, but follow its folder.
TEST_F(OperationQueueTest, FilesInANewFolderAreTakenAfterIt) {
  mkdir("/a");
  write("/a/f.txt", "x");
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(queue->next_op().first, "") << "the file waits for its folder";
  clock.advance(std::chrono::seconds(1));
  auto [folder, row] = queue->next_op();
  ASSERT_EQ(folder, "/a");
  queue->op_process_mkdir(row, folder);
  queue->notify_processed(folder);
  EXPECT_EQ(queue->next_op().first, "/a/f.txt");
}

TEST_F(OperationQueueTest, AFileBehindANewFolderWaitsWithoutARemoteCall) {
  mkdir("/a");
  write("/a/f.txt", "x");
  clock.advance(std::chrono::seconds(5));
  const int64_t now = platform::unix_now();
  queue->op_process_upload(row("/a/f.txt"), "/a/f.txt");
  EXPECT_EQ(remote.count(Op::upload), 0);
  EXPECT_EQ(row("/a/f.txt").dirty, now + 1);
}

struct FailureCase {
  int32_t code;
  int times;
};

class UploadRetryTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadRetryTest, FailuresAreRetriedUntilTheFileIsThere) {
  remote.fail_next(Op::upload, GetParam().code, GetParam().times);
  write("/r.txt", "retry me");
  drain_while_waiting("/r.txt");
  EXPECT_EQ(remote.content("/r.txt"), "retry me");
  EXPECT_EQ(row("/r.txt").operation, "");
  EXPECT_EQ(row("/r.txt").dirty, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, UploadRetryTest,
                         ::testing::Values(FailureCase{0, 12}, FailureCase{1, 25}, FailureCase{6, 3},
                                           FailureCase{9, 11}, FailureCase{2, 1}, FailureCase{4, 1}));

TEST_F(OperationQueueTest, TenTransportFailuresBackOffAndKeepTheRowQueued) {
  remote.fail_next(Op::upload, 1, 10);
  write("/t.txt", "x");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(queue->op_process_upload(row("/t.txt"), "/t.txt"), -1);
  EXPECT_EQ(remote.count(Op::upload), 10);
  EXPECT_EQ(row("/t.txt").operation, "write");
  EXPECT_GT(row("/t.txt").dirty, platform::unix_now());
}

TEST_F(OperationQueueTest, ALockedFileIsReportedOnceAndSentAfterTheNextWrite) {
  remote.fail_next(Op::upload, RESULT_LOCKED);
  write("/docs/a.xlsx", "v1");
  drain();
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{"CORVALTINE_BACKGROUND_MESSAGE:/docs/a.xlsx - locked"});
  EXPECT_EQ(remote.content("/docs/a.xlsx"), "v1");  // tried again once the lock was gone
  EXPECT_EQ(row("/docs/a.xlsx").operation, "");
  write("/docs/a.xlsx", "v2");
  drain();
  EXPECT_EQ(remote.content("/docs/a.xlsx"), "v2");
  EXPECT_EQ(row("/docs/a.xlsx").operation, "");
}

TEST_F(OperationQueueTest, ARefusedUploadWaitsLongerEachTimeWithoutHoldingBackTheRest) {
  // The uploads in order: a (refused), b, a (refused), a (refused), a.
  for (int call : {1, 3, 4}) remote.fail_call(Op::upload, call, RESULT_FORBIDDEN);
  write("/a.txt", "refused for a while");
  write("/b.txt", "goes at once");
  clock.advance(std::chrono::seconds(5));
  std::vector<int64_t> waits;
  for (int refusal = 0; refusal < 3; ++refusal) {
    while (queue->run_once()) {
    }
    ASSERT_EQ(row("/a.txt").operation, "write_error") << refusal;
    waits.push_back(row("/a.txt").dirty - platform::unix_now());
    clock.advance(std::chrono::seconds(waits.back() + 3));
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{20, 40, 80}));
  EXPECT_EQ(remote.content("/b.txt"), "goes at once");
  while (queue->run_once()) {
  }
  EXPECT_EQ(remote.content("/a.txt"), "refused for a while");
  EXPECT_EQ(row("/a.txt").operation, "");
  // One message for the spell, naming the file and why; the queue went idle between tries.
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{"CORVALTINE_BACKGROUND_MESSAGE:/a.txt - permission denied"});
  EXPECT_GE(lines_with("CORVALTINE_STATUS:Up to date").size(), 3u);
}

// A server that says it is full or refuses permission is told at the first refusal, with the reason in
// the form of " - local disk full"; the file waits (20 s, doubling) and the rest of the queue goes on.
struct Reason {
  const char* what;
  int32_t failure;
  const char* told;
};

class RefusalReasonTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<Reason> {};

TEST_P(RefusalReasonTest, IsToldAtOnceWithTheFile) {
  remote.fail_next(Op::upload, GetParam().failure);
  write("/a.txt", "waits");
  write("/b.txt", "goes");
  clock.advance(std::chrono::seconds(5));
  while (queue->run_once()) {
  }
  EXPECT_EQ(remote.count(Op::upload), 2) << "the refusal is not sent again at once";
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{std::string("CORVALTINE_BACKGROUND_MESSAGE:/a.txt") + GetParam().told});
  EXPECT_EQ(row("/a.txt").operation, "write_error");
  EXPECT_EQ(row("/a.txt").dirty - platform::unix_now(), 20);
  EXPECT_EQ(remote.content("/b.txt"), "goes");
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RefusalReasonTest,
    ::testing::Values(Reason{"http_507", 507, " - server full"},
                      Reason{"ftp_452", FakeConnection::ftp_reply(452), " - server full"},
                      Reason{"ftp_552", FakeConnection::ftp_reply(552), " - server full"},
                      Reason{"http_403", 403, " - permission denied"},
                      Reason{"forbidden", RESULT_FORBIDDEN, " - permission denied"},
                      Reason{"locked", RESULT_LOCKED, " - locked"},
                      Reason{"http_400", 400, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// What the log keeps of a refusal: the status and at most the first line of what the server said.
TEST(RefusalWords, TheLogLineKeepsTheStatusAndOneLineOfTheReply) {
  ConnectionResult page(507, "<!DOCTYPE HTML PUBLIC>\n<html><head>\n<title>507 Insufficient Storage</title>");
  EXPECT_EQ(describe_failure(page), "HTTP 507 <!DOCTYPE HTML PUBLIC>");
  ConnectionResult sftp_full(RESULT_FAILURE);
  sftp_full.no_space = true;
  EXPECT_EQ(describe_failure(sftp_full), "failure, no space left");
  EXPECT_EQ(refusal_suffix(sftp_full), " - server full");
  EXPECT_TRUE(sftp_full.refused());
  EXPECT_EQ(describe_failure(ConnectionResult(RESULT_FAILURE)), "failure");
  EXPECT_EQ(refusal_suffix(ConnectionResult(RESULT_SUCCESS)), "");
}

TEST_F(OperationQueueTest, AForbiddenOfficeLockFileWritesNoMessage) {
  remote.fail_next(Op::upload, RESULT_FORBIDDEN);
  write("/~$a.xlsx", "lock");
  clock.advance(std::chrono::seconds(5));
  while (queue->run_once()) {
  }
  EXPECT_TRUE(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").empty());
  EXPECT_EQ(row("/~$a.xlsx").operation, "write_error");
  drain();
  EXPECT_TRUE(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").empty());
  EXPECT_EQ(remote.content("/~$a.xlsx"), "lock");
}

TEST_F(OperationQueueTest, ACancelledUploadKeepsTheRowAndTheCacheFile) {
  remote.cache_filesize_limit = 2;  // a large file: the upload follows the file as it is written
  write("/big.bin", "0123456789");
  remote.on_call(Op::upload, [&](const FakeConnection::Call& call) {
    if (call.number == 1) db->cache_files().cancel_upload(row("/big.bin").cache_file);
  });
  clock.advance(std::chrono::seconds(5));
  queue->run_once();
  EXPECT_EQ(row("/big.bin").operation, "write");
  EXPECT_TRUE(testing_support::read_file(db->cache_files().cache_path("/big.bin")) == "0123456789");
  drain();
  EXPECT_EQ(remote.content("/big.bin"), "0123456789");
}

TEST_F(OperationQueueTest, AWriteDuringTheUploadIsSentAgain) {
  write("/w.txt", "first");
  remote.on_call(Op::upload, [&](const FakeConnection::Call& call) {
    if (call.number == 1) write("/w.txt", "second");
  });
  drain();
  EXPECT_EQ(remote.count(Op::upload), 2);
  EXPECT_EQ(remote.content("/w.txt"), "second");
  EXPECT_EQ(row("/w.txt").operation, "");
}

TEST_F(OperationQueueTest, AFileGoneRemotelyIsSentAgainAsANewObject) {
  remote.uses_root_path = 1;
  write("/gone.txt", "v1");
  drain();
  const std::string first_id = row("/gone.txt").id;
  ASSERT_TRUE(remote.remove("/gone.txt", first_id, false).ok());
  write("/gone.txt", "v2");
  drain();
  EXPECT_EQ(remote.content("/gone.txt"), "v2");
  EXPECT_NE(row("/gone.txt").id, first_id);
  EXPECT_EQ(remote.paths(), std::vector<std::string>{"/gone.txt"});
}

// Folders removed on the server by another client while the drive still knows them (listed since, as
// the drive's background listings do): what is sent into them makes them again, from the highest one
// missing down, and goes up, whatever the server answers a request into a missing folder: "not found", a
// conflict (WebDAV), SFTP's one bare failure code, or FTP's refusal 550. What the server lost with them is not shown any more.
struct MissingFolderCase {
  const char* name;
  bool sftp;
  int32_t status;
};

void PrintTo(const MissingFolderCase& c, std::ostream* os) { *os << c.name; }

class MissingFolderTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<MissingFolderCase> {};

TEST_P(MissingFolderTest, WhatGoesIntoAFolderGoneRemotelyMakesItAgain) {
  remote.sftp_answers = GetParam().sftp;
  remote.missing_folder_status = GetParam().status;
  for (const char* folder : {"/a", "/a/b", "/a/b/c"}) mkdir(folder);
  write("/a/b/c/f1", "one");
  mkdir("/a/b/e");
  drain();
  ASSERT_EQ(remote.content("/a/b/c/f1"), "one");
  for (const char* folder : {"", "/a", "/a/b", "/a/b/c"}) {
    std::vector<RepoObject> entries;
    ASSERT_TRUE(remote.listdir(folder, folder[0] == 0 ? "root" : row(folder).id, entries).ok()) << folder;
    db->merge_listing(folder, entries);
  }
  remote.erase("/a");

  write("/a/b/c/f2", "two");
  write("/a/b/c/f4", "four");
  mkdir("/a/b/c/d");
  write("/a/b/c/d/f3", "three");
  drain();
  EXPECT_EQ(remote.content("/a/b/c/f2"), "two");
  EXPECT_EQ(remote.content("/a/b/c/f4"), "four");
  EXPECT_EQ(remote.content("/a/b/c/d/f3"), "three");
  EXPECT_EQ(remote.paths(), (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/f3",
                                                      "/a/b/c/f2", "/a/b/c/f4"}));
  for (const char* gone : {"/a/b/c/f1", "/a/b/e"}) EXPECT_FALSE(has_row(gone)) << gone;
  for (const char* path : {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/f2", "/a/b/c/f4", "/a/b/c/d/f3"}) {
    EXPECT_EQ(row(path).operation, "") << path;
    EXPECT_EQ(row(path).dirty, 0) << path;
    EXPECT_FALSE(is_temp_id(row(path).id)) << path;
  }
  EXPECT_TRUE(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, MissingFolderTest,
                         ::testing::Values(MissingFolderCase{"NotFound", false, 404},
                                           MissingFolderCase{"Conflict", false, 409},
                                           MissingFolderCase{"Sftp", true, 0},
                                           MissingFolderCase{"Ftp", false, FakeConnection::ftp_reply(550)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Times on stores that stamp their own

TEST_F(OperationQueueTest, TheUsersTimeStaysAndNeitherAnUploadNorItsListingSendsTheContentAgain) {
  remote.preserves_mtime = 0;
  write("/f.bin", "content");
  const int32_t written = row("/f.bin").mtime;
  clock.advance(std::chrono::seconds(120));  // taken late, behind a long queue: the store's time is later
  drain();
  ASSERT_EQ(remote.count(Op::upload), 1);
  auto listed = [&] {
    std::vector<RepoObject> entries;
    EXPECT_TRUE(remote.listdir("/", "root", entries).ok());
    db->merge_listing("", entries);
    return row("/f.bin");
  };
  // Just sent: the listing shows the store's own time, which is no change.
  RepoObject r = listed();
  EXPECT_EQ(r.mtime, written);
  EXPECT_EQ(r.cached_size, 7);
  // A time set alone is kept here, sends nothing and fetches nothing, also after a reopen.
  constexpr int32_t kDated = 978307200;
  const timespec times[2] = {{0, UTIME_OMIT}, {kDated, 0}};
  ASSERT_EQ(wc->utimens_("/f.bin", times), 0);
  drain();
  EXPECT_EQ(remote.count(Op::upload), 1);
  EXPECT_EQ(remote.count(Op::download), 0);
  EXPECT_EQ(listed().mtime, kDated);
  open();
  r = listed();
  EXPECT_EQ(r.mtime, kDated);
  EXPECT_EQ(r.cached_size, 7);
  // A change by another client still shows.
  remote.replace_content("/f.bin", "changed!", static_cast<int32_t>(platform::unix_now() + 100));
  r = listed();
  EXPECT_EQ(r.size, 8);
  EXPECT_EQ(r.cached_size, 0);
}

// ---- Folder creation

TEST_F(OperationQueueTest, FoldersAreNamedByIdOrByPathAsTheBackendAddresses) {
  for (int by_id : {0, 1}) {
    remote.uses_root_path = by_id;
    remote.clear_calls();
    const std::string top = "/top" + std::to_string(by_id);
    mkdir(top);
    mkdir(top + "/sub");
    drain();
    auto calls = remote.calls(Op::mkdir);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].target, by_id ? "root" : "/");
    EXPECT_EQ(calls[1].target, by_id ? remote.entry(top)->id : top);
    EXPECT_TRUE(remote.exists(top + "/sub"));
  }
}

TEST_F(OperationQueueTest, AFolderThatExistsRemotelyIsAdoptedOnConflict) {
  const std::string id = remote.add_folder("/shared");
  mkdir("/shared");
  drain();
  EXPECT_EQ(row("/shared").id, id);
  EXPECT_EQ(row("/shared").operation, "");
  EXPECT_EQ(remote.count(Op::mkdir), 1);
}

// A store that answers a plain failure for a folder that is there (an FTP server's 550) does not have it
// created again for ever: the folder there is taken.
TEST_F(OperationQueueTest, AFolderThatExistsRemotelyIsAdoptedAfterAPlainFailure) {
  const std::string id = remote.add_folder("/shared");
  remote.fail_next(Op::mkdir, RESULT_FAILURE, 10);
  mkdir("/shared");
  write("/shared/a.txt", "a");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(queue->op_process_mkdir(row("/shared"), "/shared"), 0);
  EXPECT_EQ(remote.count(Op::mkdir), 1);
  EXPECT_EQ(row("/shared").id, id);
  EXPECT_EQ(row("/shared").operation, "");
  drain();
  EXPECT_EQ(remote.content("/shared/a.txt"), "a");
}

// Content that is not all local can never be sent, and never holds the queue back: a file the remote
// side has keeps the remote copy, one that never reached it is dropped; the rest of the queue is sent.
TEST_F(OperationQueueTest, AFileWhoseContentIsLostNeverHoldsTheQueue) {
  write("/kept.txt", "remote copy");
  drain();
  ASSERT_EQ(remote.content("/kept.txt"), "remote copy");
  struct Case {
    const char* path;
    bool cut;  // the cache file cut short rather than gone
  };
  for (const Case& c : {Case{"/kept.txt", true}, Case{"/new.bin", false}, Case{"/new-short.bin", true}}) {
    write(c.path, std::string(5000, 'n'));
    const std::string cache = db->cache_files().cache_path(c.path);
    ASSERT_FALSE(cache.empty()) << c.path;
    if (c.cut) {
      std::filesystem::resize_file(cache, 100);
    } else {
      std::filesystem::remove(cache);
    }
  }
  write("/other.txt", "sent");
  drain();
  EXPECT_EQ(remote.content("/other.txt"), "sent");
  EXPECT_EQ(remote.content("/kept.txt"), "remote copy");
  EXPECT_EQ(row("/kept.txt").operation, "");
  EXPECT_EQ(row("/kept.txt").dirty, 0);
  EXPECT_EQ(row("/kept.txt").cached_size, 0);  // read from the remote side again
  for (const char* dropped : {"/new.bin", "/new-short.bin"}) {
    EXPECT_FALSE(has_row(dropped)) << dropped;
    EXPECT_FALSE(remote.exists(dropped)) << dropped;
  }
}

// ---- Refusals

struct Answer {
  int32_t status;       // an HTTP status, or a result code below 100
  bool refusal;         // the request is refused as such, not "try later"
  const char* why = "";  // what the message says after the path
};

class RefusalTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<Answer> {
 protected:
  // Passes until nothing is eligible now; then the time the row at `path` waits for its next try.
  int64_t pass_and_wait(const std::string& path) {
    while (queue->run_once()) {
    }
    return row(path).dirty - platform::unix_now();
  }
};

TEST_P(RefusalTest, ARefusedFolderIsToldOnceRetriedLaterAndHoldsBackOnlyItsContents) {
  const Answer answer = GetParam();
  remote.fail_next(Op::mkdir, answer.status, 3);
  mkdir("/d3");
  write("/d3/a.txt", "inside");
  mkdir("/d3/sub");
  write("/d3/sub/b.txt", "deeper");
  write("/other.txt", "goes on");
  clock.advance(std::chrono::seconds(5));
  if (!answer.refusal) {
    // "Try later": retried at once with back-off, and nobody is told.
    drain();
    EXPECT_TRUE(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").empty());
    EXPECT_EQ(remote.content("/d3/sub/b.txt"), "deeper");
    return;
  }
  std::vector<int64_t> waits;
  for (int refusal = 0; refusal < 3; ++refusal) {
    waits.push_back(pass_and_wait("/d3"));
    ASSERT_EQ(remote.count(Op::mkdir), refusal + 1) << "one request per try";
    EXPECT_EQ(remote.content("/other.txt"), "goes on");
    clock.advance(std::chrono::seconds(waits.back() + 3));
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{20, 40, 80}));
  // Nothing inside was tried while the folder was refused, and the queue did not spin on it.
  EXPECT_EQ(remote.count(Op::upload), 1);
  EXPECT_EQ(lines_with("CORVALTINE_STATUS:Uploading a.txt").size(), 0u);
  EXPECT_GE(lines_with("CORVALTINE_STATUS:Up to date").size(), 3u);
  while (queue->run_once()) {
  }
  EXPECT_EQ(remote.content("/d3/a.txt"), "inside");
  EXPECT_EQ(remote.content("/d3/sub/b.txt"), "deeper");
  EXPECT_EQ(row("/d3").operation, "");
  // Told once, in the line's own form: the path, and why where the server said so.
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{std::string("CORVALTINE_BACKGROUND_MESSAGE:/d3") + answer.why});
}

// A conflict on a move undoes it here instead (the queue's own rule), so it is not among these answers.
class MoveRefusalTest : public RefusalTest {};

TEST_P(MoveRefusalTest, ARefusedMoveOrDeletionIsToldOnceAndRetriedLater) {
  const Answer answer = GetParam();
  write("/a.txt", "moved");
  write("/c.txt", "deleted");
  drain();
  remote.paces_own_calls = 1;  // as S3 does: the store that retried a refused move every 53 s before
  remote.fail_next(Op::rename, answer.status, 2);
  remote.fail_next(Op::remove, answer.status, 2);
  ASSERT_EQ(wc->rename_("/a.txt", "/b.txt"), 0);
  ASSERT_EQ(wc->unlink_("/c.txt"), 0);
  clock.advance(std::chrono::seconds(5));
  if (!answer.refusal) {
    drain();
    EXPECT_TRUE(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").empty());
    EXPECT_EQ(remote.paths(), std::vector<std::string>{"/b.txt"});
    return;
  }
  const int64_t move_wait = pass_and_wait("/b.txt");
  EXPECT_EQ(remote.count(Op::rename), 1);
  EXPECT_EQ(remote.count(Op::remove), 1);
  EXPECT_EQ(move_wait, 20);
  EXPECT_EQ(row("/c.txt").dirty - platform::unix_now(), 20);
  clock.advance(std::chrono::seconds(23));
  EXPECT_EQ(pass_and_wait("/b.txt"), 40);
  EXPECT_EQ(remote.count(Op::rename), 2);
  clock.advance(std::chrono::seconds(43));
  while (queue->run_once()) {
  }
  EXPECT_EQ(remote.paths(), std::vector<std::string>{"/b.txt"});
  EXPECT_EQ(row("/b.txt").operation, "");
  EXPECT_FALSE(has_row("/c.txt"));
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            (std::vector<std::string>{std::string("CORVALTINE_BACKGROUND_MESSAGE:/c.txt") + answer.why,
                                      std::string("CORVALTINE_BACKGROUND_MESSAGE:/b.txt") + answer.why}));
}

// FTP's permanent negative replies (5xx) are refusals; its transient ones (4xx) ask for a later try.
INSTANTIATE_TEST_SUITE_P(Answers, RefusalTest,
                         ::testing::Values(Answer{400, true}, Answer{403, true, " - permission denied"}, Answer{405, true}, Answer{409, true},
                                           Answer{RESULT_FORBIDDEN, true, " - permission denied"}, Answer{FakeConnection::ftp_reply(550), true},
                                           Answer{FakeConnection::ftp_reply(553), true}, Answer{408, false},
                                           Answer{429, false}, Answer{503, false}, Answer{RESULT_TRANSPORT, false},
                                           Answer{FakeConnection::ftp_reply(451), false}));
INSTANTIATE_TEST_SUITE_P(Answers, MoveRefusalTest,
                         ::testing::Values(Answer{400, true}, Answer{403, true, " - permission denied"}, Answer{405, true},
                                           Answer{RESULT_FORBIDDEN, true, " - permission denied"}, Answer{FakeConnection::ftp_reply(550), true},
                                           Answer{FakeConnection::ftp_reply(553), true}, Answer{408, false},
                                           Answer{429, false}, Answer{503, false}, Answer{RESULT_TRANSPORT, false},
                                           Answer{FakeConnection::ftp_reply(451), false}));

// An item that keeps failing with an answer that is no refusal (a server error, a failure without a
// reason) makes one request a pass and waits 5 s, doubled each pass; at its 4th failure it is told once,
// then waits as a refused one does. The rest of the queue goes on without its back-off.
struct Persisting {
  const char* what;
  Op op;
  int32_t code;
  std::string shown;       // the row's path, as told
};

class PersistentFailureTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<Persisting> {};

TEST_P(PersistentFailureTest, IsToldOnceAndWaitsLongerEachTimeWithoutSlowingTheRest) {
  const Persisting p = GetParam();
  write("/a.txt", "v1");
  drain();
  const int silent_passes = 3;
  const int later_tries = 2;
  if (p.op == Op::upload) {
    // The other file's upload comes between the first pass and the later tries.
    for (int call = 1; call <= silent_passes + 1 + later_tries + 1; ++call) {
      if (call != 2) remote.fail_call(p.op, call + remote.count(p.op), p.code);
    }
  } else {
    remote.fail_next(p.op, p.code, silent_passes + 1 + later_tries);
  }
  if (p.op == Op::upload) write("/a.txt", "v2");
  if (p.op == Op::mkdir) mkdir("/d");
  if (p.op == Op::rename) {
    ASSERT_EQ(wc->rename_("/a.txt", "/b.txt"), 0);
  }
  if (p.op == Op::remove) {
    ASSERT_EQ(wc->unlink_("/a.txt"), 0);
  }
  write("/other.txt", "goes on");
  clock.advance(std::chrono::seconds(5));

  auto tries = [&] {
    const auto calls = remote.calls(p.op);
    return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.path != "/other.txt"; });
  };
  std::vector<int64_t> waits;
  std::vector<int> requests;
  for (int pass = 0; pass < silent_passes + 1 + later_tries; ++pass) {
    const auto before = tries();
    while (queue->run_once()) {
    }
    requests.push_back(static_cast<int>(tries() - before));
    waits.push_back(row(p.shown).dirty - platform::unix_now());
    if (pass == silent_passes) {
      EXPECT_EQ(remote.content("/other.txt"), "goes on");
      EXPECT_EQ(remote.delay_ms, remote.baseline_ms) << "the back-off of one item paces the rest";
    }
    clock.advance(std::chrono::seconds(waits.back() + 3));
  }
  const std::vector<int64_t> expected_waits{5, 10, 20, 20, 40, 80};
  const std::vector<int> expected_requests(expected_waits.size(), 1);
  // Whole seconds: what the queue does after parking the row (the other file, sleeping the pause) may
  // take the clock past the next one.
  ASSERT_EQ(waits.size(), expected_waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_TRUE(waits[i] == expected_waits[i] || waits[i] == expected_waits[i] - 1) << i << ": " << waits[i];
  }
  EXPECT_EQ(requests, expected_requests);
  EXPECT_GE(lines_with("CORVALTINE_STATUS:Up to date").size(), 2u);

  while (queue->run_once()) {
  }
  EXPECT_EQ(row(p.shown).dirty, 0);
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{"CORVALTINE_BACKGROUND_MESSAGE:" + p.shown});
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PersistentFailureTest,
    ::testing::Values(Persisting{"upload_500", Op::upload, 500, "/a.txt"},
                      Persisting{"upload_failure", Op::upload, RESULT_FAILURE, "/a.txt"},
                      Persisting{"upload_ftp_451", Op::upload, FakeConnection::ftp_reply(451), "/a.txt"},
                      Persisting{"mkdir_500", Op::mkdir, 500, "/d"},
                      Persisting{"move_500", Op::rename, 500, "/b.txt"},
                      Persisting{"deletion_500", Op::remove, 500, "/a.txt"}),
    [](const auto& info) { return std::string(info.param.what); });

// An item whose every attempt fails with a server error steps aside: the files written beside it reach
// the remote side in the passes right after, without the queue sleeping; its own attempts come seconds
// apart, it is told once within a minute of its first failure, and it goes up once the server takes it.
struct SteppingAside {
  const char* what;
  Op op;
  int32_t code;
  const char* failing;  // as the fake sees the call: a path, or a folder's name
  const char* shown;    // the row's path, as told
};

class StepAsideTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<SteppingAside> {};

TEST_P(StepAsideTest, AFailingItemLetsTheRestGoAndIsToldWithinAMinute) {
  const SteppingAside s = GetParam();
  write("/a.txt", "v1");
  drain();
  remote.refuse(s.op, s.failing, s.code);
  std::vector<int64_t> attempts;  // clock times of the failing item's requests
  remote.on_call(s.op, [&](const FakeConnection::Call& call) {
    if (call.path == s.failing) attempts.push_back(platform::unix_now());
  });
  if (s.op == Op::upload) write("/a.txt", "v2");
  if (s.op == Op::mkdir) mkdir("/d");
  if (s.op == Op::rename) {
    ASSERT_EQ(wc->rename_("/a.txt", "/b.txt"), 0);
  }
  const std::vector<std::string> others{"/o1.txt", "/o2.txt", "/o3.txt"};
  for (const std::string& o : others) write(o, "goes on");
  clock.advance(std::chrono::seconds(5));
  clock.clear_sleeps();

  // The worker's passes, a second apart while nothing is eligible.
  int64_t told_at = -1;
  const size_t up_to_date = lines_with("CORVALTINE_STATUS:Up to date").size();
  for (int second = 0; second < 90; ++second) {
    while (queue->run_once()) {
    }
    if (second == 0) {
      for (const std::string& o : others) EXPECT_EQ(remote.content(o), "goes on") << o;
    }
    const bool told = !lines_with("CORVALTINE_BACKGROUND_MESSAGE:").empty();
    if (!told) {
      EXPECT_EQ(lines_with("CORVALTINE_STATUS:Up to date").size(), up_to_date)
          << "\"Up to date\" while an item fails untold, at " << second << " s";
    }
    if (told_at < 0 && told) told_at = platform::unix_now();
    clock.advance(std::chrono::seconds(1));
  }
  std::chrono::nanoseconds slept{0};
  for (const auto d : clock.sleeps()) slept += d;
  EXPECT_LT(slept, std::chrono::seconds(2)) << "one item's failures pace the rest";
  EXPECT_EQ(remote.delay_ms, remote.baseline_ms);
  ASSERT_GE(attempts.size(), 3u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], 5) << "attempt " << i << " came right after the one before";
  }
  ASSERT_GE(told_at, 0) << "never told";
  EXPECT_LE(told_at - attempts.front(), 60);
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{std::string("CORVALTINE_BACKGROUND_MESSAGE:") + s.shown});

  remote.refuse(s.op, s.failing, -1);
  clock.advance(std::chrono::seconds(700));
  drain();
  EXPECT_EQ(row(s.shown).dirty, 0);
  EXPECT_EQ(row(s.shown).operation, "");
  if (s.op == Op::mkdir) {
    EXPECT_TRUE(remote.exists("/d"));
  } else {
    EXPECT_EQ(remote.content(s.shown), s.op == Op::upload ? "v2" : "v1");
  }
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, StepAsideTest,
    ::testing::Values(SteppingAside{"upload_500", Op::upload, 500, "/a.txt", "/a.txt"},
                      SteppingAside{"upload_ftp_451", Op::upload, FakeConnection::ftp_reply(451), "/a.txt", "/a.txt"},
                      SteppingAside{"upload_failure", Op::upload, RESULT_FAILURE, "/a.txt", "/a.txt"},
                      SteppingAside{"mkdir_500", Op::mkdir, 500, "d", "/d"},
                      SteppingAside{"move_500", Op::rename, 500, "/a.txt", "/b.txt"}),
    [](const auto& info) { return std::string(info.param.what); });

// A refusal is told once per spell of the row it belongs to. A row that leaves its path by another way
// than its own success (deleted, which drops a file never sent at once on a store that names objects by
// id; renamed) takes its spell along: a new file at that path is told at its first refusal.
struct Leaving {
  const char* what;
  bool by_id;   // the store names objects by id
  bool rename;  // else deleted
};

void PrintTo(const Leaving& how, std::ostream* os) { *os << how.what; }

class LeavingRefusalTest : public queue_test::QueueFixture, public ::testing::WithParamInterface<Leaving> {};

TEST_P(LeavingRefusalTest, ANewFileAtThePathIsToldAgain) {
  const Leaving how = GetParam();
  remote.uses_root_path = how.by_id;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    remote.fail_next(Op::upload, RESULT_FORBIDDEN);
    write("/a.txt", "refused");
    clock.advance(std::chrono::seconds(5));
    while (queue->run_once()) {
    }
    ASSERT_EQ(row("/a.txt").operation, "write_error");
    EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:/a.txt").size(), static_cast<size_t>(round));
    const std::string moved = "/moved" + std::to_string(round) + ".txt";
    ASSERT_EQ(how.rename ? wc->rename_("/a.txt", moved) : wc->unlink_("/a.txt"), 0);
    drain();
    ASSERT_FALSE(has_row("/a.txt"));
    if (how.rename) {
      EXPECT_EQ(remote.content(moved), "refused");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, LeavingRefusalTest,
                         ::testing::Values(Leaving{"deleted_by_path", false, false}, Leaving{"deleted_by_id", true, false},
                                           Leaving{"renamed_by_path", false, true}, Leaving{"renamed_by_id", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(OperationQueueTest, ThePauseBetweenRequestsComesBackDownOnceRequestsGoThrough) {
  remote.fail_next(Op::upload, 500, 10);
  write("/a.txt", "failed for a while");
  for (int i = 0; i < 8; ++i) write("/f" + std::to_string(i) + ".txt", "fine");
  drain_while_waiting("/a.txt");
  EXPECT_EQ(remote.content("/a.txt"), "failed for a while");
  EXPECT_EQ(remote.baseline_ms, 0);
  EXPECT_EQ(remote.delay_ms, 0);
}

TEST_F(OperationQueueTest, SyncMkdirCreatesAtOnceAndTheWorkerStillRuns) {
  open({{"syncMkdir", "true"}});
  mkdir("/now");
  EXPECT_TRUE(remote.exists("/now"));
  EXPECT_EQ(row("/now").operation, "");
  EXPECT_FALSE(is_temp_id(row("/now").id));
  queue->start_worker();
  EXPECT_TRUE(queue->worker_running());
  queue->stop();
}

// ---- A full local disk

TEST_F(OperationQueueTest, AFullDiskIsToldOnceTheQueueWaitsAndGoesOnWhenThereIsRoomAgain) {
  close();
  testing_support::SmallDisk disk(drive(), "size=2m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  open();
  write("/a.txt", "first");
  write("/b.txt", "second");
  clock.advance(std::chrono::seconds(5));
  disk.fill_blocks();
  ::testing::internal::CaptureStderr();

  // The pass sends a file and cannot note it: the queue does not take it again at once.
  EXPECT_TRUE(queue->run_once());
  EXPECT_EQ(remote.count(Op::upload), 1);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(queue->run_once());
  EXPECT_EQ(remote.count(Op::upload), 1);
  // It waits 5 s, then twice as long after each pass that meets the full disk again. What went up is
  // not sent again: only its row's write is tried.
  for (const int wait : {5, 10, 20, 40, 60, 60}) {
    clock.advance(std::chrono::seconds(wait - 1));
    EXPECT_FALSE(queue->run_once()) << wait;
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(queue->run_once()) << wait;
  }
  EXPECT_EQ(remote.count(Op::upload), 1);
  EXPECT_EQ(row("/a.txt").operation, "");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Said once: on standard error, and to the controlling application.
  size_t told = 0;
  for (size_t at = errors.find("disk is full"); at != std::string::npos; at = errors.find("disk is full", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{"CORVALTINE_BACKGROUND_MESSAGE:/a.txt - local disk full"});
  EXPECT_TRUE(lines_with("CORVALTINE_STATUS:Up to date").empty());

  // Room again: the queue goes on by itself, and nothing written is lost; each file went up once, and
  // the database file knows it.
  disk.make_room();
  drain();
  EXPECT_EQ(remote.content("/a.txt"), "first");
  EXPECT_EQ(remote.content("/b.txt"), "second");
  std::vector<std::string> sent;
  for (const auto& call : remote.calls(Op::upload)) sent.push_back(call.path);
  EXPECT_EQ(sent, (std::vector<std::string>{"/a.txt", "/b.txt"}));
  open();
  EXPECT_EQ(row("/a.txt").operation, "");
  EXPECT_EQ(row("/b.txt").operation, "");
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").size(), 1u);
  close();
}

// ---- Deletions

TEST_F(OperationQueueTest, ADeletionTheRemoteSideRefusesStaysQueued) {
  write("/d.txt", "x");
  drain();
  for (int32_t code : {0, 5, 6, 9, 8}) {
    remote.fail_next(Op::remove, code);
    ASSERT_EQ(wc->unlink_("/d.txt"), 0);
    clock.advance(std::chrono::seconds(5));
    queue->run_once();
    EXPECT_TRUE(has_row("/d.txt")) << code;
    EXPECT_TRUE(remote.exists("/d.txt")) << code;
    drain();
    EXPECT_FALSE(has_row("/d.txt")) << code;
    EXPECT_FALSE(remote.exists("/d.txt")) << code;
    write("/d.txt", "x");
    drain();
  }
}

TEST_F(OperationQueueTest, DeletingANeverSentFileMakesNoRemoteCall) {
  write("/tmp.txt", "x");
  ASSERT_EQ(wc->unlink_("/tmp.txt"), 0);
  drain();
  EXPECT_FALSE(has_row("/tmp.txt"));
  EXPECT_EQ(remote.count(Op::remove), 0);
  EXPECT_EQ(remote.count(Op::upload), 0);
}

TEST_F(OperationQueueTest, SyncUnlinkDeletesAtOnceAndKeepsARefusedDeletionQueued) {
  open({{"syncUnlink", "true"}});
  write("/s.txt", "x");
  write("/t.txt", "x");
  drain();
  ASSERT_EQ(wc->unlink_("/s.txt"), 0);
  EXPECT_FALSE(remote.exists("/s.txt"));
  EXPECT_FALSE(has_row("/s.txt"));
  remote.fail_next(Op::remove, RESULT_SERVER_ERROR);
  ASSERT_EQ(wc->unlink_("/t.txt"), 0);
  EXPECT_TRUE(has_row("/t.txt"));
  drain();
  EXPECT_FALSE(remote.exists("/t.txt"));
}

// ---- Pinned downloads

TEST_F(OperationQueueTest, APinnedFileIsFetchedInChunksIntoTheCache) {
  std::string content(1'500'000, 'q');
  for (size_t i = 0; i < content.size(); i += 997) content[i] = static_cast<char>('a' + i % 26);
  const std::string id = remote.add_file("/pinned.bin", content);
  RepoObject r;
  r.name = "pinned.bin";
  r.id = id;
  r.size = static_cast<int64_t>(content.size());
  r.sync_state = 1;
  db->put("/pinned.bin", r, true);
  drain();
  auto calls = remote.calls(Op::download);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].offset, 0);
  EXPECT_EQ(calls[1].offset, 640'000);
  EXPECT_EQ(calls[2].offset, 1'280'000);
  EXPECT_EQ(calls[2].length, 220'000);
  EXPECT_EQ(row("/pinned.bin").sync_state, 2);
  EXPECT_EQ(row("/pinned.bin").cached_size, 1'500'000);
  EXPECT_EQ(testing_support::read_file(db->cache_files().cache_path("/pinned.bin")), content);
}

TEST_F(OperationQueueTest, APinnedFileTheFullDiskCannotTakeIsToldAndFetchedOnceThereIsRoom) {
  close();
  testing_support::SmallDisk disk(drive(), "size=2m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  open();
  const std::string content(1'000'000, 'p');
  RepoObject r;
  r.name = "pinned.bin";
  r.id = remote.add_file("/pinned.bin", content);
  r.size = static_cast<int64_t>(content.size());
  r.sync_state = 1;
  r.cache_file = "0123456789";
  testing_support::write_file(drive() + "/0123456789", "");
  db->put("/pinned.bin", r, true);
  disk.fill_blocks();

  EXPECT_TRUE(queue->run_once());
  EXPECT_FALSE(queue->run_once());
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:"),
            std::vector<std::string>{"CORVALTINE_BACKGROUND_MESSAGE:/pinned.bin - local disk full"});
  disk.make_room();
  drain();
  EXPECT_EQ(row("/pinned.bin").sync_state, 2);
  EXPECT_EQ(testing_support::read_file(db->cache_files().cache_path("/pinned.bin")), content);
  EXPECT_EQ(lines_with("CORVALTINE_BACKGROUND_MESSAGE:").size(), 1u);
  close();
}

TEST_F(OperationQueueTest, APinnedFolderPinsItsEntriesAndTheyFollow) {
  const std::string folder = remote.add_folder("/p");
  remote.add_file("/p/a", "A");
  remote.add_file("/p/b", "BB");
  RepoObject r;
  r.name = "p";
  r.id = folder;
  r.isdir = 1;
  r.sync_state = 1;
  db->put("/p", r, true);
  drain();
  EXPECT_EQ(row("/p").sync_state, 2);
  EXPECT_EQ(row("/p/a").sync_state, 2);
  EXPECT_EQ(testing_support::read_file(db->cache_files().cache_path("/p/b")), "BB");
}

TEST_F(OperationQueueTest, APinnedDownloadNeverOverwritesALocalWrite) {
  const std::string id = remote.add_file("/both.txt", std::string(1'300'000, 'r'));
  RepoObject r;
  r.name = "both.txt";
  r.id = id;
  r.size = 1'300'000;
  r.sync_state = 1;
  db->put("/both.txt", r, true);
  remote.on_call(Op::download, [&](const FakeConnection::Call& call) {
    if (call.number == 2) write("/both.txt", "LOCAL", 0);
  });
  clock.advance(std::chrono::seconds(5));
  queue->run_once();
  EXPECT_EQ(testing_support::read_file(db->cache_files().cache_path("/both.txt")).substr(0, 5), "LOCAL");
  EXPECT_EQ(row("/both.txt").operation, "write");
  EXPECT_EQ(row("/both.txt").sync_state, 1);
}

TEST_F(OperationQueueTest, APinnedRowWithInlineContentIsMarkedDownloadedWithoutATransfer) {
  const std::string inline_content = "https://example.invalid/target-of-a-shortcut";
  RepoObject r;
  r.name = "shortcut";
  r.id = remote.add_file("/shortcut", "remote bytes");
  r.size = 12;
  r.sync_state = 1;
  r.cache_file = inline_content;
  db->put("/shortcut", r, true);
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(queue->run_once());
  EXPECT_EQ(row("/shortcut").sync_state, 2);
  EXPECT_EQ(row("/shortcut").cache_file, inline_content);
  EXPECT_TRUE(remote.calls(Op::download).empty());
  EXPECT_FALSE(queue->run_once());  // nothing is left to take, now or later
  drain();
  EXPECT_TRUE(remote.calls(Op::download).empty());
}

TEST_F(OperationQueueTest, APinnedFileGoneRemotelyIsUnpinnedAndAFailingOneWaits) {
  RepoObject r;
  r.name = "gone";
  r.id = "nope";
  r.size = 10;
  r.sync_state = 1;
  db->put("/gone", r, true);
  const std::string id = remote.add_file("/flaky", "0123456789");
  r.name = "flaky";
  r.id = id;
  db->put("/flaky", r, true);
  remote.fail_next(Op::download, RESULT_SERVER_ERROR, 5);
  clock.advance(std::chrono::seconds(5));
  queue->run_once();
  queue->run_once();
  EXPECT_EQ(row("/gone").sync_state, 0);
  EXPECT_EQ(row("/flaky").sync_state, 1);
  EXPECT_FALSE(queue->run_once());  // held back, not retried at once
  drain();
  EXPECT_EQ(row("/flaky").sync_state, 2);
}

// ---- The index of waiting rows

// The queue finds its work in an index of FILES: after each way a row changes, the index holds exactly
// the rows with work (a stamp, an operation, a pin not yet fetched), in path order; the cache total is
// the sum of the rows' cached sizes; and the status line counts what waits.
TEST_F(OperationQueueTest, ItsIndexOfWaitingRowsFollowsEveryChangeOfARow) {
  auto check = [&](const std::string& after, const std::vector<std::string>& waiting_now) {
    std::lock_guard lock(db->table_mutex("FILES"));
    const FileTable& table = db->table("FILES");
    const int64_t now = platform::unix_now();
    std::vector<std::string> want;
    int64_t total = 0;
    int32_t due = 0;
    for (const auto& [path, r] : table) {
      if (r.dirty != 0 || r.sync_state == 1 || !r.operation.empty()) want.push_back(path);
      if (path != "/" && r.cached_size > 0) total += r.cached_size;
      if (!path.empty() && (r.sync_state == 1 || (r.dirty > 0 && r.dirty + 2 < now))) ++due;
    }
    std::vector<std::string> got;
    for (const auto& [path, r] : table.waiting()) got.push_back(path);
    EXPECT_EQ(got, want) << "after " << after;
    for (const std::string& path : waiting_now) EXPECT_TRUE(table.waiting().contains(path)) << path << " after " << after;
    EXPECT_EQ(table.cached_total(), total) << "after " << after;
    EXPECT_EQ(queue->pending_count(), due) << "after " << after;
  };
  mkdir("/d");
  write("/d/a", "aaa");
  write("/d/b", "bb");
  write("/c", "c");
  check("files created", {"/d", "/d/a", "/d/b", "/c"});
  drain();
  check("the uploads", {});
  ASSERT_EQ(remote.content("/d/a"), "aaa");

  remote.fail_next(Op::upload, RESULT_FORBIDDEN);
  write("/d/a", "again");
  clock.advance(std::chrono::seconds(5));
  check("a write settled", {"/d/a"});
  EXPECT_TRUE(queue->run_once());
  ASSERT_EQ(row("/d/a").operation, "write_error");
  ASSERT_GT(row("/d/a").dirty, platform::unix_now());
  check("a refusal put off", {"/d/a"});

  ASSERT_EQ(wc->rename_("/d", "/e"), 0);
  check("a folder moved", {"/e"});
  ASSERT_EQ(wc->unlink_("/c"), 0);
  check("a file deleted", {"/c"});

  remote.add_folder("/m");
  remote.add_file("/m/x", "x");
  RepoObject folder;
  folder.name = "m";
  folder.id = "id-m";
  folder.isdir = 1;
  ASSERT_GE(db->put("/m", folder, true), 0);
  for (const char* name : {"x", "y"}) {
    RepoObject file;
    file.name = name;
    file.id = std::string("id-") + name;
    file.size = 1;
    ASSERT_GE(db->put(std::string("/m/") + name, file, true), 0);
  }
  check("clean rows listed", {});
  db->set_sync_state("/m", 1);
  check("a folder pinned", {"/m", "/m/x", "/m/y"});
  RepoObject listed = row("/m/x");
  listed.path.clear();
  db->merge_listing("/m", {listed});
  ASSERT_FALSE(has_row("/m/y"));
  check("a row a listing dropped", {"/m/x"});

  open();
  check("a restart", {"/c", "/m", "/m/x"});
  drain();
  check("everything sent", {});
  EXPECT_EQ(remote.content("/e/a"), "again");
  EXPECT_FALSE(remote.exists("/c"));
  EXPECT_EQ(row("/m/x").sync_state, 2);
}

}  // namespace
