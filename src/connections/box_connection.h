// `BoxConnection`: a drive of type "box", spoken over the Box content API 2.0 with JSON bodies and OAuth2
// tokens (refreshed by `HTTPConnection`). Items are addressed by Box's ids; the account's root folder is
// "0". Uploads go to the upload host as multipart form-data (the file part, then its attributes); reads
// stream from the address the content call redirects to.
//
// Revisions view: unless `standalone_mode` is set, the root lists a virtual folder ".corvaltine" (empty
// id) that shows the remote tree again with every file as a folder ("!!!" before its id) whose entries
// are the file's earlier versions, read-only, with ids "FILE-ID|VERSION-ID".
//
// Start-up: see `ensure_authorization`.
//
// Thread-safety: no lock of its own; every operation builds its own requests and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http_connection.h"

class BoxConnection : public HTTPConnection {
 public:
  // Service addresses; tests reach a fake under the same names through the transport seam.
  static constexpr char kApiBase[] = "https://api.box.com/";
  static constexpr char kUploadBase[] = "https://upload.box.com/";
  static constexpr char kTokenUrl[] = "https://app.box.com/api/oauth2/token";
  static constexpr char kListFields[] = "size,modified_at,name,permissions,id,type,content_modified_at";
  static constexpr char kPathMarker[] = "/.corvaltine";
  static constexpr char kIdMarker[] = "!!!";
  // Attempts of a call the service pushed back with 429.
  static constexpr int kRateAttempts = 3;

  BoxConnection();

  // The first authorization also checks that the drive's folder can be listed; a refused sign-in, a
  // service that cannot be reached or a missing folder ends the start with one
  // "CORVALTINE_CONNECT_FAILURE:" line. Later failures are error results.
  void ensure_authorization() override;

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* position) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  std::pair<uint64_t, uint64_t> get_quota() override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;

  // One Box item as a record. Throws the JSON library's error when "name", "id" or "modified_at" is
  // missing or not a string.
  static RepoObject ro_from_json(const nlohmann::json& item);
  // The address the file's content (or, for "FILE-ID|VERSION-ID", that version's) redirects to; "" when
  // the service answered without a redirect.
  std::string content_url(const std::string& id);
  // Appends the earlier versions of the file `id` (named after the last component of `path`).
  ConnectionResult list_versions(const std::string& path, const std::string& id, std::vector<RepoObject>& entries);

 private:
  // `_perform` with a bounded wait and retry while the service answers 429.
  HTTPConnectionResponse call(HTTPConnectionRequest request, int interactive = 0);
  // The JSON item of a successful reply as the operation's result; code 0 when the body is malformed.
  static ConnectionResult item_result(const HTTPConnectionResponse& response);
  void check_start();
  bool start_checked_ = false;  // under auth_mutex
};
