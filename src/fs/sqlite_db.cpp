#include "fs/sqlite_db.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

SqlStatement::SqlStatement(SqliteDb* db, const std::string& sql) : db_(db), entry_(db_->checkout(sql)) {
  stmt_ = entry_.mapped();
}

SqlStatement::~SqlStatement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    db_->give_back(std::move(entry_));
  }
}

SqlStatement& SqlStatement::bind(int index, const std::string& text) {
  if (stmt_ != nullptr) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

SqlStatement& SqlStatement::bind(int index, int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

SqlStatement& SqlStatement::bind_int(int index, int32_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int(stmt_, index, value);
  return *this;
}

int SqlStatement::step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

bool SqlStatement::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

std::string SqlStatement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t SqlStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
int32_t SqlStatement::column_int(int column) const { return sqlite3_column_int(stmt_, column); }
int SqlStatement::column_count() const { return sqlite3_data_count(stmt_); }

std::string SqlStatement::error() const { return db_->error(); }

// The background checkpoints. A commit that finds the log at `pages` frames wakes the thread, which
// copies the log back in PASSIVE mode (never waiting for the writer nor holding it up) and syncs both
// files. The log starts over only after a checkpoint that copied all of it, which a writer that does not
// pause keeps the thread from doing: the thread then tries again each time the log has grown by a step,
// and a commit that finds the log grown far beyond its size (`kFarBeyond` times) copies the rest itself,
// once, with the writer held up for the syncs. Waking the thread at every commit past the mark cost a
// checkpoint, with its syncs, per commit while files were written without pause.
struct SqliteDb::Checkpointer {
  static constexpr int kSteps = 32;      // tries of the thread per log size while the writer goes on
  static constexpr int kFarBeyond = 8;
  sqlite3* db = nullptr;  // its own connection to the file
  int pages = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;       // under mutex
  bool stopping = false;  // under mutex
  int next_try = 0;       // under mutex: the log's size at which the thread tries again
  int next_own = 0;       // under mutex: the log's size at which a commit copies the rest itself
  std::atomic<int64_t> runs{0};
  std::thread thread;

  // A new log: the thread tries at its size, a commit takes over far beyond it. Under mutex once running.
  void start_over() {
    next_try = pages;
    next_own = pages * kFarBeyond;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return due || stopping; });
      if (stopping) return;
      due = false;
      lock.unlock();
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      runs.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
    }
  }

  ~Checkpointer() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    sqlite3_close(db);
  }
};

int SqliteDb::on_commit(void* checkpointer, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Checkpointer*>(checkpointer);
  std::unique_lock lock(c->mutex);
  if (pages < c->pages) {
    // A log that started over (or has not grown yet) is a new one.
    c->start_over();
    return SQLITE_OK;
  }
  if (pages >= c->next_own) {
    // A reader still on old frames keeps the log from starting over even then: try again a log later.
    c->next_own = pages + c->pages;
    lock.unlock();
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    c->runs.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  if (pages < c->next_try || c->due) return SQLITE_OK;
  c->next_try = pages + std::max(1, c->pages / Checkpointer::kSteps);
  c->due = true;
  lock.unlock();
  c->wake.notify_one();
  return SQLITE_OK;
}

int64_t SqliteDb::checkpoints() const {
  return checkpointer_ ? checkpointer_->runs.load(std::memory_order_relaxed) : 0;
}

bool SqliteDb::checkpoint_in_background(const std::string& path, int pages) {
  auto c = std::make_unique<Checkpointer>();
  c->pages = pages;
  c->start_over();
  if (sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    return false;
  }
  c->thread = std::thread([raw = c.get()] { raw->run(); });
  checkpointer_ = std::move(c);
  // Replaces the hook of the automatic checkpoints.
  sqlite3_wal_hook(db_, on_commit, checkpointer_.get());
  return true;
}

SqliteDb::SqliteDb() = default;

SqliteDb::~SqliteDb() {
  // The hook's checkpointer goes first; the last connection's close checkpoints what is left.
  if (checkpointer_) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    checkpointer_.reset();
  }
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close(db_);
}

bool SqliteDb::open(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The handle exists even on failure so that its message can be read; keep it for error().
    return false;
  }
  sqlite3_extended_result_codes(db_, 0);
  return true;
}

bool SqliteDb::exec(const std::string& script, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK && error != nullptr) {
    *error = message != nullptr ? message : sqlite3_errstr(rc);
  }
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

std::string SqliteDb::error() const {
  if (db_ == nullptr) return "out of memory";
  return sqlite3_errmsg(db_);
}

SqliteDb::Entry SqliteDb::checkout(const std::string& sql) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (auto it = cache_.find(sql); it != cache_.end()) return cache_.extract(it);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  // A new entry is made in a map of its own, to be taken out of it.
  std::unordered_multimap<std::string, sqlite3_stmt*> made;
  return made.extract(made.emplace(sql, stmt));
}

void SqliteDb::give_back(Entry entry) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.insert(std::move(entry));
}
