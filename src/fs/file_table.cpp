#include "fs/file_table.h"

#include <algorithm>

std::optional<std::string> FileTable::folder_of(const std::string& path) {
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash);
}

const RepoObject* FileTable::find(const std::string& path) const {
  auto it = rows_.find(std::string_view(path));
  return it == rows_.end() ? nullptr : &it->record;
}

RepoObject* FileTable::find_mutable(const std::string& path) {
  auto it = rows_.find(std::string_view(path));
  if (it == rows_.end()) return nullptr;
  touch_folder_of(path);
  return &it->record;
}

uint64_t FileTable::listing_stamp(const std::string& folder) const {
  auto it = children_.find(folder);
  return it == children_.end() ? 0 : it->second.stamp_;
}

void FileTable::touch_folder_of(const std::string& path) {
  auto folder = folder_of(path);
  if (!folder) return;
  if (auto it = children_.find(*folder); it != children_.end()) it->second.stamp_ = ++changes_;
}

void FileTable::set(const std::string& path, const RepoObject& record) {
  auto it = rows_.lower_bound(std::string_view(path));
  if (it != rows_.end() && it->record.path == path) {
    // The same path: its place in the order stays. A copy first, for `record` or `path` may be the
    // stored row's own.
    RepoObject copy = record;
    copy.path = path;
    key_remove(it->record);
    key_add(copy);
    track_remove(*it);
    it->record = std::move(copy);
    track_add(*it);
    touch_folder_of(path);
    return;
  }
  it = rows_.emplace_hint(it, record, path);
  key_add(it->record);
  index_add(path);
  track_add(*it);
}

bool FileTable::erase(const std::string& path) {
  auto it = rows_.find(std::string_view(path));
  if (it == rows_.end()) return false;
  key_remove(it->record);
  index_remove(it->record.path);
  track_remove(*it);
  rows_.erase(it);
  return true;
}

void FileTable::key_add(const RepoObject& record) {
  if (!key_of_) return;
  if (std::string key = key_of_(record); !key.empty()) keyed_.insert(std::move(key));
}

void FileTable::key_remove(const RepoObject& record) {
  if (!key_of_) return;
  const std::string key = key_of_(record);
  if (key.empty()) return;
  if (auto it = keyed_.find(key); it != keyed_.end()) keyed_.erase(it);
}

void FileTable::track_add(const Row& row) {
  if (waits_ && waits_(row.record)) {
    waiting_.rows_.insert(&row);
    ids_add(row);
  }
  if (row.record.cached_size > 0 && row.record.path != "/") cached_total_ += row.record.cached_size;
}

void FileTable::track_remove(const Row& row) {
  // By the row's address: the set orders by path, and the same path is one row.
  if (auto it = waiting_.rows_.find(&row); it != waiting_.rows_.end()) {
    waiting_.rows_.erase(it);
    ids_remove(row);
  }
  if (row.record.cached_size > 0 && row.record.path != "/") cached_total_ -= row.record.cached_size;
}

void FileTable::ids_add(const Row& row) {
  for (const std::string* id : {&row.record.id, &row.record.parent_id}) {
    if (!id->empty()) waiting_ids_[*id].insert(&row);
  }
}

void FileTable::ids_remove(const Row& row) {
  for (const std::string* id : {&row.record.id, &row.record.parent_id}) {
    if (id->empty()) continue;
    auto it = waiting_ids_.find(*id);
    if (it == waiting_ids_.end()) continue;
    it->second.erase(&row);
    if (it->second.empty()) waiting_ids_.erase(it);
  }
}

std::vector<const RepoObject*> FileTable::waiting_with_id(const std::string& id) const {
  std::vector<const RepoObject*> out;
  auto it = waiting_ids_.find(id);
  if (it == waiting_ids_.end()) return out;
  for (const Row* row : it->second) out.push_back(&row->record);
  std::sort(out.begin(), out.end(), [](const RepoObject* a, const RepoObject* b) { return a->path < b->path; });
  return out;
}

size_t FileTable::erase_prefix(const std::string& prefix) {
  size_t n = 0;
  auto it = rows_.lower_bound(std::string_view(prefix));
  while (it != rows_.end() && it->record.path.compare(0, prefix.size(), prefix) == 0) {
    index_remove(it->record.path);
    key_remove(it->record);
    track_remove(*it);
    it = rows_.erase(it);
    ++n;
  }
  return n;
}

std::vector<std::string> FileTable::keys_with_prefix(const std::string& prefix) const {
  std::vector<std::string> keys;
  for (auto it = rows_.lower_bound(std::string_view(prefix));
       it != rows_.end() && it->record.path.compare(0, prefix.size(), prefix) == 0; ++it) {
    keys.push_back(it->record.path);
  }
  return keys;
}

const FileTable::Children* FileTable::children(const std::string& folder) const {
  auto it = children_.find(folder);
  return it == children_.end() ? nullptr : &it->second;
}

void FileTable::index_add(const std::string& path) {
  auto folder = folder_of(path);
  if (!folder) return;
  auto it = children_.find(*folder);
  if (it == children_.end()) it = children_.try_emplace(*folder, Children(&rows_, *folder)).first;
  ++it->second.count_;
  it->second.stamp_ = ++changes_;
}

void FileTable::index_remove(const std::string& path) {
  auto folder = folder_of(path);
  if (!folder) return;
  auto it = children_.find(*folder);
  if (it == children_.end()) return;
  if (--it->second.count_ == 0) {
    children_.erase(it);
  } else {
    it->second.stamp_ = ++changes_;
  }
}

FileTable::Children::const_iterator FileTable::Children::begin() const {
  return const_iterator(this, next(prefix_.empty() ? rows_->begin() : rows_->lower_bound(std::string_view(prefix_))));
}

FileTable::Rows::const_iterator FileTable::Children::next(Rows::const_iterator it) const {
  // A child's path is the prefix and a name without "/"; the root's children are "/name" and a bare
  // "name", not the root keys "" and "/".
  const size_t name_at = std::max<size_t>(prefix_.size(), 1);
  while (it != rows_->end()) {
    const std::string& path = it->record.path;
    if (path.compare(0, prefix_.size(), prefix_) != 0) return rows_->end();
    if (path.empty() || path == "/") {
      ++it;
      continue;
    }
    const size_t slash = path.find('/', name_at);
    if (slash == std::string::npos) return it;
    // A row below a child: past that child's whole subtree, which ends before "<child>0" ('0' follows '/').
    std::string past = path.substr(0, slash);
    past += static_cast<char>('/' + 1);
    it = rows_->lower_bound(std::string_view(past));
  }
  return it;
}

bool FileTable::Children::contains(const std::string& path) const {
  return folder_of(path) == folder_ && rows_->find(std::string_view(path)) != rows_->end();
}
