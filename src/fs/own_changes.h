// OwnChanges: the drive's own recent changes of FILES rows, which a remote listing must not undo.
//
// A remote listing in flight (`Listing`) is taken before its request is sent and kept until it is
// merged. One record of the drive's own changes (`OwnChange`, by path) says what the listing must leave:
//  - a row that changed here after the listing was asked for (the queue settled a deletion, an upload
//    or a move) is newer than the reply, and its merge leaves it as it is;
//  - a store that lists late (the connection's `lists_late`: a Swift container's listing follows its
//    objects by seconds, more on a loaded cluster) may answer with what it held before a change the
//    queue sent. For `kSentGrace` seconds (the process's monotonic clock) after the queue sent a change
//    of `path` (with `subtree`, of every path below it too), a listing leaves the path's row as it is:
//    an object created or changed here is not taken away or turned back (an entry with no row is still
//    taken), and one deleted here (`removed`, the row as it was) is not listed back, unless the entry
//    listed is not it (another client made a new one: a different size and time, or a store's own time
//    past the deletion's sending). On other stores a listing is taken as it comes.
//
// Thread-safety: the record is guarded by the FILES mutex of the FilesDB that holds it (given at
// construction). `Listing` and `note_sent` take it themselves; every other member REQUIRES it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/repo_object.h"
#include "core/yielding_mutex.h"

class Connection;
class FileTable;

class OwnChanges {
 public:
  // `files_mutex` guards the record; `files` (under it) tells a folder's row; `connection` is read at
  // each send (it may be set after construction, and null).
  OwnChanges(YieldingMutex& files_mutex, const FileTable& files, Connection* const& connection)
      : files_mutex_(files_mutex), files_(files), connection_(connection) {}
  OwnChanges(const OwnChanges&) = delete;
  OwnChanges& operator=(const OwnChanges&) = delete;

  // A remote listing in flight (see above), from before its request is sent until it is merged.
  class Listing {
   public:
    explicit Listing(OwnChanges& own);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

   private:
    friend class OwnChanges;
    OwnChanges& own_;
    uint64_t asked_at_;
  };

  // Notes a change the queue sent (see above). On every store the time of the send is also kept for
  // the folder it changed (and for the path itself when a folder is there): a store that keeps times
  // stamps a folder whenever an entry in it comes or goes, and a folder time no later than our last send
  // there (with the slack for clocks apart) is our own doing, so the time shown here stands.
  static constexpr int64_t kSentGrace = 15;
  void note_sent(const std::string& path, const RepoObject* removed = nullptr, bool subtree = false);

  // One record per path. While listings are in flight each change of a row is numbered (`note_change`;
  // `note_subtree_change` for everything below a folder removed or moved); on a store that lists late
  // the queue's sends are kept for the grace. Records no listing can need any more are pruned as the
  // record doubles.
  struct OwnChange {
    uint64_t number = 0;        // of the path's last change (0: none since a listing was in flight)
    uint64_t below_number = 0;  // of the last change of everything below it
    uint64_t replaced_number = 0;  // of the last time a row was put where none was, or removed
    // The queue's last send of it (stores that list late only).
    bool sent = false;
    bool subtree = false;  // the send concerned everything below it too
    bool removed = false;  // a deletion or a move away: the removed row's identity follows
    std::chrono::steady_clock::time_point sent_at{};
    int64_t sent_unix = 0;  // the same moment on the wall clock, to compare with a store's own times
    int64_t size = 0;
    int32_t mtime = 0;
    int32_t isdir = 0;
    std::string etag;
    bool concerns_subtree() const { return below_number != 0 || (sent && subtree); }
  };
  // What of the record stands against a listing (`asked`, or null for one not numbered) at `path`: a
  // change since it was asked for, else a send within the grace; at the path itself or (`below`) at a
  // folder above it.
  struct OwnStanding {
    const OwnChange* change = nullptr;
    bool since_asked = false;
    bool below = false;
  };
  OwnStanding own_change(const std::string& path, const Listing* asked) const;
  void note_change(const std::string& path);
  void note_subtree_change(const std::string& prefix);
  // The row at `path` was removed, or a row put where none was: what a listing of that path was asked
  // for is not the folder there now.
  void note_replaced(const std::string& path);
  // Whether the row of `folder` is not the one the listing `asked` was asked for: replaced since, or
  // moved or removed with a folder above it (or with everything below it).
  bool replaced_since(const std::string& folder, const Listing& asked) const;
  // When the queue last sent a change into the folder `path` (Unix time), or null.
  const int64_t* sent_into(const std::string& path) const;

 private:
  OwnChange& own_record(const std::string& key);
  bool sent_lately(const OwnChange& c, std::chrono::steady_clock::time_point now) const;

  YieldingMutex& files_mutex_;
  const FileTable& files_;
  Connection* const& connection_;
  std::unordered_map<std::string, OwnChange> own_changes_;
  size_t own_prune_at_ = 4096;
  size_t own_subtrees_ = 0;  // records that concern a subtree: without any, a lookup does not walk up the path
  size_t own_sent_ = 0;      // records with a send
  uint64_t changes_ = 0;
  std::multiset<uint64_t> listings_;  // when each listing in flight was asked for
  // Per folder, when the queue last sent a change in it (Unix time: compared with the store's folder
  // times); one entry per folder touched.
  std::unordered_map<std::string, int64_t> sent_into_;
};
