#include "core/aws_sign.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>
#include <vector>

#include "core/helpers.h"
#include "core/http_connection.h"
#include "core/sha.h"
#include "platform/clock.h"

namespace {

std::string trim_blanks(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// The header map as (lower-cased name, trimmed value), ordered by lower-cased name; names that differ
// only in letter case keep the map's order.
std::vector<std::pair<std::string, std::string>> canonical_header_list(const HTTPConnectionRequest& request) {
  std::vector<std::pair<std::string, std::string>> list;
  list.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) list.emplace_back(lower_ascii(name), trim_blanks(value));
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return list;
}

std::tm utc_time(int64_t t) {
  std::tm tm{};
  const time_t tt = static_cast<time_t>(t);
  gmtime_r(&tt, &tm);
  return tm;
}

std::string two_digits(int v) {
  return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

std::string find_or_empty(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

std::string sha256_hex(std::string_view data) {
  SHA256 h;
  h.add(data);
  return h.hex_digest();
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string aws_uri_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string aws_http_date(int64_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = utc_time(t);
  return std::string(days[tm.tm_wday]) + ", " + two_digits(tm.tm_mday) + " " + months[tm.tm_mon] + " " +
         std::to_string(tm.tm_year + 1900) + " " + two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min) + ":" +
         two_digits(tm.tm_sec) + " GMT";
}

std::string aws_date_stamp(int64_t t) {
  const std::tm tm = utc_time(t);
  return std::to_string(tm.tm_year + 1900) + two_digits(tm.tm_mon + 1) + two_digits(tm.tm_mday);
}

std::string aws_amz_date(int64_t t) {
  const std::tm tm = utc_time(t);
  return aws_date_stamp(t) + "T" + two_digits(tm.tm_hour) + two_digits(tm.tm_min) + two_digits(tm.tm_sec) + "Z";
}

// ---- Version 2

std::string aws_v2_amz_headers(const HTTPConnectionRequest& request) {
  std::string out;
  for (const auto& [name, value] : canonical_header_list(request)) {
    if (name.starts_with("x-amz")) out += name + ":" + value + "\n";
  }
  return out;
}

std::string aws_v2_canonical_resource(const HTTPConnectionRequest& request) {
  const UrlParts parts(request.url);
  std::string out = parts.path;
  const auto& q = request.query;
  if (parts.query.starts_with("uploads")) {
    out += "?uploads";
  } else if (q.contains("partNumber")) {
    out += "?partNumber=" + q.at("partNumber") + "&uploadId=" + find_or_empty(q, "uploadId");
  } else if (q.contains("uploadId")) {
    out += "?uploadId=" + q.at("uploadId");
  }
  if (q.contains("versionId")) out += "?versionId=" + q.at("versionId");
  if (q.contains("versions")) out += "?versions";
  return out;
}

std::string aws_v2_string_to_sign(const HTTPConnectionRequest& request) {
  return request.method + "\n\n" + request.content_type + "\n" + find_or_empty(request.headers, "Date") + "\n" +
         aws_v2_amz_headers(request) + aws_v2_canonical_resource(request);
}

std::string aws_v2_signature(const std::string& string_to_sign, const std::string& secret_key) {
  return base64_encode(hmac_sha1(secret_key, string_to_sign));
}

void aws_sign_v2_at(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key,
                    int64_t t) {
  request.headers["Date"] = aws_http_date(t);
  request.headers["Authorization"] =
      "AWS " + access_key + ":" + aws_v2_signature(aws_v2_string_to_sign(request), secret_key);
}

void aws_sign_v2(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key) {
  aws_sign_v2_at(request, access_key, secret_key, platform::unix_now());
}

// ---- Version 4

std::string aws_v4_canonical_uri(const HTTPConnectionRequest& request) {
  const std::string path = UrlParts(request.url).path;
  return path.empty() ? "/" : path;
}

std::string aws_v4_canonical_query(const HTTPConnectionRequest& request) {
  std::string out;
  for (const auto& [name, value] : request.query) {
    if (!out.empty()) out += '&';
    out += name + "=" + aws_uri_encode(value);
  }
  return out;
}

std::string aws_v4_canonical_headers(const HTTPConnectionRequest& request) {
  std::string out;
  for (const auto& [name, value] : canonical_header_list(request)) out += name + ":" + value + "\n";
  return out;
}

std::string aws_v4_signed_headers(const HTTPConnectionRequest& request) {
  std::string out;
  for (const auto& entry : canonical_header_list(request)) {
    if (!out.empty()) out += ';';
    out += entry.first;
  }
  return out;
}

std::string aws_v4_canonical_request(const HTTPConnectionRequest& request, const std::string& payload_hash) {
  return request.method + "\n" + aws_v4_canonical_uri(request) + "\n" + aws_v4_canonical_query(request) + "\n" +
         aws_v4_canonical_headers(request) + "\n" + aws_v4_signed_headers(request) + "\n" + payload_hash;
}

std::string aws_v4_credential_scope(const std::string& date_stamp, const std::string& region,
                                    const std::string& service) {
  return date_stamp + "/" + region + "/" + service + "/aws4_request";
}

std::string aws_v4_signature(const std::string& canonical_request, const std::string& amz_date,
                             const std::string& secret_key, const std::string& region, const std::string& service) {
  const std::string date_stamp = amz_date.substr(0, 8);
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" +
                                     aws_v4_credential_scope(date_stamp, region, service) + "\n" +
                                     sha256_hex(canonical_request);
  const std::string k_date = hmac_sha256("AWS4" + secret_key, date_stamp);
  const std::string k_region = hmac_sha256(k_date, region);
  const std::string k_service = hmac_sha256(k_region, service);
  const std::string k_signing = hmac_sha256(k_service, "aws4_request");
  return hmac_sha256(k_signing, string_to_sign, HmacOutput::hex);
}

std::string aws_v4_authorization(const std::string& access_key, const std::string& scope,
                                 const std::string& signed_headers, const std::string& signature) {
  return "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + scope + ", SignedHeaders=" + signed_headers +
         ", Signature=" + signature;
}

void aws_sign_v4_at(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key,
                    const std::string& service, const std::string& region, int64_t t) {
  const std::string amz_date = aws_amz_date(t);
  request.headers["x-amz-date"] = amz_date;
  const std::string canonical =
      aws_v4_canonical_request(request, find_or_empty(request.headers, "x-amz-content-sha256"));
  const std::string signature = aws_v4_signature(canonical, amz_date, secret_key, region, service);
  request.headers["Authorization"] =
      aws_v4_authorization(access_key, aws_v4_credential_scope(amz_date.substr(0, 8), region, service),
                           aws_v4_signed_headers(request), signature);
}

void aws_sign_v4(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key,
                 const std::string& service, const std::string& region) {
  aws_sign_v4_at(request, access_key, secret_key, service, region, platform::unix_now());
}
