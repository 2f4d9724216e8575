// `GDriveConnection`: a drive of type "gdrive", spoken over the Google Drive REST API (version 3, and
// version 2 for the change-feed start token) with JSON bodies, authorized by OAuth2 refresh tokens that
// the controlling application supplies. Items are addressed by id.
//
// The root listing of a drive mounted at the account's real root also shows virtual folders: "Shared
// with Me", "Shared Drives" (each shared drive a folder below it) and ".corvaltine", the revisions view,
// where every file shows as a folder whose entries are its revisions (ids "fileId|revisionId").
// Google-native documents (Docs, Sheets, ...) show as ".url" internet shortcuts whose text is their
// cache file.
//
// Requests answered 429 or 5xx (or not at all) are sent again a bounded number of times after a
// back-off; a 401 gets one token refresh and one retry from the transport, then a failure code.
//
// Thread-safety: every operation builds its own requests and may run on any thread; `root_id` and
// `listdirfull` hold the recursive root lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_connection.h"

class DriveRecords;

class GDriveConnection : public HTTPConnection {
 public:
  static constexpr char kBoundary[] = "tgAuubftOwXzilzUce7rGMBkedDwxjt6Ewqj";
  // Storage limit assumed when the account reports none.
  static constexpr uint64_t kDefaultLimit = 100'000'000'000'000;
  // Attempts of a request the service pushed back (429) or failed on its side (5xx, no reply).
  static constexpr int kCallAttempts = 3;

  explicit GDriveConnection(DriveRecords* records = nullptr);

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult listdirfull(std::vector<RepoObject>& entries, std::string& token) override;
  ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* token) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  std::pair<uint64_t, uint64_t> get_quota() override;
  std::string root_id() override;
  void finish_setup() override;
  // The first authorization also checks the account and the "remotePath" folder; a drive that cannot
  // start ends with one "CORVALTINE_CONNECT_FAILURE:" line.
  void ensure_authorization() override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;

  ConnectionResult list_shared_drives(std::vector<RepoObject>& entries);
  ConnectionResult list_revisions(const std::string& file_id, std::vector<RepoObject>& entries);
  std::string get_start_page_token();
  // One Drive file resource as a record. Throws the JSON library's errors for members of the wrong type.
  static RepoObject ro_from_json(const nlohmann::json& file);
  // The name an upload or rename sends for `path`'s last component (".webloc", then ".url" dropped).
  static std::string remote_name(const std::string& path);
  // The first part of an upload's body: the metadata part and the content part's opening.
  static std::string upload_prefix(const nlohmann::json& metadata);

  std::string cached_root_id() const;

 private:
  // Runs a request that carries no stream, again after a back-off while it fails for a passing reason.
  // `repeatable` false: only a 429 (which the service did not act on) is sent again, so a create that
  // reached the service is never made twice.
  HTTPConnectionResponse call(const HTTPConnectionRequest& prototype, bool repeatable = true);
  static std::string api(const std::string& target);
  // The listing's entries, one per name (the later modification time wins), in name order.
  static void keep_latest(std::map<std::string, RepoObject>& by_name, RepoObject entry);

  std::recursive_mutex root_mutex_;
  mutable std::mutex cached_mutex_;
  std::string cached_root_id_ = "root";
  bool start_checked_ = false;  // under auth_mutex
  DriveRecords* records_;  // not owned
};
