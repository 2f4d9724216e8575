// Reads of file contents through the working copy, against reading the cache file directly.
//
// BM_CacheFileDirect: sequential pread of a 64 MiB cache file in pieces of the argument's size (the
// ceiling any cached read can reach). BM_WarmRead: the same bytes through the read entry of
// `fs_operations` of a drive built by Qorm::init (row lookup, handle lookup, positioned read); it
// should stay at 70 % of the direct figure or better. BM_ColdRead: the first read of a 16 MiB
// file that is not cached, which fills the cache file from the remote side in pieces; the counter
// "fetched_per_byte" is the number of bytes the remote side handed over per byte of the file (1:
// every byte crosses memory once, never a whole-file buffer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/cache_fd.h"
#include "core/connection.h"
#include "fs/files_db.h"
#include "fs/fs_operations.h"
#include "fs/qorm.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kWarmSize = 64 << 20;
constexpr int64_t kColdSize = 16 << 20;

// A remote side that serves one generated file from memory.
class MemoryRemote : public Connection {
 public:
  explicit MemoryRemote(int64_t size) : content_(static_cast<size_t>(size)) {
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 131 + 7);
  }
  void ensure_authorization() override {}
  ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return RESULT_FAILURE; }
  ConnectionResult download(std::string, std::string, char* buffer, int64_t offset, int64_t length, int64_t,
                            int64_t* count) override {
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(length, static_cast<int64_t>(content_.size()) - offset));
    std::memcpy(buffer, content_.data() + offset, static_cast<size_t>(n));
    fetched += n;
    *count = n;
    return ConnectionResultSuccess();
  }
  void close_handle(std::string) override {}
  ConnectionResult mkdir(std::string, std::string, int32_t) override { return RESULT_FAILURE; }
  ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>, bool*) override {
    return RESULT_FAILURE;
  }
  ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
    return RESULT_FAILURE;
  }
  ConnectionResult remove(std::string, std::string, bool) override { return RESULT_FAILURE; }
  std::pair<uint64_t, uint64_t> get_quota() override { return {0, 0}; }
  std::string root_id() override { return "root"; }
  int64_t max_cache_filesize() override { return 1LL << 40; }
  int64_t max_cache_size() override { return 1LL << 40; }

  std::atomic<int64_t> fetched{0};

 private:
  std::vector<char> content_;
};

// A drive built by Qorm::init in a temporary folder (never the real home), with one file, "/f.bin",
// open through `fs_operations`.
struct Drive {
  Drive(int64_t size, bool cached) : clock(1000) {
    char tmpl[] = "/tmp/cache_read_bench.XXXXXX";
    folder = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", folder.c_str(), 1);
    platform::set_clock(&clock);  // the start-up's 2 s settling wait lasts 2 ms
    remote = new MemoryRemote(size);
    owned.reset(remote);
    qorm->options = {{"type", "memory"}, {"id", "bench"}, {"mountPath", "/mnt/bench"}, {"deferAuthorization", ""}};
    qorm->parent_out = &sink;
    qorm->connection_factory = [this](const std::string&, FilesDB*) -> std::unique_ptr<Connection> {
      return std::unique_ptr<Connection>(owned.release());
    };
    qorm->init();
    install_fuse_operations(qorm.get());
    RepoObject r;
    r.id = "f";
    r.size = size;
    qorm->database->put("/f.bin", r, true);
    fs_operations.open("/f.bin", &fi);
    if (cached) {
      std::vector<char> piece(1 << 20);
      for (int64_t off = 0; off < size; off += static_cast<int64_t>(piece.size())) {
        fs_operations.read("/f.bin", piece.data(), piece.size(), off, &fi);
      }
    }
  }
  ~Drive() {
    fs_operations.release("/f.bin", &fi);
    install_fuse_operations(nullptr);
    qorm.reset();
    platform::set_clock(nullptr);
    std::filesystem::remove_all(folder);
  }
  // Drops the cached content so that the next read is cold again.
  void forget() {
    RepoObject r = qorm->database->get("/f.bin").second;
    r.cached_size = 0;
    qorm->database->put("/f.bin", r, true);
    qorm->database->cache_files().find_fd(static_cast<int>(fi.fh))->truncate(0);
  }
  std::string cache_path() { return qorm->database->cache_files().cache_path("/f.bin"); }

  platform::ScaledClock clock;
  std::ostringstream sink;
  std::string folder;
  MemoryRemote* remote;
  std::unique_ptr<MemoryRemote> owned;
  fs::fuse_file_info fi{};
  std::unique_ptr<Qorm> qorm = std::make_unique<Qorm>();
};

void BM_CacheFileDirect(benchmark::State& state) {
  Drive drive(kWarmSize, true);
  const std::string path = drive.cache_path();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto piece = static_cast<size_t>(state.range(0));
  std::vector<char> buffer(piece);
  int64_t offset = 0;
  for (auto _ : state) {
    if (offset >= kWarmSize) offset = 0;
    benchmark::DoNotOptimize(::pread(fd, buffer.data(), piece, offset));
    offset += static_cast<int64_t>(piece);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(piece));
}
BENCHMARK(BM_CacheFileDirect)->Arg(4096)->Arg(65536)->Arg(131072);

void BM_WarmRead(benchmark::State& state) {
  Drive drive(kWarmSize, true);
  const auto piece = static_cast<size_t>(state.range(0));
  std::vector<char> buffer(piece);
  int64_t offset = 0;
  for (auto _ : state) {
    if (offset >= kWarmSize) offset = 0;
    benchmark::DoNotOptimize(fs_operations.read("/f.bin", buffer.data(), piece, offset, &drive.fi));
    offset += static_cast<int64_t>(piece);
  }
  if (drive.remote->fetched != kWarmSize) state.SkipWithError("warm reads went to the remote side");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(piece));
}
BENCHMARK(BM_WarmRead)->Arg(4096)->Arg(65536)->Arg(131072);

void BM_ColdRead(benchmark::State& state) {
  Drive drive(kColdSize, false);
  std::vector<char> buffer(131072);
  for (auto _ : state) {
    state.PauseTiming();
    drive.forget();
    state.ResumeTiming();
    benchmark::DoNotOptimize(fs_operations.read("/f.bin", buffer.data(), buffer.size(), 0, &drive.fi));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kColdSize);
  state.counters["fetched_per_byte"] =
      static_cast<double>(drive.remote->fetched) / static_cast<double>(kColdSize * state.iterations());
}
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond);

}  // namespace
