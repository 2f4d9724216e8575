// The Swift test server itself: raw S3 requests signed by small reference signers (V2 and V4) land in
// Swift's store, a wrong signature is refused, a multipart upload assembles its parts, and the Swift v1.0
// login works.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>
#include <map>
#include <regex>
#include <string>

#include "servers/swift_server.h"
#include "support/test_data.h"

using testing_support::hex;
using testing_support::sha256_hex;
using testing_support::SwiftServer;

namespace {

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string uri_encode(const std::string& text, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

enum class Sig { V2, V4 };
void PrintTo(Sig sig, std::ostream* os) { *os << (sig == Sig::V2 ? "V2" : "V4"); }

// One S3 request signed with the given scheme, written from the AWS documentation independently of the
// product's signers.
struct S3Request {
  std::string method = "GET";
  std::string path = "/";                     // unescaped: "/bucket/key"
  std::map<std::string, std::string> query;   // sub-resources and parameters
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string content_type;
};

S3Request make(std::string method, std::string path, std::map<std::string, std::string> query = {},
               std::string body = {}, std::map<std::string, std::string> headers = {}, std::string content_type = {}) {
  S3Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.content_type = std::move(content_type);
  return r;
}

httplib::Result send(SwiftServer& server, Sig sig, S3Request r, const std::string& secret = SwiftServer::kS3SecretKey) {
  const std::string key = SwiftServer::kS3AccessKey;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  const std::string escaped_path = uri_encode(r.path, true);
  std::string query;
  for (const auto& [k, v] : r.query) {
    query += (query.empty() ? "" : "&") + uri_encode(k, false) + (v.empty() ? "" : "=" + uri_encode(v, false));
  }
  // httplib sends a Content-Type with every body; V2 signs it, so name it here.
  if (r.content_type.empty() && !r.body.empty()) r.content_type = "application/octet-stream";
  if (!r.content_type.empty()) r.headers["content-type"] = r.content_type;
  if (sig == Sig::V2) {
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    r.headers["date"] = buf;
    std::string amz;
    for (const auto& [k, v] : r.headers) {
      if (k.rfind("x-amz-", 0) == 0) amz += k + ":" + v + "\n";
    }
    std::string resource = escaped_path;
    std::string sub;
    for (const auto& [k, v] : r.query) {
      if (k == "uploads" || k == "uploadId" || k == "partNumber" || k == "versions" || k == "versioning" ||
          k == "versionId") {
        sub += (sub.empty() ? "?" : "&") + k + (v.empty() ? "" : "=" + v);
      }
    }
    const std::string to_sign =
        r.method + "\n\n" + r.content_type + "\n" + r.headers["date"] + "\n" + amz + resource + sub;
    r.headers["authorization"] = "AWS " + key + ":" + base64(hmac(EVP_sha1(), secret, to_sign));
  } else {
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    const std::string amz_date = buf;
    const std::string day = amz_date.substr(0, 8);
    r.headers["host"] = "127.0.0.1:" + std::to_string(server.port());
    r.headers["x-amz-date"] = amz_date;
    r.headers["x-amz-content-sha256"] = sha256_hex(r.body);
    std::string canonical_headers, signed_headers;
    for (const auto& [k, v] : r.headers) {
      canonical_headers += k + ":" + v + "\n";
      signed_headers += (signed_headers.empty() ? "" : ";") + k;
    }
    std::string canonical_query;
    for (const auto& [k, v] : r.query) {
      canonical_query += (canonical_query.empty() ? "" : "&") + uri_encode(k, false) + "=" + uri_encode(v, false);
    }
    const std::string canonical = r.method + "\n" + escaped_path + "\n" + canonical_query + "\n" + canonical_headers +
                                  "\n" + signed_headers + "\n" + r.headers["x-amz-content-sha256"];
    const std::string scope = day + "/" + SwiftServer::kRegion + "/s3/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
    std::string k = hmac(EVP_sha256(), "AWS4" + secret, day);
    k = hmac(EVP_sha256(), k, SwiftServer::kRegion);
    k = hmac(EVP_sha256(), k, "s3");
    k = hmac(EVP_sha256(), k, "aws4_request");
    r.headers["authorization"] = "AWS4-HMAC-SHA256 Credential=" + key + "/" + scope +
                                 ", SignedHeaders=" + signed_headers +
                                 ", Signature=" + hex(hmac(EVP_sha256(), k, to_sign));
    r.headers.erase("host");  // httplib writes the same Host itself
  }
  httplib::Client client("127.0.0.1", server.port());
  // Generous bounds: a loaded machine slows the Python servers down.
  client.set_read_timeout(120, 0);
  client.set_write_timeout(120, 0);
  httplib::Request req;
  req.method = r.method;
  req.path = escaped_path + (query.empty() ? "" : "?" + query);
  for (const auto& [k, v] : r.headers) req.headers.emplace(k, v);
  req.body = r.body;
  if (r.method == "PUT" || r.method == "POST") req.headers.emplace("Content-Length", std::to_string(r.body.size()));
  return client.send(req);
}

std::string tag(const std::string& xml, const std::string& name) {
  std::smatch m;
  if (std::regex_search(xml, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return m[1];
  return "";
}

class SwiftServerTest : public ::testing::TestWithParam<Sig> {
 protected:
  void SetUp() override {
    if (!server().running()) FAIL() << server().skip_reason();
  }
  static SwiftServer& server() { return SwiftServer::shared(); }
};

TEST_P(SwiftServerTest, SignedRequestsLandInTheStore) {
  const Sig sig = GetParam();
  const std::string bucket = sig == Sig::V2 ? "raw-v2" : "raw-v4";
  auto res = send(server(), sig, make("PUT", "/" + bucket));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  const std::string content = "hello from a signed request\n";
  res = send(server(), sig,
             make("PUT", "/" + bucket + "/docs/a b+c.txt", {}, content, {}, "text/plain"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  std::string stored;
  ASSERT_TRUE(server().object(bucket, "docs/a b+c.txt", &stored));
  EXPECT_EQ(stored, content);

  res = send(server(), sig, make("GET", "/" + bucket + "/docs/a b+c.txt"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, content);

  // A signed Range header (V4 signs every header it lists).
  res = send(server(), sig, make("GET", "/" + bucket + "/docs/a b+c.txt", {}, {}, {{"range", "bytes=6-9"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206) << res->body;
  EXPECT_EQ(res->body, "from");

  res = send(server(), sig, make("GET", "/" + bucket, {{"delimiter", "/"}, {"prefix", "docs/"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("<Key>docs/a b+c.txt</Key>"), std::string::npos) << res->body;

  res = send(server(), sig, make("DELETE", "/" + bucket + "/docs/a b+c.txt"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_FALSE(server().object(bucket, "docs/a b+c.txt", nullptr));
}

TEST_P(SwiftServerTest, AWrongSecretIsRefused) {
  auto res = send(server(), GetParam(), make("GET", "/"), "not-the-secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_NE(res->body.find("SignatureDoesNotMatch"), std::string::npos) << res->body;
}

TEST_P(SwiftServerTest, MultipartUploadAssemblesItsParts) {
  const Sig sig = GetParam();
  const std::string bucket = sig == Sig::V2 ? "multi-v2" : "multi-v4";
  auto res = send(server(), sig, make("PUT", "/" + bucket));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string path = "/" + bucket + "/big.bin";

  res = send(server(), sig, make("POST", path, {{"uploads", ""}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string upload_id = tag(res->body, "UploadId");
  ASSERT_FALSE(upload_id.empty()) << res->body;

  // Every part but the last must be at least 5 MiB.
  const std::string parts[] = {std::string(5 << 20, 'a'), std::string(1000, 'b')};
  std::string complete = "<CompleteMultipartUpload>";
  for (int i = 0; i < 2; ++i) {
    res = send(server(), sig,
               make("PUT", path, {{"partNumber", std::to_string(i + 1)}, {"uploadId", upload_id}}, parts[i]));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    complete += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + res->get_header_value("ETag") +
                "</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  res = send(server(), sig, make("POST", path, {{"uploadId", upload_id}}, complete));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("CompleteMultipartUploadResult"), std::string::npos) << res->body;

  std::string stored;
  ASSERT_TRUE(server().object(bucket, "big.bin", &stored));
  EXPECT_EQ(stored.size(), parts[0].size() + parts[1].size());
  EXPECT_TRUE(stored == parts[0] + parts[1]);
}

INSTANTIATE_TEST_SUITE_P(Signatures, SwiftServerTest, ::testing::Values(Sig::V2, Sig::V4),
                         [](const auto& info) { return info.param == Sig::V2 ? "V2" : "V4"; });

TEST(SwiftServerLogin, V1LoginGivesAStorageUrlAndToken) {
  SwiftServer& server = SwiftServer::shared();
  if (!server.running()) FAIL() << server.skip_reason();
  auto [storage_url, token] = server.login(SwiftServer::kS3AccessKey, SwiftServer::kS3SecretKey);
  EXPECT_EQ(storage_url, server.endpoint() + "v1/AUTH_test");
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(server.login(SwiftServer::kS3AccessKey, "wrong").second, "");

  auto created = server.swift("PUT", "/native");
  EXPECT_EQ(created.status / 100, 2);
  auto put = server.swift("PUT", "/native/x.txt", "xyz");
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(server.object_names("native"), std::vector<std::string>{"x.txt"});
}

}  // namespace
