// Volume statistics from the stored quota of the remote account, refreshed in the background.
#include <sys/statvfs.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/connection.h"
#include "core/log.h"
#include "core/thread_pool.h"
#include "fs/files_db.h"
#include "fs/working_copy.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kFragment = 10240;
constexpr uint64_t kMaxBlocks = uint64_t{1} << 30;  // 10 TiB of fragments
constexpr int64_t kRefreshSeconds = 180;
constexpr uint64_t kVolumeId = 0x51524d31;  // stable: the driver side shows it as the serial number

}  // namespace

void WorkingCopy::refresh_quota() {
  try {
    if (connection_ == nullptr) return;
    auto [available, total] = connection_->get_quota();
    if (static_cast<int64_t>(available) == -1) return;
    database_->set_quota({static_cast<int64_t>(available), static_cast<int64_t>(total)});
  } catch (const std::exception& e) {
    core::info_log()->info("Quota refresh failed: %v", e.what());
  }
}

int WorkingCopy::statfs_(const std::string&, struct statvfs* stat) {
  std::lock_guard lock(stat_mutex_);
  const int64_t now = platform::unix_now();
  if (now <= last_stat_time_ + kRefreshSeconds) {
    *stat = volume_stat_;
    return 0;
  }
  volume_stat_ = {};
  volume_stat_.f_bsize = kFragment;
  volume_stat_.f_frsize = kFragment;
  volume_stat_.f_blocks = volume_stat_.f_bfree = volume_stat_.f_bavail = kMaxBlocks;
  volume_stat_.f_fsid = kVolumeId;
  volume_stat_.f_namemax = 255;
  if (connection_ != nullptr && connection_->authorized) {
    try {
      auto quota = database_->get_quota();
      if (quota.first == -1) {
        auto [available, total] = connection_->get_quota();
        quota = {static_cast<int64_t>(available), static_cast<int64_t>(total)};
        database_->set_quota(quota);
      } else if (pool != nullptr) {
        pool->enqueue([this] { refresh_quota(); });
      }
      if (quota.first != -1) {
        volume_stat_.f_blocks = std::min<uint64_t>(volume_stat_.f_blocks, static_cast<uint64_t>(quota.second) / kFragment);
        volume_stat_.f_bfree = std::min<uint64_t>(volume_stat_.f_bfree, static_cast<uint64_t>(quota.first) / kFragment);
        volume_stat_.f_bavail = volume_stat_.f_bfree;
      }
    } catch (const std::exception& e) {
      core::info_log()->info("Quota query failed: %v", e.what());
    }
  }
  last_stat_time_ = static_cast<int32_t>(now);
  *stat = volume_stat_;
  return 0;
}
