// The test face of the stand-in kernel driver: submits raw driver requests to a mounted volume and reads
// their completions, and offers the file-system layer for typed sequences. The FUSE front-end submits
// through the same `Volume::submit`/`wait` calls.
#pragma once

#include <memory>
#include <optional>

#include "platform/kernel/driver.h"
#include "platform/kernel/file_system.h"

namespace kernel {

class Injector {
 public:
  // The volume currently mounted on storage `storage_id` (null volume when none).
  explicit Injector(uint32_t storage_id)
      : volume_(Driver::instance().volume(storage_id)), fs_(std::make_unique<FileSystem>(volume_)) {}

  bool attached() const { return volume_ != nullptr; }
  Volume& volume() { return *volume_; }
  FileSystem& fs() { return *fs_; }

  // A zeroed record of `type` from the calling process's identity.
  std::shared_ptr<Request> make(uint16_t type, uint16_t sub_kind = 0, uint32_t variant = 0) {
    auto r = std::make_shared<Request>();
    r->set<uint16_t>(0, type);
    r->set<uint16_t>(2, sub_kind);
    r->set<uint32_t>(4, variant);
    r->who = current_identity();
    return r;
  }
  void submit(const std::shared_ptr<Request>& r, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    volume_->submit(r, timeout);
  }
  DWORD wait(const std::shared_ptr<Request>& r) { return volume_->wait(r); }
  DWORD call(const std::shared_ptr<Request>& r, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return volume_->call(r, timeout);
  }

 private:
  std::shared_ptr<Volume> volume_;
  std::unique_ptr<FileSystem> fs_;
};

}  // namespace kernel
