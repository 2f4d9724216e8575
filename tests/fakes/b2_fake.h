// A fake Backblaze B2 service on the fake core: the native API's account authorization (version 2) and
// the calls of versions 1 and 2 that drives and the official client use (buckets, file-name listings
// with a delimiter and paging, upload URLs and uploads checked against their SHA-1, downloads by id and
// by name with ranges, deletion of file versions, and the large-file calls). Like the service, it
// refuses chunked upload bodies, a wrong SHA-1, parts below the minimum size (but the last), and any
// call with a token it did not issue or has expired. Its API host (`service().url`) and its download host
// (`download_url`, the same server under the name "localhost") differ, as the service's do, and
// downloads asked of the API host are refused.
//
// Thread-safe: the store is read and changed under one mutex from the server's threads and the test's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_service.h"

namespace fakes {

class B2Fake {
 public:
  static constexpr char kAccountId[] = "acct0001";
  static constexpr char kApplicationKey[] = "K001-secret-key";
  static constexpr char kAuthHost[] = "api.backblazeb2.com";
  int64_t min_part_size = 5'000'000;

  B2Fake();
  // The server stops before what it serves goes: its threads may still be answering.
  ~B2Fake() { service_.stop(); }
  FakeService& service() { return service_; }
  // The "downloadUrl" of the account authorization: "https://localhost:PORT".
  std::string download_url() const;

  // Makes a bucket (its id is returned).
  std::string add_bucket(const std::string& name);
  // Stores a file directly (its id is returned).
  std::string put(const std::string& bucket, const std::string& name, const std::string& content);
  // The content of the newest version of `name`; false when there is none.
  bool get(const std::string& bucket, const std::string& name, std::string* content) const;
  std::vector<std::string> names(const std::string& bucket) const;
  // Tokens issued so far stop working (the next call answers 401 "expired_auth_token").
  void expire_tokens();
  int authorizations() const;
  // The file-name listing after the next `pages` ones answers 503 with an HTML body (once).
  void fail_list_page(int pages);
  // Large files started and not yet finished or cancelled.
  size_t unfinished_large_files() const;

 private:
  struct File {
    std::string id;
    std::string bucket_id;
    std::string name;
    std::string content;
    std::string sha1;
    std::string content_type;
    nlohmann::json info = nlohmann::json::object();
    int64_t millis = 0;
  };
  struct Large {
    File file;
    std::map<int, std::string> parts;  // number -> bytes
    std::map<int, std::string> sha1s;  // number -> SHA-1 of the bytes
  };

  void add_routes();
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  bool on_download_host(const httplib::Request& req) const;
  std::string new_id(const char* kind);
  nlohmann::json file_json(const File& f, const char* action = "upload") const;
  std::string bucket_id_of(const std::string& name) const;  // under mutex_

  FakeService service_;
  mutable std::mutex mutex_;
  std::string token_;
  int token_generation_ = 0;
  int authorizations_ = 0;
  int list_pages_before_failure_ = -1;
  int next_id_ = 1;
  std::map<std::string, std::string> buckets_;                    // id -> name
  std::map<std::string, std::map<std::string, File>> files_;      // bucket id -> name -> newest version
  std::map<std::string, Large> large_;                            // file id -> unfinished upload
  std::map<std::string, std::string> upload_tokens_;              // upload token -> bucket id or file id
};

}  // namespace fakes
