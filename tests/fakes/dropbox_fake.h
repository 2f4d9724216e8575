// A fake of the Dropbox HTTP API, version 2, on the fake-service core: the calls a drive makes and the
// official client's equivalents (list_folder and continue, create_folder[_v2], move[_v2], delete[_v2],
// get_metadata, get_space_usage, upload, upload sessions with append_v2, download with Range). The
// retired first version of append is refused with 400, as the service may refuse a retired call. Its store is an in-memory tree with Dropbox's case-insensitive paths; files get ids "id:N".
//
// Like the service it answers errors as 409 with an "error_summary", 401 for a missing or revoked token,
// 400 for a "Dropbox-API-Arg" header that is not pure ASCII, and 409 "incorrect_offset" (with the
// correct offset) when a session piece or its finish does not continue where the session stands.
// Scripted replies (`script`) stand in for pushback and outages: 429 with "Retry-After", an HTML 503.
//
// Thread-safe: the handlers run on the server's threads; the accessors may be called at any time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_service.h"

namespace fakes {

class DropboxFake {
 public:
  static constexpr char kApiHost[] = "api.dropboxapi.com";
  static constexpr char kContentHost[] = "content.dropboxapi.com";
  // The hosts the official client uses for a custom domain "fake.test".
  static constexpr char kClientApiHost[] = "api-fake.test";
  static constexpr char kClientContentHost[] = "api-content-fake.test";

  // A canned reply to the next `times` requests whose path begins with `path`.
  struct Scripted {
    std::string path;
    int status = 500;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;
    int times = 1;
  };

  DropboxFake();
  ~DropboxFake();

  void start() { core_.start(); }
  FakeService& core() { return core_; }
  // CORVALTINE_CONNECT_TO value sending both production hosts here.
  std::string connect_to() const;

  // The token the fake accepts; another one (or none) is answered 401.
  void set_token(const std::string& token);
  std::string token() const;

  // ---- The store (paths as displayed, "/a/b"; the root is "")
  void put_file(const std::string& path, const std::string& content, const std::string& client_modified = "");
  void put_folder(const std::string& path);
  // Content of the file at `path`, or nullopt.
  std::optional<std::string> file(const std::string& path) const;
  bool is_folder(const std::string& path) const;
  bool exists(const std::string& path) const;
  // Display paths of everything stored, sorted.
  std::vector<std::string> paths() const;
  // The stored metadata of `path` as the service gives it (null when absent).
  nlohmann::json metadata(const std::string& path) const;

  // Entries per listing page (default 1000).
  void set_page_size(size_t n);
  // Space usage figures; `used` < 0: the sum of the stored files.
  void set_space(int64_t used, int64_t allocated);
  // Upload sessions started and not finished.
  size_t open_sessions() const;

  void script(Scripted reply);
  void clear_scripts();

 private:
  struct Node {
    std::string display;  // "/A/b.txt"
    bool folder = false;
    std::string id;
    std::shared_ptr<const std::string> content;
    std::string client_modified;
    std::string server_modified;
    uint64_t rev = 0;
  };
  struct Session {
    std::string bytes;
  };
  struct Cursor {
    std::vector<nlohmann::json> entries;
    size_t next = 0;
  };

  void add_routes();
  // Answers scripted replies and refused credentials; true when the request was answered.
  bool intercept(const httplib::Request& req, httplib::Response& res);
  // The parsed "Dropbox-API-Arg" (or the JSON body for a call on the API host); answers 400 and
  // returns null when it is unusable.
  nlohmann::json content_arg(const httplib::Request& req, httplib::Response& res);
  nlohmann::json rpc_arg(const httplib::Request& req, httplib::Response& res);

  // REQUIRES: mutex_.
  static std::string key(const std::string& path);
  const Node* find_locked(const std::string& path) const;  // path or "id:..."
  nlohmann::json meta_locked(const Node& node) const;
  void ensure_parents_locked(const std::string& display);
  nlohmann::json list_page_locked(const std::string& cursor_id);
  std::string now_iso() const;

  FakeService core_;
  mutable std::mutex mutex_;
  std::string token_ = "dropbox-test-token";
  std::map<std::string, Node> nodes_;  // by lower-case path
  std::map<std::string, Session> sessions_;
  std::map<std::string, Cursor> cursors_;
  std::vector<Scripted> scripted_;
  size_t page_size_ = 1000;
  int64_t used_ = -1;
  int64_t allocated_ = 2'000'000'000'000;
  uint64_t next_id_ = 1;
  uint64_t next_rev_ = 1;
};

// {"error_summary": summary, "error": error} as the service sends it with a 409.
nlohmann::json dropbox_error(const std::string& summary, nlohmann::json error);

}  // namespace fakes
