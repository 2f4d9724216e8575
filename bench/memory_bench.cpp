// What the drive keeps in memory per known entry: a cold walk of 300 folders of 1,000 files merged into
// FILES (as a `find` over the mount does), and the in-memory table alone with the same rows. The counters
// are the growth of the heap in use (mallinfo2) and of the resident set (/proc/self/statm) per entry.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/file_table.h"
#include "fs/files_db.h"

namespace {

constexpr int kFolders = 300;
constexpr int kPerFolder = 1000;
constexpr double kEntries = double(kFolders) * kPerFolder + kFolders;

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t resident() {
  long pages = 0, rss = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(rss) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::string folder_name(int f) { return "folder-" + std::to_string(f); }

// A folder's listing as an SFTP server gives it: names, sizes, times; no ids.
std::vector<RepoObject> listing(int n) {
  std::vector<RepoObject> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    RepoObject r;
    r.name = "document-" + std::to_string(100000 + i) + ".txt";
    r.size = 1000 + i;
    r.mtime = 1600000000 + i;
    r.atime = r.mtime;
    r.permissions = 0755;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RepoObject> top_listing() {
  std::vector<RepoObject> top;
  for (int f = 0; f < kFolders; ++f) {
    RepoObject d;
    d.name = folder_name(f);
    d.isdir = 1;
    d.mtime = 1600000000;
    d.permissions = 0755;
    top.push_back(std::move(d));
  }
  return top;
}

void report(benchmark::State& state, size_t heap_before, size_t rss_before) {
  state.counters["heap_B_per_entry"] = double(heap_in_use() - heap_before) / kEntries;
  state.counters["rss_B_per_entry"] = double(resident() - rss_before) / kEntries;
}

// FilesDB with its SQLite file: the first listing of every folder, one after another.
void BM_KnownEntriesFilesDB(benchmark::State& state) {
  for (auto _ : state) {
    char tmpl[] = "/tmp/qorm-memory-bench-XXXXXX";
    const std::string folder = ::mkdtemp(tmpl);
    malloc_trim(0);
    const size_t heap = heap_in_use(), rss = resident();
    {
      FilesDB db(folder, folder + "/", "/mnt/bench", nullptr, FilesDB::Options{});
      db.merge_listing("", top_listing());
      for (int f = 0; f < kFolders; ++f) db.merge_listing("/" + folder_name(f), listing(kPerFolder));
      malloc_trim(0);
      report(state, heap, rss);
      if (db.table("FILES").size() != size_t(kEntries) + 2) state.SkipWithError("rows missing");
    }
    std::filesystem::remove_all(folder);
  }
}
BENCHMARK(BM_KnownEntriesFilesDB)->Unit(benchmark::kMillisecond)->Iterations(1);

// The in-memory table alone, holding the rows the merge stores.
void BM_KnownEntriesTable(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const size_t heap = heap_in_use(), rss = resident();
    {
      FileTable table;
      for (RepoObject& d : top_listing()) {
        d.path = "/" + d.name;
        table.set(d.path, d);
      }
      for (int f = 0; f < kFolders; ++f) {
        const std::string parent = "/" + folder_name(f);
        for (RepoObject& e : listing(kPerFolder)) {
          e.path = parent + "/" + e.name;
          table.set(e.path, e);
        }
      }
      malloc_trim(0);
      report(state, heap, rss);
      if (table.size() != size_t(kEntries)) state.SkipWithError("rows missing");
    }
  }
}
BENCHMARK(BM_KnownEntriesTable)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
