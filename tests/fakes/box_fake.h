// A fake of the Box content API 2.0 on the fake-service core: folder listings paged by offset, folders,
// files and their versions, moves and renames, deletions, uploads as multipart form-data on the upload
// host, the content call's redirect to a download host that serves ranges, the user's quota, and the
// OAuth2 token endpoint (refresh grant). Ids are decimal strings; the root folder is "0".
//
// Like the service it answers 409 "item_name_in_use" (with the existing item in "context_info") for a
// name taken in a folder, 404 "not_found" for an unknown id, and 401 for a missing or unknown token.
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

  FakeService core_;
  std::map<std::string, Node> nodes_;  // by id
  std::vector<Scripted> scripted_;
  size_t page_size_ = 0;
  int64_t used_ = -1;
  int64_t total_ = 10'000'000'000;
  std::string location_header_ = "Location";
  bool redirect_ = true;
  std::string download_base_ = std::string("https://") + kDownloadHost;
  uint64_t next_id_ = 100;
};

}  // namespace fakes
