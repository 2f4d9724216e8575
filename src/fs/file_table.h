// One in-memory metadata table: records by path in byte order, plus an index of each folder's
// children so that a folder listing costs the size of that folder, not of the table.
//
// Folder of a path: the part before its last "/" ("/a/b" -> "/a", "/a" -> ""). The root keys "" and
// "/" belong to no folder, so the root never lists itself. Matching is exact byte comparison.
// Not synchronised: the owner (FilesDB) guards each table with its recursive mutex.
#pragma once

#include <functional>
#include <map>
#include <optional>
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

  // The children of `folder` (a folder key as `folder_of` returns them) by path, in byte order, with
  // their records; nullptr when it has none. Valid until the table changes.
  using Children = std::map<std::string, const RepoObject*>;
  const Children* children(const std::string& folder) const;

  Map::const_iterator begin() const { return rows_.begin(); }
  Map::const_iterator end() const { return rows_.end(); }
  size_t size() const { return rows_.size(); }

 private:
  void index_add(const std::string& path, const RepoObject* record);
  void index_remove(const std::string& path);

  void key_add(const RepoObject& record);
  void key_remove(const RepoObject& record);

  Map rows_;
  std::function<std::string(const RepoObject&)> key_of_;
  std::unordered_multiset<std::string> keyed_;
  std::unordered_map<std::string, Children> children_;  // folder -> its children (records stay put in rows_)
};
