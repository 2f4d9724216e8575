// The working copy's file contents: open, create, read, write, flush, release, truncate and times.
//
// Contents live in the file's cache file. A file is "local" when its row's `cached_size` covers its
// `size` (and the cache file is that long). Reads of local bytes are served from the cache file;
// other reads fetch from the remote side, filling the cache file in (the whole file, or up to the
// end of the read) when the connection's limits allow, or straight into the caller's buffer when not.
// A write or a truncation first makes the affected content local, so an upload never sends a file
// with holes and a later fill never lands over written bytes (fills and length changes of one file
// hold its CacheFD's fill mutex and re-check the row under it).
//
// Row changes are made under the FILES mutex on the current row (never on a stale copy) and a change
// of pending state reaches the database file before the operation returns.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/cache_fd.h"
#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/network_state.h"
#include "fs/cache_files.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "fs/working_copy.h"
#include "platform/clock.h"

using pending_move::Op;
using pending_move::is_upload;
using pending_move::op_of;

namespace {


// The handle of a named stream or of a link file without a cache file: outside the descriptor range,
// so it can never be mistaken for an open cache file.
constexpr uint64_t kNoCacheHandle = (uint64_t{1} << 40) | 100;

constexpr int64_t kWholeFileBelow = 300'000'000;
constexpr int64_t kFillChunk = 4 << 20;
// A ranged request's share of a fill whose pieces come side by side: large enough that each request's own
// cost (sending, signing, the server finding the object) stays small beside its transfer.
constexpr int64_t kRangePiece = 16 << 20;
constexpr int kMaxLanes = 8;
// A read this far past the cached prefix still extends the prefix: the kernel's read-ahead sends a
// sequential reader's requests several at a time and out of order.
constexpr int64_t kFillAhead = 16 << 20;
// A prefix fill fetches this much beyond the read, so that a sequential reader's next requests are
// local and the transfer runs in large pieces.
constexpr int64_t kPrefixReadAhead = 16 << 20;
constexpr auto kFillPoll = std::chrono::milliseconds(1);
constexpr int kPressurePasses = 30;
constexpr auto kPressureStep = std::chrono::milliseconds(500);
constexpr char kFileIconStream[] = "com.corvaltine.fileIconID";

// Fetched whole (below the connection's largest cached file) because they are read all over.
const char* const kWholeFileTypes[] = {".pdf",  ".docx", ".phxproj", ".PHXPROJ", ".xlsx", ".xlsm", ".pptx", ".tiff",
                                       ".dna",  ".ndpa", ".ndpi",    ".fcs",     ".ims",  ".liff", ".bam",  ".tif",
                                       ".jpg",  ".png",  ".gif",     ".jpeg",    ".psd",  ".indd"};

struct Names {
  bool stream = false;
  std::string base;  // the file's path
  std::string name;  // the stream's name
};

Names split_stream(const std::string& path) {
  Names n;
  n.base = path;
  if (const size_t colon = path.find(':'); colon != std::string::npos && colon >= 1) {
    n.stream = true;
    n.base = path.substr(0, colon);
    n.name = path.substr(colon + 1);
    // "<folder>/com.corvaltine.*:stream" speaks of the folder.
    const std::string last = base_name(n.base);
    if (last.starts_with("com.corvaltine.")) n.base = n.base.substr(0, n.base.rfind('/'));
  }
  return n;
}

// An internet shortcut as cloud-drive listings make them (a Google document shows as "Plan.url"): only the
// name's own ending tells, never the same letters elsewhere in a path ("urls.py", "dir.url/a.txt").
bool is_link_name(const std::string& path) {
  const std::string name = base_name(path);
  return name.ends_with(".url") || name.ends_with(".webloc");
}

bool fetch_whole(const std::string& path, int64_t size, Connection* c) {
  if (size < kWholeFileBelow) return true;
  if (c == nullptr || size >= c->max_cache_filesize()) return false;
  return std::any_of(std::begin(kWholeFileTypes), std::end(kWholeFileTypes),
                     [&](const char* ext) { return path.find(ext) != std::string::npos; });
}

bool has_cache_file(const RepoObject& row) { return !row.cache_file.empty() && !is_inline_content(row.cache_file); }

// What a read needs of a row, without copying the whole record.
struct Extent {
  bool found = false;
  bool inline_content = false;
  int64_t size = 0;
  int64_t cached_size = 0;
};

// The bytes [0, end) are in the cache file (`row`: a RepoObject or an Extent). The handle's count was
// checked against the file's length when it was opened and follows every write since, so no system call
// is needed here.
template <class Row>
bool present(const Row& row, const CacheFD& h, int64_t end) {
  return row.cached_size >= end && h.bytes_present() >= end;
}

Extent extent(FilesDB& db, const std::string& path) {
  std::lock_guard lock(db.table_mutex("FILES"));
  const RepoObject* r = db.table("FILES").find(path);
  if (r == nullptr) return {};
  return {true, is_inline_content(r->cache_file), r->size, r->cached_size};
}

// Changes the current FILES row of `path` under the FILES mutex and stores it (pending changes are
// written through even without `persist`). False when the path has no row or `change` declines.
// With `stored`, put's result.
// `grown`: through `put_grown`, for a file whose cache file keeps its length.
template <class Change>
bool update_row(FilesDB& db, const std::string& path, Change change, bool persist, int* stored = nullptr,
                bool grown = false) {
  std::lock_guard lock(db.table_mutex("FILES"));
  auto [found, row] = db.get(path);
  if (!found || !change(row)) return false;
  const int rc = grown && !persist ? db.put_grown(path, row) : db.put(path, row, persist);
  if (stored != nullptr) *stored = rc;
  return true;
}

// Another client changed the remote file since its row was written: the row takes the remote size and
// time, and its content is fetched again from the start (into the same cache file), so that a reader
// never gets old and new bytes together. True when the row was renewed.
bool refresh_if_changed(FilesDB& db, Connection* c, const std::string& path) {
  if (c == nullptr || network_online.load() == 0) return false;
  RepoObject before;
  {
    std::lock_guard lock(db.table_mutex("FILES"));
    const RepoObject* r = db.table("FILES").find(path);
    // Local changes win over the remote side's until they are sent.
    if (r == nullptr || r->isdir || r->deleted || r->dirty != 0 || !r->operation.empty() ||
        is_inline_content(r->cache_file)) {
      return false;
    }
    before = *r;
  }
  RepoObject remote;
  // Asked where the remote side holds the file: a move of a folder above it may not be sent yet.
  if (!c->stat(pending_move::remote_location(db, path), before.id, remote).ok() || remote.isdir) return false;
  const bool same_time = !c->preserves_mtime || remote.mtime == before.mtime;
  if (remote.size == before.size && same_time) return false;
  const bool renewed = update_row(
      db, path,
      [&](RepoObject& current) {
        if (current.dirty != 0 || !current.operation.empty() || current.cache_file != before.cache_file ||
            current.size != before.size || current.mtime != before.mtime) {
          return false;
        }
        current.size = remote.size;
        current.mtime = remote.mtime;
        current.cached_size = 0;
        return true;
      },
      true);
  if (renewed) {
    core::info_log()->info("%v changed remotely (%v bytes, was %v): fetched again", path, remote.size, before.size);
  }
  return renewed;
}

// REQUIRES: the FILES mutex.
void mark_changed(FilesDB& db, RepoObject& row, Connection* c) {
  const int64_t now = platform::unix_now();
  row.mtime = static_cast<int32_t>(now);
  row.dirty = now;
  if (c != nullptr && c->preserves_mtime) row.last_poll = now;
  // A new change re-arms a file the remote side refused once.
  if (row.operation.empty() || op_of(row.operation) == Op::WriteError) {
    row.operation = "write";
  } else if (row.operation == "rename") {
    // The move stays pending and the content follows it (with no old path left, the content alone).
    const std::string source = db.find_rename_src(row.id).first;
    row.operation = source.empty() ? "write" : pending_move::rename_operation(source, '+');
  } else if (row.operation.starts_with("rename_from:")) {
    row.operation = pending_move::rename_operation(pending_move::rename_source(row.operation), '+');
  }
}

// Ends a fill of `row`'s cache file that reached `position` with `rc`: a failure against a remote file that
// changed becomes -ESTALE (the caller starts again from the new row); otherwise the row records the prefix.
int record_fill(FilesDB& db, Connection* c, const std::string& path, const RepoObject& row, int64_t position,
                int rc) {
  if (rc == -EIO && refresh_if_changed(db, c, path)) return -ESTALE;
  const std::string name = row.cache_file;
  const int64_t size = row.size;
  update_row(
      db, path,
      [&](RepoObject& current) {
        // A listing that replaced the content meanwhile owns the row now.
        if (current.cache_file != name || current.size != size || current.cached_size >= position) return false;
        current.cached_size = position;
        return true;
      },
      false);
  return rc;
}

// Where the remote side holds the file at `path` (its object `id`) to read it: where its pending moves
// leave it, unless an unanswered move call of an earlier process took it on already (the queue has not
// looked yet): then the name of those that holds a file.
std::string read_location(FilesDB& db, Connection* c, const std::string& path, const std::string& id) {
  const std::string at = pending_move::remote_location(db, path);
  if (at == path || c == nullptr) return at;
  const std::vector<std::string> sent = pending_move::sent_to(pending_move::find_placeholder(db, at).second);
  if (sent.empty()) return at;
  RepoObject found;
  if (c->stat(at, id, found).ok() && found.isdir == 0) return at;
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (c->stat(*it, id, found).ok() && found.isdir == 0) return *it;
  }
  return at;
}

// Brings the bytes [row.cached_size, end) of the file into its cache file. REQUIRES the handle's fill
// mutex. 0 when they are all there, -1 when the remote side forbids it, -EIO otherwise. What did
// arrive is recorded in the row either way. With `scratch` (kFillChunk bytes, the caller's to keep) each
// piece is written before the next is fetched, in the calling thread: a fill of one piece gains nothing
// from a writer beside it and need not allocate.
int fill(FilesDB& db, Connection* c, const std::string& path, const RepoObject& row, CacheFD& h, int64_t end,
         char* scratch = nullptr) {
  int64_t position = std::min(row.cached_size, h.file_size());
  if (position >= end) return 0;
  if (c == nullptr || network_online.load() == 0) return -EIO;
  const std::string id = row.download_url.empty() ? row.id : row.download_url.str();
  const int64_t chunk = std::min<int64_t>(kFillChunk, end - position);
  // Else two buffers: one chunk goes to the cache file while the next one downloads.
  std::unique_ptr<char[]> owned[2];
  char* buffers[2] = {scratch, scratch};
  if (scratch == nullptr) {
    for (int i = 0; i < 2; ++i) {
      owned[i].reset(new (std::nothrow) char[static_cast<size_t>(chunk)]);
      if (!owned[i]) return -EIO;
      buffers[i] = owned[i].get();
    }
  }
  int rc = 0;
  std::future<bool> writing;  // the write of the chunk before the current one
  int64_t writing_at = position;
  // Waits for the write in progress; on failure the prefix ends where that chunk began.
  auto written = [&] {
    if (!writing.valid() || writing.get()) return true;
    position = writing_at;
    rc = -EIO;
    return false;
  };
  const std::string remote = read_location(db, c, path, id);
  for (int current = 0; position < end; current ^= 1) {
    const int64_t want = std::min(chunk, end - position);
    int64_t got = 0;
    char* buffer = buffers[current];
    ConnectionResult r = c->download(remote, id, buffer, position, want, row.size, &got);
    if (!written()) break;
    if (r.code == RESULT_FORBIDDEN) {
      rc = -1;
      break;
    }
    got = std::clamp<int64_t>(got, 0, want);
    if (got > 0 && scratch != nullptr) {
      if (h.pwrite(buffer, got, position) != got) {
        rc = -EIO;
        break;
      }
    } else if (got > 0) {
      writing_at = position;
      writing = std::async(std::launch::async, [&h, buffer, got, at = position] { return h.pwrite(buffer, got, at) == got; });
    }
    position += got;
    if (got < want) {
      rc = -EIO;  // the remote file is shorter than its row says, or the transfer failed
      break;
    }
  }
  written();
  return record_fill(db, c, path, row, position, rc);
}

// Fills [row.cached_size, end()) as `fill` does, in pieces of kRangePiece bytes of which up to `lanes` are
// fetched side by side through `download_range` (piece n into `buffers[n % lanes]`). Each piece is written
// and recorded as soon as those before it are, while the next ones download; `end` is asked again before
// each new piece, so a reader that moves on keeps the lanes busy. A piece that fails ends the prefix where
// it begins, whatever came after it.
template <class End>
int fill_side_by_side(FilesDB& db, Connection* c, const std::string& path, const RepoObject& row, CacheFD& h,
                      End end, char* const* buffers, int lanes) {
  int64_t position = std::min(row.cached_size, h.file_size());
  if (position >= end()) return 0;
  if (c == nullptr || network_online.load() == 0) return -EIO;
  const std::string id = row.download_url.empty() ? row.id : row.download_url.str();
  const std::string remote = read_location(db, c, path, id);
  // The path's stream would only fetch again what the ranges bring.
  c->close_handle(remote);
  struct Piece {
    int64_t at = 0;
    int64_t want = 0;
    char* buffer = nullptr;
    int64_t got = 0;
    ConnectionResult result;
    std::future<void> done;
  };
  std::deque<Piece> window;  // in file order; its ends only change, so the pieces stay where they are
  int64_t next = position;
  uint64_t launched = 0;
  int rc = 0;
  while (rc == 0 && (!window.empty() || next < end())) {
    for (int64_t to = end(); static_cast<int>(window.size()) < lanes && next < to;) {
      Piece& p = window.emplace_back();
      p.at = next;
      p.want = std::min(kRangePiece, to - next);
      p.buffer = buffers[launched++ % static_cast<uint64_t>(lanes)];
      p.done = std::async(std::launch::async, [c, &remote, &id, &p] {
        p.result = c->download_range(remote, id, p.buffer, p.at, p.want, &p.got);
      });
      next += p.want;
    }
    Piece& p = window.front();
    p.done.get();
    const int64_t got = std::clamp<int64_t>(p.result.ok() ? p.got : 0, 0, p.want);
    if (p.result.code == RESULT_FORBIDDEN) {
      rc = -1;
    } else if (got > 0 && h.pwrite(p.buffer, got, position) != got) {
      rc = -EIO;
    } else {
      position += got;
      if (got < p.want) rc = -EIO;  // the remote file is shorter than its row says, or the request failed
    }
    window.pop_front();
    // A reader waiting for these bytes takes them now.
    if (rc == 0) record_fill(db, c, path, row, position, 0);
  }
  for (Piece& p : window) p.done.wait();
  return record_fill(db, c, path, row, position, rc);
}

// How many ranges of one file `c` reads side by side (1: it streams only).
int lanes_of(Connection* c) { return c == nullptr ? 1 : std::clamp(c->parallel_reads(), 1, kMaxLanes); }

}  // namespace

// The piece buffers of fills side by side (outside the anonymous namespace: the read-ahead keeps one).
class LaneBuffers {
 public:
  // At least `n` buffers of kRangePiece bytes; nullptr when memory runs out.
  char* const* get(int n) {
    while (static_cast<int>(owned_.size()) < n) {
      std::unique_ptr<char[]> b(new (std::nothrow) char[kRangePiece]);
      if (!b) return nullptr;
      pointers_.push_back(b.get());
      owned_.push_back(std::move(b));
    }
    return pointers_.data();
  }
  void clear() {
    owned_.clear();
    pointers_.clear();
  }

 private:
  std::vector<std::unique_ptr<char[]>> owned_;
  std::vector<char*> pointers_;
};

namespace {

// Fills the handle's file up to `end` for a reader: ranges side by side when the backend reads so and more
// than one range is missing, else `fill`. REQUIRES the handle's fill mutex.
int fill_for_read(FilesDB& db, Connection* c, const std::string& path, const RepoObject& row, CacheFD& h, int64_t end) {
  const int lanes = lanes_of(c);
  if (lanes > 1 && end - std::min(row.cached_size, h.file_size()) > kRangePiece) {
    LaneBuffers buffers;
    if (char* const* b = buffers.get(lanes)) {
      const int rc = fill_side_by_side(db, c, path, row, h, [end] { return end; }, b, lanes);
      if (rc != -EIO) return rc;
      // A range that failed is asked again through the path's stream, which retries what it can: the
      // reader gets an error only when that fails too.
      auto [found, now] = db.get(path);
      if (!found) return rc;
      return fill(db, c, path, now, h, std::min(end, now.size));
    }
  }
  return fill(db, c, path, row, h, end);
}

// Makes the first `end` bytes of the file local. 0, -1 (forbidden) or -EIO.
int make_local(FilesDB& db, Connection* c, const std::string& path, CacheFD& h, int64_t end) {
  std::lock_guard fill_lock(h.fill_mutex());
  int rc = -ESTALE;
  for (int attempt = 0; attempt < 2 && rc == -ESTALE; ++attempt) {
    auto [found, row] = db.get(path);
    if (!found) return -ENOENT;
    rc = fill(db, c, path, row, h, std::min(end, row.size));
  }
  return rc == -ESTALE ? -EIO : rc;
}

int read_stream(FilesDB& db, const Names& n, char* buffer, size_t size, int64_t offset) {
  auto [found, row] = db.get_entry(n.base);
  if (!found || offset != 0) return 0;
  std::string text;
  if (n.name.starts_with(kObjectIdStream)) {
    text = row.id;
  } else if (n.name.starts_with(kFileIconStream)) {
    text = std::to_string(row.sync_state);
  } else {
    return 0;
  }
  if (size < text.size()) return 0;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

// Reads `size` bytes (the part of the `asked` bytes that the file holds) from the cache file.
int read_local(CacheFD& h, char* buffer, size_t size, int64_t offset, size_t asked) {
  const int64_t got = h.pread(buffer, static_cast<int64_t>(size), offset);
  if (got != static_cast<int64_t>(asked)) {
    core::info_log()->info("Attempted to read: %v but only read: %v", asked, got);
  }
  if (got < 0) {
    core::info_log()->info("IO error");
    return -EIO;
  }
  return static_cast<int>(got);
}

}  // namespace

// Fills sequential readers' cache files ahead of them, one piece at a time and file after file, so
// that the transfer and the cache-file writes go on while the readers take the bytes already here.
// A file is left once it is filled to its target, closed, or a fill fails (the reader's own fill then
// meets the failure).
class WorkingCopy::ReadAhead {
 public:
  explicit ReadAhead(WorkingCopy& wc) : wc_(wc), thread_([this] { run(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void want(const std::string& path, const std::shared_ptr<CacheFD>& handle, int64_t target) {
    {
      std::lock_guard lock(mu_);
      Job& job = jobs_[handle.get()];
      const bool same = job.path == path && job.handle.lock() == handle;
      if (same && job.target >= target) return;
      job = {path, handle, same ? std::max(job.target, target) : target};
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    std::string path;
    std::weak_ptr<CacheFD> handle;
    int64_t target = 0;
  };

  void run() {
    std::unique_lock lock(mu_);
    const CacheFD* last = nullptr;
    while (true) {
      if (jobs_.empty()) {
        // Nothing to read ahead: the lanes' buffers go until the next file that wants them.
        lanes_.clear();
      }
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // The file after the one filled last: every reader gets its turn.
      auto it = jobs_.upper_bound(last);
      if (it == jobs_.end()) it = jobs_.begin();
      last = it->first;
      const Job job = it->second;
      lock.unlock();
      const bool more = step(job);
      lock.lock();
      it = jobs_.find(last);
      // A reader that asked for more meanwhile keeps its job.
      if (!more && it != jobs_.end() && it->second.target <= job.target) jobs_.erase(it);
    }
  }

  // Fills the next piece of the job's file; false when there is nothing more to do for it.
  bool step(const Job& job) {
    const std::shared_ptr<CacheFD> h = job.handle.lock();
    if (!h || h->open_count() <= 0) return false;
    std::lock_guard fill_lock(h->fill_mutex());
    auto [found, row] = wc_.database_->get(job.path);
    // The name may stand for another file by now (a move since the read): only this handle's own file.
    if (!found || !has_cache_file(row) || row.cache_file != h->path()) return false;
    const int64_t to = std::min(row.size, job.target);
    const int64_t from = std::min(row.cached_size, h->file_size());
    if (from >= to) return false;
    const int lanes = lanes_of(wc_.connection_);
    char* const* buffers = lanes > 1 && to - from > kFillChunk ? lanes_.get(lanes) : nullptr;
    if (buffers != nullptr) {
      // The end follows the reader's requests, up to a share that leaves other files their turn.
      const int64_t most = std::min(row.size, from + kPiecesPerStep * lanes * kRangePiece);
      int64_t step_end = to;
      auto end = [&] {
        std::lock_guard lock(mu_);
        if (auto it = jobs_.find(h.get()); it != jobs_.end()) step_end = std::max(step_end, it->second.target);
        return step_end = std::min(step_end, most);
      };
      return fill_side_by_side(*wc_.database_, wc_.connection_, job.path, row, *h, end, buffers, lanes) ==
                 0 &&
             step_end < std::min(row.size, job.target);
    }
    return fill(*wc_.database_, wc_.connection_, job.path, row, *h, std::min(to, from + kFillChunk), scratch_.get()) ==
               0 &&
           from + kFillChunk < to;
  }

  // Pieces of one file per step, in lanes of a backend that reads side by side: another file's turn comes
  // after them.
  static constexpr int kPiecesPerStep = 4;
  WorkingCopy& wc_;
  const std::unique_ptr<char[]> scratch_{new char[kFillChunk]};  // the worker's piece buffer
  // Made by a fill side by side, kept while there are files to read ahead (the worker's thread only).
  LaneBuffers lanes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const CacheFD*, Job> jobs_;  // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::thread thread_;
};

void WorkingCopy::StopReadAhead::operator()(ReadAhead* worker) const { delete worker; }

WorkingCopy::~WorkingCopy() { read_ahead_worker_.reset(); }

void WorkingCopy::fill_ahead(const std::string& path, const std::shared_ptr<CacheFD>& handle, int64_t end) {
  const int64_t ahead = read_ahead_.load();
  if (ahead <= 0 || connection_ == nullptr || network_online.load() == 0) return;
  ReadAhead* worker;
  {
    std::lock_guard lock(read_ahead_mutex_);
    if (!read_ahead_worker_) read_ahead_worker_.reset(new ReadAhead(*this));
    worker = read_ahead_worker_.get();
  }
  worker->want(path, handle, end + ahead);
}

int WorkingCopy::open_(const std::string& path, fs::fuse_file_info* fi) {
  if (split_stream(path).stream) {
    fi->fh = kNoCacheHandle;
    return 0;
  }
  int fd = database_->cache_files().open_fd(path, true);
  if (fd == -1) fd = database_->cache_files().open_fd(path, true);
  // The local disk's own answer: ENOSPC when it is full.
  if (fd == CacheFiles::kLocalFailure) return -errno;
  if (fd >= 0) {
    fi->fh = static_cast<uint64_t>(fd);
    // Content still to be fetched is fetched as the remote side holds it now; a file whose content is
    // all here is brought up to date by the listing of its folder.
    if (const Extent e = extent(*database_, path);
        e.found && !e.inline_content && (e.cached_size < e.size || e.size == 0)) {
      refresh_if_changed(*database_, connection_, path);
    }
    return 0;
  }
  if (is_link_name(path)) {
    fi->fh = kNoCacheHandle;
    return 0;
  }
  return -1;
}

int WorkingCopy::create_(const std::string& path, mode_t, fs::fuse_file_info* fi) {
  if (split_stream(path).stream) {
    fi->fh = kNoCacheHandle;
    return 0;
  }
  if (is_link_name(path)) return -1;
  if (connection_ != nullptr && !connection_->valid_name(path)) return -5;
  auto [parent_found, parent] = database_->get(parent_path(path));
  if (!parent_found || !parent.isdir) return -20;
  const int fd = database_->cache_files().create_fd(path, 0);
  if (fd == CacheFiles::kLocalFailure) return -errno;
  if (fd < 0) return -1;
  // The name ". " is accepted without creating anything: it gets no cache file.
  fi->fh = fd == 1 ? kNoCacheHandle : static_cast<uint64_t>(fd);
  return 0;
}

int WorkingCopy::flush_(const std::string& path) {
  // Pending work reached the database file when it changed; only what memory alone holds goes now.
  database_->save(path);
  return 0;
}

std::shared_ptr<CacheFD> WorkingCopy::unlinked_handle(const fs::fuse_file_info* fi) {
  if (fi == nullptr || fi->fh == kNoCacheHandle) return nullptr;
  return database_->cache_files().unlinked_fd(static_cast<int>(fi->fh));
}

std::string WorkingCopy::handle_path(const std::string& path, const fs::fuse_file_info* fi) {
  if (fi == nullptr || fi->fh == kNoCacheHandle || split_stream(path).stream) return path;
  return database_->cache_files().fd_path(static_cast<int>(fi->fh), path);
}

int WorkingCopy::release_(const std::string& opened, fs::fuse_file_info* fi) {
  if (fi->fh == kNoCacheHandle) return 0;
  const std::string path = handle_path(opened, fi);
  // The name may belong to another file by now: an unlinked handle only lets its descriptor go.
  if (unlinked_handle(fi)) return database_->cache_files().release_fd(path, static_cast<int>(fi->fh));
  // Every written byte is in the cache file already, so closing never waits for an upload; a tailing
  // upload learns from the open count that the writer is gone.
  flush_(path);
  const int rc = database_->cache_files().release_fd(path, static_cast<int>(fi->fh));
  if (connection_ != nullptr && database_->get(path).first) connection_->close_handle(path);
  return rc;
}

int WorkingCopy::read_(const std::string& opened, char* buffer, size_t size, int64_t offset,
                       fs::fuse_file_info* fi) {
  const std::string path = handle_path(opened, fi);
  int rc = read_attempt(path, buffer, size, offset, fi);
  if (rc == -ESTALE) rc = read_attempt(path, buffer, size, offset, fi);
  return rc == -ESTALE ? -5 : rc;
}

int WorkingCopy::read_attempt(const std::string& path, char* buffer, size_t size, int64_t offset,
                              fs::fuse_file_info* fi) {
  const Names names = split_stream(path);
  if (names.stream) return read_stream(*database_, names, buffer, size, offset);
  if (offset < 0) return -EINVAL;
  if (auto gone = unlinked_handle(fi)) {
    const int64_t got = gone->pread(buffer, static_cast<int64_t>(size), offset);
    return got < 0 ? -errno : static_cast<int>(got);
  }

  std::shared_ptr<CacheFD> handle =
      fi->fh == kNoCacheHandle ? nullptr : database_->cache_files().find_fd(static_cast<int>(fi->fh));
  if (offset < 0) return -EINVAL;
  // The common case first: bytes that are local already.
  if (const Extent e = extent(*database_, path); e.found && !e.inline_content && handle) {
    if (offset >= e.size || size == 0) return 0;
    const int64_t end = std::min<int64_t>(e.size, offset + static_cast<int64_t>(size));
    if (present(e, *handle, end)) {
      // A reader nearing the end of a filled prefix has the next part brought in before it gets there.
      if (e.cached_size < e.size && e.cached_size - end < read_ahead_.load() / 2 && connection_ != nullptr &&
          e.size <= connection_->max_cache_size()) {
        fill_ahead(path, handle, end);
      }
      return read_local(*handle, buffer, static_cast<size_t>(end - offset), offset, size);
    }
  }

  auto [found, row] = database_->get(path);
  if (!found) std::tie(found, row) = database_->get(path);
  if (found && is_inline_content(row.cache_file)) {
    if (offset != 0) return -5;
    const size_t n = std::min(size, row.cache_file.size());
    std::memcpy(buffer, row.cache_file.data(), n);
    return static_cast<int>(n);
  }
  if (!found) return -ENOENT;
  if (!handle) return -5;
  if (offset >= row.size || size == 0) return 0;
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), row.size - offset));
  const int64_t end = offset + static_cast<int64_t>(n);
  if (present(row, *handle, end)) return read_local(*handle, buffer, n, offset, size);

  if (network_online.load() == 0 || connection_ == nullptr) return -5;
  const bool cacheable = has_cache_file(row) && row.size <= connection_->max_cache_size();
  const bool whole = fetch_whole(path, row.size, connection_);
  if (cacheable && (whole || offset <= row.cached_size + kFillAhead)) {
    // Fill the cache file (the whole file, or its prefix up to the end of this read) in pieces; the
    // content never sits in memory whole.
    int rc;
    {
      std::unique_lock fill_lock(handle->fill_mutex(), std::try_to_lock);
      // Another fill (the read-ahead, mostly) may bring these bytes: they are read as soon as they are
      // here, not once that fill is over.
      while (!fill_lock.owns_lock()) {
        if (present(extent(*database_, path), *handle, end)) {
          return read_local(*handle, buffer, n, offset, size);
        }
        std::this_thread::sleep_for(kFillPoll);
        fill_lock.try_lock();
      }
      std::tie(found, row) = database_->get(path);
      if (!found) return -ENOENT;
      rc = fill_for_read(*database_, connection_, path, row, *handle,
                         whole ? row.size : std::min(row.size, end + kPrefixReadAhead));
    }
    if (rc == -1) return -1;
    if (rc == -ESTALE) return rc;
    if (rc == 0 && !whole) fill_ahead(path, handle, end);
    // The asked bytes are in the handle's file now (even if a listing replaced the row meanwhile).
    return rc == 0 ? read_local(*handle, buffer, n, offset, size) : -5;
  }

  // Not to be kept: the asked range goes straight into the caller's buffer.
  const std::string id = row.download_url.empty() ? row.id : row.download_url.str();
  int64_t got = 0;
  ConnectionResult r = connection_->download(read_location(*database_, connection_, path, id), id, buffer, offset,
                                             static_cast<int64_t>(n), row.size, &got);
  if (r.code == RESULT_FORBIDDEN) return -1;
  got = std::clamp<int64_t>(got, 0, static_cast<int64_t>(n));
  if (got < static_cast<int64_t>(n) && !r.ok() && refresh_if_changed(*database_, connection_, path)) return -ESTALE;
  if (got == 0 && !r.ok()) return -5;  // a failure is not an end of file
  return static_cast<int>(got);
}

int WorkingCopy::write_(const std::string& opened, const char* data, size_t size, int64_t offset,
                        fs::fuse_file_info* fi) {
  const std::string path = handle_path(opened, fi);
  const Names names = split_stream(path);
  if (names.stream) {
    if (names.name != kObjectIdStream) return -5;
    const std::string cache = database_->cache_files().cache_path(names.base);
    struct stat st {};
    if (cache.empty() || stat_file(cache, st) != 0) return 0;
    // The stream is a file of its own beside the cache file: the cache file's times stay as they were.
    return static_cast<int>(write_file(cache, kObjectIdStream, data, size));
  }

  if (auto gone = unlinked_handle(fi)) {
    // Its name and row are gone: the bytes live in the handle's cache file alone and never leave it.
    if (offset < 0) return -EINVAL;
    const int64_t written = gone->pwrite(data, static_cast<int64_t>(size), offset);
    return written < 0 ? -errno : static_cast<int>(written);
  }
  std::shared_ptr<CacheFD> handle =
      fi->fh == kNoCacheHandle ? nullptr : database_->cache_files().find_fd(static_cast<int>(fi->fh));
  auto [found, row] = database_->get(path);
  if (!found) return -ENOENT;
  if (!handle) return -5;
  if (offset < 0) return -EINVAL;

  // Hold the writer back while the cache is over its limits, so that uploads and trimming catch up;
  // not while an upload is reading this file.
  if (connection_ != nullptr && !handle->uploading()) {
    int sleeps = 0;
    for (int pass = 0; pass < kPressurePasses; ++pass) {
      if (database_->cache_files().cached_size() <= connection_->max_cache_size() &&
          row.cached_size <= connection_->max_cache_filesize()) {
        break;
      }
      // A file past the per-file limit is the queue's to take at once: it need not wait for its next pass.
      if (pass == 0 && row.cached_size > connection_->max_cache_filesize() && database_->work_waiting) {
        database_->work_waiting();
      }
      std::tie(found, row) = database_->get(path);
      ++sleeps;
      if (handle->wait_uploading(kPressureStep)) break;
    }
    if (sleeps == 10) core::http_log()->info("Slow digesting a block");
  }

  // The rest of the file must be here before it is changed, or its upload would carry holes.
  if (!present(row, *handle, row.size)) {
    const int rc = make_local(*database_, connection_, path, *handle, row.size);
    if (rc != 0) {
      core::http_log()->error("Cannot write %v: its content could not be fetched first", path);
      return rc == -1 ? -EACCES : -EIO;
    }
  }

  const int64_t written = handle->pwrite(data, static_cast<int64_t>(size), offset);
  if (written < 0) {
    const int error = errno;
    if (error == ENOSPC) database_->note_disk_full();
    return -error;
  }
  const int64_t end = offset + written;
  int stored = 0;
  update_row(
      *database_, path,
      [&](RepoObject& current) {
        current.size = std::max(current.size, end);
        current.cached_size = std::max(current.cached_size, end);
        mark_changed(*database_, current, connection_);
        return true;
      },
      false, &stored, handle->growing());
  handle->set_mtime(platform::unix_now());
  // Bytes whose row cannot reach the database file would be lost with the process: the writer is told.
  if (stored < 0 && database_->disk_full()) return -ENOSPC;
  return static_cast<int>(written);
}

int WorkingCopy::ftruncate_(const std::string& path, int64_t length, fs::fuse_file_info* fi) {
  if (auto gone = unlinked_handle(fi)) return length < 0 ? -EINVAL : gone->truncate(length);
  return truncate_(handle_path(path, fi), length);
}

int WorkingCopy::truncate_(const std::string& path, int64_t length) {
  if (path.find(':') != std::string::npos) return 0;
  auto [found, row] = database_->get(path);
  if (!found) return -ENOENT;
  if (row.isdir) return -EISDIR;
  if (length < 0) return -EINVAL;
  if (connection_ != nullptr && length > connection_->max_cache_filesize()) return -5;
  if (length == 0 && row.size == 0) return 0;

  const int fd = database_->cache_files().open_fd(path, true);
  std::shared_ptr<CacheFD> handle = fd < 0 ? nullptr : database_->cache_files().find_fd(fd);
  if (!handle) return -5;
  int rc = 0;
  {
    std::lock_guard fill_lock(handle->fill_mutex());
    std::tie(found, row) = database_->get(path);
    // The bytes that stay must be local first (none when the file becomes empty).
    if (found) rc = fill(*database_, connection_, path, row, *handle, std::min(length, row.size));
    if (rc == -ESTALE) {
      // Changed remotely meanwhile: the bytes that stay are those the remote side holds now.
      std::tie(found, row) = database_->get(path);
      if (found) rc = fill(*database_, connection_, path, row, *handle, std::min(length, row.size));
      if (rc == -ESTALE) rc = -EIO;
    }
    auto note = [&] {
      update_row(
          *database_, path,
          [&](RepoObject& current) {
            current.size = current.cached_size = length;
            mark_changed(*database_, current, connection_);
            return true;
          },
          true);
    };
    // A process that ends between the two steps leaves a whole truncation or none: a start takes a marked
    // file's length from its cache file, which is changed first, and cuts any other cache file to its
    // row's length. That row never claims bytes the cache file lacks: it goes first when the file
    // shrinks, last when it grows. Other threads see both steps or neither (the queue takes a row that
    // claims more than its file holds for content lost).
    std::lock_guard files_lock(database_->table_mutex("FILES"));
    const bool row_first = found && rc == 0 && !handle->growing() && length < handle->file_size();
    auto step_done = [&](int step) {
      if (length_step_done) length_step_done(step);
    };
    if (row_first) {
      note();
      step_done(1);
      rc = handle->truncate(length);
      if (rc == 0) step_done(2);
    } else if (found && rc == 0) {
      rc = handle->truncate(length);
      if (rc == 0) {
        step_done(1);
        note();
        step_done(2);
      }
    }
  }
  database_->cache_files().release_fd(path, fd);
  if (!found) return -ENOENT;
  if (rc != 0) return rc == -1 ? -EACCES : (rc == -EIO ? -5 : rc);
  database_->cache_files().cancel_upload(row.cache_file);
  return 0;
}

int WorkingCopy::utimens_(const std::string& path, const timespec* times) {
  int64_t mtime = platform::unix_now();
  if (times != nullptr) {
    if (times[1].tv_nsec == UTIME_OMIT) return 0;
    if (times[1].tv_nsec != UTIME_NOW) mtime = times[1].tv_sec;
  }
  auto [found, row] = database_->get(path);
  if (!found) return 0;
  // A file's new time reaches the remote side with an upload of the file (which carries the time), so
  // its content must be local; a file too large to keep in the cache only shows the time. A remote
  // side that stamps its own time on every upload would not keep it: the time stays here only.
  const bool keeps_times = connection_ == nullptr || connection_->preserves_mtime != 0;
  bool send = keeps_times && row.isdir == 0 && !row.deleted && !is_inline_content(row.cache_file) &&
              op_of(row.operation) != Op::Unlink && op_of(row.operation) != Op::RenameSrc;
  if (send && connection_ != nullptr && row.size > connection_->max_cache_filesize()) send = false;
  if (send && row.operation.empty()) {
    const int fd = database_->cache_files().open_fd(path, true);
    std::shared_ptr<CacheFD> handle = fd > 0 ? database_->cache_files().find_fd(fd) : nullptr;
    send = handle &&
           (present(row, *handle, row.size) || make_local(*database_, connection_, path, *handle, row.size) == 0);
    if (fd > 0) database_->cache_files().release_fd(path, fd);
  }
  const bool changed = update_row(
      *database_, path,
      [&](RepoObject& current) {
        if (send && current.isdir == 0 && current.cached_size >= current.size) {
          mark_changed(*database_, current, connection_);
        }
        // The remote time of the content known here, for the listings to tell a remote change from
        // this time (unless an upload has stamped it already).
        if (!keeps_times && current.isdir == 0) current.last_poll = std::max<int64_t>(current.last_poll, current.mtime);
        current.mtime = static_cast<int32_t>(mtime);
        if (!current.operation.empty() && current.dirty == 0) current.dirty = platform::unix_now();
        return true;
      },
      true);
  if (changed) {
    if (auto handle = database_->cache_files().find_fd_by_path(path)) handle->set_mtime(mtime);
  }
  return 0;
}
