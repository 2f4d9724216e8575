// A fake of the Box content API 2.0 on the fake-service core: folder listings paged by offset or by
// marker, folders, files and their versions, moves and renames, deletions, uploads as multipart
// form-data on the upload host and chunked upload sessions there, the content call's redirect to a
// download host that serves ranges, the user's quota, and the OAuth2 token endpoint (refresh grant). Ids
// are decimal strings; the root folder is "0".
//
// Like the service it answers 409 "item_name_in_use" (with the existing item in "context_info") for a
// name taken in a folder, 404 "not_found" for an unknown id, and 401 for a missing or unknown token. It
// refuses what the service refuses: a form whose file part comes before its attributes (400
// "metadata_after_file_contents"), a direct upload above the direct limit (413), a session for a file
// below the session minimum, a part that is not of the session's part size (but the last), starts off a
// part boundary, overlaps another or does not match its "Digest", a commit whose "Digest" or part list
// does not match what came, and a listing offset above 10,000 (`set_max_offset`).
// Scripted replies (`script`) stand in for pushback, outages and refusals.
//
// Thread-safe: the handlers run on the server's threads; the accessors may be called at any time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_service.h"

namespace fakes {

class BoxFake : public OAuthTokens {
 public:
  static constexpr char kApiHost[] = "api.box.com";
  static constexpr char kUploadHost[] = "upload.box.com";
  static constexpr char kWebHost[] = "app.box.com";
  static constexpr char kDownloadHost[] = "dl.boxcloud.com";
  static constexpr char kClientSecret[] = "Hx4pLm9QwZr2Tn6VbK8sDj3YcF5gNa7E";

  using Scripted = ScriptedReply;

  BoxFake();
  ~BoxFake();

  void start() { core_.start(); }
  FakeService& core() { return core_; }
  // CORVALTINE_CONNECT_TO value sending every Box host here.
  std::string connect_to() const;

  // ---- The store. Paths are "/a/b" below the root folder.
  std::string put_folder(const std::string& path);
  // Stores a file (a new version when it exists); its id.
  std::string put_file(const std::string& path, const std::string& content, const std::string& modified_at = "");
  void set_can_upload(const std::string& path, bool can_upload);
  std::optional<std::string> file(const std::string& path) const;
  bool is_folder(const std::string& path) const;
  std::string id_of(const std::string& path) const;
  // Every stored path, sorted.
  std::vector<std::string> paths() const;
  // Contents of the file's earlier versions, oldest first.
  std::vector<std::string> versions(const std::string& path) const;

  void set_page_size(size_t n);  // most entries per listing page (default: what is asked, up to 1000)
  // The largest file a form upload takes, the part size sessions name and the smallest file a session
  // takes (the service's 50 MB, 8 MiB and 20 MB by default); tests lower them to keep files small.
  void set_upload_limits(int64_t direct_limit, int64_t part_size, int64_t min_session_size);
  // The largest listing offset answered (10,000 by default, as the service's).
  void set_max_offset(size_t n);
  // Upload sessions created and not yet committed or aborted.
  size_t open_sessions() const;
  void set_space(int64_t used, int64_t total);  // used < 0: the sum of the stored files
  // The name of the content redirect's header ("Location" by default; "location" as over HTTP/2).
  void set_location_header(const std::string& name);
  // Where the content redirect points ("https://dl.boxcloud.com" by default), for clients that cannot
  // be sent here under the production name.
  void set_download_base(const std::string& base);
  // The content call answers with the bytes itself (200) instead of a redirect.
  void set_content_redirect(bool redirect);

  void script(Scripted reply);

 private:
  struct Version {
    std::string id;
    std::shared_ptr<const std::string> content;
    std::string modified_at;
  };
  struct Session {
    std::string folder_id;  // a new file's folder, or
    std::string file_id;    // the file a new version is for
    std::string name;
    int64_t size = 0;
    std::map<int64_t, std::string> parts;           // bytes by offset
    std::map<int64_t, nlohmann::json> part_records;  // as answered, by offset
  };
  struct Node {
    std::string id;
    std::string parent;  // "" for the root
    std::string name;
    bool folder = false;
    bool can_upload = true;
    std::shared_ptr<const std::string> content;
    std::string modified_at;
    std::string content_modified_at;
    std::string version_id;
    std::vector<Version> versions;  // earlier ones, oldest first
  };

  void add_routes();
  bool intercept(const httplib::Request& req, httplib::Response& res);
  // REQUIRES: mutex_.
  nlohmann::json item_locked(const Node& node) const;
  const Node* child_locked(const std::string& parent, const std::string& name) const;
  std::string path_of_locked(const Node& node) const;
  std::string find_path_locked(const std::string& path) const;  // id, or ""
  std::string new_id_locked();
  void remove_locked(const std::string& id);
  void conflict(httplib::Response& res, const Node& existing) const;
  // A new file in `parent` or a new version of `file_id`, with `content`; answers the upload's reply.
  // REQUIRES: mutex_.
  void store_upload_locked(httplib::Response& res, const std::string& file_id, const std::string& parent,
                           const std::string& name, std::string content, const nlohmann::json& attributes);
  void form_upload(const httplib::Request& req, httplib::Response& res, std::vector<httplib::MultipartFormData>& parts);
  void add_session_routes();

  FakeService core_;
  std::map<std::string, Node> nodes_;  // by id
  std::vector<Scripted> scripted_;
  size_t page_size_ = 0;
  size_t max_offset_ = 10'000;
  int64_t direct_limit_ = 50'000'000;
  int64_t part_size_ = 8'388'608;
  int64_t min_session_size_ = 20'000'000;
  std::map<std::string, Session> sessions_;
  int64_t used_ = -1;
  int64_t total_ = 10'000'000'000;
  std::string location_header_ = "Location";
  bool redirect_ = true;
  std::string download_base_ = std::string("https://") + kDownloadHost;
  uint64_t next_id_ = 100;
};

}  // namespace fakes
