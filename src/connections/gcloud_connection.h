// `GCloudConnection`: drives of type "gcloud", over the Google Cloud Storage JSON API with OAuth2.
//
// The drive root shows the buckets of the project named by the option "host"; below a bucket the
// "/"-separated object names appear as folders and files. A folder this backend creates is an empty
// object whose name ends in "/". Uploads are one multipart request streamed from the cache file.
// A file is renamed by a server-side copy, confirmed by its reply, and then the removal of the source;
// folders are not renamed.
//
// Thread-safety: every operation may run on any thread at once; the OAuth2 state lives in the base.
#pragma once

#include <string>
#include <vector>

#include "core/http_connection.h"

// The Google API host every call goes to.
inline constexpr char kGoogleApiHost[] = "https://storage.googleapis.com";

class GCloudConnection : public HTTPConnection {
 public:
  GCloudConnection();

  // A start whose login fails (a refused or missing refresh token, or no service) ends with one
  // "CORVALTINE_CONNECT_FAILURE:" line. Later failures are error results.
  void ensure_authorization() override;

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;
  void resolve_root() override;

  bool can_rename_folder() override { return false; }
  std::string root_id() override { return "0"; }

  static RepoObject ro_from_json(const nlohmann::json& j);
  // "x/a b.txt" -> "x%2Fa%20b.txt".
  static std::string encoded_object_name(const std::string& name);
};
