// A fake of the cloud-drive REST API on the fake-service core: the endpoint discovery, the root lookup,
// folder children paged by start token, folder creation, renames and moves (PATCH), the trash, uploads of
// new files and new contents as multipart form-data (exactly two parts: the metadata, then the content with
// its file name), ranged reads of the content, the quota, and the OAuth2 token endpoint (refresh
// grant). Node ids are random-looking strings.
//
// Like the service it answers 409 for a name taken in a folder, 404 for an unknown or trashed node, and
// 401 for a missing or unknown token; node properties are kept as text. Scripted replies (`script`)
// stand in for pushback, outages and refusals.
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

class CloudDriveFake : public OAuthTokens {
 public:
  static constexpr char kOAuthHost[] = "api.amazon.com";
  static constexpr char kDiscoveryHost[] = "drive.amazonaws.com";
  static constexpr char kMetadataHost[] = "cdws.us-east-1.amazonaws.com";
  static constexpr char kContentHost[] = "content-na.drive.amazonaws.com";
  static constexpr char kMetadataUrl[] = "https://cdws.us-east-1.amazonaws.com/drive/v1/";
  static constexpr char kContentUrl[] = "https://content-na.drive.amazonaws.com/cdproxy/";
  static constexpr char kClientSecret[] = "2a6c0d1a8c7a3c4e0a4c1a1b9d0b2f6f9a3c1e6b2b7f8c9b4c1e7d8f5a4a2c67";
  static constexpr char kAppKey[] = "corvaltine";

  using Scripted = ScriptedReply;

  // What the last upload's body held, as the fake parsed it.
  struct UploadSeen {
    std::string method;
    std::string metadata;  // the metadata part's text
    std::string filename;
    std::string content_type;  // of the content part
    size_t size = 0;
    std::string content_length;  // the request's header ("" when chunked)
  };

  CloudDriveFake();
  ~CloudDriveFake();

  void start() { core_.start(); }
  FakeService& core() { return core_; }
  // CORVALTINE_CONNECT_TO value sending every host of the service here.
  std::string connect_to() const;

  // ---- The store. Paths are "/a/b" below the root folder.
  const std::string& root() const { return root_id_; }
  std::string put_folder(const std::string& path);
  // Stores a file (new content when it exists); its id. `client_mtime` >= 0 sets the application property.
  std::string put_file(const std::string& path, const std::string& content, int64_t client_mtime = -1);
  std::optional<std::string> file(const std::string& path) const;
  bool is_folder(const std::string& path) const;
  std::string id_of(const std::string& path) const;
  // The application property "clientModifiedDate" of the node at `path` ("" when none).
  std::string client_modified(const std::string& path) const;
  // Every stored path not in the trash, sorted.
  std::vector<std::string> paths() const;
  bool trashed(const std::string& id) const;
  UploadSeen last_upload() const;

  void set_page_size(size_t n);  // most entries per children page (default 200)
  void set_quota(int64_t available, int64_t total);

  void script(Scripted reply);

 private:
  struct Node {
    std::string id;
    std::string parent;  // "" for the root
    std::string name;
    bool folder = false;
    bool trashed = false;
    std::shared_ptr<const std::string> content;
    std::string modified;  // ISO 8601
    std::string client_modified;
    std::string content_type;
    int64_t version = 1;
  };

  void add_routes();
  bool intercept(const httplib::Request& req, httplib::Response& res);
  // REQUIRES: mutex_.
  nlohmann::json node_locked(const Node& node) const;
  const Node* child_locked(const std::string& parent, const std::string& name) const;
  std::string path_of_locked(const Node& node) const;
  std::string find_path_locked(const std::string& path) const;  // id, or ""
  bool visible_locked(const Node& node) const;                  // neither it nor a folder above is trashed
  std::string new_id_locked();
  void upload(const httplib::Request& req, httplib::Response& res, const std::vector<httplib::MultipartFormData>& form,
              const std::string& id);

  FakeService core_;
  std::string root_id_;
  std::map<std::string, Node> nodes_;  // by id
  std::vector<Scripted> scripted_;
  size_t page_size_ = 200;
  int64_t available_ = 9'000'000'000;
  int64_t total_ = 10'000'000'000;
  uint64_t next_id_ = 1;
  UploadSeen last_upload_;
};

}  // namespace fakes
