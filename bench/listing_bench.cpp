// Listing a folder of 100,000 entries: merging the remote listing into FILES (one transaction) and
// handing the folder out through the working copy's readdir.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/files_db.h"
#include "fs/working_copy.h"

namespace {

constexpr int kEntries = 100000;

std::vector<RepoObject> listing(int n, int32_t mtime) {
  std::vector<RepoObject> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    RepoObject r;
    r.name = "file-" + std::to_string(i) + ".dat";
    r.id = "id-" + std::to_string(i);
    r.parent_id = "big-id";
    r.size = i;
    r.mtime = mtime;
    r.permissions = 0755;
    out.push_back(std::move(r));
  }
  return out;
}

struct Drive {
  Drive() {
    char tmpl[] = "/tmp/qorm-listing-bench-XXXXXX";
    folder = ::mkdtemp(tmpl);
    db = std::make_unique<FilesDB>(folder, folder + "/", "/mnt/bench", nullptr, FilesDB::Options{});
  }
  ~Drive() {
    db.reset();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  std::unique_ptr<FilesDB> db;
};

// First listing of the folder: every entry is new.
void BM_MergeNewListing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Drive drive;
    auto entries = listing(kEntries, 1600000000);
    state.ResumeTiming();
    drive.db->merge_listing("/big", std::move(entries));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MergeNewListing)->Unit(benchmark::kMillisecond)->Iterations(3);

// A later listing with nothing changed.
void BM_MergeUnchangedListing(benchmark::State& state) {
  Drive drive;
  drive.db->merge_listing("/big", listing(kEntries, 1600000000));
  for (auto _ : state) {
    state.PauseTiming();
    auto entries = listing(kEntries, 1600000000);
    state.ResumeTiming();
    drive.db->merge_listing("/big", std::move(entries));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MergeUnchangedListing)->Unit(benchmark::kMillisecond)->Iterations(3);

int count_entry(void* buf, const char*, const struct stat*, int64_t) {
  ++*static_cast<int64_t*>(buf);
  return 0;
}

// A cold walk of a tree: the first listing of each of 1,500 folders of 100 files, one after another. Each
// merge should cost what its folder holds, not what the drive knows already: the counters compare the
// first 250 folders with the last 250.
void BM_MergeColdWalk(benchmark::State& state) {
  constexpr int kFolders = 1500;
  constexpr int kPerFolder = 100;
  constexpr int kSpan = 250;
  for (auto _ : state) {
    Drive drive;
    std::vector<RepoObject> top;
    for (int f = 0; f < kFolders; ++f) {
      RepoObject d;
      d.name = "folder-" + std::to_string(f);
      d.id = "folder-id-" + std::to_string(f);
      d.isdir = 1;
      d.mtime = 1600000000;
      top.push_back(std::move(d));
    }
    drive.db->merge_listing("", std::move(top));
    double first = 0, last = 0;
    for (int f = 0; f < kFolders; ++f) {
      const auto start = std::chrono::steady_clock::now();
      drive.db->merge_listing("/folder-" + std::to_string(f), listing(kPerFolder, 1600000000));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (f < kSpan) first += ms;
      if (f >= kFolders - kSpan) last += ms;
    }
    state.counters["ms_per_folder_first"] = first / kSpan;
    state.counters["ms_per_folder_last"] = last / kSpan;
  }
}
BENCHMARK(BM_MergeColdWalk)->Unit(benchmark::kMillisecond)->Iterations(1);

// opendir + readdir from offset 0 + releasedir over the merged rows.
void BM_ReaddirBigFolder(benchmark::State& state) {
  Drive drive;
  drive.db->merge_listing("/big", listing(kEntries, 1600000000));
  WorkingCopy wc(drive.folder, drive.db.get(), {});
  for (auto _ : state) {
    fs::fuse_file_info fi{};
    wc.opendir_("/big", &fi);
    int64_t n = 0;
    wc.readdir_("/big", &n, &count_entry, 0, &fi);
    wc.releasedir_(&fi);
    if (n != kEntries + 2) state.SkipWithError("short listing");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReaddirBigFolder)->Unit(benchmark::kMillisecond);

}  // namespace
