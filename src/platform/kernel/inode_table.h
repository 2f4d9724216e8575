// The FUSE front-end's inode table: a node for every inode the kernel holds, found by its number and by
// its (parent, name). After a walk of a large tree that is every entry of the drive, so a node is kept
// small: its name is held once (the name index points at the node), its attributes once (a second copy
// only while the last known ones differ from those the kernel was given), and what the kernel's cached
// pages reflect only for files opened.
// Not synchronised: the owner (FuseSession) guards it with its mutex.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/block_pools.h"

namespace kernel {

using InodeNumber = uint64_t;  // fuse_ino_t
constexpr InodeNumber kRootInode = 1;

// The fields of a `struct stat` the front-end answers that differ between entries; the owner, group and
// block size are the session's own and come back with `to_stat`. Times are in 100 ns steps from the Unix
// epoch, the drive's own resolution.
struct Attr {
  int64_t size = 0, blocks = 0;
  int64_t atime = 0, mtime = 0, ctime = 0;
  uint16_t mode = 0, nlink = 0;  // the kind and permission bits; 0 to 2 links
  static Attr of(const struct stat& st);
  struct stat to_stat(InodeNumber ino, uid_t uid, gid_t gid, int32_t blksize) const;
  bool operator==(const Attr&) const = default;
};

class InodeTable {
 public:
  using Clock = std::chrono::steady_clock;
  // 72 bytes: after a walk there is one for every entry of the drive.
  class Node {
   public:
    InodeNumber parent = 0;
    std::string_view name() const { return {name_, name_size_}; }
    uint64_t lookups() const { return lookups_; }
    bool directory() const { return directory_; }
    bool unlinked() const { return unlinked_; }  // its name is gone; open handles keep it
    Attr given() const;  // the attributes last handed to the kernel

   private:
    friend class InodeTable;
    void set_given(const Attr& a);
    char* name_ = nullptr;  // from the table's pools
    uint64_t lookups_ : 48 = 0;
    uint64_t name_size_ : 12 = 0;  // the kernel's names are at most 1,024 bytes
    uint64_t directory_ : 1 = 0;
    uint64_t unlinked_ : 1 = 0;
    uint64_t own_last_ : 1 = 0;  // `last_` holds the last known attributes: they differ from `given`
    uint64_t cached_ : 1 = 0;    // `cached_` holds what the kernel's pages of the file reflect
    // `given`, field by field (an `Attr` member would end in padding).
    int64_t size_ = 0, blocks_ = 0, atime_ = 0, mtime_ = 0, ctime_ = 0;
    uint16_t mode_ = 0, nlink_ = 0;
    uint32_t given_until_ = 0;  // in `kTrustStep`s from the table's start, rounded down; 0: not trusted
  };
  static_assert(sizeof(Node) == 72);

 private:
  using Nodes = std::unordered_map<InodeNumber, Node, std::hash<InodeNumber>, std::equal_to<InodeNumber>,
                                   PoolAllocator<std::pair<const InodeNumber, Node>>>;  // a node stays where it is
  using Entry = Nodes::value_type;
  using NameKey = std::pair<InodeNumber, std::string_view>;
  struct ByName {
    using is_transparent = void;
    static NameKey key(const Entry* e) { return {e->second.parent, e->second.name()}; }
    bool operator()(const Entry* a, const Entry* b) const { return key(a) < key(b); }
    bool operator()(const Entry* a, const NameKey& b) const { return key(a) < b; }
    bool operator()(const NameKey& a, const Entry* b) const { return a < key(b); }
  };
  using NameIndex = std::set<const Entry*, ByName, PoolAllocator<const Entry*>>;

 public:
  // Where a walk through the names of one folder stands, for `child(walk, name)`.
  class NameWalk {
   public:
    explicit NameWalk(InodeNumber parent) : parent_(parent) {}

   private:
    friend class InodeTable;
    InodeNumber parent_;
    bool placed_ = false;
    uint64_t names_changes_ = 0;    // the table's count when `next_` was placed
    NameIndex::const_iterator next_;  // the first name after the last one asked
  };

  InodeTable();  // the root folder alone
  ~InodeTable();
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  Node* find(InodeNumber ino);
  const Node* find(InodeNumber ino) const;
  // The inode named `name` in `parent`, or 0.
  InodeNumber child(InodeNumber parent, std::string_view name) const;
  // As `child(walk's folder, name)`. Names asked in name order (a listing's) cost a step or two along the
  // name index each instead of a search; any order is answered right, and the table may change between
  // two calls.
  InodeNumber child(NameWalk& walk, std::string_view name) const;
  // The inodes named in `parent`, with their names, in name order.
  std::vector<std::pair<std::string, InodeNumber>> children(InodeNumber parent) const;
  // "/a/b" for an inode reached by names from the root ("/" for the root); false when a step is unknown.
  bool path_of(InodeNumber ino, std::string* path) const;
  size_t size() const { return nodes_.size(); }

  // One more lookup of `parent`/`name` by the kernel: the inode under that name, or a new one when there
  // is none or the one there is of the other kind (that one loses its name).
  InodeNumber remember(InodeNumber parent, std::string_view name, bool directory);
  // The same for a name of the walk's folder, found as `child(walk, name)` finds it.
  InodeNumber remember(NameWalk& walk, std::string_view name, bool directory);
  // The kernel dropped `count` lookups; the node goes with its last one (the root stays).
  void forget(InodeNumber ino, uint64_t count);
  // The name `parent`/`name` is gone: its node is kept for its handles, unlinked, with no links.
  void unlink(InodeNumber parent, std::string_view name);
  // The name moved; an inode under the new name loses it.
  void move(InodeNumber parent, std::string_view name, InodeNumber new_parent, std::string_view new_name);

  // The attributes last known of `ino`: those given to the kernel unless set apart since.
  Attr last(InodeNumber ino) const;
  void set_last(InodeNumber ino, const Attr& attr);
  // Until when the kernel trusts the attributes it was given (a little earlier, never later).
  Clock::time_point given_until(const Node& n) const { return start_ + n.given_until_ * kTrustStep; }
  // The kernel is to be asked again: its attributes of `ino` are no longer taken as current.
  void distrust(InodeNumber ino);
  // Records that the kernel got `attr` for `ino`, trusting it until `until`; the last known ones stay.
  void set_given(InodeNumber ino, const Attr& attr, Clock::time_point until);
  // Both at once: the kernel got the attributes just learnt.
  void set_both(InodeNumber ino, const Attr& attr, Clock::time_point until);

  // What the kernel's cached pages of the file reflect (size, write time), kept across opens while unchanged.
  // `keep_pages` records a new state and says whether the pages held before match it.
  bool keep_pages(InodeNumber ino, int64_t size, int64_t mtime);
  void drop_pages(InodeNumber ino);

 private:
  // Takes the name of `it` off the name index, when it is the one there.
  void unname(Nodes::iterator it);
  void set_name(Node& n, std::string_view name);
  void drop_name(Node& n);

  // The nodes, their names and the name index: one of each for every entry the kernel holds.
  BlockPools pools_;  // first: the containers give their blocks back when they go
  Nodes nodes_{0, std::hash<InodeNumber>(), std::equal_to<InodeNumber>(), Nodes::allocator_type(&pools_)};
  // The named nodes by (parent, name).
  NameIndex names_{ByName(), PoolAllocator<const Entry*>(&pools_)};
  uint64_t names_changes_ = 0;  // counts the changes of `names_`, which move what a `NameWalk` stands on
  std::unordered_map<InodeNumber, Attr> last_;  // nodes whose last known attributes differ from `given`
  struct Pages {
    int64_t size = 0, mtime = 0;
  };
  std::unordered_map<InodeNumber, Pages> cached_;
  InodeNumber next_ino_ = kRootInode + 1;
  static constexpr std::chrono::milliseconds kTrustStep{1000 / 16};  // 2^32 steps: over eight years
  const Clock::time_point start_ = Clock::now();
  void set_given_until(Node& n, Clock::time_point until) const;
};

}  // namespace kernel
