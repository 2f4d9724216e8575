// A fake of the Google Drive REST API (version 3) on the fake-service core: the calls a drive makes and
// the official client's equivalents. Files and folders live in an in-memory store addressed by id; the
// account's root has the id `kRootId` (also reachable as "root"), shared drives are folders of their own.
//
// Served: the OAuth2 refresh ("/oauth2/v4/token"), files.get (metadata or alt=media with Range), files.list
// with the query forms "'P' in parents and trashed = false", "sharedWithMe = true and trashed = false and
// not 'R' in parents" and "trashed=false", paged by pageSize/pageToken and scoped by teamDriveId;
// files.create (metadata only, or multipart/related uploads with LF or CRLF line ends), files.update
// (metadata with addParents/removeParents, or multipart content, which adds a revision), files.delete,
// revisions.list (pages of 200) and revision downloads, teamdrives.list and drives.list (pages of 10, at
// most 100), about, and the change feed's start token; every list is paged by pageSize/pageToken. Errors have Google's JSON shape; a bad or missing token gets 401.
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

class GDriveFake {
 public:
  static constexpr char kHost[] = "www.googleapis.com";
  static constexpr char kRootId[] = "0AroOtF0LdEr";
  static constexpr char kRefreshToken[] = "gdrive-refresh-token";

  GDriveFake();
  ~GDriveFake();

  void start() { core_.start(); }
  FakeService& core() { return core_; }

  // The access token the fake accepts now; another one (or none) is answered 401.
  std::string token() const;
  // Makes the current access token unusable (the service revoked it); a refresh issues a new one.
  void revoke_access_token();
  size_t refreshes() const;

  // ---- The store. `parent` is an id ("" for the root). Times are ISO 8601 texts.
  std::string add_folder(const std::string& parent, const std::string& name, nlohmann::json extra = {});
  std::string add_file(const std::string& parent, const std::string& name, const std::string& content,
                       const std::string& modified = "2021-01-01T00:00:00.000Z", nlohmann::json extra = {});
  // A Google-native document (no content).
  std::string add_document(const std::string& parent, const std::string& name, const std::string& mime);
  // A shared drive; returns its id (the parent of its top-level items).
  std::string add_shared_drive(const std::string& name);
  // Adds an earlier revision to a file.
  void add_revision(const std::string& id, const std::string& revision_id, const std::string& modified,
                    const std::string& original_name, const std::string& content, bool with_size = true);
  // The resource of `id` as the service gives it (null when absent).
  nlohmann::json resource(const std::string& id) const;
  std::optional<std::string> content(const std::string& id) const;
  // The id of the untrashed item `name` below `parent` ("" for the root); "" when none.
  std::string find(const std::string& parent, const std::string& name) const;
  // The untrashed item at "a/b/c" below the root; "" when none.
  std::string find_path(const std::string& path) const;
  // "/"-separated paths of every untrashed item below the root, sorted ("/" after folders).
  std::vector<std::string> tree() const;

  // A canned reply to the next `times` requests whose path begins with `path`, given after the request's
  // body has been read (so the connection stays usable for the next request).
  struct Scripted {
    std::string path;
    int status = 500;
    std::string body;
    std::string content_type = "application/json";
    int times = 1;
  };
  void script(Scripted reply);

  // The most items of any page, whatever the request asks (tests lower it to show paging).
  void set_page_size(size_t n);
  // Storage quota figures; `limit` < 0: none reported.
  void set_quota(int64_t limit, int64_t usage);

 private:
  struct Revision {
    std::string id;
    std::string modified;
    std::string original_name;
    std::shared_ptr<const std::string> content;
    bool with_size = true;
  };
  struct Node {
    std::string id;
    std::string name;
    std::string mime;
    std::vector<std::string> parents;
    std::shared_ptr<const std::string> content;
    std::string modified;
    bool trashed = false;
    bool shared_with_me = false;
    std::string drive_id;  // the shared drive holding it
    nlohmann::json extra;  // further members (capabilities, ...)
    std::vector<Revision> revisions;
  };

  void add_routes();
  // Puts one page of `items` under `member` in `body`, with "nextPageToken" when more follow: `fallback`
  // items unless "pageSize" asks otherwise (1 to `most`), never more than the fake's page size. False,
  // with a 400 answered, for a bad pageSize or pageToken. REQUIRES: mutex_.
  bool page_locked(const httplib::Request& req, httplib::Response& res, const nlohmann::json& items, size_t fallback,
                   size_t most, const char* member, nlohmann::json& body) const;
  bool authorized(const httplib::Request& req, httplib::Response& res);
  // REQUIRES: mutex_.
  nlohmann::json resource_locked(const Node& node) const;
  Node* find_locked(const std::string& id);
  std::string new_id_locked();
  std::string now_iso() const;
  std::string resolve_locked(const std::string& id) const { return id == "root" ? kRootId : id; }
  bool parent_ok_locked(const std::string& id) const;

  void list(const httplib::Request& req, httplib::Response& res);
  void create(const httplib::Request& req, httplib::Response& res, bool upload);
  void update(const httplib::Request& req, httplib::Response& res, const std::string& id, bool upload);
  void get(const httplib::Request& req, httplib::Response& res, const std::string& id);

  FakeService core_;
  mutable std::mutex mutex_;
  std::string token_ = "gdrive-token-1";
  size_t refreshes_ = 0;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;  // ids in creation order (the order listings give)
  std::vector<std::pair<std::string, std::string>> drives_;  // id, name
  std::vector<Scripted> scripted_;
  size_t page_size_ = 1000;
  int64_t limit_ = 15'000'000'000;
  int64_t usage_ = -1;
  uint64_t next_id_ = 1;
};

// Google's error body: {"error": {"code", "message", "errors": [{"domain", "reason", "message"}]}}.
nlohmann::json gdrive_error(int code, const std::string& reason, const std::string& message);

}  // namespace fakes
