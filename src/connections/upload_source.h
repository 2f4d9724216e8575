// What an upload reads: the bytes of one file in the local cache, which may still be being written.
//
// Backends that stream a file to the remote side read it through this interface; the cache-file
// handle (`CacheFD`) supplies one through `upload_source_for`. One upload uses a source from one thread.
#pragma once

#include <cstdint>
#include <memory>

class CacheFD;

class UploadSource {
 public:
  virtual ~UploadSource() = default;
  // Copies up to `length` bytes at `offset` into `buffer`: the count (> 0), 0 when nothing is there
  // yet (or the end was reached), -1 when the file cannot be read.
  virtual int64_t read_at(int64_t offset, char* buffer, int64_t length) = 0;
  // True while the writer may still add bytes: a read of 0 then means "wait", not "end".
  virtual bool more_may_come() = 0;
  // The modification time (Unix seconds) the remote file is to carry.
  virtual int32_t mtime() = 0;
  // Progress: every byte before `offset` has been sent.
  virtual void sent_up_to(int64_t offset) {}
  // Lets the upload wait for more bytes without polling blindly: returns when bytes may have been
  // added or after about a second.
  virtual void wait_for_more();
};

// The source for a cache-file handle, or nullptr when the handle cannot supply one.
std::unique_ptr<UploadSource> upload_source_for(std::shared_ptr<CacheFD> fd);
