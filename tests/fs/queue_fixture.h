// A drive for the operation-queue tests: a real database file and cache folder, the working copy's
// name-space operations, the queue stepped pass by pass over the fake backend, a manual clock and a
// recording controlling application.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cache_fd.h"
#include "fakes/fake_connection.h"
#include "fakes/scripted_parent.h"
#include "fs/files_db.h"
#include "fs/operation_queue.h"
#include "fs/working_copy.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace queue_test {

class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock);
    parent = std::make_unique<fakes::ScriptedParent>();
    open();
  }
  void TearDown() override {
    close();
    parent.reset();
    platform::set_clock(nullptr);
  }

  void open(std::map<std::string, std::string> options = {}) {
    close();
    db = std::make_unique<FilesDB>(drive(), drive() + "/", "/mnt", &remote, options);
    wc = std::make_unique<WorkingCopy>(drive(), db.get(), options);
    wc->set_connection(&remote);
    queue = std::make_unique<OperationQueue>(*db, remote);
    queue->attach(*wc);
  }
  void close() {
    queue.reset();
    wc.reset();
    db.reset();
  }
  std::string drive() const { return dir.path() + "/sftp-1"; }

  // What the write path does: content into the cache file, the row marked for upload.
  void write(const std::string& path, const std::string& content, int64_t offset = 0) {
    auto [exists, current] = db->get(path);
    int fd = exists && !current.deleted ? db->cache_files().open_fd(path, true) : db->cache_files().create_fd(path, 0);
    ASSERT_GT(fd, 0) << path;
    auto handle = db->cache_files().find_fd(fd);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->pwrite(content.data(), static_cast<int64_t>(content.size()), offset),
              static_cast<int64_t>(content.size()));
    auto [found, row] = db->get_entry(path);
    ASSERT_TRUE(found);
    const int64_t end = offset + static_cast<int64_t>(content.size());
    row.size = std::max(row.size, end);
    row.cached_size = std::max(row.cached_size, end);
    row.mtime = static_cast<int32_t>(platform::unix_now());
    row.dirty = platform::unix_now();
    if (row.operation.empty() || row.operation == "write_error") row.operation = row.operation.empty() ? "write" : row.operation;
    db->put(path, row, true);
    db->cache_files().release_fd(path, fd);
  }
  // The same through the working copy's own calls (create or open, write, release).
  void write_through(const std::string& path, const std::string& content, int64_t offset = 0) {
    fs::fuse_file_info fi{};
    fi.flags = 2;
    auto [exists, current] = db->get(path);
    const int rc = exists && !current.deleted ? wc->open_(path, &fi) : wc->create_(path, 0644, &fi);
    ASSERT_EQ(rc, 0) << path;
    ASSERT_EQ(wc->write_(path, content.data(), content.size(), offset, &fi), static_cast<int>(content.size()));
    ASSERT_EQ(wc->release_(path, &fi), 0);
  }
  void mkdir(const std::string& path) { ASSERT_EQ(wc->mkdir_(path, 0755), 0) << path; }

  // Passes until nothing is eligible even after every wait has run out.
  void drain(int rounds = 40) {
    for (int i = 0; i < rounds; ++i) {
      clock.advance(std::chrono::seconds(90));
      int processed = 0;
      while (queue->run_once() && processed < 1000) ++processed;
      if (processed == 0) return;
    }
    ADD_FAILURE() << "the queue did not settle";
  }
  // Drains, and again past the longest retry wait while the row at `path` waits (a server error is
  // tried once a pass, the waits between its tries growing).
  void drain_while_waiting(const std::string& path, int rounds = 10) {
    drain();
    for (int i = 0; i < rounds && row(path).dirty != 0; ++i) {
      clock.advance(std::chrono::seconds(640));
      drain();
    }
  }
  RepoObject row(const std::string& path) { return db->get(path).second; }
  bool has_row(const std::string& path) { return db->get(path).first; }
  std::vector<std::string> lines_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : parent->lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  platform::ManualClock clock;
  testing_support::TempDir dir;
  fakes::FakeConnection remote;
  std::unique_ptr<fakes::ScriptedParent> parent;
  std::unique_ptr<FilesDB> db;
  std::unique_ptr<WorkingCopy> wc;
  std::unique_ptr<OperationQueue> queue;
};

}  // namespace queue_test
