// `WebDAVConnection`: the backend of drives of type "webdav", WebDAV (RFC 4918) over HTTP or HTTPS on the
// `HTTPConnection` transport: PROPFIND for listings, MKCOL, MOVE, DELETE and PUT for changes, ranged GET
// for reads. The authentication scheme is learnt from the server's first challenge (Basic, Digest, NTLM
// or Negotiate).
//
// Paths: a drive path is appended to the base URL ("host" + "remotePath") percent-encoded, so names with
// blanks, "%", "#", "?" or non-ASCII bytes address exactly that name; a folder's URL ends in "/".
//
// Start-up: the first authorization checks the drive's folder with a PROPFIND of depth 0; a refused
// login, a server that cannot be reached or a missing folder ends the process after one
// "CORVALTINE_CONNECT_FAILURE:" line. Later failures are error results.
//
// Thread-safety: every operation may run on any thread at once; each request has its own pooled handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http_connection.h"

class WebDAVConnection : public HTTPConnection {
 public:
  WebDAVConnection();

  void finish_setup() override;
  void ensure_authorization() override;
  // The remote path is part of the base URL already.
  void set_remote_path(std::string) override {}
  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  // Reads of a file of known size stream through the path's download handle (one GET for a sequential
  // reader); a read the stream cannot serve, and a read of unknown size, is one ranged GET.
  ConnectionResult download(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                            int64_t total_size, int64_t* count) override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  std::string root_id() override { return "0"; }
  int64_t max_cache_filesize() override { return 10'000'000'000; }
  int64_t max_cache_size() override { return 10'000'000'000; }

  // The base URL with the drive path percent-encoded; only the scheme keeps a double slash.
  std::string url_for(const std::string& path) const;
  // The URL of a folder: `url_for` and a trailing "/", which servers such as nginx insist on for a
  // collection in every request that names it (PROPFIND, MKCOL, MOVE and its Destination, DELETE).
  std::string folder_url(const std::string& path) const;
  std::string base() const;

 private:
  // PROPFIND of depth 0 of the drive's folder, once, before the drive starts.
  void check_folder();
  bool folder_checked_ = false;  // under auth_mutex
};

// Reads a PROPFIND multistatus reply for the folder at `request_url` (which ends with "/"): appends its
// children to `entries`. False when the body is not a multistatus document; the folder's own response is
// left out wherever it stands. Elements in the DAV: namespace are matched whatever prefix binds it.
bool parse_multistatus(const std::string& body, const std::string& request_url, std::vector<RepoObject>& entries);
