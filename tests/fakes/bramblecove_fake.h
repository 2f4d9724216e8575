// A fake of the maker's storage service ("bramblecove") on the fake-service core: the JSON API under
// "/api/v2" addressed by path (folder listings with "verb=ls", folder creation in batches, uploads as
// chunked multipart form-data whose framing is checked byte for byte, moves, deletions, reads with
// "alt=media" and ranges, the activity feed) and the OAuth2 token endpoint (refresh grant) at
// "/oauth/token". Ids are numbers, or strings ("s" and the number) after `set_string_ids(true)`.
//
// Like a strict service it answers 404 for a missing item or parent folder, 409 for a name that is
// taken (folders, moves, an upload over a folder), 400 for a malformed request and 401 for a missing or
// unknown token. Scripted replies (`script`) stand in for pushback, outages and refusals.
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

class BramblecoveFake : public OAuthTokens {
 public:
  // The name the tests give the server in the option "host".
  static constexpr char kHost[] = "files.bramblecove.test";
  static constexpr char kClientId[] = "b71c9e04d2a68f35e1c07b9a4d3f2e86c5a09d1b7e3f4c2a8d6b0e95f1a3c7d2";
  static constexpr char kClientSecret[] = "3e8a1f0c6b2d94e7a5c18f3b0d6e2a9c4f7b1e8d0a3c5f6e9b2d4a7c1e0f8b36";

  using Scripted = ScriptedReply;

  // One upload as it arrived: the parts of its form, in order.
  struct Upload {
    std::string path;
    std::string filename;
    std::string content_type;  // of the file part
    nlohmann::json attributes;
    bool chunked = false;
  };

  BramblecoveFake();
  ~BramblecoveFake();

  void start() { core_.start(); }
  FakeService& core() { return core_; }
  // CORVALTINE_CONNECT_TO value sending the service's host here.
  std::string connect_to() const { return core_.connect_to(kHost); }

  // ---- The store. Paths are "/a/b"; "/" is the account's root.
  void set_string_ids(bool on);
  void put_folder(const std::string& path);
  void put_file(const std::string& path, const std::string& content, int64_t mtime = 0);
  std::optional<std::string> file(const std::string& path) const;
  bool is_folder(const std::string& path) const;
  int64_t mtime_of(const std::string& path) const;
  // Every stored path but the root, sorted.
  std::vector<std::string> paths() const;
  std::vector<Upload> uploads() const;

  void script(Scripted reply);

 private:
  struct Node {
    uint64_t id = 0;
    bool folder = false;
    std::shared_ptr<const std::string> content;
    int64_t mtime = 0;
  };
  struct Change {
    uint64_t sequence;
    std::string operation;
    nlohmann::json file;
  };

  void add_routes();
  bool intercept(const httplib::Request& req, httplib::Response& res);
  // REQUIRES: mutex_.
  nlohmann::json entry_locked(const std::string& path) const;
  nlohmann::json id_locked(uint64_t id) const;
  void put_locked(const std::string& path, Node node, const std::string& operation);
  void record_locked(const std::string& operation, const std::string& path);
  bool parent_is_folder_locked(const std::string& path) const;
  void list(const httplib::Request& req, httplib::Response& res, const std::string& path);
  void read(const httplib::Request& req, httplib::Response& res, const std::string& path);
  void upload(const httplib::Request& req, httplib::Response& res, const std::string& path,
              std::vector<httplib::MultipartFormData>& parts);

  FakeService core_;
  std::map<std::string, Node> nodes_;  // by path; "/" is the root
  std::vector<Change> changes_;
  std::vector<Upload> uploads_;
  std::vector<Scripted> scripted_;
  bool string_ids_ = false;
  uint64_t next_id_ = 100;
};

}  // namespace fakes
