// DriveRecords: what a backend may ask of the drive's own records of its objects, without reaching into
// the file system's storage. The file system's database implements it; a backend given none (a sign-in
// check, a test) does without.
//
// Thread-safe: implementations take their own locks.
#pragma once

#include <optional>
#include <string>

class DriveRecords {
 public:
  virtual ~DriveRecords() = default;
  // The remote id kept for the row at `path` in memory (a row only the database file holds is not read);
  // nullopt when there is none.
  virtual std::optional<std::string> known_id(const std::string& path) = 0;
  // The same, reading the database file when memory lacks the row.
  virtual std::optional<std::string> stored_id(const std::string& path) = 0;
  // The root's remote id, learned anew, for the root's row.
  virtual void set_root_id(const std::string& id) = 0;
};
