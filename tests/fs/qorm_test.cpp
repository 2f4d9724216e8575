// A drive built by Qorm::init over the scripted fake backend, driven through `fs_operations`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/nativity.h"
#include "fs/drive_fixture.h"
#include "platform/folders.h"

namespace {

using fakes::FakeConnection;

struct Listing {
  std::vector<std::string> names;
  static int fill(void* buf, const char* name, const struct stat*, int64_t) {
    static_cast<Listing*>(buf)->names.push_back(name);
    return 0;
  }
};

class QormTest : public drive_test::QormDriveFixture {
 protected:
  QormTest() : QormDriveFixture(100) {
    remote_->add_folder("/docs");
    remote_->add_file("/docs/a.txt", "hello", 1600000000);
    remote_->add_folder("/pics");
    remote_->add_file("/pics/p.jpg", "jpg");
  }
  std::vector<std::string> list(const std::string& path) {
    fs::fuse_file_info fi{};
    EXPECT_EQ(fs_operations.opendir(path.c_str(), &fi), 0);
    Listing l;
    EXPECT_EQ(fs_operations.readdir(path.c_str(), &l, &Listing::fill, 0, &fi), 0);
    EXPECT_EQ(fs_operations.releasedir(path.c_str(), &fi), 0);
    return l.names;
  }
};

TEST_F(QormTest, StartUpBuildsTheDriveAuthorizesAndListsTheRoot) {
  // An older start left the folder and the database open to others.
  ASSERT_TRUE(platform::make_dirs(drive_folder(), 0755));
  ::chmod(drive_folder().c_str(), 0755);
  const int db = ::open((drive_folder() + "/qorm_files.db").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(db, 0);
  ::fchmod(db, 0644);
  ::close(db);
  build();
  EXPECT_EQ(qorm_.drive_folder, drive_folder());
  // The drive's folder and everything in it are its user's alone.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, unsigned>>{
           {drive_folder(), 040700}, {drive_folder() + "/qorm_files.db", 0100600},
           {drive_folder() + "/data", 040700}, {drive_folder() + "/drive.lock", 0100600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0170777, mode) << path;
  }
  EXPECT_EQ(lines_.lines(), std::vector<std::string>{"CORVALTINE_DATACACHE:" + drive_folder()});
  EXPECT_EQ(Nativity::instance(), qorm_.nativity.get());
  EXPECT_EQ(qorm_.database->connection, remote_);
  EXPECT_EQ(qorm_.database->cache_root(), drive_folder() + "/");

  auto calls = remote_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, FakeConnection::Op::ensure_authorization);
  EXPECT_EQ(calls[1].op, FakeConnection::Op::listdir);
  EXPECT_EQ(calls[1].path, "");
  EXPECT_TRUE(qorm_.database->get("/docs").first);
  EXPECT_EQ(remote_->options.at("mountPath"), "/mnt/drive");
}

TEST_F(QormTest, ADriveAnswersAttributesAndListingsFromTheMergedRemoteListing) {
  build();
  struct stat st{};
  ASSERT_EQ(fs_operations.getattr("/docs", &st), 0);
  EXPECT_EQ(st.st_mode & 0170000, 0040000);

  EXPECT_EQ(list("/docs"), (std::vector<std::string>{".", "..", "a.txt"}));
  ASSERT_EQ(fs_operations.getattr("/docs/a.txt", &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mtime, 1600000000);

  // Listing again within 5 s answers from the rows.
  EXPECT_EQ(list("/docs"), (std::vector<std::string>{".", "..", "a.txt"}));
  EXPECT_EQ(remote_->count(FakeConnection::Op::listdir), 2);

  // A path not listed yet pulls its folder and is found.
  ASSERT_EQ(fs_operations.getattr("/pics/p.jpg", &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(fs_operations.getattr("/pics/none.jpg", &st), -2);

  EXPECT_EQ(lines_.count("CORVALTINE_CONNECT_PROGRESS:drive_connected"), 1u);
}

// A folder never listed whose listing fails (an FTP server answering 451, say) is an error, never an
// empty folder; nothing of it is stored, and the next call lists it again.
TEST_F(QormTest, AFolderWhoseFirstListingFailsIsAnErrorAndIsListedAgainAtTheNextCall) {
  build();
  const int attempts = 4;  // of each listing
  remote_->fail_next(FakeConnection::Op::listdir, FakeConnection::ftp_reply(451), 2 * attempts);
  fs::fuse_file_info fi{};
  ASSERT_EQ(fs_operations.opendir("/docs", &fi), 0);
  Listing l;
  EXPECT_EQ(fs_operations.readdir("/docs", &l, &Listing::fill, 0, &fi), -EIO);
  EXPECT_EQ(fs_operations.releasedir("/docs", &fi), 0);
  EXPECT_TRUE(l.names.empty());
  struct stat st{};
  EXPECT_EQ(fs_operations.getattr("/docs/a.txt", &st), -EIO) << "a name in a folder that cannot be listed";
  EXPECT_FALSE(qorm_.database->get("/docs/a.txt").first);

  EXPECT_EQ(list("/docs"), (std::vector<std::string>{".", "..", "a.txt"}));
  EXPECT_EQ(fs_operations.getattr("/docs/a.txt", &st), 0);
  EXPECT_EQ(remote_->count(FakeConnection::Op::listdir), 1 + 2 * attempts + 1);
}

// A folder the server refuses to list (one the account may only write in): still an error to list, but
// its names are not there, so that new ones can be made in it.
TEST_F(QormTest, AFolderTheServerRefusesToListTakesNewNames) {
  build();
  remote_->fail_next(FakeConnection::Op::listdir, 403, 8);
  fs::fuse_file_info fi{};
  ASSERT_EQ(fs_operations.opendir("/docs", &fi), 0);
  Listing l;
  EXPECT_EQ(fs_operations.readdir("/docs", &l, &Listing::fill, 0, &fi), -EIO);
  EXPECT_EQ(fs_operations.releasedir("/docs", &fi), 0);
  struct stat st{};
  EXPECT_EQ(fs_operations.getattr("/docs/new", &st), -ENOENT);
  EXPECT_EQ(fs_operations.mkdir("/docs/new", 0755), 0);
}

TEST_F(QormTest, RefusedNamesAndUnbuiltOperations) {
  build();
  struct stat st{};
  EXPECT_EQ(fs_operations.getattr("/.Trashes", &st), -2);
  EXPECT_EQ(fs_operations.mkdir("/.Trashes", 0755), -1);
  EXPECT_EQ(fs_operations.mkdir("/.TemporaryItems/x", 0755), -1);
  EXPECT_EQ(fs_operations.mkdir("/a/.TemporaryItems", 0755), 0);  // forwarded to the working copy
  EXPECT_EQ(fs_operations.chown("/docs", 1, 1), 0);
  EXPECT_EQ(fs_operations.getdir, nullptr);
  EXPECT_EQ(fs_operations.lock, nullptr);
  EXPECT_EQ(fs_operations.bmap, nullptr);
  EXPECT_EQ(fs_operations_size, 38 * sizeof(void*));
}

TEST_F(QormTest, FoldersLookChangedOnceNoListingRanForThreeSeconds) {
  build();
  const int64_t now = platform::unix_now();
  struct stat st{};
  qorm_.last_browse = now;
  ASSERT_EQ(fs_operations.getattr("/docs", &st), 0);
  EXPECT_EQ(st.st_mtime, 0);  // the stored time
  qorm_.last_browse = now - 10;
  ASSERT_EQ(fs_operations.getattr("/docs", &st), 0);
  EXPECT_GE(st.st_mtime, now);
  ASSERT_EQ(fs_operations.getattr("/docs/a.txt", &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);  // files keep theirs
}

TEST_F(QormTest, StatfsSendsTheDriveConnectedLineOnceAndReaddirAtAnOffsetDoesNotPull) {
  build();
  struct statvfs vs{};
  fs_operations.statfs("/", &vs);
  list("/");
  EXPECT_EQ(lines_.count("CORVALTINE_CONNECT_PROGRESS:drive_connected"), 1u);

  remote_->clear_calls();
  fs::fuse_file_info fi{};
  fs_operations.opendir("/pics", &fi);
  Listing l;
  fs_operations.readdir("/pics", &l, &Listing::fill, 1, &fi);
  fs_operations.releasedir("/pics", &fi);
  EXPECT_EQ(remote_->calls().size(), 0u);
}

TEST_F(QormTest, DeferredAuthorizationNeitherAuthorizesNorPulls) {
  qorm_.options["deferAuthorization"] = "";
  qorm_.options["remotePath"] = "";
  build();
  EXPECT_TRUE(remote_->calls().empty());
  // Not signed in yet: a name is not there (no listing failed).
  struct stat st{};
  EXPECT_EQ(fs_operations.getattr("/nothing.txt", &st), -ENOENT);
  EXPECT_TRUE(remote_->calls().empty());
}

TEST_F(QormTest, ASyncDriveCachesInTheMountPathAndDoesNotPull) {
  qorm_.sync_drive = 1;
  build();
  EXPECT_EQ(qorm_.database->cache_root(), "/mnt/drive");
  EXPECT_EQ(remote_->count(FakeConnection::Op::listdir), 0);
  EXPECT_EQ(remote_->count(FakeConnection::Op::ensure_authorization), 1);
}

TEST_F(QormTest, AnUnknownTypeIsRefusedAfterTheFolderAndDatabaseExist) {
  qorm_.options["type"] = "nosuch";
  qorm_.connection_factory = nullptr;
  EXPECT_EQ(qorm_.init(), -1);
  struct stat st {};
  EXPECT_EQ(::stat((platform::local_app_data() + "/Corvaltine/nosuch-" + id_ + "/qorm_files.db").c_str(), &st), 0);
  EXPECT_TRUE(lines_.lines().empty());
}

TEST_F(QormTest, TypeAndIdCannotLeaveTheCorvaltineFolder) {
  qorm_.options["id"] = "../../escape";
  qorm_.connection_factory = nullptr;
  qorm_.options["type"] = "nosuch";
  qorm_.init();
  EXPECT_EQ(qorm_.drive_folder, platform::local_app_data() + "/Corvaltine/nosuch-.._.._escape");
}

}  // namespace
