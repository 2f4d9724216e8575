// One in-memory metadata table: records by path in byte order, plus a count of each folder's children
// (a listing reads them off the ordered rows, stepping over each child's subtree with one lookup, so
// that it costs the size of that folder, not of the table), and an index of the rows that wait for work
// (`index_waiting`) so that finding them costs their number. A known entry costs one node with its
// record: nothing per row beside it.
//
// Folder of a path: the part before its last "/" ("/a/b" -> "/a", "/a" -> ""). The root keys "" and
// "/" belong to no folder, so the root never lists itself. Matching is exact byte comparison.
// A stored record's `path` is its key: the table orders the records by that member, so that a path is
// held once per row (a walk of a large tree makes a row of every entry).
// Each folder's listing stamp changes whenever a row of its children is stored, changed or erased, so that a
// listing built at one stamp holds for as long as the stamp does (rows further below do not count).
// Not synchronised: the owner (FilesDB) guards each table with its recursive mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/block_pools.h"
#include "core/repo_object.h"

class FileTable {
  // A record in the table; `mutable`, for the set orders the rows by `record.path` alone, which is
  // never changed in place.
  struct Row {
    Row(const RepoObject& r, const std::string& path) : record(r) { record.path = path; }
    mutable RepoObject record;
  };
  struct ByPath {
    using is_transparent = void;
    bool operator()(const Row& a, const Row& b) const { return a.record.path < b.record.path; }
    bool operator()(const Row& a, std::string_view b) const { return std::string_view(a.record.path) < b; }
    bool operator()(std::string_view a, const Row& b) const { return a < std::string_view(b.record.path); }
    bool operator()(const Row* a, const Row* b) const { return a->record.path < b->record.path; }
    bool operator()(const Row* a, std::string_view b) const { return std::string_view(a->record.path) < b; }
    bool operator()(std::string_view a, const Row* b) const { return a < std::string_view(b->record.path); }
  };
  // A node of its own exact size per row, from the table's pools.
  using Rows = std::set<Row, ByPath, PoolAllocator<Row>>;

 public:
  FileTable() = default;
  // The index points into the rows: a copy would point into the original.
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // The folder a path is listed in, or nullopt for the root keys.
  static std::optional<std::string> folder_of(const std::string& path);

  // The stored record of `path` (its `path` member is the key), or nullptr.
  const RepoObject* find(const std::string& path) const;
  // The stored record for in-place changes of its fields, or nullptr. Its `path` (the key), the fields
  // the indexes read (`index_by`, `index_waiting`, and a waiting row's `id` and `parent_id`) and
  // `cached_size` are changed through `set` only. Counts as a change of its folder's listing.
  RepoObject* find_mutable(const std::string& path);

  // The listing stamp of `folder` (a folder key as `folder_of` returns them): never the same for two
  // different sets of its children's rows. 0 while it has no children; each change draws a new value
  // from one table-wide counter, so that a folder emptied and filled again never repeats a stamp.
  uint64_t listing_stamp(const std::string& folder) const;

  // Indexes the records by a key drawn from each (an empty key: not indexed), so that whether any
  // record has a given key costs a lookup, not a walk of the table. Set before the first row.
  void index_by(std::function<std::string(const RepoObject&)> key) { key_of_ = std::move(key); }
  bool has_key(const std::string& key) const { return keyed_.contains(key); }
  bool contains(const std::string& path) const { return rows_.find(std::string_view(path)) != rows_.end(); }

  // Sets the record of `path` (inserting it when new); the stored copy's `path` is `path`.
  void set(const std::string& path, const RepoObject& record);
  // Erases `path`; true when it was there.
  bool erase(const std::string& path);
  // Erases every key that begins with `prefix` (byte comparison); returns how many.
  size_t erase_prefix(const std::string& prefix);
  // Keys that begin with `prefix`, in order.
  std::vector<std::string> keys_with_prefix(const std::string& prefix) const;

  // (path, record) pairs, the path being the record's own `path`.
  template <class RowIterator, class Record>
  class Iterator {
   public:
    using value_type = std::pair<const std::string&, Record>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::bidirectional_iterator_tag;
    Iterator() = default;
    explicit Iterator(RowIterator it) : it_(it) {}
    value_type operator*() const;
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(it_++); }
    Iterator& operator--() {
      --it_;
      return *this;
    }
    Iterator operator--(int) { return Iterator(it_--); }
    bool operator==(const Iterator&) const = default;

   private:
    RowIterator it_;
  };

  // A selection of the rows in path order, with their records: (path, record) pairs. It holds the
  // rows themselves, not copies of their paths.
  template <class Record>
  class RowSet {
    using Set = std::set<const Row*, ByPath>;

   public:
    using const_iterator = Iterator<typename Set::const_iterator, Record>;
    const_iterator begin() const { return const_iterator(rows_.begin()); }
    const_iterator end() const { return const_iterator(rows_.end()); }
    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    bool contains(const std::string& path) const { return rows_.find(std::string_view(path)) != rows_.end(); }
    // The first row at or after `path` in path order.
    const_iterator lower_bound(std::string_view path) const { return const_iterator(rows_.lower_bound(path)); }

   private:
    friend class FileTable;
    Set rows_;
  };
  // The children of one folder, in path order, as (path, record) pairs: the rows whose folder it is,
  // read off the table's own order. Each step past a child with rows below it is one lookup.
  class Children {
    // The next child at or after `it`.
    Rows::const_iterator next(Rows::const_iterator it) const;

   public:
    class const_iterator {
     public:
      using value_type = std::pair<const std::string&, const RepoObject*>;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::forward_iterator_tag;
      const_iterator() = default;
      value_type operator*() const { return {it_->record.path, &it_->record}; }
      const_iterator& operator++() {
        it_ = owner_->next(std::next(it_));
        return *this;
      }
      const_iterator operator++(int) {
        const_iterator before = *this;
        ++*this;
        return before;
      }
      bool operator==(const const_iterator& other) const { return it_ == other.it_; }

     private:
      friend class Children;
      const_iterator(const Children* owner, Rows::const_iterator it) : owner_(owner), it_(it) {}
      const Children* owner_ = nullptr;
      Rows::const_iterator it_;
    };
    const_iterator begin() const;
    const_iterator end() const { return const_iterator(this, rows_->end()); }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool contains(const std::string& path) const;

   private:
    friend class FileTable;
    Children(const Rows* rows, const std::string& folder)
        : rows_(rows), folder_(folder), prefix_(folder.empty() ? std::string() : folder + "/") {}
    const Rows* rows_;
    std::string folder_;
    std::string prefix_;  // what every child's path begins with ("" for the root, whose children may lack it)
    size_t count_ = 0;
    uint64_t stamp_ = 0;  // see `listing_stamp`
  };
  // The children of `folder` (a folder key as `folder_of` returns them); nullptr when it has none.
  // Valid until the table changes.
  const Children* children(const std::string& folder) const;

  // Keeps the rows for which `waits` holds in an index of their own (`waiting`), in path order, so that
  // whoever looks for them (the operation queue) pays for those rows, not for the table. Set before
  // the first row.
  void index_waiting(std::function<bool(const RepoObject&)> waits) { waits_ = std::move(waits); }
  using Waiting = RowSet<const RepoObject&>;
  const Waiting& waiting() const { return waiting_; }
  // The waiting rows whose own id or whose folder's (`parent_id`) is `id` (not empty), in path order: what
  // an object's new id must reach once its creation is answered, found without a walk of `waiting`.
  std::vector<const RepoObject*> waiting_with_id(const std::string& id) const;
  // Sum of the positive `cached_size` of the rows, the root's second key "/" left out (it holds the
  // row of "").
  int64_t cached_total() const { return cached_total_; }

  using const_iterator = Iterator<Rows::const_iterator, const RepoObject&>;
  const_iterator begin() const { return const_iterator(rows_.begin()); }
  const_iterator end() const { return const_iterator(rows_.end()); }
  size_t size() const { return rows_.size(); }

 private:
  // A row came or went: its folder's count of children and listing stamp.
  void index_add(const std::string& path);
  void index_remove(const std::string& path);
  // A row of `path` changed in place: its folder's listing stamp.
  void touch_folder_of(const std::string& path);

  void key_add(const RepoObject& record);
  void key_remove(const RepoObject& record);
  // The row's place in `waiting_` and its share of `cached_total_`: `add` after it is stored or
  // changed, `remove` before it changes or goes.
  void track_add(const Row& row);
  void track_remove(const Row& row);

  BlockPools pools_;  // before the rows, which give their blocks back when they go
  Rows rows_{ByPath(), Rows::allocator_type(&pools_)};
  std::function<std::string(const RepoObject&)> key_of_;
  std::unordered_multiset<std::string> keyed_;
  std::unordered_map<std::string, Children> children_;  // folder -> its children, while it has any
  uint64_t changes_ = 0;                                 // the last listing stamp handed out
  std::function<bool(const RepoObject&)> waits_;
  Waiting waiting_;
  // The rows of `waiting_` by their id and by their parent id (non-empty ones).
  std::unordered_map<std::string, std::unordered_set<const Row*>> waiting_ids_;
  void ids_add(const Row& row);
  void ids_remove(const Row& row);
  int64_t cached_total_ = 0;
};

template <class RowIterator, class Record>
typename FileTable::Iterator<RowIterator, Record>::value_type FileTable::Iterator<RowIterator, Record>::operator*()
    const {
  const Row* row;
  if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(*it_)>>) {
    row = *it_;
  } else {
    row = &*it_;
  }
  if constexpr (std::is_pointer_v<Record>) {
    return {row->record.path, &row->record};
  } else {
    return {row->record.path, row->record};
  }
}
