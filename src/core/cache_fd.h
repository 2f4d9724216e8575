// `CacheFD`: the shared handle of one file in the local cache while it is open, written and uploaded,
// and `ReadStream`, the upload source that HTTP backends hand to libcurl.
//
// Every written byte lands in the cache file at its offset (positioned I/O, no shared file offset).
// An upload reads the file the same way. When an upload starts while the file is still open for
// writing, it "tails" the file: it sends what is present, then waits for the writer to add more until
// the writer is done (`attach_tail`, `more_may_come`, `wait_for_more`). The older chunk-queue vocabulary
// (`has_queue`, `queued_bytes`, `read_queued`) is kept and means the same tail of the cache file, so a
// crash or a failed upload never loses what was written: it is all in the cache file.
//
// Ownership: the CacheFD owns its descriptor and closes it when the last shared reference goes, so a
// descriptor number is never reused while an upload or a reader still holds the handle.
//
// Thread-safety: every member may be called from any thread. The recursive mutex guards the fields;
// file transfers (pread/pwrite) run outside it. Lock order: a `ReadStream`'s mutex, then the CacheFD's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CacheFD {
 public:
  // Takes ownership of `fd` (-1 for none). `path` is the cache file's name or path, for logs.
  explicit CacheFD(int fd = -1, std::string path = std::string());
  ~CacheFD();
  CacheFD(const CacheFD&) = delete;
  CacheFD& operator=(const CacheFD&) = delete;

  // ---- Descriptor and registry bookkeeping
  int get_fd() const;
  // Replaces the descriptor (closing an earlier one it owned).
  void set_fd(int fd);
  std::string path() const;
  void set_path(std::string path);
  // Number of open file handles sharing this CacheFD; `add_open` returns the new count.
  int add_open(int delta = 1);
  int open_count() const;
  // A file made by this open whose row may lag its length until its last writer closes: the cache file
  // carries kGrowingMode meanwhile, so that a start after the process ended takes the length from it.
  bool growing() const { return growing_.load(); }
  void set_growing(bool value) { growing_ = value; }

  // ---- Positioned I/O on the cache file (or the memory buffer when one is set)
  // Current length of the cache file (the memory buffer's length with one); 0 when it cannot be read.
  int64_t file_size() const;
  // Up to `length` bytes at `offset`; the count read (0 at the end), or -1 with errno set.
  int64_t pread(char* buffer, int64_t length, int64_t offset) const;
  // Writes all `length` bytes at `offset` (short writes are continued); raises `bytes_present` to the
  // end of the write when larger and wakes a tailing upload. The count written, or -1 with errno set.
  int64_t pwrite(const char* buffer, int64_t length, int64_t offset);
  // Sets the cache file's length; 0 or -errno. Lowers `bytes_present` to it when larger.
  int truncate(int64_t length);

  // ---- Fields
  int64_t bytes_present() const;
  void set_bytes_present(int64_t n);
  int64_t mtime() const;
  void set_mtime(int64_t t);
  int64_t read_position() const;
  void set_position(int64_t p);
  int uploading() const;
  void set_uploading(int value);
  // Sleeps up to `d` (through the clock), ending early once an upload has started; whether one has.
  bool wait_uploading(std::chrono::nanoseconds d);
  int upload_failed() const;
  void set_failed(int value);
  // Counts every write; an upload that remembers it at its start can tell whether the file changed.
  uint64_t generation() const { return generation_.load(); }
  // Content held in memory instead of the cache file (read-only uploads of inline content).
  void set_memory_buffer(std::shared_ptr<const std::string> content);

  // ---- Tailing upload (the writer still has the file open)
  // Called by the upload operation before the transfer (it holds an open of its own): the upload will
  // follow the file until the writer is done. Sets uploading to 1. When no other handle is open the
  // writer is already done.
  void attach_tail();
  // Ends tailing (after the upload, whatever its outcome).
  void detach_tail();
  bool has_queue() const;  // tailing
  // Set by the release path when the last writing handle goes; wakes a waiting upload.
  void set_done_writing(int value);
  int done_writing() const;
  // True while tailing and the writer may still add bytes: a read of 0 then means "wait", not "end".
  bool more_may_come() const;
  // Returns when bytes were added, writing is done, `*cancel` is set, or after about `max_ms`.
  void wait_for_more(const bool* cancel = nullptr, int max_ms = 1000);
  // Bytes written past the read position (while tailing; 0 otherwise).
  int64_t queued_bytes() const;
  // Reads up to `n` bytes at the read position (up to `bytes_present`) and advances it; the count, 0
  // when nothing is there yet, -1 on a read error.
  int64_t read_queued(char* buffer, int64_t n);

  // Copies up to `length` present bytes at `offset` (never past `bytes_present`): the count, 0 when
  // nothing is there yet or at the end, -1 when the file cannot be read. For backends that stream.
  int64_t read_at(int64_t offset, char* buffer, int64_t length) const;

  // Lower-case hex SHA-1 of the first `bytes_present` bytes (hashed outside the mutex).
  std::string sha1() const;

  // Held while the file system fills missing content in from the remote side or changes the file's
  // length, so that a fill never lands over bytes a writer has put there. Not held during plain
  // reads and writes of content that is already local.
  std::mutex& fill_mutex() { return fill_mutex_; }

 private:
  // One field read or written under mutex_.
  template <typename T>
  T locked_get(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <typename T>
  void locked_set(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = value;
  }

  mutable std::recursive_mutex mutex_;
  std::atomic<bool> growing_{false};
  std::condition_variable_any more_cv_;  // writes, done writing, detach
  int fd_ = -1;
  std::string path_;
  int open_count_ = 0;
  int uploading_ = 0;
  int done_writing_ = 0;
  int tailing_ = 0;
  int upload_failed_ = 0;
  int64_t mtime_ = 0;
  int64_t bytes_present_ = 0;
  int64_t read_position_ = 0;
  std::shared_ptr<const std::string> memory_;
  std::atomic<uint64_t> generation_{0};
  std::mutex fill_mutex_;
};

// The body of an upload: `prefix`, then the CacheFD's content from its read position, then `suffix`,
// with at most `limit` content bytes (0: no limit). A set `*cancel_flag` aborts the transfer. Set the
// public fields before the transfer starts; the callbacks then own them.
//
// Thread-safety: the callbacks lock the stream's mutex; one transfer uses a stream at a time.
class ReadStream {
 public:
  ReadStream(std::string path, bool* cancel_flag);
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  // libcurl's read callback: the count copied, 0 at the end, CURL_READFUNC_ABORT on cancel or when the
  // cached content cannot be read (never a silently short body).
  size_t read(char* buffer, size_t n);
  // libcurl's seek callback: only a rewind to the start of the body (prefix, content from where this
  // stream began, suffix) is possible.
  int seek(int64_t offset, int origin);

  int32_t last_progress = 0;
  std::string prefix;
  std::string suffix;
  std::shared_ptr<CacheFD> fd;
  uint64_t limit = 0;
  uint64_t bytes_sent = 0;
  bool* cancel_flag = nullptr;
  bool content_exhausted = false;
  std::string path;

 private:
  bool cancelled() const { return cancel_flag != nullptr && *cancel_flag; }
  // Content bytes still allowed by `limit`, capped at `n`.
  uint64_t allowed(uint64_t n) const;
  void begin_locked();

  std::mutex mutex_;
  bool begun_ = false;
  std::string original_prefix_;
  std::string original_suffix_;
  int64_t start_position_ = 0;
};

// The libcurl callbacks over a `ReadStream*` passed as user data.
size_t ReadStreamCallback(char* buffer, size_t size, size_t count, void* stream);
int ReadStreamSeekCallback(void* stream, int64_t offset, int origin);
