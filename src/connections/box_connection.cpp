#include "connections/box_connection.h"

#include <algorithm>

#include "core/parent_channel.h"
#include "connections/cloud_calls.h"
#include "core/aws_sign.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/mime_types.h"
#include "core/sha.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

// The registration with Box: build settings QORM_BOX_CLIENT_ID / _SECRET, else placeholders.
#ifndef QORM_BOX_CLIENT_ID
#define QORM_BOX_CLIENT_ID "q7m2c4xk9v1b8n3r6t0w5y2z4a8d1f6h"
#endif
#ifndef QORM_BOX_CLIENT_SECRET
#define QORM_BOX_CLIENT_SECRET "Hx4pLm9QwZr2Tn6VbK8sDj3YcF5gNa7E"
#endif
constexpr char kBoxClientId[] = QORM_BOX_CLIENT_ID;
constexpr char kBoxClientSecret[] = QORM_BOX_CLIENT_SECRET;


int64_t integer_of(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str()) return n;
  }
  return 0;
}

// The form of a direct upload: the "attributes" part first, then the file part, as the service requires
// (it refuses a form whose file part comes first).
void frame_attributes_and_file(ReadStream& stream, const std::string& name, const nlohmann::json& attributes) {
  const std::string_view type = mime_type_for(name).value_or("application/octet-stream");
  stream.prefix = std::string("--") + kMultipartBoundary +
                  "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n" + attributes.dump() + "\r\n--" +
                  kMultipartBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                  "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
  stream.suffix = std::string("\r\n--") + kMultipartBoundary + "--\r\n";
}

}  // namespace

BoxConnection::BoxConnection() {
  auth_type = AUTH_OAUTH2;
  lists_late = 1;  // a web service's listings may trail its changes
  uses_root_path = 1;  // items are addressed by id
  root_folder_id = "0";
  std::lock_guard lock(credentials_mutex);
  token_url = kTokenUrl;
  exchange_url = kTokenUrl;
  client_secret = kBoxClientSecret;
  client_id = kBoxClientId;
}

void BoxConnection::ensure_authorization() {
  authorize_checking_start(*this, start_checked_, "Box", [this] { check_start(); });
}

void BoxConnection::check_start() {
  const std::string host = "api.box.com";
  if (authorized.load() == 0) {
    // Tell a service out of reach from a refused sign-in.
    const HTTPConnectionResponse probe =
        perform_once(HTTPConnectionRequest(std::string(kApiBase) + "2.0/users/me"), 0, 0);
    if (probe.code == 600) fail_connection_start("Could not connect to " + host);
    fail_connection_start("Box refused the sign-in");
  }
  if (!root_path.empty() && root_path != "/" && !root_resolved) {
    fail_connection_start("The folder " + root_path + " does not exist on Box");
  }
  const HTTPConnectionResponse r =
      perform_once(HTTPConnectionRequest(std::string(kApiBase) + "2.0/folders/" + root_id()), 0, 0);
  switch (r.code) {
    case 401: fail_connection_start("Box refused the access token");
    case 403: fail_connection_start("Access to the drive's folder on Box is forbidden");
    case 404: fail_connection_start("The drive's folder does not exist on Box");
    case 600: fail_connection_start("Could not connect to " + host);
    default: break;
  }
  if (!r.ok) fail_connection_start("Box answered " + std::to_string(r.code));
}

HTTPConnectionResponse BoxConnection::call(HTTPConnectionRequest request, int interactive) {
  return call_with_pushback(*this, request, interactive, kRateAttempts, "Box");
}

ConnectionResult BoxConnection::item_result(const HTTPConnectionResponse& response) {
  if (!response.ok) return ConnectionResultError(response.code);
  try {
    return ConnectionResult(ro_from_json(parse_lenient(response.body)));
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Box reply without a usable item: %v", e.what());
    return ConnectionResultError();
  }
}

RepoObject BoxConnection::ro_from_json(const nlohmann::json& item) {
  RepoObject ro;
  ro.name = item.at("name").get<std::string>();
  ro.isdir = item.contains("type") && item["type"] == "folder" ? 1 : 0;
  ro.size = item.contains("size") ? integer_of(item["size"]) : 0;
  ro.permissions = 0755;
  if (item.contains("permissions") && item["permissions"].is_object()) {
    const nlohmann::json& p = item["permissions"];
    if (p.contains("can_upload") && p["can_upload"].is_boolean() && !p["can_upload"].get<bool>()) {
      ro.permissions = ro.isdir ? 0555 : 0444;
    }
  }
  ro.deleted = item.contains("item_status") && item["item_status"] == "trashed" ? 1 : 0;
  ro.id = item.at("id").get<std::string>();
  int64_t t = parse_iso8601(item.at("modified_at").get<std::string>());
  if (item.contains("content_modified_at") && item["content_modified_at"].is_string()) {
    t = parse_iso8601(item["content_modified_at"].get<std::string>());
  }
  ro.mtime = static_cast<int32_t>(t);
  return ro;
}

ConnectionResult BoxConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
  bool inside = false;
  if (!standalone_mode) {
    if (id.rfind(kIdMarker, 0) == 0) {
      return list_versions(path.size() > 12 ? path.substr(12) : std::string(), id.substr(3), entries);
    }
    if (path.compare(0, 12, kPathMarker) == 0) {
      path.erase(0, 12);
      inside = true;
    }
  }
  const std::string root = root_id();
  const std::string folder = id.empty() ? root : id;
  // Pages are gathered apart and handed over only when the whole folder came: a failed page never
  // leaves a short listing that the caller would take for the folder's content.
  std::vector<RepoObject> listed;
  ConnectionResult failure = ConnectionResultSuccess();
  int outcome = list_pages(folder, false, inside, listed, &failure);
  if (outcome < 0) {
    // More items than offsets reach: the whole folder again, by marker.
    listed.clear();
    outcome = list_pages(folder, true, inside, listed, &failure);
  }
  if (outcome <= 0) return failure.ok() ? ConnectionResultError() : failure;
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  if (folder == root && !inside && !standalone_mode) {
    RepoObject view;
    view.name = ".corvaltine";
    view.isdir = 1;
    view.permissions = 0550;
    view.mtime = static_cast<int32_t>(platform::unix_now());
    entries.push_back(std::move(view));
  }
  return ConnectionResultSuccess();
}

int BoxConnection::list_pages(const std::string& folder, bool by_marker, bool inside,
                              std::vector<RepoObject>& listed, ConnectionResult* failure) {
  HTTPConnectionRequest request(std::string(kApiBase) + "2.0/folders/" + folder + "/items");
  request.query = {{"fields", kListFields}, {"limit", "1000"}};
  if (by_marker) {
    request.query["usemarker"] = "true";
  } else {
    request.query["offset"] = "0";
  }
  int64_t total = -1;
  int64_t count = 0;
  try {
    for (;;) {
      const HTTPConnectionResponse response = call(request);
      if (!response.ok) {
        *failure = ConnectionResultError(response.code);
        return 0;
      }
      const nlohmann::json reply = nlohmann::json::parse(response.body);
      if (!reply.is_object()) {
        core::http_log()->info("Box listing of folder %v: reply is not an object", folder);
        return 0;
      }
      if (reply.contains("total_count")) total = integer_of(reply["total_count"]);
      if (!by_marker && total > max_list_offset) return -1;
      if (reply.contains("entries") && reply["entries"].is_array()) {
        const nlohmann::json& page = reply["entries"];
        if (page.empty()) return 1;
        count += static_cast<int64_t>(page.size());
        for (const nlohmann::json& item : page) {
          RepoObject ro = ro_from_json(item);
          if (inside && !ro.isdir) {
            ro.isdir = 1;
            ro.id = kIdMarker + ro.id;
          }
          listed.push_back(std::move(ro));
        }
      } else if (reply.contains("entries") && reply["entries"].is_null()) {
        return 1;
      }
      if (by_marker) {
        // The last page has no next marker.
        const nlohmann::json next = reply.value("next_marker", nlohmann::json());
        if (!next.is_string() || next.get<std::string>().empty()) return 1;
        if (next.get<std::string>() == request.query["marker"]) {
          core::http_log()->info("Box listing of folder %v: the same marker again", folder);
          return 0;
        }
        request.query["marker"] = next.get<std::string>();
        continue;
      }
      if (count == total) return 1;
      const int64_t next = integer_of(reply.value("offset", nlohmann::json(0))) +
                           integer_of(reply.value("limit", nlohmann::json(0)));
      // A page that moves nothing forward would be asked for again and again.
      if (next <= std::stoll(request.query["offset"])) {
        core::http_log()->info("Box listing of folder %v: page without a next offset", folder);
        return 0;
      }
      if (next > max_list_offset) return -1;
      request.query["offset"] = std::to_string(next);
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Box listing of folder %v: malformed reply: %v", folder, e.what());
    return 0;
  }
}

ConnectionResult BoxConnection::list_versions(const std::string& path, const std::string& id,
                                              std::vector<RepoObject>& entries) {
  HTTPConnectionRequest request(std::string(kApiBase) + "2.0/files/" + id + "/versions");
  request.query = {{"fields", "id,size,modified_at,name"}};
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return ConnectionResultError(response.code);
  const std::string name = base_name(path);
  std::vector<RepoObject> listed;
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    for (const nlohmann::json& version : reply.at("entries")) {
      RepoObject ro;
      const std::string when = version.at("modified_at").get<std::string>();
      ro.name = replace_all(name + " - " + when, ":", "-");
      ro.id = id + "|" + version.at("id").get<std::string>();
      ro.size = version.contains("size") ? integer_of(version["size"]) : 0;
      ro.mtime = static_cast<int32_t>(parse_iso8601(when));
      ro.permissions = 0555;
      listed.push_back(std::move(ro));
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Box versions of %v: malformed reply: %v", id, e.what());
    return ConnectionResultError();
  }
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return ConnectionResultSuccess();
}

ConnectionResult BoxConnection::mkdir(std::string name, std::string parent, int32_t /*mtime*/) {
  HTTPConnectionRequest request(std::string(kApiBase) + "2.0/folders");
  request.method = "POST";
  request.json_body = {{"name", name}, {"parent", {{"id", parent}}}};
  return item_result(call(request));
}

ConnectionResult BoxConnection::upload(std::string path, std::string id, std::string parent_id,
                                       std::shared_ptr<CacheFD> fd, bool* cancel) {
  const bool tailing = fd->has_queue();
  // A file still being written goes up as it grows, in one request.
  if (!tailing && fd->bytes_present() > direct_upload_limit) {
    ConnectionResult result = upload_in_parts(path, id, parent_id, fd, cancel);
    fd->set_uploading(0);
    return result;
  }
  std::string url = std::string(kUploadBase) + "api/2.0/files";
  if (!id.empty() && !is_temp_id(id)) url += "/" + id;
  url += "/content";
  HTTPConnectionRequest request(url);
  request.method = "POST";
  request.headers["if-match"] = "*";
  request.content_type = std::string("multipart/form-data; boundary=\"") + kMultipartBoundary + "\"";

  const std::string name = base_name(path);
  const std::string when = format_iso8601(fd->mtime());
  const nlohmann::json attributes = {
      {"content_created_at", when}, {"content_modified_at", when}, {"name", name}, {"parent", {{"id", parent_id}}}};

  ReadStream stream(path, cancel);
  stream.fd = fd;
  frame_attributes_and_file(stream, name, attributes);
  fd->set_position(0);
  const int64_t size = fd->bytes_present();
  if (tailing) {
    request.content_length = -1;
  } else {
    stream.limit = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    request.content_length =
        static_cast<int64_t>(stream.prefix.size() + stream.suffix.size()) + std::max<int64_t>(size, 0);
  }
  request.upload_stream = &stream;
  const HTTPConnectionResponse response = call(request);
  fd->set_uploading(0);
  if (!response.ok) {
    if (cancel != nullptr && *cancel) return RESULT_CANCELLED;
    return ConnectionResultError(response.code);
  }
  return uploaded_item(response, path);
}

ConnectionResult BoxConnection::upload_in_parts(const std::string& path, const std::string& id,
                                                const std::string& parent_id, const std::shared_ptr<CacheFD>& fd,
                                                bool* cancel) {
  const int64_t size = fd->bytes_present();
  const std::string name = base_name(path);
  const bool new_file = id.empty() || is_temp_id(id);
  HTTPConnectionRequest open(std::string(kUploadBase) + "api/2.0/files/" + (new_file ? "" : id + "/") +
                             "upload_sessions");
  open.method = "POST";
  open.json_body = {{"file_size", size}, {"file_name", name}};
  if (new_file) open.json_body["folder_id"] = parent_id;
  const HTTPConnectionResponse opened = call(open);
  if (!opened.ok) return ConnectionResultError(opened.code);
  const nlohmann::json session = parse_lenient(opened.body);
  const std::string session_id =
      session.is_object() && session.contains("id") && session["id"].is_string() ? session["id"].get<std::string>()
                                                                                  : std::string();
  const int64_t part_size = session.is_object() ? integer_of(session.value("part_size", nlohmann::json(0))) : 0;
  if (session_id.empty() || part_size <= 0) {
    core::http_log()->info("Box upload session for %v: reply without an id or a part size", path);
    return ConnectionResultError();
  }
  const std::string session_url = std::string(kUploadBase) + "api/2.0/files/upload_sessions/" + session_id;
  auto abort = [&](ConnectionResult result) {
    HTTPConnectionRequest drop(session_url);
    drop.method = "DELETE";
    call(drop);
    if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
    return result;
  };

  // Every part but the last is exactly the session's part size; the commit names the parts the
  // service acknowledged and carries the whole file's SHA-1.
  SHA1 whole;
  nlohmann::json parts = nlohmann::json::array();
  std::string buffer;
  for (int64_t offset = 0; offset < size; offset += part_size) {
    const int64_t length = std::min(part_size, size - offset);
    buffer.resize(static_cast<size_t>(length));
    int64_t got = 0;
    while (got < length) {
      const int64_t n = fd->read_at(offset + got, buffer.data() + got, length - got);
      if (n <= 0) break;
      got += n;
    }
    if (got != length) return abort(ConnectionResultError());
    whole.add(buffer);
    SHA1 digest;
    digest.add(buffer);
    unsigned char raw[SHA1::kDigestSize];
    digest.raw_digest(raw);
    HTTPConnectionResponse sent;
    for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
      if (cancel != nullptr && *cancel) return abort(RESULT_CANCELLED);
      HTTPConnectionRequest part(session_url);
      part.method = "PUT";
      part.headers["Digest"] = "sha=" + base64_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
      part.headers["Content-Range"] = "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                                      "/" + std::to_string(size);
      part.content_type = "application/octet-stream";
      part.body = buffer;
      sent = call(part);
      if (sent.ok || (sent.code != 600 && sent.code < 500)) break;
      back_off(static_cast<unsigned>(attempt));
    }
    if (!sent.ok) return abort(ConnectionResultError(sent.code));
    const nlohmann::json reply = parse_lenient(sent.body);
    if (!reply.is_object() || !reply.contains("part") || !reply["part"].is_object()) {
      core::http_log()->info("Box upload of %v: part reply without a part", path);
      return abort(ConnectionResultError());
    }
    parts.push_back(reply["part"]);
  }

  unsigned char raw[SHA1::kDigestSize];
  whole.raw_digest(raw);
  const std::string when = format_iso8601(fd->mtime());
  HTTPConnectionRequest commit(session_url + "/commit");
  commit.method = "POST";
  commit.headers["Digest"] = "sha=" + base64_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  commit.json_body = {{"parts", parts}, {"attributes", {{"content_created_at", when}, {"content_modified_at", when}}}};
  for (int attempt = 1;; ++attempt) {
    if (cancel != nullptr && *cancel) return abort(RESULT_CANCELLED);
    const HTTPConnectionResponse committed = call(commit);
    if (!committed.ok) return abort(ConnectionResultError(committed.code));
    // 202: the parts are still being put together; ask again after the wait the service names.
    if (committed.code != 202) return uploaded_item(committed, path);
    if (attempt >= kCommitAttempts) return abort(ConnectionResultError());
    const std::string wait_text = response_header(committed, "Retry-After");
    const long wait = std::strtol(wait_text.c_str(), nullptr, 10);
    if (wait > 0 && wait <= 30) {
      platform::sleep_for(std::chrono::seconds(wait));
    } else {
      back_off(static_cast<unsigned>(attempt - 1));
    }
  }
}

ConnectionResult BoxConnection::uploaded_item(const HTTPConnectionResponse& response, const std::string& path) {
  try {
    const nlohmann::json reply = parse_lenient(response.body);
    if (reply.is_object() && reply.contains("entries") && reply["entries"].is_array() && !reply["entries"].empty()) {
      return ConnectionResult(ro_from_json(reply["entries"][0]));
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Box upload of %v: malformed reply: %v", path, e.what());
  }
  return ConnectionResultError();
}

ConnectionResult BoxConnection::rename(std::string /*src_path*/, std::string id, std::string /*src_parent_id*/,
                                       std::string dst_path, std::string dst_parent_id, bool folder) {
  HTTPConnectionRequest request(std::string(kApiBase) + (folder ? "2.0/folders/" : "2.0/files/") + id);
  request.method = "PUT";
  request.json_body = {{"parent", {{"id", dst_parent_id}}}, {"name", base_name(dst_path)}};
  return item_result(call(request));
}

ConnectionResult BoxConnection::remove(std::string /*path*/, std::string id, bool folder) {
  HTTPConnectionRequest request(std::string(kApiBase) + (folder ? "2.0/folders/" : "2.0/files/") + id);
  request.method = "DELETE";
  request.headers["if-match"] = "*";
  // Without it a folder that still holds items is refused.
  if (folder) request.query["recursive"] = "true";
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return ConnectionResultError(response.code);
  return ConnectionResultSuccess();
}

std::string BoxConnection::content_url(const std::string& id) {
  const size_t bar = id.find('|');
  HTTPConnectionRequest request(std::string(kApiBase) + "2.0/files/" + id.substr(0, bar) + "/content");
  if (bar != std::string::npos) request.query["version"] = id.substr(bar + 1);
  const HTTPConnectionResponse response = call(request);
  if (response.code >= 301 && response.code <= 307) return response_header(response, "location");
  return std::string();
}

HTTPConnectionRequest BoxConnection::download_request(const std::string& /*path*/, const std::string& id) {
  std::string address = content_url(id);
  if (address.empty()) {
    // No redirect (the content came, or an error did): the stream asks the content call itself, which
    // then answers with the bytes or with the error the reader reports.
    const size_t bar = id.find('|');
    address = std::string(kApiBase) + "2.0/files/" + id.substr(0, bar) + "/content";
    if (bar != std::string::npos) address += "?version=" + url_escape(id.substr(bar + 1));
  }
  return HTTPConnectionRequest(address);
}

std::pair<uint64_t, uint64_t> BoxConnection::get_quota() {
  const HTTPConnectionResponse response = call(HTTPConnectionRequest(std::string(kApiBase) + "2.0/users/me"));
  if (!response.ok) return {0, 0};
  const nlohmann::json reply = parse_lenient(response.body);
  if (!reply.is_object() || !reply.contains("space_amount")) return {0, 0};
  const int64_t total = integer_of(reply["space_amount"]);
  const int64_t used = reply.contains("space_used") ? integer_of(reply["space_used"]) : 0;
  if (total <= 0) return {0, 0};
  // A full (or over-full) account has nothing left, not a wrapped-around figure.
  const uint64_t available = used >= total ? 0 : static_cast<uint64_t>(total - used);
  return {available, static_cast<uint64_t>(total)};
}

ConnectionResult BoxConnection::list_changes(std::vector<RepoObject>& entries, std::string* position) {
  if (position == nullptr) return ConnectionResultError();
  if (*position == "latest") *position = "now";
  HTTPConnectionRequest request(std::string(kApiBase) + "2.0/events");
  request.query = {{"stream_type", "changes"}, {"limit", "500"}, {"stream_position", *position}};
  const HTTPConnectionResponse response = call(request, 1);
  if (!response.ok) return ConnectionResultError();
  static const char* const kTaken[] = {"ITEM_CREATE", "ITEM_UPLOAD", "ITEM_MOVE", "ITEM_COPY",
                                       "ITEM_TRASH", "ITEM_RENAME", "ITEM_UNDELETE_VIA_TRASH"};
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    if (reply.contains("entries") && reply["entries"].is_array()) {
      for (const nlohmann::json& event : reply["entries"]) {
        const std::string type = event.at("event_type").get<std::string>();
        if (std::none_of(std::begin(kTaken), std::end(kTaken), [&](const char* t) { return type == t; })) continue;
        if (event.contains("drive")) continue;
        entries.push_back(event.contains("source") && event["source"].is_object() ? ro_from_json(event["source"])
                                                                                  : RepoObject());
      }
    }
    if (reply.contains("next_stream_position")) {
      const nlohmann::json& next = reply["next_stream_position"];
      *position = next.is_string() ? next.get<std::string>() : std::to_string(integer_of(next));
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Box events: malformed reply: %v", e.what());
  }
  return ConnectionResultError();
}
