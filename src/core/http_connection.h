// `HTTPConnection`: the `Connection` every storage backend but SFTP derives from. A backend describes
// one transfer as an `HTTPConnectionRequest`, runs it with `_perform` and reads the outcome from an
// `HTTPConnectionResponse`. `_perform` puts the request on a pooled libcurl handle (transport.h), adds
// the connection's authorization (`authorize_request`, by `auth_type`) and runs the transfer on the
// calling thread.
//
// Credentials: the fields from `path_prefix` to `ftp_tls_mode` below are written by the login code while
// it holds `credentials_mutex`, and read by `_perform` as one snapshot under the same lock, so a refresh
// on one thread never tears a token another thread is sending. `auth_mutex` (recursive) serialises whole
// logins; lock order: `auth_mutex`, then `credentials_mutex`. The drive options that requests read
// ("type", "proxy", "region") are copied into the snapshot too: the proxy prompt writes them under
// `credentials_mutex`.
//
// Thread-safety: `_perform` and `authorize_request` may run on any number of threads at once, each on its
// own request. A request and its copies share one easy handle: perform only one of them, once.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/transport.h"

class HTTPDownloadHandle;
class ReadStream;
class ThreadPool;

// Values of `HTTPConnection::auth_type`; fixed numbers (1 and 2 are not assigned).
enum AuthKind : int32_t {
  AUTH_OAUTH2 = 0,
  AUTH_SWIFT_V1 = 3,
  AUTH_KEYSTONE = 4,
  AUTH_HUBIC = 5,
  AUTH_B2 = 6,
  AUTH_AWS_V2 = 7,
  AUTH_AWS_V4 = 8,
  AUTH_BASIC = 9,
  AUTH_DIGEST = 10,
  AUTH_NTLM = 11,
  AUTH_ANY = 12,
  AUTH_NEGOTIATE = 13,
  AUTH_NONE = 14,
  AUTH_AWS_V4_FIXED_REGION = 15,
};

// The boundary of the multipart bodies the backends build, and the transport's default content type for
// uploads of unknown length.
inline constexpr char kMultipartBoundary[] = "====ugJtyuuhLrKxfaiDew0fQHSqofPjhlz0Mckc";
inline constexpr char kMultipartContentType[] =
    "multipart/related;boundary=\"====ugJtyuuhLrKxfaiDew0fQHSqofPjhlz0Mckc\"";
inline constexpr char kUserAgent[] = "ISV|Corvaltine|Corvaltine/6.2.0";
inline constexpr char kUserAgentInteractive[] = "ISV|Corvaltine|Corvaltine/6.2.0|Interactive";
// Login endpoints of the token services, and the identity domain whose Keystone logins take an API key.
inline constexpr char kB2AuthorizeUrl[] = "https://api.backblazeb2.com/b2api/v2/b2_authorize_account";
inline constexpr char kHubicCredentialsUrl[] = "https://api.hubic.com/1.0/account/credentials";
inline constexpr char kRackspaceIdentityDomain[] = "identity.api.rackspacecloud.com";
// URL prefix of the AWS Key Management Service endpoints (signed for the service "kms").
inline constexpr char kAwsKmsUrlPrefix[] = "https://kms.";

// One transfer to run. Copies share the easy handle (one lease).
class HTTPConnectionRequest {
 public:
  HTTPConnectionRequest() : lease(std::make_shared<CurlLease>()) {}
  explicit HTTPConnectionRequest(std::string url) : HTTPConnectionRequest() { this->url = std::move(url); }

  // The easy handle, or nullptr once the transfer gave it back to the pool.
  CURL* handle() const { return lease ? lease->get() : nullptr; }

  std::shared_ptr<CurlLease> lease;
  int curl_result = 0;                        // CURLcode of the transfer
  std::string url;                            // without query
  std::map<std::string, std::string> query;   // appended in key order
  std::map<std::string, std::string> headers;  // name -> value
  std::string content_type;                   // empty: none
  int64_t content_length = -1;                // of `upload_stream`; -1 unknown
  std::string method = "GET";                 // or "FTP"
  std::string custom_command;                 // FTP
  std::string body;
  nlohmann::json json_body;                   // sent serialised when not null
  std::vector<std::string> post_quote;        // FTP commands after the transfer
  bool no_body = false;                       // FTP: only log in and change to the URL's folder
  bool keep_reply_text = false;               // FTP: the response keeps the server's last reply line
  int64_t resume_from = 0;                    // FTP download: first byte (REST)
  int64_t max_bytes = -1;                     // FTP download: bytes from `resume_from`; -1 to the end
  ReadStream* upload_stream = nullptr;        // not owned
  // A 206 (Partial Content) reply goes here instead of the response's body, at most `body_buffer_size`
  // bytes (a longer one fails the transfer); other replies (refusals, a 200 of the whole file) still go to
  // the body. Not owned.
  char* body_buffer = nullptr;
  int64_t body_buffer_size = 0;
  // Makes the transfer a streaming download into this handle, run on the connection's transfer pool.
  std::shared_ptr<HTTPDownloadHandle> download_handle;
};

// One request set up on its easy handle and authorized, with what libcurl points to until the transfer
// ends; the caller adds where the reply goes and runs it.
class HTTPTransfer {
 public:
  HTTPTransfer() = default;
  HTTPTransfer(const HTTPTransfer&) = delete;
  HTTPTransfer& operator=(const HTTPTransfer&) = delete;
  ~HTTPTransfer();

  HTTPConnectionRequest request;  // as sent: its headers include the authorization
  std::string url;                // with the query
  bool head = false;              // no body comes back
  curl_slist* header_list = nullptr;
  curl_slist* post_quote_list = nullptr;
};

struct HTTPConnectionResponse {
  int code = 200;  // HTTP status; 600 when libcurl failed; 401 when authorization is missing
  int ok = 0;      // 1 when the transfer succeeded with a 2xx status
  int curl_code = 0;  // CURLcode of the transfer (0 when it ran)
  int reply = 0;      // FTP: the server's last reply code, kept also when the transfer failed
  std::string reply_text;  // FTP, when the request asks for it: the server's last reply line (bounded)
  std::string body;
  int64_t buffered = 0;  // bytes of a 206 reply put in the request's `body_buffer`
  bool reserve_body = true;  // `body` is sized from the reply's Content-Length
  std::map<std::string, std::string> headers;  // first occurrence of a name wins, names as sent
};

// What `_perform` and `authorize_request` read of a connection, copied under `credentials_mutex`.
struct HTTPCredentials {
  int32_t auth_type = AUTH_OAUTH2;
  std::string access_token;
  std::string auth_token;
  nlohmann::json b2_account;
  std::string user;
  std::string password;
  std::string aws_access_key;
  std::string aws_secret_key;
  std::string aws_session_token;
  std::string ftp_tls_mode;
  std::string type;    // drive option "type"
  std::string proxy;   // drive option "proxy" (empty: none)
  bool has_proxy = false;
  std::string region;  // drive option "region"
};

class HTTPConnection : public Connection {
 public:
  HTTPConnection();
  ~HTTPConnection() override;

  // Makes sure the connection holds usable credentials for its kind (at most three login attempts,
  // 1 s and 2 s apart); the first success resolves the root and reads the quota.
  void ensure_authorization() override;
  std::pair<uint64_t, uint64_t> get_quota() override;
  std::string root_id() override;
  int64_t max_cache_filesize() override { return 5'000'000'000; }
  int64_t max_cache_size() override { return 10'000'000'000; }

  // Runs one transfer. `ensure_auth`: authorize the connection first and answer 401 without sending
  // when that fails. `interactive`: the request answers a user's action (User-Agent of the OneDrive
  // business types). Never throws on transport failures.
  HTTPConnectionResponse _perform(HTTPConnectionRequest request, int ensure_auth = 1, int interactive = 0);
  // One transfer exactly as `_perform` describes, without the second try after a refused login.
  HTTPConnectionResponse perform_once(HTTPConnectionRequest request, int ensure_auth, int interactive);
  // After a 401 to a request sent with the credentials of login number `generation`: forgets those
  // credentials so that the next `ensure_authorization` logs in again. False when the kind has nothing
  // to renew (the request is then not sent again).
  bool renew_refused_credentials(uint64_t generation);

  // Sets `request` up on its handle (reset first): transport settings, URL and query, method and body,
  // headers and authorization; everything but the reply's sinks. Throws as `authorize_request` does.
  // REQUIRES: the request still holds its handle. The synchronous `_perform` runs the result; a transfer
  // queued elsewhere keeps it alive until the transfer ends.
  std::unique_ptr<HTTPTransfer> prepare_transfer(HTTPConnectionRequest request, int interactive);

  // Puts the credentials of `auth_type` on `request` (headers, libcurl options or an AWS signature).
  // Throws the int -1 for an invalid kind.
  void authorize_request(HTTPConnectionRequest& request);
  void authorize_request(HTTPConnectionRequest& request, const HTTPCredentials& credentials);

  HTTPCredentials credentials() const;

  // ---- Streaming downloads (http_download.cpp)
  // Reads `length` bytes at `offset` through the path's streaming transfer and its block cache.
  ConnectionResult download(std::string path, std::string id, char* buffer, int64_t offset, int64_t length,
                            int64_t total_size, int64_t* count) override;
  // Cancels the path's streaming transfer and drops its queued bytes and blocks.
  void close_handle(std::string path) override;
  // The path's streaming transfer; starts one at `offset` (a block boundary) when there is none. Two
  // callers at once get the same handle.
  virtual std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id, uint64_t offset);
  // The GET of the whole file that `open` streams (backends override; by default `base_url` + path).
  virtual HTTPConnectionRequest download_request(const std::string& path, const std::string& id);
  // The workers that run the streaming transfers of this connection (started on first use).
  ThreadPool& transfer_pool();

  // ---- OAuth2 (oauth2.cpp)
  // Posts an authorization-code exchange (`body`, or the form made from the fields and the option
  // "authorizationCode") to the token endpoint; the reply body, or "" when none came.
  std::string exchange_code(const std::string& body);

  // `path_prefix` followed directly by `path` ("/" alone gives the prefix); `path` when there is no prefix.
  std::string prefix_path(const std::string& path) const;

  // ---- Logins by kind, run by `ensure_authorization` under `auth_mutex`. Each returns normally whether
  // or not it authorized the connection; a throw counts as a failed attempt.
  virtual void ensure_authorization_oauth2();
  // The Swift v1.0 login: `keystone_user` and `keystone_password` sent to `auth_url`.
  virtual void authorize_swift_v1();
  virtual void authorize_keystone();
  virtual void authorize_hubic();
  virtual void authorize_b2();

  std::atomic<int32_t> auth_type{AUTH_OAUTH2};
  // Counts the logins and token refreshes that produced new credentials.
  std::atomic<uint64_t> login_generation{0};
  // Set once the first authorization and its root walk are done: from then on a refused TLS upgrade or
  // login is an error result, not the end of the process.
  std::atomic<bool> started{false};
  // Guarded by credentials_mutex:
  std::string path_prefix;
  std::string token_url;
  std::string exchange_url;
  std::string client_secret;
  std::string client_id;
  std::string scope;
  std::string access_token;
  std::string redirect_uri = "http://127.0.0.1:28080/oauth";
  int32_t token_expiry = 0;
  std::string refresh_token;
  std::string account_name;
  std::string user;
  std::string password;
  std::string base_url;
  std::string keystone_user;
  std::string keystone_password;
  std::string tenant;
  std::string auth_url;
  std::string container_hint;
  std::string region;
  std::string storage_url;
  std::string auth_token;
  int64_t auth_token_expiry = 0;
  std::string aws_access_key;
  std::string aws_secret_key;
  std::string aws_session_token;
  nlohmann::json b2_account;
  std::string ftp_tls_mode;
  mutable std::mutex credentials_mutex;
  std::recursive_mutex auth_mutex;

  std::mutex download_handles_mutex;  // guards download_handles only; never held across a transfer
  std::map<std::string, std::shared_ptr<HTTPDownloadHandle>> download_handles;

 private:
  // Cancels every streaming transfer and joins the transfer workers (the destructor).
  void stop_downloads();

  std::mutex transfer_pool_mutex_;
  std::shared_ptr<ThreadPool> transfer_pool_;
};

// Frames a file's bytes as multipart/form-data with `kMultipartBoundary`: a "file" part named `name` and
// typed by its extension ("application/octet-stream" when unknown) as `stream`'s prefix, then an
// "attributes" part holding `attributes` and the closing delimiter as its suffix.
void frame_file_form(ReadStream& stream, const std::string& name, const nlohmann::json& attributes);

// ---- libcurl callbacks
int ReadStreamProgressCallback(void* stream, curl_off_t download_total, curl_off_t download_now,
                               curl_off_t upload_total, curl_off_t upload_now);

// ---- Process-wide hooks
// Ends the process after a connection failure that the drive cannot start with (default: flush and
// _Exit(code)). Tests install a recorder.
using StartFailureExit = std::function<void(int code)>;
void set_start_failure_exit(StartFailureExit hook);
// Ends the process (through the hook when one is set) after a failure that keeps the drive from starting;
// the cause went to the controlling application already.
void end_start_failure(int code);
// Sends `line` to the controlling application and ends the process (through the hook above) with `code`:
// for a drive that cannot start.
void end_process_after_start_failure(const std::string& line, int code);
// Sends "CORVALTINE_CONNECT_FAILURE:" and `why`, logs it and ends the process with `code`. Throws when
// a test's hook returns, so nothing of the drive runs after a failed start.
[[noreturn]] void fail_connection_start(const std::string& why, int code = 0);
