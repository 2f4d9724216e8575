#include "connections/ftp_connection.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "connections/ftp_list_parser.h"
#include "connections/upload_parts.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/network_state.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace {

constexpr int32_t kPermissions = 0755;


bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

int32_t clamp_time(int64_t t) { return static_cast<int32_t>(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX)); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool all_digits(const std::string& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "YYYYMMDDHHMMSS" (a fraction after it ignored) as UTC; false when malformed.
bool parse_mlsd_time(const std::string& v, int64_t& out) {
  if (v.size() < 14 || !all_digits(v, 0, 14)) return false;
  auto num = [&](size_t at, size_t n) { return std::stoi(v.substr(at, n)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_sec = num(12, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return false;
  }
  out = static_cast<int64_t>(::timegm(&tm));
  return true;
}

// Percent-encodes each segment of a "/"-separated path (the separators stay).
std::string escape_path(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out += replace_all(url_escape(path.substr(start, end - start)), "/", "%2F");
    if (end < path.size()) out += '/';
    start = end + 1;
  }
  return out;
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& piece : split(path, '/')) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// The host with the drive's "port" in place of any port it names itself ("[v6]" literals kept whole);
// the host alone when no port is given.
std::string with_port(const std::string& host, const std::string& port) {
  if (port.empty()) return host;
  std::string name = host;
  const size_t bracket = name.rfind(']');
  const size_t colon = name.rfind(':');
  if (bracket == std::string::npos && colon != std::string::npos && name.find(':') != colon) {
    return "[" + name + "]:" + port;  // a bare IPv6 address names no port
  }
  // A colon after any "]" names a port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) name.erase(colon);
  return name + ":" + port;
}

}  // namespace

FTPConnection::FTPConnection() {
  auth_type = AUTH_NONE;
  // A STOR stamps the server's time on the file; nothing sends the drive's.
  preserves_mtime = 0;
}

void FTPConnection::finish_setup() {
  auto option = [this](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  std::string url = "ftp://" + with_port(option("host"), option("port"));
  if (options.contains("remotePath")) url += escape_path(option("remotePath"));
  if (url.ends_with('/')) url.pop_back();
  {
    std::lock_guard lock(credentials_mutex);
    user = option("username");
    ftp_tls_mode = option("authentication");
    base_url = url;
  }
  parts_.set_file(platform::local_app_data() + "/Corvaltine/" + option("type") + "-" + option("id") +
                  "/partial_uploads");
  const std::string answer = prompt_credentials();
  std::lock_guard lock(credentials_mutex);
  password = answer;
}

void FTPConnection::resolve_root() {
  // The base URL already holds the remote folder; what is left is to see that the drive can start.
  HTTPConnectionRequest probe = request(url_for("/") + "/");
  probe.no_body = true;
  const HTTPConnectionResponse r = _perform(probe, 0, 0);
  root_resolved = true;
  if (r.ok) {
    remove_left_parts();
    return;
  }
  // A refused login or TLS level has ended the process in the transport already.
  if (r.curl_code == CURLE_LOGIN_DENIED || r.curl_code == CURLE_USE_SSL_FAILED) return;
  std::string host;
  {
    std::lock_guard lock(credentials_mutex);
    host = base_url;
  }
  if (r.curl_code == CURLE_URL_MALFORMAT) {
    end_process_after_start_failure("CORVALTINE_CONNECT_FAILURE:Invalid server address " + host, 0);
  } else if (r.curl_code == CURLE_COULDNT_CONNECT || r.curl_code == CURLE_COULDNT_RESOLVE_HOST ||
      r.curl_code == CURLE_OPERATION_TIMEDOUT) {
    end_process_after_start_failure("CORVALTINE_CONNECT_FAILURE:Could not connect to " + host, 0);
  } else if (r.curl_code == CURLE_PEER_FAILED_VERIFICATION) {
    // libcurl's own words for it: the certificate is not one the system (or CORVALTINE_CA_FILE) trusts,
    // or names another host.
    end_process_after_start_failure("CORVALTINE_CONNECT_FAILURE:SSL certificate problem: the certificate of " +
                                        host + " is not trusted", 0);
  } else {
    end_process_after_start_failure("CORVALTINE_CONNECT_FAILURE:Could not open the folder " + host, 0);
  }
}

std::string FTPConnection::url_for(const std::string& path) const {
  std::string url;
  {
    std::lock_guard lock(credentials_mutex);
    url = base_url;
  }
  if (path == "/" || path.empty()) return url;
  return url + escape_path(path.front() == '/' ? path : "/" + path);
}

std::string FTPConnection::listing_command() const {
  std::lock_guard lock(const_cast<std::recursive_mutex&>(lock_));
  return listing_command_;
}

bool FTPConnection::valid_name(std::string name) { return !has_line_break(name) && Connection::valid_name(name); }

HTTPConnectionRequest FTPConnection::request(const std::string& url) const {
  HTTPConnectionRequest r(url);
  r.method = "FTP";
  // Each control connection keeps its TLS session for its own data connections, and one left out of step
  // can be closed alone (transport.h).
  r.lease = std::make_shared<CurlLease>(CurlLease::OwnCaches{});
  return r;
}

std::string FTPConnection::relative_path(const std::string& from, const std::string& to) {
  const std::vector<std::string> a = segments(from);
  const std::vector<std::string> b = segments(to);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += "../";
  for (size_t i = common; i < b.size(); ++i) {
    out += b[i];
    if (i + 1 < b.size()) out += '/';
  }
  return out;
}

int FTPConnection::parse_mlsd_line(const std::string& raw, RepoObject& entry) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Facts, then one blank and the name; the name may hold "; " itself, facts never do.
  std::string facts;
  std::string name;
  if (!line.empty() && line.front() == ' ') {
    name = line.substr(1);
  } else {
    const size_t cut = line.find("; ");
    if (cut == std::string::npos) return 0;
    facts = line.substr(0, cut + 1);
    name = line.substr(cut + 2);
  }
  if (name.empty() || name == "." || name == "..") return 0;

  RepoObject e;
  e.name = name;
  e.permissions = kPermissions;
  for (const std::string& fact : split(facts, ';')) {
    const size_t eq = fact.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lower(fact.substr(0, eq));
    const std::string value = fact.substr(eq + 1);
    if (key == "type") {
      const std::string type = lower(value);
      if (type == "dir") {
        e.isdir = 1;
      } else if (type != "file") {
        return 0;  // the folder itself, its parent, links and the like
      }
    } else if (key == "size") {
      if (value.empty() || value.size() > 18 || !all_digits(value, 0, value.size())) return -1;
      e.size = std::stoll(value);
    } else if (key == "modify") {
      int64_t t = 0;
      if (!parse_mlsd_time(value, t)) return -1;
      e.mtime = clamp_time(t);
      e.atime = e.mtime;
    }
  }
  entry = std::move(e);
  return 1;
}

ConnectionResult FTPConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
  if (has_line_break(path)) return RESULT_FAILURE;
  std::lock_guard lock(lock_);
  // An upload may end between the answer and its filtering: its temporary stays hidden from this one.
  UploadParts::Listing listing(parts_);
  auto list = [&](const std::string& command) {
    HTTPConnectionRequest r = request(url_for(path) + "/");
    r.custom_command = command;
    r.keep_reply_text = true;
    return _perform(r, 1, 0);
  };
  HTTPConnectionResponse response = list(listing_command_);
  if (!response.ok) {
    // A server without MLSD fails the transfer (no reply code of its own reaches us). Only a server that
    // then lists with LIST keeps LIST for good; an unreachable server or a missing folder changes nothing.
    // A reply about the folder itself (a transient 4xx, or 550 to 553: not there, not allowed) says the
    // command was understood: LIST would be answered the same.
    const bool about_the_folder =
        (response.reply >= 400 && response.reply < 500) || (response.reply >= 550 && response.reply <= 553);
    if (response.code != 600 || listing_command_ != "MLSD" || network_online.load() == 0 || about_the_folder) {
      return listing_failed(path, response);
    }
    response = list("LIST -a");
    if (!response.ok) return listing_failed(path, response);
    listing_command_ = "LIST -a";
  }
  if (response.reply_text.find("failed to open directory") != std::string::npos) {
    // vsftpd's answer for a folder it may enter but not read: a success without entries, which is a
    // refusal of the listing, not an empty folder.
    core::info_log()->info("Listing of %v refused: %v", path, response.reply_text);
    response.reply = 550;
    return failed(response);
  }

  const bool mlsd = listing_command_ == "MLSD";
  std::vector<RepoObject> found;
  std::vector<std::string> lines;
  tokenize(response.body, '\n', lines);
  for (std::string& line : lines) {
    if (mlsd) {
      RepoObject e;
      const int rc = parse_mlsd_line(line, e);
      if (rc < 0) {
        core::info_log()->error("Malformed MLSD line in %v: %v", path, line);
        return RESULT_FAILURE;  // never a partial listing merged over real rows
      }
      if (rc == 1) found.push_back(std::move(e));
      continue;
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    FtpListEntry le;
    if (!parse_ftp_list_line(le, line.data(), line.size())) continue;
    std::string name(le.name, static_cast<size_t>(le.name_length));
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n'; }), name.end());
    if (name.empty() || name == "." || name == "..") continue;
    RepoObject e;
    e.name = std::move(name);
    e.isdir = le.try_cwd;
    e.size = le.size_type == 1 ? le.size : 0;
    e.mtime = le.time_type != 0 ? clamp_time(le.time) : 0;
    e.permissions = kPermissions;
    found.push_back(std::move(e));
  }
  if (listing_answered) listing_answered();
  for (RepoObject& e : found) {
    // An upload's bytes on their way are never a file of the drive.
    if (!parts_.hides(path, e.name)) entries.push_back(std::move(e));
  }
  return RESULT_SUCCESS;
}

ConnectionResult FTPConnection::download(std::string path, std::string id, char* buffer, int64_t offset,
                                         int64_t length, int64_t total_size, int64_t* count) {
  if (count) *count = 0;
  if (has_line_break(path) || offset < 0) return RESULT_FAILURE;
  if (total_size >= 0) length = std::min(length, total_size - offset);
  if (length <= 0) return RESULT_SUCCESS;
  int64_t got = 0;
  const ConnectionResult r = HTTPConnection::download(std::move(path), std::move(id), buffer, offset, length,
                                                      total_size, &got);
  if (count) *count = got;
  return r;
}

HTTPConnectionRequest FTPConnection::download_request(const std::string& path, const std::string&) {
  if (has_line_break(path)) throw std::invalid_argument("line break in an FTP path");
  return request(url_for(path));
}

HTTPConnectionResponse FTPConnection::run_commands(const std::string& folder, const std::vector<std::string>& commands) {
  HTTPConnectionRequest r = request(url_for(folder) + "/");
  r.no_body = true;
  r.post_quote = commands;
  return _perform(r, 1, 0);
}

ConnectionResult FTPConnection::failed(const HTTPConnectionResponse& response) {
  ConnectionResult result(RESULT_TRANSPORT);
  if (response.reply >= 400 && response.reply <= 599) {
    // 5xx: the same command gets the same answer (no permission, a name the server will not take).
    result.code = response.reply >= 500 ? RESULT_FAILURE : RESULT_SERVER_ERROR;
    result.reply = response.reply;
    result.message = "FTP reply " + std::to_string(response.reply);
  }
  return result;
}

ConnectionResult FTPConnection::listing_failed(const std::string& path, const HTTPConnectionResponse& response) {
  ConnectionResult result = failed(response);
  if (folder_missing(path, response)) result.code = RESULT_NOT_FOUND;
  return result;
}

bool FTPConnection::folder_missing(const std::string& path, const HTTPConnectionResponse& response) {
  if (response.reply != 550 || path.empty() || path == "/") return false;
  const std::string text = lower(response.reply_text);
  for (const char* says : {"no such file", "not found", "does not exist", "doesn't exist"}) {
    if (text.find(says) != std::string::npos) return true;
  }
  std::vector<RepoObject> entries;
  const ConnectionResult listed = listdir(parent_path(path), "", entries);
  if (listed.code == RESULT_NOT_FOUND) return true;
  const std::string name = base_name(path);
  return listed.ok() &&
         std::none_of(entries.begin(), entries.end(), [&](const RepoObject& e) { return e.name == name; });
}

ConnectionResult FTPConnection::mkdir(std::string name, std::string parent, int32_t) {
  if (name.empty() || has_line_break(name) || has_line_break(parent)) return RESULT_FAILURE;
  std::lock_guard lock(lock_);
  const std::string folder = parent.empty() ? "/" : parent;
  if (const HTTPConnectionResponse made = run_commands(folder, {"MKD " + name}); !made.ok) {
    // Servers refuse MKD of a name that exists (550); a folder there counts as made, anything else not.
    HTTPConnectionRequest probe = request(url_for(folder == "/" ? "/" + name : folder + "/" + name) + "/");
    probe.no_body = true;
    if (!_perform(probe, 1, 0).ok) return failed(made);
  }
  RepoObject o;
  o.name = name;
  o.isdir = 1;
  o.mtime = clamp_time(platform::unix_now());
  o.permissions = kPermissions;
  return ConnectionResult(o);
}

ConnectionResult FTPConnection::rename(std::string src_path, std::string, std::string, std::string dst_path,
                                       std::string, bool folder) {
  if (has_line_break(src_path) || has_line_break(dst_path)) return RESULT_FAILURE;
  const std::string from = parent_path(src_path);
  const std::string target = relative_path(from, dst_path);
  if (base_name(src_path).empty() || target.empty()) return RESULT_FAILURE;
  std::lock_guard lock(lock_);
  if (const HTTPConnectionResponse r = run_commands(from, {"RNFR " + base_name(src_path), "RNTO " + target}); !r.ok) {
    return failed(r);
  }
  RepoObject o;
  const size_t slash = dst_path.rfind('/');
  o.name = slash == std::string::npos ? dst_path : dst_path.substr(slash + 1);
  o.mtime = clamp_time(platform::unix_now());
  o.size = 0;
  o.isdir = folder ? 1 : 0;
  return ConnectionResult(o);
}

ConnectionResult FTPConnection::remove(std::string path, std::string, bool folder) {
  if (has_line_break(path) || base_name(path).empty()) return RESULT_FAILURE;
  std::lock_guard lock(lock_);
  const std::string command = (folder ? "RMD " : "DELE ") + base_name(path);
  const HTTPConnectionResponse r = run_commands(parent_path(path), {command});
  return r.ok ? ConnectionResult(RESULT_SUCCESS) : failed(r);
}

// The bytes go to a temporary name beside the target, renamed over it once whole (RNFR/RNTO after the
// STOR, on the same connection): a failure at any point leaves the old file whole and no cut-short file
// under the real name.
ConnectionResult FTPConnection::upload(std::string path, std::string, std::string, std::shared_ptr<CacheFD> fd,
                                       bool* cancel) {
  if (!fd || has_line_break(path) || base_name(path).empty()) return RESULT_FAILURE;
  const std::string folder = parent_path(path);
  const std::string name = base_name(path);
  const std::string temp = UploadParts::temp_name(path);
  ReadStream stream(path, cancel);
  stream.fd = fd;
  HTTPConnectionRequest r = request(url_for(temp));
  r.upload_stream = &stream;
  r.post_quote = {"RNFR " + base_name(temp), "RNTO " + name};
  parts_.note(temp, true);  // listed before it exists: a crash from here on leaves a name to remove
  const HTTPConnectionResponse response = _perform(r, 1, 0);
  if (cancel != nullptr && *cancel) {
    remove_part(temp);
    return RESULT_CANCELLED;
  }
  if (response.ok) {
    parts_.forget(temp);
    remove_left_parts();  // the server is there: those an earlier lost connection left go now
  } else if (response.curl_code == CURLE_QUOTE_ERROR) {
    // The bytes are whole under the temporary name; the server would not rename over the target.
    if (const HTTPConnectionResponse replaced = replace_file(folder, base_name(temp), name, response); !replaced.ok) {
      remove_part(temp);
      return failed(replaced);
    }
    parts_.forget(temp);
  } else {
    // The server took the STOR (a preliminary reply is its last word) and the data connection broke: a
    // server that answers right after cut it itself, for a reason it said on a control connection
    // libcurl closed unread (over TLS it cannot be peeked): a server error, told, not a lost link.
    const bool cut = (response.curl_code == CURLE_SEND_ERROR || response.curl_code == CURLE_RECV_ERROR) &&
                     response.reply >= 100 && response.reply < 200;
    if (remove_part(temp) && cut) {
      ConnectionResult result(RESULT_SERVER_ERROR);
      result.message = "the server ended the upload part way";
      return result;
    }
    return failed(response);
  }
  RepoObject o;
  o.name = name;
  o.mtime = clamp_time(platform::unix_now());
  o.size = fd->bytes_present();
  o.isdir = 0;
  o.permissions = kPermissions;
  return ConnectionResult(o);
}

HTTPConnectionResponse FTPConnection::replace_file(const std::string& folder, const std::string& from,
                                                   const std::string& to, const HTTPConnectionResponse& refusal) {
  std::lock_guard lock(lock_);
  // The old version is moved aside and goes only once the new one has its name; put back otherwise.
  const std::string aside = UploadParts::beside(to, ".backup");
  if (!run_commands(folder, {"RNFR " + to, "RNTO " + aside}).ok) return refusal;  // no file in the way
  const HTTPConnectionResponse r = run_commands(folder, {"RNFR " + from, "RNTO " + to});
  if (r.ok) {
    run_commands(folder, {"DELE " + aside});
  } else {
    run_commands(folder, {"RNFR " + aside, "RNTO " + to});
  }
  return r;
}

bool FTPConnection::remove_part(const std::string& temp) {
  std::lock_guard lock(lock_);
  const HTTPConnectionResponse r = run_commands(parent_path(temp), {"DELE " + base_name(temp)});
  // Any answer of the server settles it: removed, or never made. Without one it stays listed, for later.
  if (!r.ok && r.reply < 400) {
    parts_.note(temp, false);
    return false;
  }
  parts_.forget(temp);
  return true;
}

void FTPConnection::remove_left_parts() {
  for (const std::string& temp : parts_.left()) remove_part(temp);
}
