// A fake of the OneDrive / Microsoft Graph drive API on the fake-service core, under any API base that
// ends in "/v1.0" or "/_api/v2.0" (a SharePoint site's base is "/sites/NAME/_api/v2.0"): the account's
// drive and its quota, children listings, a site's document libraries and an item's versions, each
// paged by "@odata.nextLink", "view.sharedWithMe", item metadata, content through a 302 to a download address that honours Range,
// small uploads in one PUT, upload sessions, folders, renames and moves, deletions, versions, and the
// token endpoints of both login hosts (refresh grants), and the change feed "root/oneDrive.delta" of a
// drive: every item changed since a token (deletions as items holding "deleted"), paged by
// "@odata.nextLink", ending in an "@odata.deltaLink" that carries the next token.
//
// Upload sessions check what the service checks: each piece must begin where the session stands
// (416 otherwise), except that a piece already taken may come again when it carries the same bytes
// (its SHA-1 is kept per range); the last piece answers 201 with the item.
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

class OneDriveFake {
 public:
  static constexpr char kPersonalHost[] = "api.onedrive.com";
  static constexpr char kLiveLogin[] = "login.live.com";
  static constexpr char kOrgLogin[] = "login.microsoftonline.com";
  static constexpr char kSharePointHost[] = "contoso.sharepoint.com";
  static constexpr char kPersonalDrive[] = "d0001";

  OneDriveFake();
  ~OneDriveFake();

  void start() { core_.start(); }
  FakeService& core() { return core_; }
  // CORVALTINE_CONNECT_TO value sending every host the fake stands in for here.
  std::string connect_to() const;

  // The access token the fake accepts; the refresh grant with `refresh_token()` issues a new one.
  void set_token(const std::string& token);
  std::string token() const;
  std::string refresh_token() const { return "onedrive-refresh"; }
  int refreshes() const;

  // A SharePoint document library of `site` ("/" for the root site, else e.g. "Marketing").
  std::string add_library(const std::string& site, const std::string& name);
  // Items shown by "view.sharedWithMe": an item of another drive.
  void share(const std::string& name, const std::string& content);

  // ---- The store: paths below a drive's root ("a/b.txt"), drive the personal one by default.
  std::string put_file(const std::string& path, const std::string& content, const std::string& drive = kPersonalDrive);
  std::string put_folder(const std::string& path, const std::string& drive = kPersonalDrive);
  std::optional<std::string> file(const std::string& path, const std::string& drive = kPersonalDrive) const;
  bool is_folder(const std::string& path, const std::string& drive = kPersonalDrive) const;
  // Every path of the drive, sorted.
  std::vector<std::string> paths(const std::string& drive = kPersonalDrive) const;
  std::string id_of(const std::string& path, const std::string& drive = kPersonalDrive) const;
  // Adds an older version of a file.
  void add_version(const std::string& path, const std::string& when, const std::string& content);

  void set_page_size(size_t n);
  void set_quota(int64_t total, int64_t remaining);
  size_t open_sessions() const;
  // Session pieces after the first `skip` ones are answered `status` with an HTML page, `times` times,
  // once their body has been read.
  void fail_pieces(int skip, int times, int status);
  // Session starts answer without an "uploadUrl".
  void set_session_without_url(bool on);
  // Removes an item (and what is below it) as another client would.
  void remove(const std::string& path, const std::string& drive = kPersonalDrive);

 private:
  struct Item {
    std::string id;
    std::string drive;
    std::string parent;  // empty for a root
    std::string name;
    bool folder = false;
    std::shared_ptr<const std::string> content;
    std::string modified;
    std::vector<std::pair<std::string, std::string>> versions;  // (time, content)
    uint64_t changed = 0;  // change number of the last change
  };
  struct Removal {
    std::string id, drive, parent;
    uint64_t changed = 0;
  };
  struct Session {
    std::string drive, parent, name;
    uint64_t size = 0;
    std::string bytes;
    std::map<uint64_t, std::pair<uint64_t, std::string>> ranges;  // start -> (length, sha1)
  };

  void add_routes();
  void handle(const httplib::Request& req, httplib::Response& res);
  // Answers the page of `value` that "$skiptoken" and "$top" (default: the page size) ask for, with an
  // "@odata.nextLink" when more follow.
  void send_page(const httplib::Request& req, httplib::Response& res, const std::string& base,
                 const nlohmann::json& value) const;
  void handle_api(const std::string& site, const std::string& api, const httplib::Request& req,
                  httplib::Response& res);
  void handle_piece(const std::string& session_id, const httplib::Request& req, httplib::Response& res);
  void handle_token(const httplib::Request& req, httplib::Response& res);

  // REQUIRES: mutex_.
  Item* find_locked(const std::string& drive, const std::string& id);
  Item* child_locked(const std::string& parent_id, const std::string& name);
  Item* by_path_locked(const std::string& drive, const std::string& path);
  Item& make_locked(const std::string& drive, const std::string& parent, const std::string& name, bool folder);
  nlohmann::json json_locked(const Item& item, const std::string& base) const;
  std::string path_locked(const Item& item) const;
  void erase_locked(const std::string& id);
  void touch_locked(Item& item) { item.changed = ++changes_; }
  void delta_locked(const std::string& drive, const std::string& base, const httplib::Request& req,
                    httplib::Response& res);
  std::string now_iso() const;

  FakeService core_;
  mutable std::mutex mutex_;
  std::string token_ = "onedrive-test-token";
  int refreshes_ = 0;
  std::map<std::string, Item> items_;                 // by id
  std::map<std::string, std::string> roots_;          // drive -> root item id
  std::map<std::string, std::string> drive_names_;    // drive -> name
  std::map<std::string, std::string> drive_sites_;    // drive -> site
  std::vector<std::string> shared_;                   // item ids
  std::map<std::string, Session> sessions_;
  bool session_without_url_ = false;
  int fail_skip_ = 0;
  int fail_times_ = 0;
  int fail_status_ = 500;
  size_t page_size_ = 200;
  int64_t total_ = 5'000'000'000'000;
  int64_t remaining_ = -1;
  uint64_t next_id_ = 1;
  uint64_t changes_ = 0;
  std::vector<Removal> removals_;
};

}  // namespace fakes
