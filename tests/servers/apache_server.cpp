#include "servers/apache_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "fakes/fake_service.h"
#include "support/run_process.h"
#include "support/spawn.h"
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

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ApacheServer::ApacheServer() {
  if (::access(kApache, X_OK) != 0) {
    skip_reason_ = "apache2 is not installed (scripts/setup installs it)";
    return;
  }
  // Directly under /tmp: the workers ("nobody") cannot pass the test root's private folders.
  char tmpl[] = "/tmp/qorm-apache-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    skip_reason_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  for (const char* sub : {"/www", "/www/basic", "/www/digest", "/www/dav", "/www/dav/forbidden", "/run", "/lock"}) {
    std::filesystem::create_directories(dir_ + sub);
  }
  write_file(dir_ + "/www/basic/hello.txt", "hello from apache\n");
  write_file(dir_ + "/www/digest/hello.txt", "hello from apache\n");
  fakes::make_server_certificate(dir_, {});
  // Basic: the apr MD5 form that htpasswd writes; Digest: user:realm:MD5(user:realm:password).
  ProcessResult hash = run_process({"/usr/bin/openssl", "passwd", "-apr1", kPassword});
  std::string basic_hash = hash.out.substr(0, hash.out.find('\n'));
  write_file(dir_ + "/htpasswd", std::string(kUser) + ":" + basic_hash + "\n");
  write_file(dir_ + "/htdigest", std::string(kUser) + ":" + kRealm + ":" +
                                     md5_hex(std::string(kUser) + ":" + kRealm + ":" + kPassword) + "\n");
  for (const char* f : {"/htpasswd", "/htdigest", "/www/basic/hello.txt", "/www/digest/hello.txt"}) {
    ::chmod((dir_ + f).c_str(), 0644);
  }
  for (const char* d : {"/www", "/www/basic", "/www/digest"}) ::chmod((dir_ + d).c_str(), 0755);
  // The DAV folder and the lock database belong to the workers' user, which writes them.
  if (const passwd* nobody = ::getpwnam("nobody")) {
    for (const char* d : {"/www/dav", "/www/dav/forbidden", "/lock"}) {
      (void)::chown((dir_ + d).c_str(), nobody->pw_uid, nobody->pw_gid);
    }
  }
  for (const char* d : {"/www/dav", "/lock"}) ::chmod((dir_ + d).c_str(), 0777);

  std::string conf;
  // After "/dav/" in each host, so that its rule wins.
  const std::string forbidden = "  <Location /dav/forbidden>\n    Require all denied\n  </Location>\n";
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

  SpawnArgs args({kApache, "-f", dir_ + "/httpd.conf", "-DFOREGROUND"}, {share_held_ports_env()});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir_ + "/stdout.log";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args.argv()[0], &actions, nullptr, args.argv(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    skip_reason_ = "apache2 did not start";
    return;
  }
  pid_ = pid;
  for (int i = 0; i < 500; ++i) {
    if (port_accepts(http_port_) && port_accepts(https_port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      skip_reason_ = "apache2 ended at start: " + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ApacheServer::~ApacheServer() {
  if (pid_ > 0) {
    // SIGTERM ends the parent after its workers.
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) remove_tree(dir_);
}

std::string ApacheServer::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string ApacheServer::https_url() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

std::string ApacheServer::dav_dir() const { return dir_ + "/www/dav"; }

std::string ApacheServer::log() const {
  return read_file(dir_ + "/error.log") + read_file(dir_ + "/stdout.log");
}

}  // namespace testing_support
