// Fixtures for file-system tests over real components:
// - FilesDbFixture: a drive folder in a temporary directory with its metadata database;
// - QormDriveFixture: a whole drive built by Qorm::init over the fake backend and driven through
//   `fs_operations` as the driver side calls it, with a scaled clock and the controlling application's
//   lines recorded. Every test gets its own drive id, so its own drive folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fakes/fake_connection.h"
#include "fakes/line_sink.h"
#include "app/nativity.h"
#include "fs/files_db.h"
#include "fs/fs_operations.h"
#include "fs/qorm.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "support/test_env.h"

namespace drive_test {

class FilesDbFixture : public ::testing::Test {
 protected:
  FilesDbFixture() : drive_(dir_ / "drive") { ::mkdir(drive_.c_str(), 0755); }

  // (Re)opens the database of the drive folder over `connection` (may be null).
  void open_db(Connection* connection) {
    db_.reset();
    db_ = std::make_unique<FilesDB>(drive_, drive_ + "/", "/mnt/x", connection, FilesDB::Options{});
  }
  // Stores a row, in memory and in the file.
  void add(const std::string& path, const RepoObject& r) { ASSERT_GE(db_->put(path, r, true), 0); }

  testing_support::TempDir dir_;
  std::string drive_;
  fakes::FakeConnection connection_;  // for tests that open the database over a backend
  std::unique_ptr<FilesDB> db_;
};

class QormDriveFixture : public ::testing::Test {
 protected:
  // `clock_factor`: how much faster than real time the drive's clock runs.
  explicit QormDriveFixture(double clock_factor) : clock_(clock_factor) {
    platform::set_clock(&clock_);
    static int n = 0;
    id_ = std::to_string(++n) + "-" + std::to_string(::getpid());
    owned_ = std::make_unique<fakes::FakeConnection>();
    remote_ = owned_.get();
    qorm_.options = {{"type", "fake"}, {"id", id_}, {"mountPath", "/mnt/drive"}};
    qorm_.parent_out = &lines_.stream();
    qorm_.make_parent_channel = Nativity::make;
    qorm_.connection_factory = [this](const std::string& type, FilesDB*) -> std::unique_ptr<Connection> {
      if (type != "fake") return nullptr;
      return std::unique_ptr<Connection>(owned_.release());
    };
  }
  ~QormDriveFixture() override {
    install_fuse_operations(nullptr);
    platform::set_clock(nullptr);
  }

  // Builds the drive over what the test put in `remote_` and installs it behind `fs_operations`.
  void build() {
    ASSERT_EQ(qorm_.init(), 0);
    install_fuse_operations(&qorm_);
  }
  std::string drive_folder() const { return platform::local_app_data() + "/Corvaltine/fake-" + id_; }

  platform::ScaledClock clock_;
  std::string id_;
  fakes::LineSink lines_;
  fakes::FakeConnection* remote_;  // owned by the drive once built
  std::unique_ptr<fakes::FakeConnection> owned_;
  Qorm qorm_;  // last: destroyed first
};

}  // namespace drive_test
