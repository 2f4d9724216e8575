#include "platform/kernel/inode_table.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace kernel {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;

int64_t ticks_of(const timespec& t) { return int64_t(t.tv_sec) * kTicksPerSecond + t.tv_nsec / 100; }

timespec timespec_of(int64_t ticks) {
  int64_t sec = ticks / kTicksPerSecond, rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rest * 100)};
}

}  // namespace

Attr Attr::of(const struct stat& st) {
  Attr a;
  a.size = st.st_size;
  a.blocks = st.st_blocks;
  a.atime = ticks_of(st.st_atim);
  a.mtime = ticks_of(st.st_mtim);
  a.ctime = ticks_of(st.st_ctim);
  a.mode = static_cast<uint16_t>(st.st_mode);
  a.nlink = static_cast<uint16_t>(st.st_nlink);
  return a;
}

struct stat Attr::to_stat(InodeNumber ino, uid_t uid, gid_t gid, int32_t blksize) const {
  struct stat st {};
  st.st_ino = ino;
  st.st_size = size;
  st.st_blocks = blocks;
  st.st_atim = timespec_of(atime);
  st.st_mtim = timespec_of(mtime);
  st.st_ctim = timespec_of(ctime);
  st.st_mode = mode;
  st.st_nlink = nlink;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_blksize = blksize;
  return st;
}

void InodeTable::set_name(Node& n, std::string_view name) {
  drop_name(n);
  n.name_ = static_cast<char*>(pools_.get(std::max<size_t>(name.size(), 1)));
  if (!name.empty()) std::memcpy(n.name_, name.data(), name.size());
  n.name_size_ = name.size();
}

void InodeTable::drop_name(Node& n) {
  if (n.name_ != nullptr) pools_.put(n.name_, std::max<size_t>(n.name_size_, 1));
  n.name_ = nullptr;
  n.name_size_ = 0;
}

Attr InodeTable::Node::given() const {
  Attr a;
  a.size = size_;
  a.blocks = blocks_;
  a.atime = atime_;
  a.mtime = mtime_;
  a.ctime = ctime_;
  a.mode = mode_;
  a.nlink = nlink_;
  return a;
}

void InodeTable::Node::set_given(const Attr& a) {
  size_ = a.size;
  blocks_ = a.blocks;
  atime_ = a.atime;
  mtime_ = a.mtime;
  ctime_ = a.ctime;
  mode_ = a.mode;
  nlink_ = a.nlink;
}

void InodeTable::set_given_until(Node& n, Clock::time_point until) const {
  const auto steps = until <= start_ ? 0 : (until - start_) / kTrustStep;
  n.given_until_ = static_cast<uint32_t>(std::min<decltype(steps)>(steps, UINT32_MAX));
}

void InodeTable::distrust(InodeNumber ino) {
  if (Node* n = find(ino)) n->given_until_ = 0;
}

InodeTable::InodeTable() {
  Node& root = nodes_[kRootInode];
  root.parent = kRootInode;
  root.directory_ = true;
}

// The names go with the pools; the containers give their blocks back before that.
InodeTable::~InodeTable() = default;

InodeTable::Node* InodeTable::find(InodeNumber ino) {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second;
}

const InodeTable::Node* InodeTable::find(InodeNumber ino) const {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second;
}

InodeNumber InodeTable::child(InodeNumber parent, std::string_view name) const {
  auto it = names_.find(NameKey(parent, name));
  return it == names_.end() ? 0 : (*it)->first;
}

InodeNumber InodeTable::child(NameWalk& walk, std::string_view name) const {
  // A listing's names come in name order, and the kernel holds most of them: the next name is where the
  // last one was, or a step or two further.
  constexpr int kSteps = 4;
  const NameKey key(walk.parent_, name);
  bool placed = walk.placed_ && walk.names_changes_ == names_changes_;
  if (placed) {
    // The place holds when every name before it sorts before this one.
    auto it = walk.next_;
    placed = it == names_.begin() || ByName::key(*std::prev(it)) < key;
    for (int step = 0; placed && it != names_.end() && ByName::key(*it) < key; ++step, ++it) placed = step < kSteps;
    if (placed) walk.next_ = it;
  }
  if (!placed) walk.next_ = names_.lower_bound(key);
  walk.placed_ = true;
  walk.names_changes_ = names_changes_;
  return walk.next_ != names_.end() && ByName::key(*walk.next_) == key ? (*walk.next_)->first : 0;
}

std::vector<std::pair<std::string, InodeNumber>> InodeTable::children(InodeNumber parent) const {
  std::vector<std::pair<std::string, InodeNumber>> out;
  for (auto it = names_.lower_bound(NameKey(parent, std::string_view())); it != names_.end() && (*it)->second.parent == parent;
       ++it) {
    out.emplace_back(std::string((*it)->second.name()), (*it)->first);
  }
  return out;
}

bool InodeTable::path_of(InodeNumber ino, std::string* path) const {
  std::vector<std::string_view> parts;
  while (ino != kRootInode) {
    const Node* n = find(ino);
    if (n == nullptr) return false;
    parts.push_back(n->name());
    ino = n->parent;
  }
  path->clear();
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    *path += '/';
    *path += *p;
  }
  if (path->empty()) *path = "/";
  return true;
}

void InodeTable::unname(Nodes::iterator it) {
  auto name = names_.find(&*it);
  if (name != names_.end() && *name == &*it) {
    names_.erase(name);
    ++names_changes_;
  }
}

InodeNumber InodeTable::remember(InodeNumber parent, std::string_view name, bool directory) {
  auto it = names_.find(NameKey(parent, name));
  if (it != names_.end() && (*it)->second.directory_ != directory) {
    // Another object of another kind has the name now: the kernel cannot take it as the inode it holds.
    nodes_.at((*it)->first).unlinked_ = true;
    names_.erase(it);
    ++names_changes_;
    it = names_.end();
  }
  InodeNumber ino;
  if (it != names_.end()) {
    ino = (*it)->first;
  } else {
    ino = next_ino_++;
    auto [created, _] = nodes_.try_emplace(ino);
    created->second.parent = parent;
    set_name(created->second, name);
    names_.insert(&*created);
    ++names_changes_;
  }
  Node& n = nodes_.at(ino);
  ++n.lookups_;
  n.directory_ = directory;
  return ino;
}

InodeNumber InodeTable::remember(NameWalk& walk, std::string_view name, bool directory) {
  if (const InodeNumber ino = child(walk, name)) {
    Node& n = nodes_.at(ino);
    if (n.directory_ == directory) {
      ++n.lookups_;
      return ino;
    }
  }
  return remember(walk.parent_, name, directory);
}

void InodeTable::forget(InodeNumber ino, uint64_t count) {
  if (ino == kRootInode) return;
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  Node& n = it->second;
  n.lookups_ = count >= n.lookups_ ? 0 : n.lookups_ - count;
  if (n.lookups_ > 0) return;
  unname(it);
  drop_name(n);
  if (n.own_last_) last_.erase(ino);
  if (n.cached_) cached_.erase(ino);
  nodes_.erase(it);
}

void InodeTable::unlink(InodeNumber parent, std::string_view name) {
  auto it = names_.find(NameKey(parent, name));
  if (it == names_.end()) return;
  const InodeNumber ino = (*it)->first;
  names_.erase(it);
  ++names_changes_;
  nodes_.at(ino).unlinked_ = true;
  Attr a = last(ino);
  a.nlink = 0;
  set_last(ino, a);
}

void InodeTable::move(InodeNumber parent, std::string_view name, InodeNumber new_parent, std::string_view new_name) {
  if (auto target = names_.find(NameKey(new_parent, new_name)); target != names_.end()) {
    nodes_.at((*target)->first).unlinked_ = true;
    names_.erase(target);
  }
  ++names_changes_;
  auto it = names_.find(NameKey(parent, name));
  if (it == names_.end()) return;
  const Entry* e = *it;
  names_.erase(it);
  Node& n = nodes_.at(e->first);
  n.parent = new_parent;
  set_name(n, new_name);
  names_.insert(e);
}

Attr InodeTable::last(InodeNumber ino) const {
  const Node* n = find(ino);
  if (n == nullptr) return Attr{};
  return n->own_last_ ? last_.at(ino) : n->given();
}

void InodeTable::set_last(InodeNumber ino, const Attr& attr) {
  Node* n = find(ino);
  if (n == nullptr) return;
  if (attr == n->given()) {
    if (n->own_last_) last_.erase(ino);
    n->own_last_ = false;
  } else {
    last_[ino] = attr;
    n->own_last_ = true;
  }
}

void InodeTable::set_given(InodeNumber ino, const Attr& attr, Clock::time_point until) {
  Node* n = find(ino);
  if (n == nullptr) return;
  if (!n->own_last_ && !(attr == n->given())) {
    last_[ino] = n->given();
    n->own_last_ = true;
  }
  n->set_given(attr);
  set_given_until(*n, until);
  if (n->own_last_ && last_.at(ino) == attr) {
    last_.erase(ino);
    n->own_last_ = false;
  }
}

void InodeTable::set_both(InodeNumber ino, const Attr& attr, Clock::time_point until) {
  Node* n = find(ino);
  if (n == nullptr) return;
  if (n->own_last_) last_.erase(ino);
  n->own_last_ = false;
  n->set_given(attr);
  set_given_until(*n, until);
}

bool InodeTable::keep_pages(InodeNumber ino, int64_t size, int64_t mtime) {
  Node* n = find(ino);
  if (n == nullptr) return false;
  Pages& p = cached_[ino];
  const bool keep = n->cached_ && p.size == size && p.mtime == mtime;
  n->cached_ = true;
  p = Pages{size, mtime};
  return keep;
}

void InodeTable::drop_pages(InodeNumber ino) {
  Node* n = find(ino);
  if (n == nullptr || !n->cached_) return;
  cached_.erase(ino);
  n->cached_ = false;
}

}  // namespace kernel
