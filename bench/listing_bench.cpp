// Listing a folder of 100,000 entries: merging the remote listing into FILES (one transaction) and
// handing the folder out through the working copy's readdir.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
