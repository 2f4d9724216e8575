#include "servers/apache_server.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_env.h"

namespace testing_support {

namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules/";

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

}  // namespace

ApacheServer::ApacheServer() {
  if (!prepare(kApache)) return;
  for (const char* sub : {"/www/basic", "/www/digest", "/www/dav/forbidden", "/lock"}) {
    std::filesystem::create_directories(dir_ + sub);
  }
  write_file(dir_ + "/www/basic/hello.txt", "hello from apache\n");
  write_file(dir_ + "/www/digest/hello.txt", "hello from apache\n");
  // Digest: user:realm:MD5(user:realm:password).
  write_file(dir_ + "/htdigest", std::string(kUser) + ":" + kRealm + ":" +
                                     md5_hex(std::string(kUser) + ":" + kRealm + ":" + kPassword) + "\n");
  for (const char* f : {"/htdigest", "/www/basic/hello.txt", "/www/digest/hello.txt"}) {
    ::chmod((dir_ + f).c_str(), 0644);
  }
  for (const char* d : {"/www/basic", "/www/digest"}) ::chmod((dir_ + d).c_str(), 0755);
  // The lock database belongs to the workers' user, which writes it.
  if (const passwd* nobody = ::getpwnam("nobody")) {
    for (const char* d : {"/www/dav/forbidden", "/lock"}) {
      (void)::chown((dir_ + d).c_str(), nobody->pw_uid, nobody->pw_gid);
    }
  }
  ::chmod((dir_ + "/lock").c_str(), 0777);

  std::string conf;
  // After "/dav/" in each host, so that its rule wins.
  const std::string forbidden =
      "  <LocationMatch \"^/dav/(.*/)?forbidden(/|$)\">\n    Require all denied\n  </LocationMatch>\n";
  for (const char* m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                        "auth_digest", "ssl", "socache_shmcb", "mime", "dav", "dav_fs"}) {
    conf += std::string("LoadModule ") + m + "_module " + kModules + "mod_" + m + ".so\n";
  }
  const std::string http = std::to_string(http_port_), https = std::to_string(https_port_);
  conf += "ServerRoot " + dir_ + "\nDefaultRuntimeDir " + dir_ + "/run\nPidFile " + dir_ + "/run/httpd.pid\n" +
          "ErrorLog " + dir_ + "/error.log\nLogLevel warn\nServerName localhost\n" +
          "User nobody\nGroup nogroup\nTypesConfig /etc/mime.types\n" +
          "Listen 127.0.0.1:" + http + "\nListen 127.0.0.1:" + https + "\n" +
          "DocumentRoot " + dir_ + "/www\n<Directory " + dir_ + "/www>\n  Require all granted\n</Directory>\n" +
          "DAVLockDB " + dir_ + "/lock/DAVLock\nLimitRequestBody 0\n" +
          "<Directory " + dir_ + "/www/dav>\n  Dav On\n</Directory>\n" +
          "<VirtualHost 127.0.0.1:" + http + ">\n  <Location /basic/>\n    AuthType Basic\n    AuthName \"" + kRealm +
          "\"\n    AuthBasicProvider file\n    AuthUserFile " + dir_ + "/htpasswd\n    Require valid-user\n" +
          "  </Location>\n  <Location /dav/>\n    AuthType Basic\n    AuthName \"" + kRealm +
          "\"\n    AuthBasicProvider file\n    AuthUserFile " + dir_ + "/htpasswd\n    Require valid-user\n" +
          "  </Location>\n" + forbidden + "</VirtualHost>\n" +
          "<VirtualHost 127.0.0.1:" + https + ">\n  SSLEngine on\n  SSLCertificateFile " + dir_ + "/server.pem\n" +
          "  SSLCertificateKeyFile " + dir_ + "/server.key\n  <Location /digest/>\n    AuthType Digest\n" +
          "    AuthName \"" + kRealm + "\"\n    AuthDigestProvider file\n    AuthUserFile " + dir_ +
          "/htdigest\n    Require valid-user\n  </Location>\n  <Location /dav/>\n    AuthType Digest\n" +
          "    AuthName \"" + kRealm + "\"\n    AuthDigestProvider file\n    AuthUserFile " + dir_ +
          "/htdigest\n    Require valid-user\n  </Location>\n" + forbidden + "</VirtualHost>\n";
  write_file(dir_ + "/httpd.conf", conf);
  start({kApache, "-f", dir_ + "/httpd.conf", "-DFOREGROUND"}, "apache2");
}

}  // namespace testing_support
