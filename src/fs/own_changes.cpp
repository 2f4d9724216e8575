// The record of the drive's own changes that a remote listing must leave alone.
#include "fs/own_changes.h"

#include <algorithm>

#include "core/connection.h"
#include "core/helpers.h"
#include "fs/file_table.h"
#include "platform/clock.h"

namespace {
// The root answers to "" and "/"; its record is kept under "/".
std::string own_key(const std::string& path) { return path.empty() || path == "/" ? "/" : path; }
}  // namespace

OwnChanges::Listing::Listing(OwnChanges& own) : own_(own) {
  std::lock_guard lock(own_.files_mutex_);
  asked_at_ = own_.changes_;
  own_.listings_.insert(asked_at_);
}

OwnChanges::Listing::~Listing() {
  std::lock_guard lock(own_.files_mutex_);
  own_.listings_.erase(own_.listings_.find(asked_at_));
  // Numbers concern only listings in flight: with none, and no send kept for its grace, nothing is left.
  if (own_.listings_.empty() && own_.own_sent_ == 0) {
    own_.own_changes_.clear();
    own_.own_subtrees_ = 0;
  }
}

bool OwnChanges::sent_lately(const OwnChange& c, std::chrono::steady_clock::time_point now) const {
  return c.sent && now - c.sent_at <= std::chrono::seconds(kSentGrace);
}

OwnChanges::OwnChange& OwnChanges::own_record(const std::string& key) {
  if (own_changes_.size() >= own_prune_at_) {
    // Pruned as the record doubles: a burst of changes costs no walk per change. A number no listing in
    // flight was asked for before, and a send past the grace, concern no listing any more.
    const auto now = platform::steady_now();
    const uint64_t oldest = listings_.empty() ? changes_ : *listings_.begin();
    std::erase_if(own_changes_, [&](const auto& r) {
      const OwnChange& c = r.second;
      return c.number <= oldest && c.below_number <= oldest && !sent_lately(c, now);
    });
    own_subtrees_ = static_cast<size_t>(std::count_if(own_changes_.begin(), own_changes_.end(),
                                                       [](const auto& r) { return r.second.concerns_subtree(); }));
    own_sent_ = static_cast<size_t>(
        std::count_if(own_changes_.begin(), own_changes_.end(), [](const auto& r) { return r.second.sent; }));
    own_prune_at_ = std::max<size_t>(4096, 2 * own_changes_.size());
  }
  return own_changes_[key];
}

void OwnChanges::note_change(const std::string& path) {
  if (listings_.empty()) return;  // a listing asked for from now on sees it
  OwnChange& c = own_record(own_key(path));
  c.number = ++changes_;
}

void OwnChanges::note_replaced(const std::string& path) {
  if (listings_.empty()) return;
  OwnChange& c = own_record(own_key(path));
  c.number = c.replaced_number = ++changes_;
}

bool OwnChanges::replaced_since(const std::string& folder, const Listing& asked) const {
  const std::string key = own_key(folder);
  if (key == "/" || own_changes_.empty()) return false;
  if (auto it = own_changes_.find(key); it != own_changes_.end() && it->second.replaced_number > asked.asked_at_) {
    return true;
  }
  if (own_subtrees_ == 0) return false;
  // A move or removal of a whole folder notes everything below it; the listed folder itself included.
  for (std::string at = key;; at = parent_path(at)) {
    if (auto it = own_changes_.find(at); it != own_changes_.end() && it->second.below_number > asked.asked_at_) {
      return true;
    }
    if (at == "/") return false;
  }
}

void OwnChanges::note_subtree_change(const std::string& prefix) {
  if (listings_.empty()) return;
  // Keyed by the folder: "/a/" is everything below "/a".
  OwnChange& c = own_record(own_key(prefix.size() > 1 && prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1)
                                                                             : prefix));
  if (!c.concerns_subtree()) ++own_subtrees_;
  c.below_number = ++changes_;
}

void OwnChanges::note_sent(const std::string& path, const RepoObject* removed, bool subtree) {
  std::lock_guard lock(files_mutex_);
  const int64_t now = platform::unix_now();
  const std::string key = own_key(path);
  sent_into_[own_key(parent_path(key))] = now;
  // A folder made or moved there carries the server's stamp of that too; a file's own time is its own.
  if (const RepoObject* row = files_.find(key); row != nullptr && row->isdir != 0) sent_into_[key] = now;
  // A store that lists at once: its listings are its word, another client's change within the grace too.
  if (connection_ == nullptr || connection_->lists_late == 0) return;
  OwnChange& c = own_record(key);
  const bool was_subtree = c.concerns_subtree();
  if (!c.sent) ++own_sent_;
  c.sent = true;
  c.subtree = subtree;
  c.sent_at = platform::steady_now();
  c.sent_unix = now;
  c.removed = removed != nullptr;
  c.size = removed != nullptr ? removed->size : 0;
  c.mtime = removed != nullptr ? removed->mtime : 0;
  c.isdir = removed != nullptr ? removed->isdir : 0;
  c.etag = removed != nullptr ? removed->etag : std::string();
  if (c.concerns_subtree() != was_subtree) c.concerns_subtree() ? ++own_subtrees_ : --own_subtrees_;
}

const int64_t* OwnChanges::sent_into(const std::string& path) const {
  auto it = sent_into_.find(path);
  return it == sent_into_.end() ? nullptr : &it->second;
}

OwnChanges::OwnStanding OwnChanges::own_change(const std::string& path, const Listing* asked) const {
  if (own_changes_.empty()) return {};
  const auto now = platform::steady_now();
  const uint64_t since = asked != nullptr ? asked->asked_at_ : UINT64_MAX;
  OwnStanding lately;
  const std::string key = own_key(path);
  if (auto it = own_changes_.find(key); it != own_changes_.end()) {
    if (it->second.number > since) return {&it->second, true, false};
    if (sent_lately(it->second, now)) lately = {&it->second, false, false};
  }
  if (own_subtrees_ == 0 || key == "/") return lately;
  for (std::string above = parent_path(key);; above = parent_path(above)) {
    if (auto it = own_changes_.find(above); it != own_changes_.end()) {
      const OwnChange& c = it->second;
      if (c.below_number > since) return {&c, true, true};
      if (lately.change == nullptr && c.subtree && sent_lately(c, now)) lately = {&c, false, true};
    }
    if (above == "/") break;
  }
  return lately;
}
