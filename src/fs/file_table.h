// One in-memory metadata table: records by path in byte order, plus an index of each folder's
// children so that a folder listing costs the size of that folder, not of the table.
//
// Folder of a path: the part before its last "/" ("/a/b" -> "/a", "/a" -> ""). The root keys "" and
// "/" belong to no folder, so the root never lists itself. Matching is exact byte comparison.
// Not synchronised: the owner (FilesDB) guards each table with its recursive mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/repo_object.h"

class FileTable {
 public:
  using Map = std::map<std::string, RepoObject>;

  FileTable() = default;
  // The index points into the rows: a copy would point into the original.
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // The folder a path is listed in, or nullopt for the root keys.
  static std::optional<std::string> folder_of(const std::string& path);

  const RepoObject* find(const std::string& path) const;
  // The stored record for in-place changes of its fields (the key stays), or nullptr. The field the
  // table is indexed by (`index_by`) is changed through `set` only.
  RepoObject* find_mutable(const std::string& path);

  // Indexes the records by a key drawn from each (an empty key: not indexed), so that whether any
  // record has a given key costs a lookup, not a walk of the table. Set before the first row.
  void index_by(std::function<std::string(const RepoObject&)> key) { key_of_ = std::move(key); }
  bool has_key(const std::string& key) const { return keyed_.contains(key); }
  bool contains(const std::string& path) const { return rows_.count(path) != 0; }

  // Sets the record of `path` (inserting it when new).
  void set(const std::string& path, const RepoObject& record);
  // Erases `path`; true when it was there.
  bool erase(const std::string& path);
  // Erases every key that begins with `prefix` (byte comparison); returns how many.
  size_t erase_prefix(const std::string& prefix);
  // Keys that begin with `prefix`, in order.
  std::vector<std::string> keys_with_prefix(const std::string& prefix) const;

  // The children of one folder by path, in byte order, with their records: (path, record) pairs. It
  // holds the rows themselves, not copies of their paths: a large tree costs one set node per row.
  class Children {
    using Row = Map::value_type;
    struct ByPath {
      using is_transparent = void;
      bool operator()(const Row* a, const Row* b) const { return a->first < b->first; }
      bool operator()(const Row* a, const std::string& b) const { return a->first < b; }
      bool operator()(const std::string& a, const Row* b) const { return a < b->first; }
    };
    using Set = std::set<const Row*, ByPath>;

   public:
    class const_iterator {
     public:
      using value_type = std::pair<const std::string&, const RepoObject*>;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::bidirectional_iterator_tag;
      const_iterator() = default;
      explicit const_iterator(Set::const_iterator it) : it_(it) {}
      value_type operator*() const { return {(*it_)->first, &(*it_)->second}; }
      const_iterator& operator++() {
        ++it_;
        return *this;
      }
      const_iterator operator++(int) { return const_iterator(it_++); }
      const_iterator& operator--() {
        --it_;
        return *this;
      }
      const_iterator operator--(int) { return const_iterator(it_--); }
      bool operator==(const const_iterator&) const = default;

     private:
      Set::const_iterator it_;
    };

    const_iterator begin() const { return const_iterator(rows_.begin()); }
    const_iterator end() const { return const_iterator(rows_.end()); }
    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    bool contains(const std::string& path) const { return rows_.find(path) != rows_.end(); }

   private:
    friend class FileTable;
    Set rows_;
  };
  // The children of `folder` (a folder key as `folder_of` returns them); nullptr when it has none.
  // Valid until the table changes.
  const Children* children(const std::string& folder) const;

  Map::const_iterator begin() const { return rows_.begin(); }
  Map::const_iterator end() const { return rows_.end(); }
  size_t size() const { return rows_.size(); }

 private:
  void index_add(const Map::value_type& row);
  // Before the row goes: the index compares by the rows' own keys.
  void index_remove(const std::string& path);

  void key_add(const RepoObject& record);
  void key_remove(const RepoObject& record);

  Map rows_;
  std::function<std::string(const RepoObject&)> key_of_;
  std::unordered_multiset<std::string> keyed_;
  std::unordered_map<std::string, Children> children_;  // folder -> its children (records stay put in rows_)
};
