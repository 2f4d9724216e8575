// A thin RAII layer over one SQLite connection: script execution and a cache of prepared statements.
//
// Thread-safety: the connection is opened in SQLite's serialised mode, so calls from several threads
// are safe at the library level. A `SqlStatement` is checked out of the cache for the lifetime of the
// object and used by one thread only; two threads asking for the same SQL text get two statements.
// Callers still serialise row logic with their own (table) mutexes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class SqliteDb;

// One prepared statement checked out of the cache. Bind, step, read columns; on destruction the
// statement is reset, its bindings cleared, and it goes back to the cache.
class SqlStatement {
 public:
  SqlStatement(SqliteDb* db, const std::string& sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // False when the SQL could not be prepared; `error()` then holds SQLite's message.
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Binders take 1-based indexes like SQLite; text is copied (SQLITE_TRANSIENT).
  SqlStatement& bind(int index, const std::string& text);
  SqlStatement& bind(int index, int64_t value);
  SqlStatement& bind_int(int index, int32_t value);

  // One step: SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Steps to the end; true when the statement completed (SQLITE_DONE).
  bool run();

  std::string column_text(int column) const;
  int64_t column_int64(int column) const;
  int32_t column_int(int column) const;
  int column_count() const;

  std::string error() const;

 private:
  SqliteDb* db_;
  // The cache's entry, held while checked out: giving it back allocates nothing.
  std::unordered_multimap<std::string, sqlite3_stmt*>::node_type entry_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  SqliteDb();
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (creating) the file in serialised mode; false with `error()` set on failure.
  bool open(const std::string& path);
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs a script of one or more statements; stops at the first failing one. On failure returns
  // false and, when `error` is given, stores SQLite's message there.
  bool exec(const std::string& script, std::string* error = nullptr);

  // Rows changed by the last completed INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const;
  std::string error() const;

  // Checkpoints the write-ahead log once it holds `pages` pages, on a thread and a connection of their
  // own, in place of SQLite's automatic checkpoints, which run inside the commit that reaches the size (it
  // writes the pages back and syncs both files). Only a log grown far beyond that size, under a writer that
  // never paused, is finished by a commit. A commit is durable once it is in the log, so nothing changes
  // for what a commit promises. After `open`, with the file in WAL mode; false (the automatic ones stay)
  // when the second connection cannot be opened. Ends with this object, before the connection closes.
  bool checkpoint_in_background(const std::string& path, int pages);
  // Checkpoints run so far, by the thread and by commits.
  int64_t checkpoints() const;

 private:
  friend class SqlStatement;
  struct Checkpointer;
  static int on_commit(void* checkpointer, sqlite3* db, const char* name, int pages);
  using Entry = std::unordered_multimap<std::string, sqlite3_stmt*>::node_type;
  // An entry for `sql` with its prepared statement (null when it could not be prepared).
  Entry checkout(const std::string& sql);
  void give_back(Entry entry);

  sqlite3* db_ = nullptr;
  std::mutex cache_mutex_;  // guards cache_ only; taken briefly, never while stepping
  std::unordered_multimap<std::string, sqlite3_stmt*> cache_;
  std::unique_ptr<Checkpointer> checkpointer_;
};

