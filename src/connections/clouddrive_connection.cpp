#include "connections/clouddrive_connection.h"

#include <algorithm>

#include "connections/cloud_calls.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/mime_types.h"
#include "core/time_helpers.h"

namespace {

constexpr char kCloudDriveClientId[] = "amzn1.application-oa2-client.5d1c9b7e2a4f48c6b3e0f9a17c2d8e45";
constexpr char kCloudDriveClientSecret[] = "2a6c0d1a8c7a3c4e0a4c1a1b9d0b2f6f9a3c1e6b2b7f8c9b4c1e7d8f5a4a2c67";
constexpr char kServiceName[] = "the cloud drive";

// Unix seconds from a property: decimal text, or a number where the service kept one.
bool seconds_of(const nlohmann::json& value, int64_t& out) {
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return true;
  }
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  if (text.empty() || text.size() > 18) return false;
  size_t at = text[0] == '-' ? 1 : 0;
  if (at == text.size()) return false;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  out = std::stoll(text);
  return true;
}

}  // namespace

CloudDriveConnection::CloudDriveConnection() {
  auth_type = AUTH_OAUTH2;
  lists_late = 1;  // a web service's listings may trail its changes
  uses_root_path = 1;  // items are addressed by id
  std::lock_guard lock(credentials_mutex);
  token_url = kTokenUrl;
  exchange_url = kTokenUrl;
  client_secret = kCloudDriveClientSecret;
  client_id = kCloudDriveClientId;
}

void CloudDriveConnection::ensure_authorization() {
  authorize_checking_start(*this, start_checked_, "Cloud drive", [this] { check_start(); });
}

void CloudDriveConnection::check_start() {
  if (authorized.load() == 0) {
    // Tell a service out of reach from a refused sign-in.
    const HTTPConnectionResponse probe = perform_once(HTTPConnectionRequest(kEndpointUrl), 0, 0);
    if (probe.code == 600) fail_connection_start(std::string("Could not connect to ") + kServiceName);
    fail_connection_start("The cloud drive refused the sign-in");
  }
  if (!ensure_endpoints()) fail_connection_start("The cloud drive did not name its endpoints");
  if (root_id().empty()) fail_connection_start("The cloud drive did not name the account's root folder");
  if (!root_path.empty() && root_path != "/" && !root_resolved) {
    fail_connection_start("The folder " + root_path + " does not exist on the cloud drive");
  }
}

HTTPConnectionResponse CloudDriveConnection::call(const HTTPConnectionRequest& request) {
  return call_with_pushback(*this, request, 0, kRateAttempts, "Cloud drive");
}

bool CloudDriveConnection::ensure_endpoints() {
  {
    std::lock_guard lock(endpoints_mutex_);
    if (!metadata_url_.empty()) return true;
  }
  // Not held across the request: overlapping first calls each ask, and the first answer is kept.
  const HTTPConnectionResponse response = call(HTTPConnectionRequest(kEndpointUrl));
  if (!response.ok) return false;
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    const std::string metadata = reply.at("metadataUrl").get<std::string>();
    const std::string content = reply.at("contentUrl").get<std::string>();
    if (metadata.empty() || content.empty()) return false;
    std::lock_guard lock(endpoints_mutex_);
    if (metadata_url_.empty()) {
      metadata_url_ = metadata;
      content_url_ = content;
    }
    return true;
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Cloud drive endpoint reply unusable: %v", e.what());
    return false;
  }
}

std::string CloudDriveConnection::metadata_url() const {
  std::lock_guard lock(endpoints_mutex_);
  return metadata_url_;
}

std::string CloudDriveConnection::content_url() const {
  std::lock_guard lock(endpoints_mutex_);
  return content_url_;
}

std::string CloudDriveConnection::root_id() {
  if (!ensure_endpoints()) return root_folder_id.get();
  {
    std::lock_guard lock(endpoints_mutex_);
    if (!root_node_id_.empty()) return root_folder_id.get();
  }
  HTTPConnectionRequest request(metadata_url() + "/nodes");
  request.query["filters"] = "isRoot:true";
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return root_folder_id.get();
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    const std::string id = reply.at("data").at(0).at("id").get<std::string>();
    if (id.empty()) return root_folder_id.get();
    std::lock_guard lock(endpoints_mutex_);
    if (root_node_id_.empty()) {
      root_node_id_ = id;
      root_folder_id = id;
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Cloud drive root lookup unusable: %v", e.what());
  }
  return root_folder_id.get();
}

RepoObject CloudDriveConnection::ro_from_json(const nlohmann::json& node) {
  RepoObject ro;
  ro.name = node.at("name").get<std::string>();
  ro.isdir = node.at("kind").get<std::string>() == "FOLDER" ? 1 : 0;
  // The service's times are UTC, as the records' are.
  int64_t mtime = parse_iso8601(node.at("modifiedDate").get<std::string>());
  ro.id = node.at("id").get<std::string>();
  ro.permissions = 0755;
  if (node.contains("properties") && node["properties"].is_object() && node["properties"].contains(kAppKey)) {
    const nlohmann::json& own = node["properties"][kAppKey];
    int64_t seconds = 0;
    // Text that is not a time keeps the service's time; the size is read all the same.
    if (own.is_object() && own.contains("clientModifiedDate") && seconds_of(own["clientModifiedDate"], seconds)) {
      mtime = seconds;
    }
  }
  if (node.contains("contentProperties") && node["contentProperties"].is_object()) {
    const nlohmann::json& content = node["contentProperties"];
    if (content.contains("size") && content["size"].is_number()) {
      ro.size = content["size"].is_number_float() ? static_cast<int64_t>(content["size"].get<double>())
                                                  : content["size"].get<int64_t>();
    }
  }
  ro.mtime = static_cast<int32_t>(mtime);
  return ro;
}

ConnectionResult CloudDriveConnection::node_result(const HTTPConnectionResponse& response) {
  if (!response.ok) return ConnectionResultError(response.code);
  try {
    return ConnectionResult(ro_from_json(nlohmann::json::parse(response.body)));
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Cloud drive reply without a usable node: %v", e.what());
    return ConnectionResultError();
  }
}

ConnectionResult CloudDriveConnection::listdir(std::string /*path*/, std::string id, std::vector<RepoObject>& entries) {
  if (!ensure_endpoints()) return RESULT_TRANSPORT;
  if (id.empty()) id = root_id();
  if (id.empty()) return RESULT_TRANSPORT;
  HTTPConnectionRequest request(metadata_url() + "nodes/" + id + "/children");

  // Pages are gathered apart and handed over only when the whole folder came: a failed page never
  // leaves a short listing that the caller would take for the folder's content.
  std::vector<RepoObject> listed;
  try {
    for (;;) {
      const HTTPConnectionResponse response = call(request);
      if (!response.ok) return ConnectionResultError(response.code);
      const nlohmann::json reply = nlohmann::json::parse(response.body);
      for (const nlohmann::json& node : reply.at("data")) listed.push_back(ro_from_json(node));
      if (!reply.contains("nextToken") || reply["nextToken"].is_null()) break;
      const std::string token = reply["nextToken"].get<std::string>();
      if (token.empty()) break;
      if (reply.at("count").get<int64_t>() == static_cast<int64_t>(listed.size())) break;
      // A token that moves nothing forward would be asked for again and again.
      if (request.query.contains("startToken") && request.query["startToken"] == token) {
        core::http_log()->info("Cloud drive listing of %v: the same page token twice", id);
        return ConnectionResultError();
      }
      request.query["startToken"] = token;
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Cloud drive listing of %v: malformed reply: %v", id, e.what());
    return ConnectionResultError();
  }
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return ConnectionResultSuccess();
}

ConnectionResult CloudDriveConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
  if (!ensure_endpoints()) return RESULT_TRANSPORT;
  HTTPConnectionRequest request(metadata_url() + "nodes");
  request.method = "POST";
  request.json_body = {{"parents", nlohmann::json::array({parent})},
                       {"name", name},
                       {"kind", "FOLDER"},
                       {"modifiedDate", format_iso8601_frac(mtime)}};
  return node_result(call(request));
}

ConnectionResult CloudDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                              std::shared_ptr<CacheFD> fd, bool* cancel) {
  if (!ensure_endpoints()) {
    fd->set_uploading(0);
    return RESULT_TRANSPORT;
  }
  const bool fresh = id.empty() || is_temp_id(id);
  HTTPConnectionRequest request(content_url() + (fresh ? std::string("nodes") : "nodes/" + id + "/content"));
  request.method = fresh ? "POST" : "PUT";
  request.query["suppress"] = "deduplication";
  request.content_type = std::string("multipart/form-data; boundary=\"") + kMultipartBoundary + "\"";

  const std::string name = base_name(path);
  const std::string part_type = std::string(mime_type_for(name).value_or("application/octet-stream"));
  const nlohmann::json metadata = {{"parents", nlohmann::json::array({parent_id})},
                                   {"name", name},
                                   {"kind", "FILE"},
                                   {"properties", {{kAppKey, {{"clientModifiedDate", fd->mtime()}}}}}};
  ReadStream stream(path, cancel);
  stream.fd = fd;
  stream.prefix = std::string("--") + kMultipartBoundary +
                  "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" + metadata.dump() + "\r\n--" +
                  kMultipartBoundary + "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"" + name +
                  "\"\r\nContent-Type: " + part_type + "\r\n\r\n";
  stream.suffix = std::string("\r\n--") + kMultipartBoundary + "--";
  fd->set_position(0);
  const int64_t size = std::max<int64_t>(fd->bytes_present(), 0);
  const bool tailing = fd->has_queue();
  // The framing alone has a known length; content goes chunked (a file still being written grows).
  request.content_length =
      !tailing && size == 0 ? static_cast<int64_t>(stream.prefix.size() + stream.suffix.size()) : -1;
  if (!tailing) stream.limit = static_cast<uint64_t>(size);
  request.upload_stream = &stream;
  // Sent once: a body already streamed cannot be sent again here; the queue retries the operation.
  const HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
  fd->set_uploading(0);
  if (!response.ok) {
    if (cancel != nullptr && *cancel) return RESULT_CANCELLED;
    if (response.code == 409) return RESULT_CONFLICT;
    return ConnectionResultError(response.code);
  }
  return node_result(response);
}

ConnectionResult CloudDriveConnection::rename(std::string /*src_path*/, std::string id, std::string src_parent_id,
                                              std::string dst_path, std::string dst_parent_id, bool /*folder*/) {
  if (!ensure_endpoints()) return RESULT_TRANSPORT;
  if (dst_parent_id.empty()) dst_parent_id = root_id();
  if (src_parent_id.empty()) src_parent_id = root_id();
  HTTPConnectionRequest request(metadata_url() + "nodes/" + id);
  request.method = "PATCH";
  request.json_body = {{"name", base_name(dst_path)}};
  if (src_parent_id != dst_parent_id) request.json_body["parents"] = nlohmann::json::array({dst_parent_id});
  return node_result(call(request));
}

ConnectionResult CloudDriveConnection::remove(std::string /*path*/, std::string id, bool /*folder*/) {
  if (!ensure_endpoints()) return RESULT_TRANSPORT;
  HTTPConnectionRequest request(metadata_url() + "trash/" + id);
  request.method = "PUT";
  const HTTPConnectionResponse response = call(request);
  if (response.code == 200) return ConnectionResultSuccess();
  return ConnectionResultError(response.code);
}

HTTPConnectionRequest CloudDriveConnection::download_request(const std::string& /*path*/, const std::string& id) {
  ensure_endpoints();
  return HTTPConnectionRequest(content_url() + "nodes/" + id + "/content");
}

std::pair<uint64_t, uint64_t> CloudDriveConnection::get_quota() {
  if (!ensure_endpoints()) return {0, 0};
  const HTTPConnectionResponse response = call(HTTPConnectionRequest(metadata_url() + "account/quota"));
  if (!response.ok) return {0, 0};
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    if (!reply.is_object() || !reply.contains("quota")) return {0, 0};
    const int64_t total = reply["quota"].get<int64_t>();
    const int64_t available = reply.at("available").get<int64_t>();
    if (total <= 0) return {0, 0};
    return {static_cast<uint64_t>(std::clamp<int64_t>(available, 0, total)), static_cast<uint64_t>(total)};
  } catch (const nlohmann::json::exception& e) {
    // This runs inside the first authorization on any thread: a malformed reply is no quota, not a throw.
    core::http_log()->info("Cloud drive quota reply unusable: %v", e.what());
    return {0, 0};
  }
}
