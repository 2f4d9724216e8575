// `UploadParts`: the temporary names uploads write under, shared by the backends that upload beside the
// target and rename over it once the bytes are whole (SFTP, FTP).
//
// A temporary name is the target's name, "." and 10 hexadecimal digits, then ".part"; the target's name is
// cut short where the whole would pass the 255 bytes servers take. The server paths of those that may
// exist are listed in a file of the drive's own folder, from before they are created until they are
// gone, so that those a crash or a lost link left are removed at the next connection; listings leave out
// the names listed there, and only those: a user's "movie.1700000000.part" is a file like any other. The
// file is a journal ("+name" noted, "-name" gone; a bare name is noted too), one short append per change
// and emptied whenever nothing is listed: rewriting it per upload cost more than the upload of a small
// file.
//
// A listing's answer may predate the rename that ended an upload, which is then forgotten before the
// answer is filtered: a listing holds a `Listing` from before it is sent until it is filtered, and the
// names forgotten meanwhile stay hidden until no listing is held.
//
// Thread-safety: every member may be called from any thread; `mutex_` guards all state and is taken
// last (no other lock is taken under it). Header-only, as small as it is.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/file_helpers.h"
#include "platform/random.h"

class UploadParts {
 public:
  // 10 random upper-case hexadecimal digits.
  static std::string random_tag();
  // `target` + "." + random tag + `suffix`, the target's name cut short (between characters) so that the
  // new name stays within kNameMax bytes.
  static std::string beside(const std::string& target, const std::string& suffix);
  // An upload's temporary name: `beside(target, ".part")`.
  static std::string temp_name(const std::string& target) { return beside(target, ".part"); }
  static bool is_temp_name(const std::string& name);
  static constexpr size_t kNameMax = 255;  // bytes of one name that servers take

  // The file that lists them (made on first write); set before any other call.
  void set_file(const std::string& file);
  const std::string& file() const { return file_; }
  // `in_flight`: lists `temp` as being written; otherwise only notes that its upload stopped writing it.
  void note(const std::string& temp, bool in_flight);
  // `temp` is gone (renamed or removed, or never made).
  void forget(const std::string& temp);
  // The listed names no upload is writing now (the file is read on the first call).
  std::vector<std::string> left();
  // Whether the entry `name` of the listing of `folder` (a path as the temporary names were made) is one
  // of the listed temporary files, which listings leave out.
  bool hides(const std::string& folder, const std::string& name);

  // Held by a listing from before it is sent until its answer is filtered (see the top of this file).
  class Listing {
   public:
    explicit Listing(UploadParts& parts);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

   private:
    UploadParts& parts_;
  };

  UploadParts() = default;
  ~UploadParts() {
    if (fd_ >= 0) ::close(fd_);
  }
  UploadParts(const UploadParts&) = delete;
  UploadParts& operator=(const UploadParts&) = delete;

 private:
  static constexpr size_t kTagDigits_ = 10;
  static constexpr int kCompactAfter = 1000;  // journal lines before it is written anew from the list

  void load_locked();
  // Appends `line` to the journal; empties it when nothing is listed, rewrites it when long.
  void record_locked(const std::string& line);

  std::mutex mutex_;
  std::string file_;
  std::set<std::string> parts_;      // server paths of temporary files that may exist
  std::set<std::string> in_flight_;  // those an upload is writing now
  std::set<std::string> gone_;       // forgotten while a listing was held; still hidden from listings
  int listings_ = 0;                 // `Listing`s held
  bool loaded_ = false;              // the file was read
  int fd_ = -1;                      // the journal, open for appending
  int lines_ = 0;                    // lines appended since it was last written anew
};


inline std::string UploadParts::random_tag() {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < kTagDigits_; ++i) s.push_back(digits[platform::random_u32() % 16]);
  return s;
}

inline std::string UploadParts::beside(const std::string& target, const std::string& suffix) {
  const std::string tail = "." + random_tag() + suffix;
  const size_t name_at = target.rfind('/') + 1;  // 0 without a folder
  size_t keep = target.size() - name_at;
  if (keep + tail.size() > kNameMax) {
    keep = kNameMax - tail.size();
    // Never inside a character's UTF-8 bytes: a server may refuse a name that is no valid text.
    while (keep > 0 && (static_cast<unsigned char>(target[name_at + keep]) & 0xC0) == 0x80) --keep;
  }
  return target.substr(0, name_at + keep) + tail;
}

inline bool UploadParts::is_temp_name(const std::string& name) {
  constexpr size_t kTail = 1 + kTagDigits_ + 5;
  if (name.size() <= kTail || !name.ends_with(".part")) return false;
  const size_t at = name.size() - kTail;
  if (name[at] != '.') return false;
  for (size_t i = at + 1; i < at + 1 + kTagDigits_; ++i) {
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'A' && name[i] <= 'F'))) return false;
  }
  return true;
}

inline void UploadParts::set_file(const std::string& file) {
  std::lock_guard lock(mutex_);
  file_ = file;
}

inline void UploadParts::note(const std::string& temp, bool in_flight) {
  std::lock_guard lock(mutex_);
  if (!in_flight) {
    in_flight_.erase(temp);  // the upload has stopped writing it; it stays listed while it exists
    return;
  }
  load_locked();
  in_flight_.insert(temp);
  if (parts_.insert(temp).second) record_locked("+" + temp);
}

inline void UploadParts::forget(const std::string& temp) {
  std::lock_guard lock(mutex_);
  load_locked();
  in_flight_.erase(temp);
  if (parts_.erase(temp) == 0) return;
  record_locked("-" + temp);
  if (listings_ > 0) gone_.insert(temp);
}

inline std::vector<std::string> UploadParts::left() {
  std::lock_guard lock(mutex_);
  load_locked();
  std::vector<std::string> out;
  for (const std::string& p : parts_) {
    if (in_flight_.count(p) == 0) out.push_back(p);
  }
  return out;
}

inline bool UploadParts::hides(const std::string& folder, const std::string& name) {
  if (!is_temp_name(name)) return false;
  const std::string path = folder.ends_with('/') ? folder + name : folder + "/" + name;
  std::lock_guard lock(mutex_);
  load_locked();
  return parts_.count(path) != 0 || gone_.count(path) != 0;
}

inline UploadParts::Listing::Listing(UploadParts& parts) : parts_(parts) {
  std::lock_guard lock(parts_.mutex_);
  ++parts_.listings_;
}

inline UploadParts::Listing::~Listing() {
  std::lock_guard lock(parts_.mutex_);
  if (--parts_.listings_ == 0) parts_.gone_.clear();
}

inline void UploadParts::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  const std::string text = read_text_file(file_);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line a crash cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("-")) {
      parts_.erase(line.substr(1));
    } else if (!line.empty()) {
      parts_.insert(line.starts_with("+") ? line.substr(1) : line);
    }
  }
}

inline void UploadParts::record_locked(const std::string& line) {
  if (parts_.empty() && fd_ >= 0) {
    lines_ = 0;
    if (::ftruncate(fd_, 0) == 0) return;
  }
  if (parts_.empty() || ++lines_ > kCompactAfter) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lines_ = 0;
    std::string text;
    for (const std::string& p : parts_) text += "+" + p + "\n";
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ignored);
    write_text_file(file_, text);
    return;
  }
  if (fd_ < 0) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ignored);
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
  }
  const std::string text = line + "\n";
  if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd_);
    fd_ = -1;
  }
}
