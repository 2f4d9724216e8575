// `BoxConnection`: a drive of type "box", spoken over the Box content API 2.0 with JSON bodies and OAuth2
// tokens (refreshed by `HTTPConnection`). Items are addressed by Box's ids; the account's root folder is
// "0". Uploads go to the upload host: up to `direct_upload_limit` bytes as one multipart form-data
// request (the attributes part, then the file part, the order the service requires), larger files
// through a chunked upload session (parts of the size the session names, each with its SHA-1, then a
// commit with the whole file's SHA-1); a file still being written goes up in one form as it grows, its
// size unknown. Listings page by offset; a folder of more items than the service serves by offset
// (`max_list_offset`) is paged by marker instead. Reads stream from the address the content call
// redirects to.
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
  // The largest file the service takes in one upload request.
  static constexpr int64_t kDirectUploadLimit = 50'000'000;
  // The largest listing offset the service answers.
  static constexpr int64_t kMaxListOffset = 10'000;
  // Attempts of one part of a chunked upload that fails for a reason that may pass (5xx, no reply);
  // attempts of a commit the service answers with 202 (parts still being processed).
  static constexpr int kPartAttempts = 3;
  static constexpr int kCommitAttempts = 5;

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

  // Files larger than this go through a chunked upload session, and folders of more items than this are
  // paged by marker; tests lower them.
  int64_t direct_upload_limit = kDirectUploadLimit;
  int64_t max_list_offset = kMaxListOffset;

 private:
  // `_perform` with a bounded wait and retry while the service answers 429.
  HTTPConnectionResponse call(HTTPConnectionRequest request, int interactive = 0);
  // The JSON item of a successful reply as the operation's result; code 0 when the body is malformed.
  static ConnectionResult item_result(const HTTPConnectionResponse& response);
  // The file an upload or a commit answered with ("entries"[0]); code 0 when the reply has none.
  static ConnectionResult uploaded_item(const HTTPConnectionResponse& response, const std::string& path);
  void check_start();
  // A whole cached file through a chunked upload session: a new file in `parent_id` when `id` is empty or
  // temporary, else a new version of `id`. The session is aborted when a part or the commit fails.
  ConnectionResult upload_in_parts(const std::string& path, const std::string& id, const std::string& parent_id,
                                   const std::shared_ptr<CacheFD>& fd, bool* cancel);
  // Appends the items of `folder` to `listed` page by page, by offset (`by_marker` false) or by marker
  // (`inside`: files as version folders). 1 when the whole folder came; 0 when a page failed (`failure`
  // holds the refusal, or stays a success for a malformed reply); -1 when by offset the folder holds more
  // than the service serves.
  int list_pages(const std::string& folder, bool by_marker, bool inside, std::vector<RepoObject>& listed,
                 ConnectionResult* failure);
  bool start_checked_ = false;  // under auth_mutex
};
