#include "servers/dav_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

#include "fakes/fake_service.h"
#include "support/run_process.h"
#include "support/spawn.h"
#include "support/test_env.h"

namespace testing_support {

DavServer::~DavServer() {
  if (pid_ > 0) {
    // SIGTERM ends the parent after its workers.
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) remove_tree(dir_);
}

bool DavServer::prepare(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0) {
    skip_reason_ = program + " is not installed (scripts/setup installs it)";
    return false;
  }
  char tmpl[] = "/tmp/qorm-dav-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    skip_reason_ = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  for (const char* sub : {"/www", "/www/dav", "/run"}) std::filesystem::create_directories(dir_ + sub);
  ::chmod((dir_ + "/www").c_str(), 0755);
  // The share belongs to the workers' user, which writes it.
  if (const passwd* nobody = ::getpwnam("nobody")) {
    (void)::chown((dir_ + "/www/dav").c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  ::chmod((dir_ + "/www/dav").c_str(), 0777);
  fakes::make_server_certificate(dir_, {});
  // The apr MD5 form that htpasswd writes; Apache and nginx both read it.
  ProcessResult hash = run_process({"/usr/bin/openssl", "passwd", "-apr1", kPassword});
  write_file(dir_ + "/htpasswd", std::string(kUser) + ":" + hash.out.substr(0, hash.out.find('\n')) + "\n");
  ::chmod((dir_ + "/htpasswd").c_str(), 0644);
  return true;
}

void DavServer::start(const std::vector<std::string>& argv, const std::string& what) {
  SpawnArgs args(argv, share_held_ports_env({http_port_, https_port_}));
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
    skip_reason_ = what + " did not start";
    return;
  }
  pid_ = pid;
  for (int i = 0; i < 500; ++i) {
    if (port_accepts(http_port_) && port_accepts(https_port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      skip_reason_ = what + " ended at start: " + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string DavServer::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string DavServer::https_url() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

std::string DavServer::dav_dir() const { return dir_ + "/www/dav"; }

std::string DavServer::log() const { return read_file(dir_ + "/error.log") + read_file(dir_ + "/stdout.log"); }

}  // namespace testing_support
