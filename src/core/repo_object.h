// The two value records that cross every boundary: `RepoObject` (one file or folder, from a listing,
// the metadata database or a local change) and `ConnectionResult` (what every connection operation
// returns). Plain values; copy freely. Not synchronised: share a copy, not a reference, across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>

// A text field that is empty in nearly every record: one pointer wide (a std::string is 32 bytes), the
// text allocated only when there is some. The metadata table keeps a record for every known entry.
// Reads as a `const std::string&`.
class RareString {
 public:
  RareString() = default;
  RareString(std::string text) { assign(std::move(text)); }  // NOLINT: implicit, as for std::string
  RareString(const char* text) : RareString(std::string(text)) {}  // NOLINT
  RareString(const RareString& other) : RareString(other.str()) {}
  RareString(RareString&&) noexcept = default;
  RareString& operator=(const RareString& other) {
    if (this != &other) assign(other.str());
    return *this;
  }
  RareString& operator=(RareString&&) noexcept = default;
  RareString& operator=(std::string text) {
    assign(std::move(text));
    return *this;
  }
  RareString& operator=(const char* text) { return *this = std::string(text); }

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as the string it holds
  bool empty() const { return text_ == nullptr; }
  size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  bool starts_with(std::string_view prefix) const { return str().starts_with(prefix); }
  size_t rfind(std::string_view text, size_t from = std::string::npos) const { return str().rfind(text, from); }
  void clear() { text_.reset(); }

  friend bool operator==(const RareString& a, const RareString& b) { return a.str() == b.str(); }
  friend bool operator==(const RareString& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const RareString& a, const char* b) { return a.str() == b; }
  friend std::string operator+(const std::string& a, const RareString& b) { return a + b.str(); }
  friend std::string operator+(const char* a, const RareString& b) { return a + b.str(); }
  friend std::string operator+(const RareString& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const RareString& a, const char* b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& out, const RareString& s) { return out << s.str(); }
  friend void from_json(const nlohmann::json& j, RareString& s) { s = j.get<std::string>(); }
  friend void to_json(nlohmann::json& j, const RareString& s) { j = s.str(); }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  void assign(std::string text) {
    if (text.empty()) {
      text_.reset();
    } else if (text_) {
      *text_ = std::move(text);
    } else {
      text_ = std::make_unique<std::string>(std::move(text));
    }
  }
  std::unique_ptr<std::string> text_;
};

struct RepoObject {
  std::string name;          // last path component
  std::string id;            // remote id, or a temporary id until the first upload
  std::string parent_id;
  RareString download_url;   // direct download address when a listing offers one; not stored
  std::string etag;
  int32_t mtime = 0;         // Unix seconds
  int32_t atime = 0;         // access time where a listing reports one; not stored
  int64_t size = 0;
  int32_t isdir = 0;
  int32_t symlink = 0;
  int32_t deleted = 0;
  int32_t sync_state = 0;    // pin state: 0 online only, 1 kept in the cache
  int32_t permissions = 0;   // POSIX mode bits
  RareString operation;      // pending local operation, empty when none
  RareString src_parent_id;  // rename queries only
  RareString src_path;       // rename queries only
  int64_t dirty = 0;         // 0 when nothing waits; else the queue's time stamp
  int64_t last_poll = 0;     // Unix time of the folder's last listing; 0 = never listed
  RareString cache_file;
  int64_t cached_size = 0;
  std::string path;          // "/"-separated from the drive root

  bool operator==(const RepoObject&) const = default;
};

enum ResultCode : int32_t {
  RESULT_FAILURE = 0,
  RESULT_TRANSPORT = 1,
  RESULT_CONFLICT = 2,
  RESULT_CANCELLED = 3,
  RESULT_NOT_FOUND = 4,
  RESULT_LOCKED = 5,
  RESULT_RATE_LIMITED = 6,
  RESULT_FORBIDDEN = 8,
  RESULT_SERVER_ERROR = 9,
  RESULT_SUCCESS = 10,
};

// Maps an HTTP status (600 = no reply came) to a result code. Only statuses 200-299 are success.
ResultCode result_code_for_status(int status);

class ConnectionResult {
 public:
  ConnectionResult() = default;
  ConnectionResult(ResultCode code) : code(code) {}  // NOLINT: implicit on purpose, `return RESULT_NOT_FOUND;`
  explicit ConnectionResult(RepoObject object) : object(std::move(object)), code(RESULT_SUCCESS) {}
  explicit ConnectionResult(int status) : ConnectionResult(status, std::string()) {}
  ConnectionResult(int status, std::string message)
      : message(std::move(message)), code(result_code_for_status(status)), status(status) {}
  ConnectionResult(const ConnectionResult&) = default;
  ConnectionResult(ConnectionResult&&) = default;
  ConnectionResult& operator=(const ConnectionResult&) = default;
  ConnectionResult& operator=(ConnectionResult&&) = default;
  virtual ~ConnectionResult() = default;

  void set_object(RepoObject o) {
    object = std::move(o);
    code = RESULT_SUCCESS;
  }
  bool ok() const { return code == RESULT_SUCCESS; }
  // The remote side refused the request as such (forbidden, locked, another 4xx status that does not
  // mean "try later", or an FTP server's permanent negative reply, 5xx): the same request gets the same
  // answer until something changes there.
  bool refused() const;
  // The server said it has no room for what was sent: HTTP 507, an FTP 452 or 552 reply, or `no_space`.
  bool server_full() const;

  RepoObject object;
  std::string message;
  int32_t code = RESULT_FAILURE;
  int32_t status = 0;  // the HTTP status the result was built from; 0 when none
  int32_t reply = 0;   // the FTP server's last reply code of a failed request; 0 when none
  bool no_space = false;  // set by backends whose server tells a full store otherwise (SFTP)
  nlohmann::json data;
};

// Why the remote side refused, in words, as the background message carries it after the path (the form of
// " - local disk full"): " - server full", " - permission denied", " - locked"; empty when it said nothing
// of the kind.
std::string refusal_suffix(const ConnectionResult& result);

// A failed result in a short line for the log: its HTTP status, FTP reply or code, and the first line of
// its message.
std::string describe_failure(const ConnectionResult& result);

class ConnectionResultSuccess : public ConnectionResult {
 public:
  ConnectionResultSuccess() : ConnectionResult(RESULT_SUCCESS) {}
};

class ConnectionResultError : public ConnectionResult {
 public:
  ConnectionResultError() : ConnectionResult(RESULT_FAILURE) {}
  explicit ConnectionResultError(int status) : ConnectionResult(status) {}
  // A result code, not an HTTP status (RESULT_NOT_FOUND is 4, which as a status would be a failure).
  explicit ConnectionResultError(ResultCode code) : ConnectionResult(code) {}
};
