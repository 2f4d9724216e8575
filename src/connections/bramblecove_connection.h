// `BramblecoveConnection`: a drive of type "bramblecove", the maker's own storage service. A JSON API
// under "/api/v2" on the server named by the option "host" ("https://" is put in front of a host
// without a scheme), with OAuth2 tokens refreshed at that server's "/oauth/token". Items are addressed by
// path; the option "remotePath" names the account's folder that is the drive's root, and every request
// (listings, reads, folders, uploads, moves, removals) addresses the tree below it, so a drive never
// reaches outside that folder.
//
// Listings mark Office lock files ("~$name") and the documents they lock read-only. Uploads are chunked
// multipart form-data: the file part first, then its attributes (times).
//
// Start-up: see `ensure_authorization`.
//
// Thread-safety: `finish_setup` runs before any request and fixes the service address; every operation
// builds its own requests and may run on any thread. No lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http_connection.h"

class BramblecoveConnection : public HTTPConnection {
 public:
  // Attempts of a call the service pushed back with 429 or failed on its side (5xx).
  static constexpr int kCallAttempts = 3;

  BramblecoveConnection();

  // The first authorization also checks that the drive's folder can be listed; a missing or unusable
  // "host", a refused sign-in, a service that cannot be reached or a missing folder ends the start with
  // one "CORVALTINE_CONNECT_FAILURE:" line. Later failures are error results.
  void ensure_authorization() override;
  void finish_setup() override;
  bool uses_listdirfull() override { return true; }
  std::string root_id() override { return root_folder_id; }

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  // The activity feed: one page of changes after `cursor` ("" for the first), newest first; `cursor`
  // becomes the feed's next position. A refused or malformed reply leaves it unchanged.
  ConnectionResult listdirfull(std::vector<RepoObject>& entries, std::string& cursor) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;

  // One service entry as a record. Throws the JSON library's error when "name", "id" or "parent_id" is
  // missing or the two ids mix a number and a string.
  static RepoObject ro_from_json(const nlohmann::json& entry);
  // The service address made from the option "host": "https://" unless it names "http://" or
  // "https://"; "" when it is empty or not a usable address.
  static std::string service_address(const std::string& host);
  // The drive path as the service sees it: behind the "remotePath" folder, "//" collapsed, "/" for
  // the root.
  std::string remote_path(const std::string& path) const;
  const std::string& api_base() const { return api_base_; }

 private:
  // `_perform` with a bounded wait and retry while the service answers 429 or 5xx.
  HTTPConnectionResponse call(const HTTPConnectionRequest& request);
  // The moved or stored item of a successful reply; code 0 when the body is not an item.
  static ConnectionResult item_result(const HTTPConnectionResponse& response);
  void check_start();

  std::string api_base_;        // set once by finish_setup
  bool start_checked_ = false;  // under auth_mutex
};
