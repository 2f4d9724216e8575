// FilesDB at folder sizes of 100,000 rows: the batch upsert a listing merge makes, and listing one
// folder (large, or small inside a large table) from the database.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fs/files_db.h"

namespace {

constexpr int kRows = 100000;

std::string temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qorm-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

RepoObject row(const std::string& folder, int i, int generation) {
  RepoObject r;
  r.name = "file_" + std::to_string(i) + ".txt";
  r.path = folder + "/" + r.name;
  r.id = "id-" + std::to_string(i);
  r.parent_id = "parent";
  r.size = 1000 + i + generation;
  r.mtime = 1700000000 + generation;
  r.permissions = 0644;
  return r;
}

void fill(FilesDB& db, const std::string& folder, int count, int generation) {
  FilesDB::Transaction batch(db);
  for (int i = 0; i < count; ++i) {
    RepoObject r = row(folder, i, generation);
    db.put(r.path, r, true);
  }
}

// A drive with a 100,000-row folder "/big", 100,000 rows spread over 1,000 other folders, and a
// 10-row folder "/small".
struct Drive {
  Drive() : folder(temp_folder()) {
    db = std::make_unique<FilesDB>(folder + "/d", folder + "/d/", "/mnt", nullptr, FilesDB::Options{});
    fill(*db, "/big", kRows, 0);
    FilesDB::Transaction batch(*db);
    for (int i = 0; i < kRows; ++i) {
      RepoObject r = row("/other" + std::to_string(i % 1000), i, 0);
      db->put(r.path, r, true);
    }
    for (int i = 0; i < 10; ++i) {
      RepoObject r = row("/small", i, 0);
      db->put(r.path, r, true);
    }
  }
  ~Drive() {
    db.reset();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  std::unique_ptr<FilesDB> db;
};

Drive& drive() {
  static Drive d;
  return d;
}

void BM_BatchInsert100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string folder = temp_folder();
    auto db = std::make_unique<FilesDB>(folder + "/d", folder + "/d/", "/mnt", nullptr, FilesDB::Options{});
    state.ResumeTiming();
    fill(*db, "/big", kRows, 0);
    state.PauseTiming();
    db.reset();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BatchInsert100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BatchUpdate100k(benchmark::State& state) {
  Drive& d = drive();
  int generation = 1;
  for (auto _ : state) fill(*d.db, "/big", kRows, generation++);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BatchUpdate100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListDir100k(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) {
    auto listing = d.db->list_dir("/big");
    if (listing.second.size() != kRows + 2) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ListDir100k)->Unit(benchmark::kMillisecond)->Iterations(10);

// Must not grow with the table: a small folder in a 200,000-row table.
void BM_ListSmallFolderInLargeTable(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) {
    auto listing = d.db->list_dir("/small");
    if (listing.second.size() != 12) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_ListSmallFolderInLargeTable)->Unit(benchmark::kMicrosecond);

void BM_GetHit(benchmark::State& state) {
  Drive& d = drive();
  int i = 0;
  for (auto _ : state) {
    auto r = d.db->get("/big/file_" + std::to_string(i++ % kRows) + ".txt");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetHit);

// One committed row change, as a write call of a file makes it.
void BM_PendingPutCommitted(benchmark::State& state) {
  Drive& d = drive();
  RepoObject r = row("/small", 0, 0);
  r.operation = "write";
  for (auto _ : state) {
    ++r.size;
    d.db->put(r.path, r, false);
  }
}
BENCHMARK(BM_PendingPutCommitted)->Unit(benchmark::kMicrosecond);

}  // namespace
