#include "connections/webdav_connection.h"

#include <curl/curl.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <set>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

// Only the properties the drive uses: an allprop reply of Apache carries lock details for every entry.
constexpr char kPropfindBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/>"
    "</D:prop></D:propfind>\n";

std::string last_segment(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The unescaped server path of an href or URL, without a trailing slash ("" for the server's root).
std::string href_path(const std::string& href) {
  std::string path = href;
  if (const size_t scheme = path.find("://"); scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string("/") : path.substr(slash);
  }
  if (const size_t query = path.find('?'); query != std::string::npos) path.erase(query);
  path = url_unescape(path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The host an absolute href or URL names, in lower case, without user or port ("" for a path alone).
std::string href_host(const std::string& href) {
  std::string authority = UrlParts(href).host;
  authority.erase(std::min(authority.find_first_of("?#"), authority.size()));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) authority.erase(colon);
  return authority;
}

// Element names in the DAV: namespace: a name matches without a prefix or with any prefix that the
// document binds to "DAV:".
class DavNames {
 public:
  explicit DavNames(const std::string& body) {
    static const std::regex binding(R"(xmlns:([A-Za-z_][-A-Za-z0-9_.]*)\s*=\s*["']DAV:["'])");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), binding); it != std::sregex_iterator(); ++it) {
      prefixes_.insert((*it)[1].str());
    }
  }
  bool is(const tinyxml2::XMLElement* e, const char* local) const {
    const char* name = e->Name();
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr) return std::strcmp(name, local) == 0;
    return std::strcmp(colon + 1, local) == 0 && prefixes_.count(std::string(name, colon)) != 0;
  }
  const tinyxml2::XMLElement* child(const tinyxml2::XMLElement* parent, const char* local) const {
    if (parent == nullptr) return nullptr;
    for (const tinyxml2::XMLElement* c = parent->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
      if (is(c, local)) return c;
    }
    return nullptr;
  }

 private:
  std::set<std::string> prefixes_;
};

struct DavEntry {
  std::string href;  // as sent
  bool isdir = false;
  bool has_size = false;
  int64_t size = 0;
  int64_t mtime = -1;
};

// The "prop" of the successful "propstat" (servers put properties they lack in a 404 one).
const tinyxml2::XMLElement* found_props(const DavNames& dav, const tinyxml2::XMLElement* response) {
  const tinyxml2::XMLElement* first = nullptr;
  for (const tinyxml2::XMLElement* ps = response->FirstChildElement(); ps != nullptr; ps = ps->NextSiblingElement()) {
    if (!dav.is(ps, "propstat")) continue;
    const tinyxml2::XMLElement* prop = dav.child(ps, "prop");
    if (first == nullptr) first = prop;
    const tinyxml2::XMLElement* status = dav.child(ps, "status");
    const char* text = status != nullptr ? status->GetText() : nullptr;
    if (text != nullptr && std::strstr(text, " 200") != nullptr) return prop;
  }
  return first;
}

bool read_size(const char* text, int64_t* size) {
  if (text == nullptr) return false;
  std::string s(text);
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *size = std::stoll(s);
  return true;
}

// Every "response" of a multistatus reply; false when the body is not one.
bool read_multistatus(const std::string& body, std::vector<DavEntry>& out) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return false;
  const DavNames dav(body);
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || !dav.is(root, "multistatus")) return false;
  for (const tinyxml2::XMLElement* r = root->FirstChildElement(); r != nullptr; r = r->NextSiblingElement()) {
    if (!dav.is(r, "response")) continue;
    const tinyxml2::XMLElement* href = dav.child(r, "href");
    if (href == nullptr || href->GetText() == nullptr) continue;
    DavEntry e;
    e.href = href->GetText();
    const tinyxml2::XMLElement* prop = found_props(dav, r);
    if (const tinyxml2::XMLElement* type = dav.child(prop, "resourcetype")) {
      e.isdir = type->FirstChildElement() != nullptr;
    }
    if (const tinyxml2::XMLElement* length = dav.child(prop, "getcontentlength")) {
      e.has_size = read_size(length->GetText(), &e.size);
    }
    if (const tinyxml2::XMLElement* modified = dav.child(prop, "getlastmodified")) {
      if (modified->GetText() != nullptr) {
        const int64_t t = parse_http_date(modified->GetText());
        if (t > 0) e.mtime = t;
      }
    }
    out.push_back(std::move(e));
  }
  return true;
}

ConnectionResult webdav_failure(const HTTPConnectionResponse& r) {
  return ConnectionResult(r.code, "HTTP " + std::to_string(r.code));
}

RepoObject made(const std::string& path, bool isdir, int64_t size) {
  RepoObject o;
  o.name = last_segment(path);
  o.path = path;
  o.mtime = static_cast<int32_t>(platform::unix_now());
  o.size = size;
  o.isdir = isdir ? 1 : 0;
  o.permissions = 0755;
  return o;
}

}  // namespace

bool parse_multistatus(const std::string& body, const std::string& request_url, std::vector<RepoObject>& entries) {
  std::vector<DavEntry> found;
  if (!read_multistatus(body, found)) return false;
  const std::string folder = href_path(request_url);
  std::vector<std::string> paths;
  for (const DavEntry& e : found) paths.push_back(href_path(e.href));
  // The folder's own response is the one with its path. A server behind a proxy that rewrites the
  // address may name it differently: then it is the response bearing the folder's name that most other
  // ones lie under.
  size_t self = paths.size();
  for (size_t i = 0; i < paths.size() && self == paths.size(); ++i) {
    if (paths[i] == folder) self = i;
  }
  if (self == paths.size()) {
    size_t most = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (last_segment(paths[i]) != last_segment(folder)) continue;
      const std::string prefix = paths[i] + "/";
      const auto under_it = static_cast<size_t>(
          std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(prefix); }));
      if (self == paths.size() || under_it > most) {
        self = i;
        most = under_it;
      }
    }
  }
  // An entry belongs to the folder only as its direct child, on the host asked (or the one the folder's
  // own response names): anything else would show up here under its last name.
  const std::string under = (self < paths.size() ? paths[self] : folder) + "/";
  const std::string host = href_host(request_url);
  const std::string self_host = self < found.size() ? href_host(found[self].href) : std::string();
  size_t dropped = 0;
  std::string first_dropped;
  const int64_t now = platform::unix_now();
  std::vector<RepoObject> listed;
  for (size_t i = 0; i < found.size(); ++i) {
    const DavEntry& e = found[i];
    if (i == self) continue;
    const std::string entry_host = href_host(e.href);
    const bool same_host = entry_host.empty() || entry_host == host || entry_host == self_host;
    if (!same_host || !paths[i].starts_with(under) || paths[i].find('/', under.size()) != std::string::npos) {
      if (dropped++ == 0) first_dropped = e.href;
      continue;
    }
    const std::string name = paths[i].substr(under.size());
    if (name.empty() || name == "." || name == "..") continue;
    RepoObject o;
    o.name = name;
    o.isdir = e.isdir ? 1 : 0;
    o.size = e.isdir ? 0 : e.size;
    o.mtime = static_cast<int32_t>(e.mtime >= 0 ? e.mtime : now);
    o.permissions = 0755;
    listed.push_back(std::move(o));
  }
  if (dropped > 0) {
    core::http_log()->warn("Listing of %v: %v entries outside the folder left out, the first %v", request_url,
                           dropped, first_dropped);
  }
  entries.insert(entries.end(), listed.begin(), listed.end());
  return true;
}

WebDAVConnection::WebDAVConnection() {
  auth_type = AUTH_ANY;
  // A PUT cannot set the modification time: the server stamps its own, which must not count as a change.
  preserves_mtime = 0;
  retries_listing_at_once = 1;
}

std::string WebDAVConnection::base() const {
  std::lock_guard lock(credentials_mutex);
  return base_url;
}

void WebDAVConnection::finish_setup() {
  auto get = [this](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  std::string url = get("host");
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const UrlParts parts(url);
  const bool bad_char = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.host.empty() || bad_char) {
    fail_connection_start("Invalid WebDAV address: " + get("host"));
  }
  std::string remote = get("remotePath");
  if (!remote.empty() && remote.front() != '/') remote.insert(0, "/");
  // The folder is part of the address: escaped like every drive path.
  url = strip_trailing_slashes(url);
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += url_escape(strip_trailing_slashes(remote));
  if (!url.empty() && url.back() == '/') url.pop_back();
  {
    std::lock_guard lock(credentials_mutex);
    user = get("username");
    base_url = url;
  }
  const std::string answer = prompt_credentials();
  std::lock_guard lock(credentials_mutex);
  password = answer;
}

std::string WebDAVConnection::url_for(const std::string& path) const {
  std::string url = base();
  const std::string prefixed = prefix_path(path);
  if (prefixed != "/") url += url_escape(prefixed);
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  std::string rest = url.substr(from);
  while (rest.find("//") != std::string::npos) rest = replace_all(rest, "//", "/");
  return url.substr(0, from) + rest;
}

std::string WebDAVConnection::folder_url(const std::string& path) const {
  std::string url = url_for(path);
  if (!url.ends_with('/')) url += '/';
  return url;
}

void WebDAVConnection::ensure_authorization() {
  std::lock_guard lock(auth_mutex);
  const bool starting = !started.load();
  HTTPConnection::ensure_authorization();
  if (starting && !folder_checked_ && authorized.load() != 0) {
    folder_checked_ = true;
    check_folder();
  }
}

void WebDAVConnection::check_folder() {
  const std::string url = folder_url("/");
  HTTPConnectionRequest request(url);
  request.method = "PROPFIND";
  request.headers["Depth"] = "0";
  request.body = kPropfindBody;
  request.content_type = "application/xml; charset=utf-8";
  const HTTPConnectionResponse r = _perform(request, 0);
  std::string where = options.count("remotePath") ? options.at("remotePath") : std::string("/");
  if (where.empty()) where = "/";
  const std::string host = UrlParts(url).host;
  if (r.curl_code == CURLE_PEER_FAILED_VERIFICATION) {
    // Reached, but not trusted: the system's certificate authorities (or CORVALTINE_CA_FILE) do not
    // vouch for it, or it names another host.
    fail_connection_start("SSL certificate problem: the certificate of " + host + " is not trusted");
  }
  switch (r.code) {
    case 401: fail_connection_start("Invalid credentials");
    case 403: fail_connection_start("Access to " + where + " on " + host + " is forbidden");
    case 404: fail_connection_start("The folder " + where + " does not exist on " + host);
    case 600: fail_connection_start("Could not connect to " + host);
    default: break;
  }
  if (!r.ok) fail_connection_start("The WebDAV server " + host + " answered " + std::to_string(r.code));
  std::vector<DavEntry> found;
  if (!read_multistatus(r.body, found) || found.empty()) fail_connection_start(host + " is not a WebDAV server");
  if (!found.front().isdir) fail_connection_start(where + " on " + host + " is not a folder");
}

ConnectionResult WebDAVConnection::listdir(std::string path, std::string, std::vector<RepoObject>& entries) {
  const std::string url = folder_url(path);
  core::http_log()->info("listdir for %v with path: %v", url, path);
  HTTPConnectionRequest request(url);
  request.method = "PROPFIND";
  request.headers["Depth"] = "1";
  request.body = kPropfindBody;
  request.content_type = "application/xml; charset=utf-8";
  const HTTPConnectionResponse r = _perform(request, 1);
  if (!r.ok) return webdav_failure(r);
  core::http_log()->info("listing of %v: %v bytes", path, r.body.size());
  // Anything but a multistatus document is a failure: an empty listing would remove every row.
  if (r.code != 207 || !parse_multistatus(r.body, url, entries)) {
    core::http_log()->warn("listing of %v is not a multistatus reply (HTTP %v)", path, r.code);
    return ConnectionResult(RESULT_FAILURE);
  }
  return ConnectionResult(RESULT_SUCCESS);
}

ConnectionResult WebDAVConnection::download(std::string path, std::string id, char* buffer, int64_t offset,
                                            int64_t length, int64_t total_size, int64_t* count) {
  *count = 0;
  if (length <= 0) return ConnectionResult(RESULT_SUCCESS);
  if (total_size > 0 && offset >= 0) {
    const int64_t n = std::min(length, total_size - offset);
    if (n <= 0) return ConnectionResult(RESULT_SUCCESS);
    int64_t got = 0;
    const ConnectionResult streamed = HTTPConnection::download(path, id, buffer, offset, n, total_size, &got);
    if (streamed.ok()) {
      *count = got;
      return streamed;
    }
    if (streamed.code == RESULT_NOT_FOUND || streamed.code == RESULT_FORBIDDEN) return streamed;
    // Anything else is asked once more as a ranged GET, whose reply says what went wrong.
    close_handle(path);
  }
  HTTPConnectionRequest request(url_for(path));
  request.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  const HTTPConnectionResponse r = _perform(request, 1);
  if (r.code == 416) return ConnectionResult(RESULT_SUCCESS);  // at or past the end
  if (!r.ok) return webdav_failure(r);
  // A 200 is the whole file: the server ignored the range.
  const int64_t skip = r.code == 206 ? 0 : offset;
  const int64_t available = static_cast<int64_t>(r.body.size()) - skip;
  const int64_t n = std::clamp<int64_t>(available, 0, length);
  if (n > 0) std::memcpy(buffer, r.body.data() + skip, static_cast<size_t>(n));
  *count = n;
  return ConnectionResult(RESULT_SUCCESS);
}

HTTPConnectionRequest WebDAVConnection::download_request(const std::string& path, const std::string&) {
  return HTTPConnectionRequest(url_for(path));
}

ConnectionResult WebDAVConnection::mkdir(std::string name, std::string parent, int32_t) {
  const std::string path = parent + "/" + name;
  HTTPConnectionRequest request(folder_url(path));
  request.method = "MKCOL";
  const HTTPConnectionResponse r = _perform(request, 1);
  if (r.ok) return ConnectionResult(made(path, true, 0));
  if (r.code == 405) {
    // MKCOL of an existing name: fine when that is a folder.
    HTTPConnectionRequest check(folder_url(path));
    check.method = "PROPFIND";
    check.headers["Depth"] = "0";
    check.body = kPropfindBody;
    check.content_type = "application/xml; charset=utf-8";
    const HTTPConnectionResponse c = _perform(check, 1);
    std::vector<DavEntry> found;
    if (c.code == 207 && read_multistatus(c.body, found) && !found.empty() && found.front().isdir) {
      return ConnectionResult(made(path, true, 0));
    }
  }
  return webdav_failure(r);
}

ConnectionResult WebDAVConnection::upload(std::string path, std::string, std::string, std::shared_ptr<CacheFD> fd,
                                          bool* cancel) {
  ReadStream stream(path, cancel);
  stream.fd = fd;
  HTTPConnectionRequest request(url_for(path));
  request.method = "PUT";
  request.content_type = "application/octet-stream";
  fd->set_position(0);
  const bool tailing = fd->has_queue();
  const int64_t size = fd->bytes_present();
  // A file still being written goes out chunked, as long as the writer goes on.
  request.content_length = tailing ? -1 : size;
  if (!tailing) stream.limit = static_cast<uint64_t>(size);
  request.upload_stream = &stream;
  const HTTPConnectionResponse r = _perform(request, 1);
  if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
  if (!r.ok) return webdav_failure(r);
  return ConnectionResult(made(path, false, tailing ? fd->bytes_present() : size));
}

ConnectionResult WebDAVConnection::rename(std::string src_path, std::string, std::string, std::string dst_path,
                                          std::string, bool folder) {
  const std::string from = folder ? folder_url(src_path) : url_for(src_path);
  const std::string to = folder ? folder_url(dst_path) : url_for(dst_path);
  core::http_log()->info("requesting %v rename to %v", from, to);
  HTTPConnectionRequest request(from);
  request.method = "MOVE";
  // Always the whole, escaped address: a bare path would be resolved against the server's root.
  request.headers["Destination"] = to;
  // A file replaces what it is renamed onto, as a local rename does; a folder never merges over one.
  request.headers["Overwrite"] = folder ? "F" : "T";
  const HTTPConnectionResponse r = _perform(request, 1);
  if (!r.ok) {
    core::http_log()->info("rename of %v failed: HTTP %v", src_path, r.code);
    return webdav_failure(r);
  }
  return ConnectionResult(made(dst_path, folder, 0));
}

ConnectionResult WebDAVConnection::remove(std::string path, std::string, bool folder) {
  HTTPConnectionRequest request(folder ? folder_url(path) : url_for(path));
  request.method = "DELETE";
  const HTTPConnectionResponse r = _perform(request, 1);
  if (!r.ok) return webdav_failure(r);
  return ConnectionResult(RESULT_SUCCESS);
}
