// `CloudDriveConnection`: a drive of type "clouddrive", spoken over the cloud-drive REST API (JSON
// replies, OAuth2 bearer tokens refreshed by `HTTPConnection`). The service names, per account, the two
// base URLs to use: a metadata URL (nodes, listings, trash, quota) and a content URL (file contents).
// Items are addressed by node id; a drive path only gives an item its name.
//
// Uploads are multipart form-data, the metadata part first; the file's modification time travels in the
// node's properties under this application's key and comes back from listings.
//
// Start-up: see `ensure_authorization`.
//
// Thread-safety: the discovered URLs and the root node id are guarded by `endpoints_mutex_`, which is
// never held across a request; every operation builds its own requests and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/http_connection.h"

class CloudDriveConnection : public HTTPConnection {
 public:
  // Service addresses; tests reach a fake under the same names through the transport seam.
  static constexpr char kEndpointUrl[] = "https://drive.amazonaws.com/drive/v1/account/endpoint";
  static constexpr char kTokenUrl[] = "https://api.amazon.com/auth/o2/token";
  // The key under which the node properties of this application are kept.
  static constexpr char kAppKey[] = "corvaltine";
  // Attempts of a call the service pushed back with 429.
  static constexpr int kRateAttempts = 3;

  CloudDriveConnection();

  // The first authorization also checks that the service named its URLs and the drive's folder; a
  // refused sign-in, a service that cannot be reached or a missing folder ends the start with one
  // "CORVALTINE_CONNECT_FAILURE:" line. Later failures are error results.
  void ensure_authorization() override;

  std::string root_id() override;
  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  std::pair<uint64_t, uint64_t> get_quota() override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;

  // Asks the service for the two URLs while they are unknown; a refused request leaves them unknown so
  // that the next call asks again. True once both are known.
  bool ensure_endpoints();
  std::string metadata_url() const;
  std::string content_url() const;

  // One node as a record. Throws the JSON library's error when "name", "kind", "modifiedDate" or "id" is
  // missing or not a string.
  static RepoObject ro_from_json(const nlohmann::json& node);

 private:
  // `_perform` with a bounded wait and retry while the service answers 429.
  HTTPConnectionResponse call(const HTTPConnectionRequest& request);
  // The node of a successful reply as the operation's result; code 0 when the body is malformed.
  static ConnectionResult node_result(const HTTPConnectionResponse& response);
  void check_start();

  mutable std::mutex endpoints_mutex_;
  std::string metadata_url_;    // under endpoints_mutex_
  std::string content_url_;     // under endpoints_mutex_
  std::string root_node_id_;    // under endpoints_mutex_; the account's root, whatever "remotePath" says
  bool start_checked_ = false;  // under auth_mutex
};
