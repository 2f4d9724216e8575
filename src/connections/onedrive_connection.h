// `OneDriveConnection`: drives of type "onedrive" (personal OneDrive, API version 1.0), "onedrivebusiness"
// and "sharepoint" (version 2.0 below the organisation's "/_api"). JSON over HTTPS with OAuth2 bearer
// tokens; the organisational types send the "resource" of their token with every refresh.
//
// Items are addressed by drive-qualified ids "ITEM|DRIVE"; an id without "|" belongs to the drive of the
// account, learned from "/me/drive" (or "/drive"). Other ids: "root", "sharedWithMe" (the shared-items
// view), "site@SITE" (a SharePoint site folder) and "https://" addresses (versions of a file, read
// directly).
//
// Small files go up in one PUT; from `kSessionThreshold` bytes on in an upload session, in pieces of
// `kPieceSize` bytes with "Content-Range". A piece that fails is sent again from its own start, a bounded
// number of times with back-off.
//
// The change feed (`list_changes`) follows the "oneDrive.delta" of every SharePoint document library a
// listing has shown; its cursor holds one token per library, in the order they were first listed,
// joined by "|".
//
// A start that cannot succeed (a malformed "host" or "region", a refused sign-in, a service out of
// reach, a missing folder or site) ends with one "CORVALTINE_CONNECT_FAILURE:" line.
//
// Thread-safety: operations may run on any thread; the drive id is learned under `drive_mutex_`, the
// feed's libraries are kept under `feed_mutex_`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_connection.h"

class OneDriveConnection : public HTTPConnection {
 public:
  static constexpr uint64_t kSessionThreshold = 3'932'160;
  static constexpr uint64_t kPieceSize = 7'864'320;
  // Attempts of one request (or session piece) that fails for a reason that may pass: 429, 5xx, no reply.
  static constexpr int kAttempts = 4;

  struct UploadHandle {
    std::string upload_url;
    uint64_t offset = 0;
  };
  // Outcome of one session piece.
  enum class Piece { more, done, failed };

  OneDriveConnection();

  void finish_setup() override;
  void ensure_authorization() override;
  std::string root_id() override;
  int64_t max_cache_filesize() override { return 10'000'000'000; }
  bool valid_name(std::string name) override;
  std::string sanitize_name(std::string name) override;
  std::string sanitized_name(std::string name) override { return sanitize_name(std::move(name)); }

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  // Appends what changed in each known document library since the cursor ("latest": from the start)
  // and moves the cursor on; children of a library's root get the library's id as parent. A library
  // whose request fails keeps its token. Gives code 0 (nothing for the caller to merge as a listing).
  ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* cursor) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  std::pair<uint64_t, uint64_t> get_quota() override;
  // The content address of the file; the transport follows the service's redirect to the bytes.
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;

  static RepoObject ro_from_json(const nlohmann::json& item);
  RepoObject drive_from_json(const nlohmann::json& drive);
  static std::string item_id(const std::string& id);
  // (item, drive) of a drive-qualified id; an empty item is the root.
  std::pair<std::string, std::string> split_id(const std::string& id);

  ConnectionResult find_sharepoint_site(std::vector<RepoObject>& entries);
  ConnectionResult list_sharepoint_drives(const std::string& id, std::vector<RepoObject>& entries);
  ConnectionResult list_versions(const std::string& path, const std::string& id, std::vector<RepoObject>& entries);

  // 0 when the session exists; else a result code for the failure.
  ConnectionResult start_chunked_upload(const std::string& path, const std::string& parent_id, UploadHandle& handle);
  Piece upload_chunk(UploadHandle& handle, const std::shared_ptr<CacheFD>& fd, bool* cancel, RepoObject& item,
                     int& status);

  std::string api_base() const;
  std::string drive_id() const;

 private:
  // One request with bounded retries of 429, 5xx and transport failures.
  HTTPConnectionResponse call(const std::string& method, const std::string& url, const nlohmann::json& body,
                              int interactive = 0);
  // The result of a refused reply.
  static ConnectionResult refused(const HTTPConnectionResponse& response);
  // Every item of a collection at `url`, following "@odata.nextLink" to the last page; the refusal or a
  // failure when any page fails or is no collection (nothing is handed over then).
  ConnectionResult all_pages(std::string url, int interactive, std::vector<nlohmann::json>* values);
  void learn_drive(const std::string& id);
  // The document libraries of `site` as configured in "region".
  std::string libraries_url(const std::string& site);
  // "OneDrive", "OneDrive for Business" or "SharePoint".
  std::string service_name();
  // While the drive starts: malformed options, then (after the sign-in) whether the drive can be listed.
  void check_options();
  void check_start();

  std::string api_base_;
  mutable std::mutex drive_mutex_;
  std::string drive_id_ = "_";
  bool start_checked_ = false;  // guarded by auth_mutex
  std::mutex feed_mutex_;
  std::vector<std::string> feed_drives_;              // libraries in the order first listed
  std::map<std::string, std::string> feed_roots_;     // drive -> its root item's qualified id
};

// The first component of `path` (the first character dropped, cut at the next "/").
std::string split_path(const std::string& path);
// Removes white space at both ends.
void trim(std::string& text);
// The strings of [first, last) with `separator` between them, then `tail`.
template <class It>
std::string join_strings(It first, It last, const std::string& separator, const std::string& tail) {
  std::string out;
  for (It it = first; it != last; ++it) {
    if (it != first) out += separator;
    out += *it;
  }
  return out + tail;
}
