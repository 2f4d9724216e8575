// `B2Connection`: drives of type "b2", over the Backblaze B2 native API.
//
// The drive root shows the account's buckets; below a bucket the "/"-separated file names appear as
// folders and files. A folder this backend creates is an empty ".bzEmpty" file inside it. Files up to
// `large_file_threshold` go up in one request carrying their SHA-1; larger ones through B2's large-file
// calls (start, parts with their own SHA-1 sent `kParallelParts` at a time, finish; cancel on failure).
// Renames are not offered.
//
// Thread-safety: every operation may run on any thread at once. The account authorization lives in the
// base (`credentials_mutex`); the bucket ids are process-wide under their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/http_connection.h"

class B2Connection : public HTTPConnection {
 public:
  static constexpr int64_t kLargeFileThreshold = 100'000'000;
  static constexpr int64_t kMinPartSize = 5'000'000;
  static constexpr int64_t kPartSize = 100'000'000;
  static constexpr int64_t kMaxParts = 10'000;
  static constexpr int kParallelParts = 4;
  static constexpr int kPartAttempts = 3;

  B2Connection();

  void finish_setup() override;
  // While the drive starts, a login that does not succeed ends the start with one
  // "CORVALTINE_CONNECT_FAILURE:" line.
  void ensure_authorization() override;
  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;
  // While the drive starts: lists the root once, and ends the start with one "CORVALTINE_CONNECT_FAILURE:"
  // line when that fails.
  void resolve_root() override;

  bool can_rename() override { return false; }
  bool can_rename_folder() override { return false; }
  int64_t max_cache_filesize() override { return 10'000'000'000; }
  std::string root_id() override { return "0"; }

  ConnectionResult list_buckets(std::vector<RepoObject>& entries);
  ConnectionResult list_file_names(const std::string& full_path, std::vector<RepoObject>& entries);
  static RepoObject bucket_from_json(const nlohmann::json& j);
  static RepoObject ro_from_json(const nlohmann::json& j);

  // Files above this many bytes take the large-file path (tests lower it).
  int64_t large_file_threshold = kLargeFileThreshold;
  // Test hook: large files whose upload was cancelled on the service.
  std::atomic<int> cancelled_large_files{0};

 private:
  std::string api_url();
  // The bucket id of `bucket`, listing the buckets when it is not known; "" when there is none.
  std::string bucket_id(const std::string& bucket, ConnectionResult* why);
  // The file id of the newest version of `name` in the bucket, "" when there is none.
  bool find_file_id(const std::string& bucket_id, const std::string& name, std::string* file_id,
                    ConnectionResult* why);
  ConnectionResult upload_large(const std::string& full_path, const std::string& bucket_id, const std::string& name,
                                const std::shared_ptr<CacheFD>& fd, bool* cancel);
  void cancel_large_file(const std::string& file_id);
};

// The full name within its bucket of a path beginning with "/" ("/b/x/y" -> "x/y").
std::string b2_name_in_bucket(const std::string& full_path);
