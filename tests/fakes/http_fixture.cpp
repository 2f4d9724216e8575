#include "fakes/http_fixture.h"

#include <openssl/evp.h>

#include <map>
#include <regex>

#include "core/aws_sign.h"

namespace http_test {

namespace {

std::string md5_hex(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::map<std::string, std::string> digest_fields(const std::string& header) {
  std::map<std::string, std::string> fields;
  static const std::regex field(R"re((\w+)=(?:"([^"]*)"|([^,\s]*)))re");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), field); it != std::sregex_iterator(); ++it) {
    fields[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
  }
  return fields;
}

constexpr char kRealm[] = "qorm";
constexpr char kNonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

void echo(const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); }

}  // namespace

void add_test_routes(fakes::FakeService& fake) {
  httplib::Server& s = fake.server();
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status == 204 || res.status == 304) return;  // replies that carry no body
    res.set_content(R"({"status":)" + req.matches[1].str() + R"(,"say":"hi"})", "application/json");
  });
  s.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("X-Twice", "first");
    res.headers.emplace("X-Twice", "second");
    res.headers.emplace("X-Spaced", "   padded");
    res.set_content("h", "text/plain");
  });
  s.Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const size_t total = std::stoull(req.matches[1]);
    res.set_content_provider(total, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string block(1 << 20, 'x');
                               (void)offset;
                               sink.write(block.data(), std::min(length, block.size()));
                               return true;
                             });
  });
  s.Get("/basic", [](const httplib::Request& req, httplib::Response& res) {
    const std::string expected = "Basic " + base64_encode(std::string(kUser) + ":" + kPassword);
    if (req.get_header_value("Authorization") == expected) return echo(req, res);
    res.status = 401;
    res.set_header("WWW-Authenticate", std::string("Basic realm=\"") + kRealm + "\"");
  });
  s.Get("/digest", [](const httplib::Request& req, httplib::Response& res) {
    auto f = digest_fields(req.get_header_value("Authorization"));
    const std::string ha1 = md5_hex(std::string(kUser) + ":" + kRealm + ":" + kPassword);
    const std::string ha2 = md5_hex(req.method + ":" + f["uri"]);
    const std::string expected = md5_hex(ha1 + ":" + kNonce + ":" + f["nc"] + ":" + f["cnonce"] + ":" + f["qop"] + ":" + ha2);
    if (req.get_header_value("Authorization").starts_with("Digest ") && f["username"] == kUser &&
        f["response"] == expected) {
      return echo(req, res);
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce +
                                           "\", qop=\"auth\", algorithm=MD5");
    res.headers.emplace("WWW-Authenticate", "Basic realm=\"second\"");
  });
  s.Get("/ntlm", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "NTLM");
  });
  s.Get("/negotiate", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Negotiate");
    res.headers.emplace("WWW-Authenticate", "NTLM");
  });
  s.Get(R"(/echo.*)", echo);
  s.Post(R"(/echo.*)", echo);
  s.Put(R"(/echo.*)", echo);
  s.Patch(R"(/echo.*)", echo);
  s.Delete(R"(/echo.*)", echo);
}

void HttpFixture::SetUp() {
  fake = std::make_unique<fakes::FakeService>(std::vector<std::string>{"api.example.test", "kms.us-east-1.amazonaws.com"});
  add_test_routes(*fake);
  fake->start();
  TransportOverrides o;
  o.connect_to = {fake->connect_to("api.example.test")};
  o.ca_file = fake->ca_file();
  set_transport_overrides(o);
}

void HttpFixture::TearDown() {
  set_transport_overrides(TransportOverrides{});
  fake.reset();
}

}  // namespace http_test
