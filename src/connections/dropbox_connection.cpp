#include "connections/cloud_calls.h"
#include "connections/dropbox_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/drive_records.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/retry_after.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

constexpr char kApiHost[] = "https://api.dropboxapi.com";
constexpr char kContentHost[] = "https://content.dropboxapi.com";
constexpr char kDropboxTokenPath[] = "/oauth2/token";
constexpr char kInvalid[] = "invalid";
// Attempts of a call the service pushed back (429) or failed on its side (5xx, no reply).
constexpr int kCallAttempts = 3;
// Longest "Retry-After" obeyed in one wait; longer ones end the call with the rate-limited code.
constexpr int kDropboxMaxRetryAfter = 60;

std::string collapse_slashes(std::string path) {
  return replace_all(std::move(path), "//", "/");
}

// "~$" names are not accepted by the service; they travel as "~!".
std::string to_remote_name(std::string path) { return replace_all(std::move(path), "~$", "~!"); }


// Seconds asked by a 429's "Retry-After" (or its JSON "retry_after"), -1 when none.
int retry_after(const HTTPConnectionResponse& response) {
  if (const int seconds = retry_after_seconds(response); seconds >= 0) return seconds;
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_object() &&
      body["error"].contains("retry_after") && body["error"]["retry_after"].is_number_integer()) {
    return static_cast<int>(std::clamp<int64_t>(body["error"]["retry_after"].get<int64_t>(), 0, 1 << 20));
  }
  return -1;
}

}  // namespace

DropboxConnection::DropboxConnection(DriveRecords* records) : records_(records) {
  auth_type = AUTH_OAUTH2;
  lists_late = 1;  // a web service's listings may trail its changes
  uses_root_path = 0;
  root_folder_id = "";
  std::lock_guard lock(credentials_mutex);
  token_url.clear();
  exchange_url = std::string(kApiHost) + kDropboxTokenPath;
  client_id.clear();
  client_secret.clear();
}

void DropboxConnection::finish_setup() {
  std::lock_guard lock(credentials_mutex);
  auto it = options.find("remotePath");
  std::string prefix = it == options.end() ? std::string() : it->second;
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  path_prefix = prefix;
}

std::string DropboxConnection::token() {
  std::lock_guard lock(credentials_mutex);
  return access_token;
}

std::string DropboxConnection::api_arg(const nlohmann::json& arg) {
  std::string text = arg.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // The one character below 0x80 that is not allowed in a header value.
  return replace_all(std::move(text), "\x7f", "\\u007f");
}

nlohmann::json DropboxConnection::parse(const std::string& body) {
  return nlohmann::json::parse(body, nullptr, false);
}

HTTPConnectionResponse DropboxConnection::rpc(const std::string& endpoint, const nlohmann::json& body) {
  HTTPConnectionResponse response;
  for (int attempt = 1;; ++attempt) {
    HTTPConnectionRequest request(std::string(kApiHost) + endpoint);
    request.method = "POST";
    // Without a body no content type goes out at all.
    if (!body.is_null()) request.json_body = body;
    response = _perform(std::move(request), 1, 0);
    if (response.ok || !(transient_status(response.code) || response.code == 600) || attempt >= kCallAttempts) break;
    const int wait = response.code == 429 ? retry_after(response) : -1;
    if (wait > kDropboxMaxRetryAfter) break;
    core::http_log()->info("Dropbox %v answered %v, try #%v", endpoint, response.code, attempt + 1);
    if (wait >= 0) {
      platform::sleep_for(std::chrono::seconds(wait));
    } else {
      back_off(static_cast<unsigned>(attempt - 1));
      sleep_for_rate();
      reset_sleep();
    }
  }
  return response;
}

HTTPConnectionResponse DropboxConnection::content(const std::string& endpoint, const nlohmann::json* arg,
                                                  ReadStream* stream, int64_t length,
                                                  const std::map<std::string, std::string>& headers) {
  HTTPConnectionRequest request(std::string(kContentHost) + endpoint);
  request.method = "POST";
  request.headers = headers;
  if (arg != nullptr) request.headers["Dropbox-API-Arg"] = api_arg(*arg);
  request.content_type = "application/octet-stream";
  request.upload_stream = stream;
  request.content_length = length;
  return _perform(std::move(request), 1, 0);
}

ConnectionResult DropboxConnection::refused(const HTTPConnectionResponse& response, const std::string& token_sent) {
  if (response.code == 401) {
    bool given_up = false;
    {
      std::lock_guard lock(credentials_mutex);
      if (!token_sent.empty() && access_token == token_sent) {
        access_token = kInvalid;
        given_up = true;
      }
    }
    if (given_up) {
      // The service no longer takes the token (revoked or expired): the controlling application is
      // told, and asked for a new one on the next request.
      core::http_log()->info("Dropbox refused the access token: %v", response.body);
      authorized = 0;
      notify_access_token(kInvalid);
      if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_CONNECT_OAUTHFAILURE");
    }
  }
  ConnectionResult result(response.code);
  const nlohmann::json body = parse(response.body);
  if (body.is_object() && body.contains("error_summary") && body["error_summary"].is_string()) {
    result.message = body["error_summary"].get<std::string>();
  }
  return result;
}

RepoObject DropboxConnection::ro_from_json(const nlohmann::json& entry) {
  RepoObject ro;
  ro.name = replace_all(entry.at("name").get<std::string>(), "~!", "~$");
  const bool deleted = entry.contains(".tag") && entry[".tag"] == "deleted";
  if (entry.contains("id")) {
    ro.id = entry["id"].get<std::string>();
  } else if (deleted && entry.contains("path_display")) {
    ro.id = entry["path_display"].get<std::string>();
  }
  if (entry.contains("size")) {
    ro.size = entry["size"].get<int64_t>();
    ro.isdir = 0;
  } else {
    ro.isdir = 1;
  }
  ro.deleted = deleted ? 1 : 0;
  ro.permissions = 0755;
  int64_t t = platform::unix_now();
  if (entry.contains("client_modified")) {
    t = parse_iso8601(entry["client_modified"].get<std::string>());
  } else if (entry.contains("server_modified")) {
    t = parse_iso8601(entry["server_modified"].get<std::string>());
  }
  ro.mtime = static_cast<int32_t>(t);
  ro.atime = static_cast<int32_t>(t);
  return ro;
}

ConnectionResult DropboxConnection::listdir(std::string path, std::string /*id*/, std::vector<RepoObject>& entries) {
  std::string prepared = prefix_path(path);
  if (prepared == "/") prepared.clear();
  // The listing is gathered apart and handed over only when every page came: a failed page never
  // leaves a partial listing that a caller could take for the whole folder.
  std::vector<RepoObject> listed;
  std::string cursor;
  try {
    for (;;) {
      const std::string sent_token = token();
      HTTPConnectionResponse response =
          cursor.empty() ? rpc("/2/files/list_folder", {{"path", prepared}, {"recursive", false}})
                         : rpc("/2/files/list_folder/continue", {{"cursor", cursor}});
      if (!response.ok) return refused(response, sent_token);
      const nlohmann::json reply = parse(response.body);
      if (!reply.is_object() || reply.contains("error") || !reply.contains("entries") || !reply["entries"].is_array()) {
        core::http_log()->info("Dropbox listing of %v: reply without entries", prepared);
        return ConnectionResult(RESULT_FAILURE);
      }
      for (const nlohmann::json& entry : reply["entries"]) listed.push_back(ro_from_json(entry));
      if (reply.contains("has_more") && reply["has_more"].is_boolean() && !reply["has_more"].get<bool>()) break;
      if (!reply.contains("cursor") || !reply["cursor"].is_string() || reply["cursor"].get<std::string>().empty()) {
        core::http_log()->info("Dropbox listing of %v: more pages announced without a cursor", prepared);
        return ConnectionResult(RESULT_FAILURE);
      }
      cursor = reply["cursor"].get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Dropbox listing of %v: malformed entry: %v", prepared, e.what());
    return ConnectionResult(RESULT_FAILURE);
  }
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return ConnectionResultSuccess();
}

std::string DropboxConnection::get_latest_cursor() {
  HTTPConnectionResponse response =
      rpc("/2/files/list_folder/get_latest_cursor", {{"path", ""}, {"recursive", true}});
  if (!response.ok) return std::string();
  const nlohmann::json reply = parse(response.body);
  if (reply.is_object() && reply.contains("cursor") && reply["cursor"].is_string()) return reply["cursor"];
  return std::string();
}

ConnectionResult DropboxConnection::list_changes(std::vector<RepoObject>& entries, std::string* cursor) {
  if (cursor == nullptr) return ConnectionResult(RESULT_FAILURE);
  if (*cursor == "latest") *cursor = get_latest_cursor();
  try {
    for (;;) {
      const std::string sent_token = token();
      HTTPConnectionResponse response = rpc("/2/files/list_folder/continue", {{"cursor", *cursor}});
      if (!response.ok) return refused(response, sent_token);
      const nlohmann::json reply = parse(response.body);
      if (!reply.is_object() || reply.contains("error") || !reply.contains("entries")) {
        return ConnectionResult(RESULT_FAILURE);
      }
      for (const nlohmann::json& entry : reply["entries"]) {
        RepoObject ro = ro_from_json(entry);
        const std::string display = entry.value("path_display", std::string());
        const size_t slash = display.rfind('/');
        std::string parent = slash == std::string::npos ? display : slash == 0 ? "/" : display.substr(0, slash);
        if (records_ == nullptr) continue;
        std::optional<std::string> parent_id = records_->known_id(parent);
        if (!parent_id) continue;
        ro.parent_id = *parent_id;
        entries.push_back(std::move(ro));
      }
      if (reply.contains("cursor") && reply["cursor"].is_string()) *cursor = reply["cursor"];
      if (reply.contains("has_more") && reply["has_more"].is_boolean() && !reply["has_more"].get<bool>()) break;
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Dropbox changes: malformed entry: %v", e.what());
    return ConnectionResult(RESULT_FAILURE);
  }
  return ConnectionResultSuccess();
}

ConnectionResult DropboxConnection::mkdir(std::string name, std::string parent, int32_t /*mtime*/) {
  const std::string path = collapse_slashes(prefix_path(parent + "/" + name));
  const std::string sent_token = token();
  HTTPConnectionResponse response = rpc("/2/files/create_folder", {{"path", path}});
  if (!response.ok) return refused(response, sent_token);
  const nlohmann::json reply = parse(response.body);
  try {
    return ConnectionResult(ro_from_json(reply.contains("metadata") ? reply["metadata"] : reply));
  } catch (const nlohmann::json::exception&) {
    return ConnectionResult(RESULT_FAILURE);
  }
}

ConnectionResult DropboxConnection::upload(std::string path, std::string /*id*/, std::string /*parent_id*/,
                                           std::shared_ptr<CacheFD> fd, bool* cancel) {
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fd->bytes_present(), 0));
  const int32_t mtime = static_cast<int32_t>(fd->mtime());
  if (size < kSessionThreshold) {
    const std::string remote = to_remote_name(collapse_slashes(prefix_path(path)));
    const nlohmann::json arg = {{"path", remote}, {"mode", "overwrite"}, {"client_modified", format_iso8601(mtime)}};
    ReadStream stream(path, cancel);
    stream.fd = fd;
    stream.limit = size;
    const std::string sent_token = token();
    HTTPConnectionResponse response = content("/2/files/upload", &arg, &stream, static_cast<int64_t>(size));
    if (!response.ok) {
      if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
      return refused(response, sent_token);
    }
    fd->set_uploading(0);
    try {
      return ConnectionResult(ro_from_json(parse(response.body)));
    } catch (const nlohmann::json::exception&) {
      return ConnectionResult(RESULT_FAILURE);
    }
  }

  UploadSession session;
  session.path = to_remote_name(prefix_path(path));
  for (;;) {
    const int more = upload_session_append(session, fd, cancel);
    if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
    if (more == 1) continue;
    fd->set_uploading(0);
    if (more < 0) {
      // Committing what came so far would store a cut file as if it were whole: the session is left
      // to expire on the service's side and the upload fails with the piece's reason.
      core::http_log()->info("Upload of %v stopped at %v of %v bytes", path, session.offset, size);
      return session.failed_status != 0 ? ConnectionResult(session.failed_status) : ConnectionResult(RESULT_FAILURE);
    }
    session.mtime = static_cast<int32_t>(fd->mtime());
    return upload_session_finish(session.path, session);
  }
}

int DropboxConnection::upload_session_append(UploadSession& session, const std::shared_ptr<CacheFD>& fd, bool* cancel) {
  for (int attempt = 1;; ++attempt) {
    // Each attempt sends the piece that begins at the offset the service holds, so a repeated piece
    // carries the same bytes.
    fd->set_position(static_cast<int64_t>(session.offset));
    ReadStream stream(session.path, cancel);
    stream.fd = fd;
    stream.limit = kSessionThreshold;
    HTTPConnectionResponse response;
    const std::string sent_token = token();
    if (session.session_id.empty()) {
      response = content("/2/files/upload_session/start", nullptr, &stream, -1);
    } else {
      const nlohmann::json arg = {{"cursor", {{"session_id", session.session_id}, {"offset", session.offset}}}};
      response = content("/2/files/upload_session/append_v2", &arg, &stream, -1);
    }
    if (cancel != nullptr && *cancel) return -1;
    const nlohmann::json reply = parse(response.body);
    if (response.ok) {
      session.offset += stream.bytes_sent;
      if (reply.is_object() && reply.contains("session_id") && reply["session_id"].is_string()) {
        session.session_id = reply["session_id"].get<std::string>();
      } else if (session.session_id.empty()) {
        session.failed_status = 0;
        return -1;
      }
      const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fd->bytes_present(), 0));
      return session.offset >= size && !fd->more_may_come() ? 0 : 1;
    }
    // The service holds a different count of bytes than we think: continue from its count.
    if (response.code == 409 && reply.is_object() && reply.contains("error") && reply["error"].is_object() &&
        reply["error"].value(".tag", std::string()) == "incorrect_offset" &&
        reply["error"].contains("correct_offset") && reply["error"]["correct_offset"].is_number_unsigned() &&
        attempt < kPieceAttempts) {
      const uint64_t correct = reply["error"]["correct_offset"].get<uint64_t>();
      core::http_log()->info("Upload session of %v: offset %v corrected to %v", session.path, session.offset, correct);
      if (correct > static_cast<uint64_t>(std::max<int64_t>(fd->bytes_present(), 0))) {
        session.failed_status = 409;
        return -1;
      }
      session.offset = correct;
      continue;
    }
    if ((transient_status(response.code) || response.code == 600) && attempt < kPieceAttempts) {
      const int wait = response.code == 429 ? retry_after(response) : -1;
      if (wait <= kDropboxMaxRetryAfter) {
        core::http_log()->info("Upload session piece of %v answered %v, try #%v", session.path, response.code,
                            attempt + 1);
        if (wait >= 0) {
          platform::sleep_for(std::chrono::seconds(wait));
        } else {
          back_off(static_cast<unsigned>(attempt - 1));
          sleep_for_rate();
          reset_sleep();
        }
        continue;
      }
    }
    session.failed_status = refused(response, sent_token).code == RESULT_FAILURE ? 0 : response.code;
    return -1;
  }
}

ConnectionResult DropboxConnection::upload_session_finish(const std::string& path, const UploadSession& session) {
  const nlohmann::json arg = {
      {"cursor", {{"session_id", session.session_id}, {"offset", session.offset}}},
      {"commit", {{"path", collapse_slashes(path)}, {"mode", "overwrite"}, {"client_modified", format_iso8601(session.mtime)}}}};
  const std::string sent_token = token();
  HTTPConnectionResponse response = content("/2/files/upload_session/finish", &arg, nullptr, -1);
  if (!response.ok) {
    ConnectionResult result = refused(response, sent_token);
    // Only a reason the queue acts on (conflict, rate, server trouble) is kept; anything else is a
    // plain failure.
    if (result.code != RESULT_CONFLICT && result.code != RESULT_RATE_LIMITED && result.code != RESULT_SERVER_ERROR) {
      result.code = RESULT_FAILURE;
    }
    return result;
  }
  try {
    return ConnectionResult(ro_from_json(parse(response.body)));
  } catch (const nlohmann::json::exception&) {
    return ConnectionResult(RESULT_FAILURE);
  }
}

ConnectionResult DropboxConnection::rename(std::string src_path, std::string /*id*/, std::string /*src_parent_id*/,
                                           std::string dst_path, std::string /*dst_parent_id*/, bool /*folder*/) {
  const nlohmann::json body = {{"from_path", to_remote_name(prefix_path(src_path))},
                               {"to_path", to_remote_name(prefix_path(dst_path))}};
  const std::string sent_token = token();
  HTTPConnectionResponse response = rpc("/2/files/move", body);
  if (!response.ok) return refused(response, sent_token);
  const nlohmann::json reply = parse(response.body);
  try {
    return ConnectionResult(ro_from_json(reply.contains("metadata") ? reply["metadata"] : reply));
  } catch (const nlohmann::json::exception&) {
    return ConnectionResult(RESULT_FAILURE);
  }
}

ConnectionResult DropboxConnection::remove(std::string path, std::string /*id*/, bool /*folder*/) {
  const std::string sent_token = token();
  HTTPConnectionResponse response = rpc("/2/files/delete", {{"path", to_remote_name(prefix_path(path))}});
  if (!response.ok) return refused(response, sent_token);
  return ConnectionResultSuccess();
}

HTTPConnectionRequest DropboxConnection::download_request(const std::string& path, const std::string& id) {
  // A file not listed yet (no id) is read by its path.
  const std::string target = id.starts_with("id:") ? id : to_remote_name(prefix_path(path));
  HTTPConnectionRequest request(std::string(kContentHost) + "/2/files/download");
  request.method = "POST";
  // No body and no content type: the transport then sends none at all.
  request.headers["Dropbox-API-Arg"] = api_arg({{"path", target}});
  return request;
}

std::pair<uint64_t, uint64_t> DropboxConnection::get_quota() {
  uint64_t available = 0;
  uint64_t total = 0;
  // A failed read answers -1 twice, which leaves the figures the drive has.
  constexpr std::pair<uint64_t, uint64_t> kUnknown{UINT64_MAX, UINT64_MAX};
  HTTPConnectionResponse response = rpc("/2/users/get_space_usage", nullptr);
  if (!response.ok) return kUnknown;
  const nlohmann::json reply = parse(response.body);
  try {
    if (!reply.is_object() || !reply.contains("used")) return kUnknown;
    {
      total = reply["allocation"]["allocated"].get<uint64_t>();
      const uint64_t used = reply["used"].get<uint64_t>();
      // A full (or over-full) account has nothing available, not its whole allocation.
      available = used >= total ? 0 : total - used;
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Dropbox space usage: %v", e.what());
    return kUnknown;
  }
  return {available, total};
}
