// `SwiftConnection`: drives of types "swift", "cloudfiles" and "hubic", over the OpenStack Swift object
// API with JSON listings.
//
// The drive root shows the account's containers (or, with "remotePath", one container or a folder in
// it; hubiC drives always live in the container "default"); below a container the "/"-separated object
// names appear as folders and files. A folder is a marker object of type "application/directory" or
// just the common prefix of the objects below it.
//
// Logins (by the HTTP transport, `auth_type`): a "host" containing "1.0" is the Swift v1.0 login
// (X-Auth-User/X-Auth-Key), any other host a Keystone v2 token service ("/tokens" is appended; the
// Rackspace identity domain takes an API key), hubiC its OAuth2 login followed by its credentials call.
// Tokens are renewed when they expire or a request is refused with 401.
//
// Listings are paged with "marker" until the service has nothing more. Files above the server's object
// limit go up as segments under "<container>_segments" (a prefix of their own per upload) with a static
// manifest object, and so does a file still being written (it may grow past the limit). Removing or
// replacing a segmented file frees its segments. Renames copy and then delete (a folder: every object under
// it).
//
// Thread-safety: every operation may run on any thread at once; credentials live in the base's
// `credentials_mutex`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/http_connection.h"

// The OAuth2 token endpoint of hubiC, and the domain whose hosts make a drive a hubiC one.
inline constexpr char kHubicTokenUrl[] = "https://api.hubic.com/oauth/token/";
inline constexpr char kHubicDomain[] = "hubic.com";

class SwiftConnection : public HTTPConnection {
 public:
  SwiftConnection();

  void finish_setup() override;
  // The login of the drive's kind; while the drive starts, a login that fails ends the start with one
  // "CORVALTINE_CONNECT_FAILURE:" line.
  void ensure_authorization() override;
  // While the drive starts: lists its root once, and ends the start with one "CORVALTINE_CONNECT_FAILURE:"
  // line when that fails (refused login, no such container or folder, no server).
  void resolve_root() override;
  // The prefix is set by `finish_setup` (hubiC forces its own).
  void set_remote_path(std::string) override {}

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult list_containers(const std::string& path, std::vector<RepoObject>& entries);
  ConnectionResult listfolder(const std::string& path, std::vector<RepoObject>& entries);
  // One element of a JSON listing; false (with `error`) when it is not one the listing can use.
  static bool ro_from_json(const nlohmann::json& element, RepoObject& out, std::string* error);

  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;
  std::string root_id() override { return std::string(); }

  // The storage URL followed by the escaped (already prefixed) path.
  std::string url_for(const std::string& full_path);
  std::string prefix() const;

  // The server's largest single object (its /info "max_file_size"; the default of Swift when unknown).
  int64_t object_limit();

  // Test hooks: the page size asked of listings (0: the server's own), and the object limit used instead
  // of the server's (0: ask the server).
  std::atomic<int> listing_page_size{0};
  std::atomic<int64_t> object_limit_override{0};

 private:
  // Every element of the listing of `container` with the query `base` (paged with "marker").
  ConnectionResult list_all(const std::string& url, std::map<std::string, std::string> query,
                            std::vector<nlohmann::json>& elements);
  // Names of every object whose name begins with `name_prefix` in `container`.
  bool object_names(const std::string& container, const std::string& name_prefix, std::vector<std::string>& names);
  // Server-side copy of one object ("/container/name" each); true only when the service confirms it.
  int copy_object(const std::string& from, const std::string& to);
  int delete_object(const std::string& full_path);
  // Sends `fd` as segments of at most `limit` bytes, following the writer while it goes on, then the
  // manifest.
  ConnectionResult upload_segments(const std::string& full_path, const std::shared_ptr<CacheFD>& fd, int64_t limit,
                                   bool* cancel);
  // The segments a manifest at `full_path` names ("/container/name" each): a static manifest's list, or the
  // objects under a dynamic one's prefix in a "..._segments" container; none for a plain or missing object. `result` fails when the server
  // could not tell (then nothing is changed: its segments would be lost track of).
  struct Segments {
    ConnectionResult result{RESULT_SUCCESS};
    bool static_manifest = false;
    std::vector<std::string> paths;
  };
  Segments segments_of(const std::string& full_path);
  // Deletes every object of `container` whose name begins with `name_prefix` (best effort).
  void delete_objects(const std::string& container, const std::string& name_prefix);

  // Reads the server's limits from its /info once (the object limit and the listing page size).
  void read_info();
  std::atomic<bool> info_read_{false};
  std::atomic<int64_t> object_limit_{0};
  std::atomic<int64_t> page_limit_{0};  // 0: unknown
  bool start_checked_ = false;  // under auth_mutex
  bool start_failed_ = false;   // under auth_mutex
};
