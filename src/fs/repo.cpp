#include "fs/repo.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/connection.h"
#include "core/log.h"
#include "core/network_state.h"
#include "fs/files_db.h"
#include "fs/pending_move.h"
#include "platform/clock.h"
#include "platform/shell_notify.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kPullSpacing = 5;      // seconds between two listings of a folder
constexpr int64_t kRootExtraSpacing = 10;  // the root: 15 s in all
constexpr int kAttempts = 4;
constexpr auto kRetryPause = 500ms;
constexpr auto kPollPeriod = 200ms;
constexpr int64_t kHandoverDelay = 1;    // seconds a folder stays open before its background listing
constexpr auto kNotifyPeriod = 100ms;

std::string folder_key(const std::string& path) { return path == "/" ? std::string() : path; }

}  // namespace

// ---- LRUCache

void LRUCache::put(const std::string& key, int64_t value) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = value;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, value);
  index_[key] = order_.begin();
  if (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::optional<int64_t> LRUCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

int64_t LRUCache::get(const std::string& key) {
  auto v = find(key);
  if (!v) throw std::range_error("There is no such key in cache");
  return *v;
}

size_t LRUCache::size() {
  std::lock_guard lock(mutex_);
  return order_.size();
}

// ---- Repo

Repo::Repo(std::string drive_folder, std::string mount_path, FilesDB* database, Executor run_on_pool)
    : database_(database), run_on_pool_(std::move(run_on_pool)), drive_folder_(std::move(drive_folder)), mount_path_(std::move(mount_path)) {
  start();
}

Repo::~Repo() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (poll_thread_.joinable()) poll_thread_.join();
  if (notify_thread_.joinable()) notify_thread_.join();
  for (Background& b : background_) b.thread.join();
  // First-time listings run on the pool; wait for them too, they use this object.
  std::vector<std::shared_future<int>> running;
  {
    std::lock_guard lock(pull_mutex_);
    for (auto& [key, f] : first_pulls_) running.push_back(f);
  }
  for (auto& f : running) f.wait();
  save_listings(true);
}

void Repo::start() {
  poll_thread_ = std::thread([this] { poll_loop(); });
  notify_thread_ = std::thread([this] { notify_loop(); });
}

bool Repo::pause(std::chrono::nanoseconds d) {
  std::unique_lock lock(stop_mutex_);
  platform::wait_for(stop_cv_, lock, d, [this] { return stopping_; });
  return !stopping_;
}

int Repo::pull(const std::string& path) {
  std::string key = folder_key(path);
  auto [found, row] = database_->get(key);
  if (!found) {
    std::tie(found, row) = database_->get(path);
    key = path;
  }
  Connection* connection = connection_.load();
  std::shared_future<int> first_pull;
  {
    std::lock_guard lock(pull_mutex_);
    const bool listed = found && (row.last_poll != 0 || database_->listed_unsaved(key));
    if (connection == nullptr || connection->authorized == 0) return listed ? 0 : -1;
    const int64_t now = platform::unix_now();
    const std::optional<int64_t> last = last_pull_.find(key);
    if (last && *last == -1) {
      // A listing runs. When it is the folder's first, wait for it: its rows are not there yet.
      auto it = first_pulls_.find(key);
      if (it == first_pulls_.end()) return 0;
      first_pull = it->second;
    } else if (listed && last && now < *last + kPullSpacing) {
      // The spacing is of the folder's own listings: a folder never listed that took the name of one
      // listed lately (moved there once that one was removed) holds other things, and is listed now.
      return 0;
    } else {
      // Made here and never listed: nothing remote. A folder moved here is listed where the remote side
      // still holds it. No stamp: a folder that takes the name later (once this one is removed) is listed
      // at its first pull.
      if (found && row.dirty != 0 && row.last_poll == 0 && !pending_move::is_rename(row.operation)) return 0;
      last_pull_.put(key, now);
      if (!listed) {
        // Marked running before the task starts, so that a caller arriving meanwhile waits for it.
        last_pull_.put(key, -1);
        auto promise = std::make_shared<std::promise<int>>();
        first_pull = promise->get_future().share();
        first_pulls_[key] = first_pull;
        try {
          run_on_pool_([this, key, promise] {
            int rc = -1;
            try {
              rc = pull_task(key);
            } catch (...) {
            }
            {
              std::lock_guard inner(pull_mutex_);
              first_pulls_.erase(key);
            }
            promise->set_value(rc);
          });
        } catch (const std::exception& e) {
          first_pulls_.erase(key);
          last_pull_.put(key, 0);
          std::cerr << "Exception while pulling " << key << ": " << e.what() << std::endl;
          return -1;
        }
      }
    }
  }
  if (first_pull.valid()) return first_pull.get();

  // Listed before: its rows answer now; the poll loop lists it again in the background.
  std::lock_guard lock(handover_mutex_);
  handover_path_ = key.empty() ? "/" : key;
  handover_time_ = platform::unix_now();
  return 0;
}

void Repo::record_outcome(const std::string& path, int rc) {
  int64_t value = 0;
  if (rc == 0) value = platform::unix_now() + (path.empty() ? kRootExtraSpacing : 0);
  last_pull_.put(path, value);
}

int Repo::pull_task(const std::string& path) {
  last_pull_.put(path, -1);
  const int rc = real_pull(path, true, true);
  // The folder counts as listed only once a listing was merged; a failed first listing is retried
  // interactively at the next request instead of leaving the folder looking listed and empty.
  if (rc == 0) {
    std::lock_guard lock(pull_mutex_);
    ++listings_merged_;
  }
  record_outcome(path, rc);
  return rc;
}

void Repo::listing_opened() {
  std::lock_guard lock(pull_mutex_);
  ++listings_open_;
  ++listing_events_;
}

void Repo::listing_closed() {
  std::lock_guard lock(pull_mutex_);
  if (listings_open_ > 0) --listings_open_;
  ++listing_events_;
}

void Repo::save_listings(bool all) {
  constexpr size_t kMostWaiting = 2000;
  constexpr int kMostBusyPasses = 150;  // 30 s of poll passes: a folder kept open does not hold them back
  {
    std::lock_guard lock(pull_mutex_);
    // Quiet: no first listing came during a whole pass of the poll loop, and no folder was being read.
    const bool no_first = std::exchange(listings_seen_, listings_merged_) == listings_merged_;
    const bool no_reader =
        std::exchange(listing_events_seen_, listing_events_) == listing_events_ && listings_open_ == 0;
    const bool quiet = no_first && (no_reader || busy_passes_ >= kMostBusyPasses);
    const size_t waiting = database_->listed_unsaved_count();
    busy_passes_ = waiting != 0 && no_first && !no_reader ? busy_passes_ + 1 : 0;
    if (waiting == 0 || (!all && !quiet && waiting < kMostWaiting)) return;
  }
  const std::set<std::string> folders = database_->take_listed_unsaved();
  // A folder that cannot be written now stays unstamped in the file, and is listed again after a restart.
  for (const std::string& folder : folders) {
    if (database_->save_listed(folder)) database_->touch_poll(folder);
  }
}

void Repo::pull_thread(const std::string& path) {
  last_pull_.put(path, -1);
  const int rc = real_pull(path, false);
  record_outcome(path, rc);
  std::lock_guard lock(notify_mutex_);
  notifications_.push_back(path);
}

int Repo::real_pull(const std::string& path, bool interactive, bool save_later) {
  Connection* connection = connection_.load();
  if (connection == nullptr) return -1;
  auto [found, row] = database_->get_entry(path);
  bool refused = false;  // the last answer refused the listing as such
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (network_online.load() == 0) return -1;
    try {
      connection->sleep_for_rate();
      std::vector<RepoObject> entries;  // a failed attempt's partial listing is dropped with it
      const OwnChanges::Listing asked(database_->own_changes());
      {
        // A folder still to be made, or below one removed or moving away, has no listing of its own: the
        // server's answer would be of what the name held before, and could land once the queue has made
        // or moved the folders.
        std::lock_guard files_lock(database_->table_mutex("FILES"));
        if (!database_->listing_applies(path)) return 0;
      }
      // A folder whose move is not sent yet is listed where the remote side still has it.
      ConnectionResult result =
          connection->listdir(path.empty() ? path : pending_move::remote_location(*database_, path), row.id, entries);
      if (result.code == RESULT_SUCCESS) {
        connection->settle_sleep();
        database_->merge_listing(path, std::move(entries), &asked, save_later);
        return 0;
      }
      if (result.code == RESULT_RATE_LIMITED) {
        if (!interactive) {
          CLOG(INFO, "http") << "return out";
          return 0;
        }
        connection->back_off(static_cast<unsigned>(attempt));
        continue;
      }
      refused = result.refused();
      if (connection->retries_listing_at_once == 0 && !pause(kRetryPause)) return -1;
    } catch (const std::exception& e) {
      std::cerr << "Repo::real_pull" << " Real_pull exception: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Exception while pulling " << path << std::endl;
    }
  }
  return refused ? kListingRefused : -1;
}

void Repo::poll_loop() {
  if (!pause(100ms)) return;
  while (pause(kPollPeriod)) {
    save_listings(false);
    // Join the background listings that have ended.
    for (auto it = background_.begin(); it != background_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = background_.erase(it);
      } else {
        ++it;
      }
    }
    std::string path;
    {
      std::lock_guard lock(handover_mutex_);
      if (handover_path_.empty() || platform::unix_now() <= handover_time_ + kHandoverDelay) continue;
      path = std::exchange(handover_path_, std::string());
    }
    path = folder_key(path);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([this, path, done] {
        pull_thread(path);
        done->store(true);
      });
      background_.push_back(Background{std::move(t), done});
    } catch (const std::system_error& e) {
      // No thread to be had now: keep the folder for the next pass.
      CLOG(ERROR, "info") << "Cannot start a background listing of \"" << path << "\": " << e.what();
      std::lock_guard lock(handover_mutex_);
      if (handover_path_.empty()) handover_path_ = path.empty() ? "/" : path;
    }
  }
}

void Repo::notify_loop() {
  auto next = platform::steady_now();
  for (;;) {
    next += kNotifyPeriod;
    const auto wait = next - platform::steady_now();
    if (!pause(wait > std::chrono::nanoseconds(0) ? wait : std::chrono::nanoseconds(0))) return;
    flush_notifications();
  }
}

void Repo::flush_notifications() {
  for (;;) {
    std::string path;
    {
      std::lock_guard lock(notify_mutex_);
      if (notifications_.empty()) return;
      path = std::move(notifications_.front());
      notifications_.pop_front();
    }
    notify_changed(path);
  }
}

void Repo::notify_changed(const std::string& path) { shell_notify_path(path.empty() ? mount_path_ : mount_path_ + path); }
