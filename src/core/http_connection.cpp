#include "core/http_connection.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/http_download.h"
#include "core/log.h"
#include "core/mime_types.h"
#include "core/network_state.h"
#include "core/retry_after.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kTenTiB = 10'995'116'277'760ULL;
constexpr int kTransportFailure = 600;
// Largest body length announced by a reply that the string sink reserves up front.
constexpr long long kMaxReserve = 1LL << 31;
// From this length on, the reserved body is mapped by a helper thread ahead of the bytes arriving,
// instead of one page fault per page on the transfer's thread (a 1 GB body takes 262,144).
constexpr long long kPrefaultBody = 16LL << 20;
constexpr uintptr_t kPrefaultStep = 8 << 20;

class BodyPrefault {
 public:
  BodyPrefault() = default;
  BodyPrefault(const BodyPrefault&) = delete;
  BodyPrefault& operator=(const BodyPrefault&) = delete;
  ~BodyPrefault() { stop(); }
  // REQUIRES: `body` has its final capacity reserved.
  void start(std::string& body) {
    if (thread_.joinable()) return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(body.data());
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t last = (begin + body.capacity()) & ~(page - 1);
    if (last <= first) return;
    thread_ = std::thread([this, first, last] {
      // Mapping only faults pages in, so it is harmless even if the body is replaced meanwhile.
      for (uintptr_t at = first; at < last && !stop_.load(std::memory_order_relaxed); at += kPrefaultStep) {
        ::madvise(reinterpret_cast<void*>(at), std::min(kPrefaultStep, last - at), MADV_POPULATE_WRITE);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The prefault of the transfer running on this thread (header callbacks run on the performing thread).
thread_local BodyPrefault* current_prefault = nullptr;

std::mutex& exit_hook_mutex() {
  static std::mutex m;
  return m;
}
StartFailureExit& exit_hook() {
  static StartFailureExit hook;
  return hook;
}

void end_process(int code) {
  StartFailureExit hook;
  {
    std::lock_guard lock(exit_hook_mutex());
    hook = exit_hook();
  }
  if (hook) {
    hook(code);
    return;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void send_line(const std::string& line) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent(line);
}

bool iequals(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The URL with "#" escaped (HTTP only) and the query appended in key order.
std::string full_url(const HTTPConnectionRequest& request) {
  std::string url = request.url;
  if (request.method != "FTP") url = replace_all(url, "#", "%23");
  if (!request.query.empty()) {
    url += '?';
    bool first = true;
    for (const auto& [key, value] : request.query) {
      if (!first) url += '&';
      first = false;
      const std::string escaped = url_escape_path(value);
      url += escaped.empty() ? key : key + "=" + escaped;
    }
  }
  return url;
}

std::string escape_quotes(const std::string& s) { return replace_all(s, "\"", "\\\""); }

// The reply's status line and the first line of its body: an error page may be a whole HTML document.
void log_error_line(const std::string& url, long status, const std::string& status_line, const std::string& body) {
  const size_t first_end = body.find_first_of("\r\n");
  std::ostringstream line;
  line << "error: { url: " << url << ", code: " << status << ", body: " << escape_quotes(body.substr(0, first_end));
  if (first_end != std::string::npos && body.find_first_not_of("\r\n", first_end) != std::string::npos) line << " ...";
  if (!status_line.empty()) line << ", status: " << status_line;
  line << "}";
  core::http_log()->info("%v", line.str());
}

}  // namespace

void set_start_failure_exit(StartFailureExit hook) {
  std::lock_guard lock(exit_hook_mutex());
  exit_hook() = std::move(hook);
}

void end_start_failure(int code) { end_process(code); }

void end_process_after_start_failure(const std::string& line, int code) {
  send_line(line);
  end_start_failure(code);
}

void fail_connection_start(const std::string& why, int code) {
  send_line("CORVALTINE_CONNECT_FAILURE:" + why);
  core::http_log()->warn("%v", why);
  end_start_failure(code);
  throw std::runtime_error(why);
}

// ---- Callbacks

namespace {

// Where a reply kept in memory goes: the response's headers and body, bounded by the reply limits, or,
// for a 206 reply with a `body_buffer`, that buffer.
struct ReplySink {
  CURL* handle = nullptr;
  HTTPConnectionResponse* response = nullptr;
  char* buffer = nullptr;
  uint64_t buffer_size = 0;
  bool ftp = false;   // the body is an FTP listing or file, whatever the reply code
  bool head = false;  // a HEAD's Content-Length is the resource's size, not a body to come
  ReplyLimits limits;
  int64_t received = 0;     // body bytes of the reply, kept or not
  bool too_long = false;    // a reply past `limits.body_bytes`: the call fails
  bool error_cut = false;   // a refusal past `limits.body_bytes`: ended early, its status stands
  std::string status_line;  // the last reply's, without its line end ("HTTP/1.1 507 Insufficient Storage")

  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  bool refusal(long code) const { return !ftp && code >= 400; }
};

// FTP's header lines are the server's replies on the control connection; the last one is kept.
size_t keep_ftp_reply_line(char* data, size_t size, size_t count, void* sink_ptr) {
  constexpr size_t kLongestKept = 512;
  const size_t n = size * count;
  std::string& text = static_cast<ReplySink*>(sink_ptr)->response->reply_text;
  text.assign(data, std::min(n, kLongestKept));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return n;
}

size_t collect_reply_header(char* data, size_t size, size_t count, void* sink_ptr) {
  const size_t n = size * count;
  auto* sink = static_cast<ReplySink*>(sink_ptr);
  HTTPConnectionResponse* response = sink->response;
  const std::string line(data, n);
  if (line.starts_with("HTTP/")) {
    sink->status_line = line.substr(0, std::min<size_t>(line.find_first_of("\r\n"), 200));
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  size_t start = colon + 1;
  while (start < line.size() && line[start] == ' ') ++start;
  size_t end = line.size();
  while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  std::string value = line.substr(start, end - start);
  if (iequals(name, "Content-Length") && !sink->head && !sink->refusal(sink->status())) {
    char* stop = nullptr;
    const long long length = std::strtoll(value.c_str(), &stop, 10);
    if (stop != value.c_str() && length > sink->limits.body_bytes &&
        !(sink->buffer != nullptr && sink->status() == 206)) {
      // Announced longer than any reply kept in memory may be: refused before a byte of it comes.
      sink->too_long = true;
      return 0;
    }
    // Spares the body string its regrowths on large replies.
    if (response->reserve_body && stop != value.c_str() && length > 0 && length <= kMaxReserve &&
        static_cast<size_t>(length) > response->body.capacity()) {
      response->body.reserve(static_cast<size_t>(length));
      if (length >= kPrefaultBody && current_prefault != nullptr) current_prefault->start(response->body);
    }
  }
  response->headers.try_emplace(std::move(name), std::move(value));
  return n;
}

size_t collect_reply_body(char* data, size_t size, size_t count, void* sink_ptr) {
  auto* sink = static_cast<ReplySink*>(sink_ptr);
  const size_t n = size * count;
  const long status = sink->status();
  HTTPConnectionResponse* response = sink->response;
  if (sink->buffer != nullptr && status == 206) {
    const auto used = static_cast<uint64_t>(response->buffered);
    if (n > sink->buffer_size - used) return 0;  // more than was asked for
    std::memcpy(sink->buffer + used, data, n);
    response->buffered += static_cast<int64_t>(n);
    return n;
  }
  sink->received += static_cast<int64_t>(n);
  if (sink->refusal(status)) {
    // Only a refusal's first bytes are worth a report; the rest is read (the connection stays usable)
    // and dropped, and one without end is cut off.
    const auto keep = static_cast<size_t>(std::max<int64_t>(sink->limits.error_body_bytes, 0));
    if (response->body.size() < keep) response->body.append(data, std::min(n, keep - response->body.size()));
    if (sink->received > sink->limits.body_bytes) {
      sink->error_cut = true;
      return 0;
    }
    return n;
  }
  if (sink->received > sink->limits.body_bytes) {
    sink->too_long = true;
    return 0;
  }
  response->body.append(data, n);
  return n;
}

}  // namespace

int ReadStreamProgressCallback(void* stream_ptr, curl_off_t download_total, curl_off_t download_now,
                               curl_off_t /*upload_total*/, curl_off_t /*upload_now*/) {
  auto* stream = static_cast<ReadStream*>(stream_ptr);
  if (!stream->fd) return 0;
  const int64_t now = platform::unix_now();
  if (now < static_cast<int64_t>(stream->last_progress) + 1) return 0;
  stream->last_progress = static_cast<int32_t>(now);
  if (ParentChannel* n = ParentChannel::instance()) {
    nlohmann::json value = {{"up", static_cast<uint64_t>(stream->fd->read_position())},
                            {"upTotal", static_cast<uint64_t>(stream->fd->bytes_present())},
                            {"down", static_cast<int64_t>(download_now)},
                            {"downTotal", static_cast<int64_t>(download_total)},
                            {"path", stream->path}};
    n->send_command("progressFileUpload", value);
  }
  return 0;
}

// ---- HTTPConnection

HTTPConnection::HTTPConnection() { init_curl_once(); }

HTTPConnection::~HTTPConnection() { stop_downloads(); }

std::pair<uint64_t, uint64_t> HTTPConnection::get_quota() { return {kTenTiB, kTenTiB}; }

std::string HTTPConnection::root_id() { return root_folder_id.get(); }

std::string HTTPConnection::prefix_path(const std::string& path) const {
  std::string prefix;
  {
    std::lock_guard lock(credentials_mutex);
    prefix = path_prefix;
  }
  if (prefix.empty()) return path;
  return path == "/" ? prefix : prefix + path;
}

HTTPCredentials HTTPConnection::credentials() const {
  HTTPCredentials c;
  c.auth_type = auth_type.load();
  std::lock_guard lock(credentials_mutex);
  c.access_token = access_token;
  c.auth_token = auth_token;
  c.b2_account = b2_account;
  c.user = user;
  c.password = password;
  c.aws_access_key = aws_access_key;
  c.aws_secret_key = aws_secret_key;
  c.aws_session_token = aws_session_token;
  c.ftp_tls_mode = ftp_tls_mode;
  if (auto it = options.find("type"); it != options.end()) c.type = it->second;
  if (auto it = options.find("proxy"); it != options.end()) {
    c.has_proxy = true;
    c.proxy = it->second;
  }
  if (auto it = options.find("region"); it != options.end()) c.region = it->second;
  return c;
}

HTTPTransfer::~HTTPTransfer() {
  curl_slist_free_all(header_list);
  curl_slist_free_all(post_quote_list);
}

std::unique_ptr<HTTPTransfer> HTTPConnection::prepare_transfer(HTTPConnectionRequest request, int interactive) {
  auto transfer = std::make_unique<HTTPTransfer>();
  CURL* h = request.handle();
  const HTTPCredentials creds = credentials();
  const bool ftp = request.method == "FTP";

  curl_easy_reset(h);
  apply_transport_settings(h, request.lease && request.lease->own_caches());

  if (!request.json_body.is_null()) {
    request.headers["Accept"] = "application/json";
    request.headers["charsets"] = "utf-8";
    request.content_type = "application/json";
  }
  if (creds.type == "sharepoint" || creds.type == "onedrivebusiness") {
    request.headers["User-Agent"] = interactive ? kUserAgentInteractive : kUserAgent;
  }
  if (request.upload_stream != nullptr && !ftp) {
    if (request.content_type.empty() && request.content_length < 0) request.content_type = kMultipartContentType;
    // Exactly one of the two framings goes on the wire.
    if (request.content_length < 0) {
      request.headers["Transfer-Encoding"] = "chunked";
    } else {
      request.headers["Content-Length"] = std::to_string(request.content_length);
    }
  }

  transfer->url = full_url(request);
  curl_easy_setopt(h, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 3000L);
  if (creds.has_proxy) {
    core::http_log()->info("Using proxy: %v", creds.proxy);
    curl_easy_setopt(h, CURLOPT_PROXY, creds.proxy.c_str());
  }
  std::string ftp_range;
  if (ftp) {
    // Every exchange of a TLS drive uses TLS: listings, transfers and commands alike, so the login never
    // goes out in clear.
    if (creds.ftp_tls_mode == "ENC_REQ") {
      curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    } else if (creds.ftp_tls_mode == "ENC_WANT") {
      curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_CONTROL));
    }
    // Servers (vsftpd, ProFTPD by default) refuse a TLS data connection that does not resume the control
    // connection's session. TLS 1.3 tickets are single-use there, and libcurl 7.88 keeps only the latest
    // ticket, which an upload spends without reading a new one: the next data connection is refused. A
    // TLS 1.2 session is resumed by its id any number of times.
    if (creds.ftp_tls_mode == "ENC_REQ" || creds.ftp_tls_mode == "ENC_WANT") {
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    if (request.lease && request.lease->own_caches()) watch_ftp_sockets(h, request.upload_stream != nullptr);
    if (!request.custom_command.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.custom_command.c_str());
    if (request.no_body) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // FTP has no Range header: a download from an offset is a REST, and a bounded one ends early.
    if (request.max_bytes > 0) {
      ftp_range = std::to_string(request.resume_from) + "-" + std::to_string(request.resume_from + request.max_bytes - 1);
      curl_easy_setopt(h, CURLOPT_RANGE, ftp_range.c_str());
    } else if (request.resume_from > 0) {
      curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.resume_from));
    }
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  // Method and body. Methods other than GET, POST and HEAD go out as libcurl custom requests; bodies go as
  // POST fields, uploads of a stream as a POST (method POST) or an upload (every other method), so
  // libcurl frames each body exactly one way.
  std::string body = request.body;
  if (!request.json_body.is_null()) {
    body = request.json_body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }
  // FTP commands after the transfer (or after changing to the folder, for a request without a body).
  for (const std::string& command : request.post_quote) {
    transfer->post_quote_list = curl_slist_append(transfer->post_quote_list, command.c_str());
  }
  if (transfer->post_quote_list != nullptr) curl_easy_setopt(h, CURLOPT_POSTQUOTE, transfer->post_quote_list);
  const bool head = request.method == "HEAD";
  bool has_body = false;
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!ftp) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    has_body = true;
  } else if (request.upload_stream != nullptr) {
    if (ftp || request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.content_length));
      if (!ftp) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.content_length));
    }
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadStreamCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, request.upload_stream);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, ReadStreamSeekCallback);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, request.upload_stream);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ReadStreamProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.upload_stream);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    has_body = true;
  } else if (request.method != "GET" && !ftp && !head) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
    has_body = true;
  }

  transfer->head = head;
  if (!request.content_type.empty()) request.headers["Content-Type"] = request.content_type;

  authorize_request(request, creds);
  request.headers["Expect"] = "";

  if (!ftp) {
    for (const auto& [name, value] : request.headers) {
      // "Name:" with nothing after it keeps libcurl from sending its own header of that name.
      const std::string line = value.empty() ? name + ":" : name + ": " + value;
      transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
    }
    // No form content type that nobody asked for.
    if (has_body && request.content_type.empty() && !request.headers.contains("Content-Type")) {
      transfer->header_list = curl_slist_append(transfer->header_list, "Content-Type:");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer->header_list);
  }
  transfer->request = std::move(request);
  return transfer;
}

HTTPConnectionResponse HTTPConnection::perform_once(HTTPConnectionRequest request_in, int ensure_auth, int interactive) {
  HTTPConnectionResponse response;
  if (ensure_auth) {
    ensure_authorization();
    if (authorized.load() == 0) {
      request_in.lease->release();
      response.code = 401;
      return response;
    }
  }
  if (request_in.handle() == nullptr) {
    // A request object runs once; its handle went back to the pool after the first transfer.
    core::http_log()->info("Curl request failure with code: %v", static_cast<int>(CURLE_FAILED_INIT));
    response.code = kTransportFailure;
    return response;
  }
  std::unique_ptr<HTTPTransfer> transfer = prepare_transfer(std::move(request_in), interactive);
  if (transfer->request.download_handle) return queue_download_transfer(*this, std::move(transfer));
  HTTPConnectionRequest& request = transfer->request;
  CURL* h = request.handle();
  ReplySink sink;
  sink.handle = h;
  sink.response = &response;
  sink.ftp = request.method == "FTP";
  sink.head = transfer->head;
  sink.limits = reply_limits();
  if (!transfer->head && request.body_buffer != nullptr) {
    // The body string is for other replies only: not sized for the range.
    response.reserve_body = false;
    sink.buffer = request.body_buffer;
    sink.buffer_size = static_cast<uint64_t>(std::max<int64_t>(request.body_buffer_size, 0));
  }
  if (!transfer->head) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_reply_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  }
  if (request.method != "FTP") {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_reply_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  } else if (request.keep_reply_text) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keep_ftp_reply_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  }
  if (request.upload_stream == nullptr) {
    // A reply that stalls fails the call rather than hold its thread; a streamed upload is the user's
    // own transfer, whose server may take its time to answer once the bytes are in.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, sink.limits.stall_seconds);
  }

  BodyPrefault prefault;
  current_prefault = &prefault;
  const bool quick_ftp = request.method == "FTP";
  request.curl_result = perform_transfer(h, quick_ftp);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  if (connects == 0 && request.upload_stream == nullptr && response.headers.empty() && response.body.empty() &&
      response.buffered == 0 &&
      (request.curl_result == CURLE_SEND_ERROR || request.curl_result == CURLE_RECV_ERROR ||
       request.curl_result == CURLE_GOT_NOTHING)) {
    // The reused connection had been closed by the server while idle and nothing of the request took
    // effect: once more, on a new connection.
    core::http_log()->info("Connection closed by the server, sending again: %v", request.url);
    sink.received = 0;
    request.curl_result = perform_transfer(h, quick_ftp);
  }
  current_prefault = nullptr;
  prefault.stop();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (quick_ftp && request.upload_stream != nullptr &&
      (request.curl_result == CURLE_SEND_ERROR || request.curl_result == CURLE_RECV_ERROR)) {
    // The server cut the upload's data connection; its reply on the control connection says why.
    const FtpFinalReply final_reply = ftp_final_reply(h);
    if (final_reply.code >= 400) {
      core::http_log()->info("Upload to %v ended by the server: %v", request.url, final_reply.line);
      status = final_reply.code;
      if (request.keep_reply_text) response.reply_text = final_reply.line;
    }
  }
  if (request.upload_stream != nullptr && request.upload_stream->fd && request.upload_stream->fd->uploading() == 0) {
    request.upload_stream->fd->set_position(0);
  }
  const bool refused = request.curl_result != CURLE_OK && status >= 400;
  if (quick_ftp && (request.curl_result == CURLE_FTP_WEIRD_PASV_REPLY || refused)) {
    // After a failed data connection, libcurl asks PASV and takes whatever comes next for its answer,
    // often the refusal of the transfer itself; the PASV's own reply is then still to come, and the
    // connection would answer every later command with the reply of the one before.
    // Nor does libcurl change again into the folder of the connection's last transfer: a refusal there
    // may come from that folder removed since (STOR answered 553, a listing there answered empty). The
    // next request changes into its folder on a new connection.
    request.lease->close_own_connections();
  }
  // Everything of the transfer has been read: the handle may serve another request now.
  request.lease->release();

  if (auth_type.load() == AUTH_ANY) {
    auto it = response.headers.find("WWW-Authenticate");
    if (it != response.headers.end()) {
      const std::string& v = it->second;
      if (v.starts_with("Basic")) {
        auth_type = AUTH_BASIC;
      } else if (v.starts_with("Negotiate")) {
        auth_type = AUTH_NEGOTIATE;
      } else if (v.starts_with("Digest")) {
        auth_type = AUTH_DIGEST;
      } else if (v.starts_with("NTLM")) {
        auth_type = AUTH_NTLM;
      }
    }
  }

  if (request.method == "FTP") response.reply = static_cast<int>(status);
  int code = request.curl_result;
  if (sink.too_long) {
    core::http_log()->warn("Reply to %v is longer than %v bytes: refused", request.url, sink.limits.body_bytes);
    std::string().swap(response.body);
    code = CURLE_FILESIZE_EXCEEDED;
  } else if (sink.error_cut) {
    // The refusal's status is the outcome; only its endless body was not read to the end.
    core::http_log()->info("Body of the %v reply to %v cut after %v bytes", status, request.url, sink.received);
    code = CURLE_OK;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    core::http_log()->warn("Reply to %v stalled for %v s: given up", request.url, sink.limits.stall_seconds);
  }
  if (code != CURLE_OK) {
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) network_online = 0;
    core::http_log()->info("Curl request failure with code: %v", code);
    if ((code == CURLE_USE_SSL_FAILED || code == CURLE_LOGIN_DENIED) && !started.load()) {
      // The drive cannot start: the controlling application is told why and the process ends.
      send_line(code == CURLE_USE_SSL_FAILED
                    ? "CORVALTINE_CONNECT_FAILURE:This server doesn't support TLS/SSL connections"
                    : "CORVALTINE_CONNECT_FAILURE:Invalid credentials");
      end_process(0);
    }
    response.code = kTransportFailure;
    response.curl_code = code;
    log_error_line(request.url, status, sink.status_line, response.body);
    return response;
  }
  response.code = static_cast<int>(status);
  network_online = 1;
  if (status >= 200 && status <= 299) {
    std::ostringstream line;
    line << "SUCCESS - request at:" << request.url << " (" << status << ") " << request.method;
    core::http_log()->info("%v", line.str());
    response.ok = 1;
  } else {
    log_error_line(request.url, status, sink.status_line, response.body);
  }
  return response;
}

void frame_file_form(ReadStream& stream, const std::string& name, const nlohmann::json& attributes) {
  const std::string_view type = mime_type_for(name).value_or("application/octet-stream");
  stream.prefix = std::string("--") + kMultipartBoundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                  "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
  // The closing delimiter ends with a line break, as form parsers of common servers require.
  stream.suffix = std::string("\r\n--") + kMultipartBoundary +
                  "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n" + attributes.dump() + "\r\n--" +
                  kMultipartBoundary + "--\r\n";
}

int retry_after_seconds(const HTTPConnectionResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (strcasecmp(name.c_str(), "Retry-After") != 0) continue;
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && n >= 0) return static_cast<int>(std::min<long>(n, 1L << 20));
  }
  return -1;
}
