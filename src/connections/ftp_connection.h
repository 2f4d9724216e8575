// `FTPConnection`: the backend of drives of type "ftp", plain or with TLS ("authentication" "ENC_REQ":
// TLS on the control and data connections; "ENC_WANT": on the control connection).
//
// Every exchange runs through `HTTPConnection::_perform` on pooled libcurl handles: listings as transfers
// with the listing command ("MLSD", or "LIST -a" for good once a server refused MLSD), reads as RETR from
// an offset (REST) bounded to the asked length, uploads as STOR, and folder creation, renames and removals
// as commands sent after changing to the parent folder's URL (no transfer). An upload goes to a temporary
// name beside the target (`UploadParts`), renamed over it once whole; listings hide those names, also
// one whose upload ended between the listing's answer and its filtering (`UploadParts::Listing`).
//
// Folder creation of a name that is a folder on the server already succeeds (servers refuse it with 550).
//
// Paths: a drive path maps below the base URL ("ftp://" host, its port replaced by "port" when that is
// given, then "remotePath"), every segment percent-encoded; the commands name the entry relative to the
// folder they run in, so they stay inside the drive's folder whatever the login's home is. Names holding
// CR or LF are refused: they would end an FTP command early and inject another.
//
// Thread-safety: every operation may run on any thread. `lock_` (recursive) serialises listings and
// commands of one connection; uploads and reads run on their own handles and connections, unserialised,
// so that a long upload never holds up a folder listing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "connections/upload_parts.h"
#include "core/http_connection.h"

class FTPConnection : public HTTPConnection {
 public:
  FTPConnection();

  void finish_setup() override;
  // Checks once, at the first authorization, that the server takes the login and has the drive's folder;
  // a drive that cannot start ends the process after one "CORVALTINE_CONNECT_FAILURE:" line.
  void resolve_root() override;
  std::string root_id() override { return "0"; }

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  // Reads stream through the transport's download handles: one RETR per open file from a REST offset.
  // A read reaching past `total_size` gives the bytes up to it.
  ConnectionResult download(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                            int64_t total_size, int64_t* count) override;
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  bool valid_name(std::string name) override;

  // The URL of a drive path: the base URL, then the path with each segment percent-encoded ("/" alone
  // adds nothing).
  std::string url_for(const std::string& path) const;
  // "MLSD" until a server refused it, then "LIST -a".
  std::string listing_command() const;

  // One "MLSD" reply line into `entry`: 1 when it names a file or folder, 0 when it is skipped (the folder
  // itself, its parent, links, lines without a name), -1 when a size or time fact is malformed.
  static int parse_mlsd_line(const std::string& line, RepoObject& entry);
  // A path relative to the folder `from` that names `to` (both drive paths).
  static std::string relative_path(const std::string& from, const std::string& to);

  // Tests: run by `listdir` once the server answered, before the answer is filtered (under `lock_`).
  std::function<void()> listing_answered;

 private:
  HTTPConnectionRequest request(const std::string& url) const;
  // Sends `commands` after changing to the URL of folder `folder`; ok when the server confirmed all.
  HTTPConnectionResponse run_commands(const std::string& folder, const std::vector<std::string>& commands);
  // The result of a failed request, by the server's last reply: a permanent negative one (5xx) is a
  // refusal, a transient one (4xx) a server error, none at all a transport failure.
  static ConnectionResult failed(const HTTPConnectionResponse& response);
  // Whether a listing of `path` failed because the server has no such folder (the queue then makes it
  // again): some servers say so in their 550, vsftpd answers one alike for a folder the login may not
  // enter; then the parent's listing tells.
  bool folder_missing(const std::string& path, const HTTPConnectionResponse& response);
  // `failed` for a listing of `path`: "not found" for a folder the server does not have.
  ConnectionResult listing_failed(const std::string& path, const HTTPConnectionResponse& response);
  // Renames `from` over `to` in `folder` (names in it), for a server that will not rename over a file:
  // the old `to` is moved aside and removed once `from` has its name, or put back. `refusal` (the refused
  // rename) is the answer when no file is in the way.
  HTTPConnectionResponse replace_file(const std::string& folder, const std::string& from, const std::string& to,
                                      const HTTPConnectionResponse& refusal);
  // Removes an upload's temporary file (a drive path); false (and it stays listed) when the server did not
  // answer.
  bool remove_part(const std::string& temp);
  // Removes the temporary files a crash or a lost connection left (listed in `parts_`).
  void remove_left_parts();

  std::recursive_mutex lock_;
  std::string listing_command_ = "MLSD";  // guarded by lock_
  UploadParts parts_;
};
