// `S3Connection`: drives of type "s3", over Amazon S3 or any S3-compatible endpoint.
//
// The drive root shows the account's buckets (or, with "remotePath", one bucket or a folder in it);
// below a bucket the "/"-separated keys appear as folders and files. Each bucket's top level also holds
// a read-only ".versions" view: its folders mirror the bucket's, every file shows as a folder whose
// entries are the file's stored versions ("<name> - <version id>"), which open like files. On a server
// that does not list versions these folders are empty.
//
// Requests are signed by the HTTP transport (Signature Version 2 for endpoints other than the AWS-style
// ones, Version 4 otherwise). Files below `kPartSize` go up in one PUT; larger ones as a multipart
// upload whose parts follow a file that is still being written and go up `kParallelParts` at a time.
// Renames copy and then delete (a folder: every object under it); a failed multipart upload is aborted.
//
// Thread-safety: every operation may run on any thread at once. The credentials live in the base's
// `credentials_mutex`; `auth_mutex` makes a renewal of the credentials one prompt at a time. The learned
// bucket regions are process-wide under their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http_connection.h"

// The first component of `path` (which begins with "/"): "" for "/", "b" for "/b/c/d".
std::string bucket_from_path(const std::string& path);

class S3Connection : public HTTPConnection {
 public:
  static constexpr int64_t kPartSize = 50'000'000;
  static constexpr int kParallelParts = 4;
  static constexpr int kPartAttempts = 6;
  // Failed aborts of a multipart upload the server answered, after which it is given up.
  static constexpr int kAbortTries = 10;

  // One request's target.
  struct S3Location {
    S3Location(const std::string& endpoint, const std::string& prefix, const std::string& path);
    std::string region = "us-east-1";
    std::string bucket;
    std::string url;  // the bucket's URL, no "/" at its end
    std::string key;  // "" or beginning with "/"
    std::string prefix;
    bool on_aws = false;
    // url + escaped key.
    std::string object_url() const;
  };

  S3Connection();

  void finish_setup() override;
  // Fills the access key, secret and session token (from "requireMFA" temporary credentials, or the
  // "username" option and the password prompt).
  void load_credentials();

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult list_buckets(std::vector<RepoObject>& entries);
  ConnectionResult listfolder(std::string path, std::string id, std::vector<RepoObject>& entries);
  // The stored versions of exactly the object at `object_path` ("/b/docs/x.txt").
  ConnectionResult listRevisions(const std::string& object_path, std::vector<RepoObject>& entries);

  // Reads of an object of known size stream through the path's download handle (one GET for a
  // sequential reader); a read the stream cannot serve, and a read of unknown size, is one ranged GET.
  ConnectionResult download(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                            int64_t total_size, int64_t* count) override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;
  // One ranged GET. A file read ahead goes as several at once: S3 servers deliver ranges side by side
  // faster than one stream (AWS advises byte-range fetches for large objects).
  ConnectionResult download_range(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                                  int64_t* count) override;
  int parallel_reads() override { return 4; }
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  bool can_rename_folder() override { return true; }
  // While the drive starts: lists its root once, and ends the start with one "CORVALTINE_CONNECT_FAILURE:"
  // line when that fails (refused keys, no such bucket or folder, no server).
  void resolve_root() override;
  std::string root_id() override { return std::string(); }
  int64_t max_cache_size() override { return 9'000'000'000; }

  // The region learned for `bucket`, or "us-east-1".
  static std::string bucket_region(const std::string& bucket);
  static void set_bucket_region(const std::string& bucket, const std::string& region);

  std::string endpoint() const;
  S3Location location(const std::string& path) const;
  // "/b/.versions/docs/x.txt/x.txt - <id>" -> "/b/docs/x.txt"; "" when `path` is no version entry.
  std::string version_object_path(const std::string& path) const;
  // A drive path inside the versions view without its ".versions" component ("/b/.versions/docs" ->
  // "/b/docs"); "" outside the view.
  std::string strip_versions(const std::string& path) const;
  std::string prefix() const;

  // Test hooks: how many times the credentials were asked for again, and the multipart upload ids
  // aborted.
  std::atomic<int> credential_renewals{0};
  std::atomic<int> aborted_uploads{0};

 private:
  // Runs the request `make` builds (afresh for a second try). A refusal of the credentials renews them
  // once (one prompt at a time across threads) and sends again.
  HTTPConnectionResponse perform(const std::function<HTTPConnectionRequest()>& make);
  // Whether the drive's folder exists once its listing came back empty: false only for a folder inside a
  // bucket that has neither objects below it nor its marker object.
  bool folder_exists();
  bool renew_credentials(uint64_t seen_generation);

  struct Multipart;
  // Each answers the server's status of a failure (a success once the upload id, the part's ETag or the
  // completion is confirmed).
  ConnectionResult initiate_multipart_upload(const std::string& path, Multipart& upload);
  ConnectionResult send_part(const std::string& path, Multipart& upload, const std::shared_ptr<CacheFD>& fd,
                             int number, int64_t offset, int64_t length, bool* cancel, std::string* etag);
  ConnectionResult complete_multipart_upload(const std::string& path, Multipart& upload);
  void abort_multipart_upload(const std::string& path, Multipart& upload);
  // The server keeps (and bills) the parts of an upload that is neither completed nor aborted: an abort
  // that fails is listed in a file of the per-drive folder and sent again at the next upload and at the
  // first listing after a start, until the server confirms it (or no longer knows the upload). One the
  // server refuses for good (a key without the right, say), or that failed kAbortTries times with an
  // answer, is given up: it would be sent before every upload for ever.
  std::string aborts_file() const;
  struct PendingAbort {
    std::string path;
    std::string upload_id;
    int tries = 0;  // failures the server answered
  };
  // The file's text and back.
  static std::vector<PendingAbort> parse_aborts(const std::string& text);
  static std::string format_aborts(const std::vector<PendingAbort>& aborts);
  enum class AbortAnswer { kGone, kRefused, kFailed, kNoAnswer };
  AbortAnswer send_abort(const std::string& path, const std::string& upload_id);
  // `tries`: the failures the server answered so far.
  void note_failed_abort(const std::string& path, const std::string& upload_id, int tries);
  void send_pending_aborts();
  ConnectionResult upload_multipart(const std::string& path, const std::shared_ptr<CacheFD>& fd, bool* cancel);

  // Server-side copy of one object; true only when the reply confirms it.
  // Results carry the server's status, so that a refusal is told from a failure worth retrying.
  ConnectionResult copy_object(const std::string& src_full_path, const std::string& dst_path);
  ConnectionResult delete_key(const std::string& path);
  // Every key below the prefix of `folder_path` ("/b/dir/"), without paging limits.
  bool list_all_keys(const std::string& folder_path, std::vector<std::string>& keys);

  // Set once the server answered a versions listing with 405 or 501: S3-compatible servers without
  // versions say so for good, and every folder of the view would otherwise fail after the file system's
  // retries. From then on the view's files list no versions, without asking.
  std::atomic<bool> versions_unsupported_{false};
  std::mutex aborts_mutex_;
  bool aborts_loaded_ = false;                                  // under aborts_mutex_
  std::vector<PendingAbort> aborts_;                            // under aborts_mutex_
  std::atomic<bool> aborts_tried_{false};                       // since this start
  std::string endpoint_;  // guarded by credentials_mutex
  std::atomic<uint64_t> credential_generation_{0};
};
