// AWS request signatures: Version 2 (HMAC-SHA1, the S3 REST scheme) and Version 4 (HMAC-SHA256).
//
// The signers read the request's method, URL, query map, header map and content type, and add their
// result headers to the header map ("Date" and "Authorization" for V2, "x-amz-date" and "Authorization"
// for V4). The caller decides which headers are signed by what the map holds at the time of signing:
// V4 signs every header in it, V2 every "x-amz-" header.
//
// Canonical header lists are ordered by lower-cased name, as AWS orders them, whatever letter case the
// map stores (so "Range" comes after "host").
//
// The `_at` forms take the signing time (Unix seconds) instead of the clock, for reproducible signatures.
// Thread-safe: the functions touch only their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class HTTPConnectionRequest;

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Percent-escapes every byte but ASCII letters, digits and "-._~" with upper-case hex.
std::string aws_uri_encode(std::string_view text);

// "%a, %d %b %Y %H:%M:%S GMT", "%Y%m%dT%H%M%SZ" and "%Y%m%d" of `t` in UTC (English names).
std::string aws_http_date(int64_t t);
std::string aws_amz_date(int64_t t);
std::string aws_date_stamp(int64_t t);

// ---- Version 2
void aws_sign_v2(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key);
void aws_sign_v2_at(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key,
                    int64_t t);
// "x-amz-*" headers, one "name:value\n" line each, by lower-cased name.
std::string aws_v2_amz_headers(const HTTPConnectionRequest& request);
// The URL's path as written, then the signed sub-resources.
std::string aws_v2_canonical_resource(const HTTPConnectionRequest& request);
// The string to sign, with the "Date" header already in the map.
std::string aws_v2_string_to_sign(const HTTPConnectionRequest& request);
// base64 of the HMAC-SHA1 of `string_to_sign`.
std::string aws_v2_signature(const std::string& string_to_sign, const std::string& secret_key);

// ---- Version 4
void aws_sign_v4(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key,
                 const std::string& service, const std::string& region);
void aws_sign_v4_at(HTTPConnectionRequest& request, const std::string& access_key, const std::string& secret_key,
                    const std::string& service, const std::string& region, int64_t t);
std::string aws_v4_canonical_uri(const HTTPConnectionRequest& request);
std::string aws_v4_canonical_query(const HTTPConnectionRequest& request);
std::string aws_v4_canonical_headers(const HTTPConnectionRequest& request);
std::string aws_v4_signed_headers(const HTTPConnectionRequest& request);
// The six parts joined by "\n"; the payload hash is the last.
std::string aws_v4_canonical_request(const HTTPConnectionRequest& request, const std::string& payload_hash);
std::string aws_v4_credential_scope(const std::string& date_stamp, const std::string& region,
                                    const std::string& service);
// Lower-case hex signature of `canonical_request` signed at `amz_date` (its first 8 characters are the
// date stamp of the scope).
std::string aws_v4_signature(const std::string& canonical_request, const std::string& amz_date,
                             const std::string& secret_key, const std::string& region, const std::string& service);
std::string aws_v4_authorization(const std::string& access_key, const std::string& scope,
                                 const std::string& signed_headers, const std::string& signature);
