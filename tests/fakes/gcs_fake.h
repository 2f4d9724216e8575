// A fake Google Cloud Storage JSON API on the fake core: the OAuth2 token endpoint (refresh grant),
// bucket listing and creation, object listings with a delimiter and paging, media and multipart
// uploads, downloads with ranges, server-side copies and deletions. Answers for "storage.googleapis.com"
// and "www.googleapis.com". Every call wants a bearer token it issued and that has not expired.
//
// Thread-safe: the store is read and changed under one mutex from the server's threads and the test's.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_service.h"

namespace fakes {

class GcsFake {
 public:
  static constexpr char kProject[] = "test-project";
  static constexpr char kRefreshToken[] = "1//refresh-token";
  static constexpr char kApiHost[] = "storage.googleapis.com";
  static constexpr char kTokenHost[] = "www.googleapis.com";

  GcsFake();
  // The server stops before what it serves goes: its threads may still be answering.
  ~GcsFake() { service_.stop(); }
  FakeService& service() { return service_; }

  void add_bucket(const std::string& name);
  void put(const std::string& bucket, const std::string& name, const std::string& content);
  bool get(const std::string& bucket, const std::string& name, std::string* content) const;
  std::vector<std::string> names(const std::string& bucket) const;
  // Tokens issued so far stop working (401).
  void expire_tokens();
  int token_grants() const;
  // Listings return at most this many rows and names per page.
  int page_size = 1000;

 private:
  struct Object {
    // Shared with the replies that are still sending it, which run outside the store's lock.
    std::shared_ptr<const std::string> content;
    std::string content_type;
    int64_t generation = 0;
    // base64 of the content's MD5 and big-endian CRC32C, as the service reports them.
    std::string md5;
    std::string crc32c;
  };
  static Object make_object(std::string content, std::string content_type, int64_t generation);
  void add_routes();
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  nlohmann::json object_json(const std::string& bucket, const std::string& name, const Object& o) const;

  FakeService service_;
  mutable std::mutex mutex_;
  std::string token_;
  int token_generation_ = 0;
  int grants_ = 0;
  int64_t next_generation_ = 1;
  std::map<std::string, std::map<std::string, Object>> buckets_;  // bucket -> name -> object
};

}  // namespace fakes
