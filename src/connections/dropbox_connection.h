// `DropboxConnection`: a drive of type "dropbox", spoken over version 2 of the Dropbox HTTP API. Remote
// procedure calls carry a JSON body to the API host; content calls (uploads, downloads) carry their JSON
// argument in the "Dropbox-API-Arg" header to the content host. Items are addressed by path (the drive
// path behind the "remotePath" prefix), reads by the file's Dropbox id.
//
// The access token comes from the controlling application and is never refreshed (no token endpoint):
// a reply of 401 marks it "invalid" and tells the controlling application, which is asked for a new one
// on the next request.
//
// Names holding "~!" are shown as "~$" (Office lock files use "~$", which the service refuses), and
// every path sent is mapped back.
//
// Thread-safety: every operation builds its own requests and may run on any thread; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http_connection.h"

class DriveRecords;

class DropboxConnection : public HTTPConnection {
 public:
  // From this size on an upload goes in a session, in pieces of this size (decimal bytes).
  static constexpr uint64_t kSessionThreshold = 50'000'000;
  // Attempts of one session piece that fails for a reason that may pass (429, 5xx, no reply).
  static constexpr int kPieceAttempts = 4;

  // One large upload in progress.
  struct UploadSession {
    std::string path;        // prefixed
    std::string session_id;  // empty until the first piece is taken
    uint64_t offset = 0;     // bytes the service holds
    int32_t mtime = 0;
    int failed_status = 0;   // HTTP status of the piece that ended the session, 0 while none did
  };

  explicit DropboxConnection(DriveRecords* records = nullptr);

  ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
  ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* cursor) override;
  // The streaming read of a file: POST /2/files/download naming the file by its id (by its path while
  // it has no id yet); the transport adds the range.
  HTTPConnectionRequest download_request(const std::string& path, const std::string& id) override;
  ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
  ConnectionResult upload(std::string path, std::string id, std::string parent_id, std::shared_ptr<CacheFD> fd,
                          bool* cancel) override;
  ConnectionResult rename(std::string src_path, std::string id, std::string src_parent_id, std::string dst_path,
                          std::string dst_parent_id, bool folder) override;
  ConnectionResult remove(std::string path, std::string id, bool folder) override;
  std::pair<uint64_t, uint64_t> get_quota() override;
  std::string root_id() override { return std::string(); }
  void finish_setup() override;

  // One listed entry as a record (name mapped, times from "client_modified" or "server_modified").
  static RepoObject ro_from_json(const nlohmann::json& entry);
  // Sends the next piece from the record's offset: 1 more to send, 0 all sent, -1 failed (the session
  // is then over; `failed_status` tells why).
  int upload_session_append(UploadSession& session, const std::shared_ptr<CacheFD>& fd, bool* cancel);
  ConnectionResult upload_session_finish(const std::string& path, const UploadSession& session);
  std::string get_latest_cursor();

  // The "Dropbox-API-Arg" value of `arg`: compact JSON with every character outside printable ASCII
  // escaped as \uXXXX, as HTTP header values must be ASCII.
  static std::string api_arg(const nlohmann::json& arg);

 private:
  // A remote procedure call on the API host (`body` null: no body).
  HTTPConnectionResponse rpc(const std::string& endpoint, const nlohmann::json& body);
  // A content call on the content host.
  HTTPConnectionResponse content(const std::string& endpoint, const nlohmann::json* arg, ReadStream* stream,
                                 int64_t length, const std::map<std::string, std::string>& headers = {});
  // The outcome of a refused reply; a 401 also gives the token up (see the header comment).
  ConnectionResult refused(const HTTPConnectionResponse& response, const std::string& token_sent);
  // The reply body as JSON, or null when it is not JSON.
  static nlohmann::json parse(const std::string& body);
  std::string token();

  DriveRecords* records_;  // not owned; used by list_changes only
};
