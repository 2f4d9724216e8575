#include "servers/nginx_dav_server.h"

#include <unistd.h>

#include <filesystem>

namespace testing_support {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kDavExt = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

}  // namespace

NginxDavServer::NginxDavServer() {
  if (!prepare(kNginx)) return;
  if (::access(kDavExt, R_OK) != 0) {
    skip_reason_ = std::string(kDavExt) + " is not installed (scripts/setup installs libnginx-mod-http-dav-ext)";
    return;
  }
  for (const char* sub : {"/temp/body", "/temp/proxy", "/temp/fastcgi", "/temp/uwsgi", "/temp/scgi"}) {
    std::filesystem::create_directories(dir_ + sub);
  }
  const std::string d = dir_;
  const std::string conf =
      "daemon off;\nworker_processes 1;\nuser nobody nogroup;\npid " + d + "/run/nginx.pid;\n" +
      "error_log " + d + "/error.log warn;\nload_module " + kDavExt + ";\n" +
      "events { worker_connections 256; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " + d + "/temp/body;\n  proxy_temp_path " + d + "/temp/proxy;\n" +
      "  fastcgi_temp_path " + d + "/temp/fastcgi;\n  uwsgi_temp_path " + d + "/temp/uwsgi;\n" +
      "  scgi_temp_path " + d + "/temp/scgi;\n" +
      "  dav_ext_lock_zone zone=qorm:1m;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(http_port_) + " reuseport;\n" +
      "    listen 127.0.0.1:" + std::to_string(https_port_) + " ssl reuseport;\n" +
      "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n" +
      "    root " + d + "/www;\n"
      "    client_max_body_size 0;\n"
      "    location /dav/ {\n"
      "      auth_basic \"qorm test\";\n      auth_basic_user_file " + d + "/htpasswd;\n" +
      "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
      "      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;\n"
      "      dav_ext_lock zone=qorm;\n"
      "      dav_access user:rw group:rw all:rw;\n"
      "    }\n"
      // A regular expression wins over the prefix location above.
      "    location ~ ^/dav/(.*/)?forbidden(/|$) { deny all; }\n"
      "  }\n"
      "}\n";
  write_file(d + "/nginx.conf", conf);
  start({kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, "nginx");
}

}  // namespace testing_support
