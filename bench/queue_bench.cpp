// The operation queue against the size of the drive: choosing the next operation (`next_op`), counting
// what remains (`pending_count`) and the idle pass, with 1,000 rows waiting to be sent among 0 to
// 100,000 clean rows. Each should cost in proportion to what waits, not to the rows the drive knows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/cache_fd.h"
#include "fakes/fake_connection.h"
#include "fs/files_db.h"
#include "fs/operation_queue.h"
#include "platform/clock.h"

namespace {

constexpr int kWaiting = 1000;

std::string temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qorm-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

RepoObject clean_row(const std::string& path, int i) {
  RepoObject r;
  r.name = path.substr(path.rfind('/') + 1);
  r.id = "id-" + std::to_string(i);
  r.parent_id = "parent";
  r.size = 4096;
  r.mtime = 1700000000;
  r.permissions = 0644;
  return r;
}

// `clean` rows spread over folders of 1,000, and `waiting` files written and settled, due for upload
// (or, with `waiting` 0, a drive that is up to date).
struct Drive {
  Drive(int clean, int waiting) : folder(temp_folder()) {
    db = std::make_unique<FilesDB>(folder + "/d", folder + "/d/", "/mnt", &remote, FilesDB::Options{});
    FilesDB::Transaction batch(*db);
    for (int i = 0; i < clean; ++i) {
      const std::string path = "/known" + std::to_string(i / 1000) + "/file_" + std::to_string(i) + ".txt";
      db->put(path, clean_row(path, i), true);
    }
    const int64_t settled = platform::unix_now() - 60;
    for (int i = 0; i < waiting; ++i) {
      const std::string path = "/new/file_" + std::to_string(i) + ".txt";
      RepoObject r = clean_row(path, i);
      r.id = "temp-" + std::to_string(i);
      r.operation = "write";
      r.dirty = settled;
      r.cached_size = r.size;
      db->put(path, r, true);
    }
    batch.commit();
    queue = std::make_unique<OperationQueue>(*db, remote);
  }
  ~Drive() {
    queue.reset();
    db.reset();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  fakes::FakeConnection remote;
  std::unique_ptr<FilesDB> db;
  std::unique_ptr<OperationQueue> queue;
};

Drive& drive(int clean, int waiting) {
  static std::map<std::pair<int, int>, std::unique_ptr<Drive>> drives;
  auto& d = drives[{clean, waiting}];
  if (!d) d = std::make_unique<Drive>(clean, waiting);
  return *d;
}

// The choice of one operation, released again so that every iteration chooses among the same rows.
void BM_NextOp(benchmark::State& state) {
  Drive& d = drive(static_cast<int>(state.range(0)), kWaiting);
  for (auto _ : state) {
    auto [path, row] = d.queue->next_op();
    if (path.empty()) state.SkipWithError("nothing chosen");
    d.queue->notify_processed(path);
  }
}
BENCHMARK(BM_NextOp)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_PendingCount(benchmark::State& state) {
  Drive& d = drive(static_cast<int>(state.range(0)), kWaiting);
  for (auto _ : state) {
    if (d.queue->pending_count() != kWaiting) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_PendingCount)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// What the idle worker does every 500 ms on a drive that is up to date.
void BM_IdlePass(benchmark::State& state) {
  Drive& d = drive(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    if (d.queue->run_once()) state.SkipWithError("work found");
  }
}
BENCHMARK(BM_IdlePass)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 1,000 files of 4 KiB written and settled, sent one pass at a time over the in-memory backend: the
// queue's own cost per upload (choice, status line, new ids, row writes) knowing 0 to 100,000 entries.
void BM_Uploads(benchmark::State& state) {
  const std::string content(4096, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Drive>(static_cast<int>(state.range(0)), 0);
    RepoObject folder;
    folder.name = "new";
    folder.isdir = 1;
    folder.id = d->remote.add_folder("/new");
    d->db->put("/new", folder, true);
    for (int i = 0; i < kWaiting; ++i) {
      const std::string path = "/new/file_" + std::to_string(i) + ".txt";
      const int fd = d->db->cache_files().create_fd(path, 0);
      if (fd <= 0 || d->db->cache_files().find_fd(fd)->pwrite(content.data(), 4096, 0) != 4096) std::abort();
      RepoObject r = d->db->get_entry(path).second;
      r.size = r.cached_size = 4096;
      r.dirty = platform::unix_now() - 60;
      d->db->put(path, r, true);
      d->db->cache_files().release_fd(path, fd);
    }
    state.ResumeTiming();
    int sent = 0;
    while (d->queue->run_once()) ++sent;
    state.PauseTiming();
    if (sent != kWaiting || d->queue->pending_count() != 0) state.SkipWithError("not every file was sent");
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWaiting);
}
BENCHMARK(BM_Uploads)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
