// AWS signatures against AWS's published examples (the S3 Signature Version 4 examples, the Signature
// Version 4 test suite, the S3 REST Version 2 examples) and the digest/HMAC/base64 vectors they rest on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/aws_sign.h"
#include "core/http_connection.h"
#include "core/sha.h"
#include "support/test_data.h"

namespace {

constexpr char kS3Key[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kS3Secret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr int64_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using testing_support::hex;

struct S3Example {
  const char* name;
  const char* method;
  const char* url;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  const char* signed_headers;
  const char* signature;
};

TEST(AwsSignV4, S3PublishedExamples) {
  const std::vector<S3Example> examples = {
      {"GET with Range", "GET", "https://examplebucket.s3.amazonaws.com/test.txt", {},
       {{"host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptySha256}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT", "PUT", "https://examplebucket.s3.amazonaws.com/test%24file.text", {},
       {{"host", "examplebucket.s3.amazonaws.com"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET ?lifecycle", "GET", "https://examplebucket.s3.amazonaws.com/", {{"lifecycle", ""}},
       {{"host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmptySha256}},
       "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"listing with max-keys and prefix", "GET", "https://examplebucket.s3.amazonaws.com/",
       {{"max-keys", "2"}, {"prefix", "J"}},
       {{"host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmptySha256}},
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const S3Example& e : examples) {
    SCOPED_TRACE(e.name);
    HTTPConnectionRequest r(e.url);
    r.method = e.method;
    r.query = e.query;
    r.headers = e.headers;
    aws_sign_v4_at(r, kS3Key, kS3Secret, "s3", "us-east-1", k20130524);
    EXPECT_EQ(r.headers["x-amz-date"], "20130524T000000Z");
    EXPECT_EQ(r.headers["Authorization"],
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=") +
                  e.signed_headers + ", Signature=" + e.signature);
  }
}

// The Signature Version 4 test suite (service "service", us-east-1, 2015-08-30T12:36:00Z); the suite
// hashes the body, so the canonical request is given the hash of the empty body.
TEST(AwsSignV4, TestSuiteVanillaCases) {
  struct Case {
    const char* name;
    const char* method;
    std::map<std::string, std::string> query;
    const char* signature;
  };
  const std::vector<Case> cases = {
      {"get-vanilla", "GET", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", {{"Param2", "value2"}, {"Param1", "value1"}},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPConnectionRequest r("https://example.amazonaws.com/");
    r.method = c.method;
    r.query = c.query;
    r.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    const std::string canonical = aws_v4_canonical_request(r, kEmptySha256);
    EXPECT_EQ(aws_v4_signed_headers(r), "host;x-amz-date");
    EXPECT_EQ(aws_v4_signature(canonical, "20150830T123600Z", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                               "us-east-1", "service"),
              c.signature);
  }
}

TEST(AwsSignV4, CanonicalForms) {
  HTTPConnectionRequest r("https://bucket.example.com");
  r.headers = {{"Accept", "*/*"},
               {"Range", "bytes=5-"},
               {"host", "bucket.example.com"},
               {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
               {"x-amz-meta-note", "  two  inner  "},
               {"x-amz-date", "20240101T000000Z"}};
  r.query = {{"uploads", ""}, {"key", "a/b c&d"}};
  EXPECT_EQ(aws_v4_canonical_uri(r), "/");
  EXPECT_EQ(aws_v4_canonical_query(r), "key=a%2Fb%20c%26d&uploads=");
  EXPECT_EQ(aws_v4_signed_headers(r), "accept;host;range;x-amz-content-sha256;x-amz-date;x-amz-meta-note");
  EXPECT_EQ(aws_v4_canonical_headers(r),
            "accept:*/*\nhost:bucket.example.com\nrange:bytes=5-\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
            "x-amz-date:20240101T000000Z\nx-amz-meta-note:two  inner\n");

  HTTPConnectionRequest empty_query("https://h/k");
  empty_query.headers = {{"host", "h"}};
  EXPECT_EQ(aws_v4_canonical_request(empty_query, "UNSIGNED-PAYLOAD"), "GET\n/k\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD");
}

TEST(AwsSignV4, ScopeDateFollowsTheSigningDay) {
  HTTPConnectionRequest before("https://h/k"), after("https://h/k");
  const int64_t midnight = 1704067200;  // 2024-01-01T00:00:00Z
  aws_sign_v4_at(before, "AK", "SK", "s3", "eu-west-1", midnight - 1);
  aws_sign_v4_at(after, "AK", "SK", "s3", "eu-west-1", midnight);
  EXPECT_EQ(before.headers["x-amz-date"], "20231231T235959Z");
  EXPECT_NE(before.headers["Authorization"].find("AK/20231231/eu-west-1/s3/aws4_request"), std::string::npos);
  EXPECT_NE(after.headers["Authorization"].find("AK/20240101/eu-west-1/s3/aws4_request"), std::string::npos);
}

TEST(AwsSignV2, PublishedExamples) {
  struct Case {
    const char* method;
    const char* content_type;
    const char* date;
    const char* url;
    const char* signature;
  };
  const std::vector<Case> cases = {
      {"GET", "", "Tue, 27 Mar 2007 19:36:42 +0000", "https://johnsmith.s3.amazonaws.com/johnsmith/photos/puppy.jpg",
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"PUT", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000",
       "https://johnsmith.s3.amazonaws.com/johnsmith/photos/puppy.jpg", "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"GET", "", "Tue, 27 Mar 2007 19:42:41 +0000", "https://johnsmith.s3.amazonaws.com/johnsmith/",
       "htDYFYduRNen8P9ZfE/s9SuKy0U="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    HTTPConnectionRequest r(c.url);
    r.method = c.method;
    r.content_type = c.content_type;
    r.headers["Date"] = c.date;
    EXPECT_EQ(aws_v2_signature(aws_v2_string_to_sign(r), kS3Secret), c.signature);
  }
}

TEST(AwsSignV2, StringToSignAndResource) {
  HTTPConnectionRequest r("https://s3.example.com/bucket/key");
  aws_sign_v2_at(r, "AK", kS3Secret, k20130524);
  EXPECT_EQ(r.headers["Date"], "Fri, 24 May 2013 00:00:00 GMT");
  EXPECT_EQ(aws_v2_string_to_sign(r), "GET\n\n\nFri, 24 May 2013 00:00:00 GMT\n/bucket/key");
  EXPECT_EQ(r.headers["Authorization"], "AWS AK:" + aws_v2_signature(aws_v2_string_to_sign(r), kS3Secret));

  struct Resource {
    const char* url;
    std::map<std::string, std::string> query;
    const char* expected;
  };
  const std::vector<Resource> resources = {
      {"https://h/b/k?uploads", {}, "/b/k?uploads"},
      {"https://h/b/k", {{"uploads", ""}}, "/b/k"},
      {"https://h/b/k", {{"partNumber", "3"}, {"uploadId", "U"}}, "/b/k?partNumber=3&uploadId=U"},
      {"https://h/b/k", {{"partNumber", "3"}}, "/b/k?partNumber=3&uploadId="},
      {"https://h/b/k", {{"uploadId", "U"}, {"prefix", "p"}}, "/b/k?uploadId=U"},
      {"https://h/b/k", {{"versionId", "v1"}}, "/b/k?versionId=v1"},
      {"https://h/b/", {{"versions", ""}}, "/b/?versions"},
  };
  for (const Resource& res : resources) {
    HTTPConnectionRequest q(res.url);
    q.query = res.query;
    EXPECT_EQ(aws_v2_canonical_resource(q), res.expected) << res.url;
  }

  HTTPConnectionRequest amz("https://h/b/k");
  amz.headers = {{"Content-Type", "text/plain"}, {"X-Amz-Meta-B", "2"}, {"x-amz-copy-source", " /b/src "}};
  EXPECT_EQ(aws_v2_amz_headers(amz), "x-amz-copy-source:/b/src\nx-amz-meta-b:2\n");
}

TEST(Digests, RfcVectors) {
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex(hmac_sha1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmac_sha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // AWS's own signing-key example (secret, 20120215, us-east-1, iam).
  std::string k = hmac_sha256("AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215");
  k = hmac_sha256(k, "us-east-1");
  k = hmac_sha256(k, "iam");
  EXPECT_EQ(hex(hmac_sha256(k, "aws4_request")), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(Base64, Padding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
