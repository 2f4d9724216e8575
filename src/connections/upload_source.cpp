#include "connections/upload_source.h"

#include <chrono>

#include "core/cache_fd.h"
#include "platform/clock.h"

void UploadSource::wait_for_more() { platform::sleep_for(std::chrono::seconds(1)); }

namespace {

// A cache file, read with positioned reads; a file still being written is followed to its end.
class CacheFDSource : public UploadSource {
 public:
  explicit CacheFDSource(std::shared_ptr<CacheFD> fd) : fd_(std::move(fd)) {}
  int64_t read_at(int64_t offset, char* buffer, int64_t length) override {
    const int64_t got = fd_->read_at(offset, buffer, length);
    if (got > 0) fd_->set_uploading(1);
    return got;
  }
  bool more_may_come() override { return fd_->more_may_come(); }
  int32_t mtime() override { return static_cast<int32_t>(fd_->mtime()); }
  void sent_up_to(int64_t offset) override { fd_->set_position(offset); }
  void wait_for_more() override { fd_->wait_for_more(nullptr, 1000); }

 private:
  std::shared_ptr<CacheFD> fd_;
};

}  // namespace

std::unique_ptr<UploadSource> upload_source_for(std::shared_ptr<CacheFD> fd) {
  if (!fd) return nullptr;
  return std::make_unique<CacheFDSource>(std::move(fd));
}
