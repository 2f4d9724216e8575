#include "servers/sshd_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/spawn.h"

namespace testing_support {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kTestUser = "qormtest";

// Starts `argv` with standard input from `in_path` and output to `out_path` ("" = /dev/null); the
// child ends with this test program (see spawn_owned).
pid_t spawn(const std::vector<std::string>& argv, const std::string& in_path, const std::string& out_path,
            const std::vector<std::string>& env) {
  SpawnArgs args(argv, env);
  const int in = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                         0644);
  pid_t pid = in >= 0 && out >= 0 ? spawn_owned(args, in, out, out) : -1;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_root() { return ::geteuid() == 0; }

// Creates the test account once per process when running as root; answers false when that failed.
bool ensure_test_user() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (!::getpwnam(kTestUser)) {
      run_command({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", kTestUser});
    }
    if (!::getpwnam(kTestUser)) return;
    // chpasswd refuses while another process holds the shadow lock (parallel test programs): retry.
    for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
      ok = run_command({"/usr/sbin/chpasswd"}, std::string(kTestUser) + ":" + SshdServer::kPassword + "\n") == 0;
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return ok;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, const std::string& input, const std::string& log,
                const std::vector<std::string>& env) {
  std::string in_path;
  if (!input.empty()) {
    std::string tmpl = test_root() + "/input-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return -1;
    if (::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      ::close(fd);
      ::unlink(tmpl.c_str());
      return -1;
    }
    ::close(fd);
    in_path = tmpl;
  }
  pid_t pid = spawn(argv, in_path, log, env);
  int rc = pid > 0 ? wait_exit(pid) : -1;
  if (!in_path.empty()) ::unlink(in_path.c_str());
  return rc;
}

SshdServer::SshdServer(SshdOptions options) : options_(options) {
  if (::access(kSshd, X_OK) != 0) {
    skip_reason_ = "openssh-server is not installed (scripts/setup installs it)";
    return;
  }
  if (is_root()) {
    ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation folder
    if (!ensure_test_user()) {
      skip_reason_ = "cannot create the local test account qormtest";
      return;
    }
    user_ = kTestUser;
    password_logins_ = true;
    // The account reads its authorized_keys and writes its data folder below our private root.
    ::chmod(test_root().c_str(), 0711);
    ::chmod(dir_.path().c_str(), 0711);
  } else {
    const passwd* pw = ::getpwuid(::geteuid());
    user_ = pw ? pw->pw_name : "";
  }
  data_dir_ = dir_ / "data";
  ::mkdir(data_dir_.c_str(), 0755);
  if (const passwd* pw = ::getpwnam(user_.c_str())) {
    if (::chown(data_dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      skip_reason_ = "cannot hand the data folder to the test account";
      return;
    }
  }

  generate_host_key();
  user_key_ = dir_ / "user_ed25519";
  if (run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qorm-user-key", "-f", user_key_}) != 0) {
    skip_reason_ = "ssh-keygen failed";
    return;
  }
  write_file(dir_ / "authorized_keys", read_file(user_key_ + ".pub"));
  ::chmod((dir_ / "authorized_keys").c_str(), 0644);

  write_config();
  if (!start()) skip_reason_ = "sshd did not start: " + log();
}

SshdServer::~SshdServer() { stop(); }

void SshdServer::generate_host_key() {
  std::string key = dir_ / "host_ed25519";
  ::unlink(key.c_str());
  ::unlink((key + ".pub").c_str());
  run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
}

void SshdServer::write_config() {
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  std::ostringstream cfg;
  cfg << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << (dir_ / "host_ed25519") << "\n"
      << "PidFile " << (dir_ / "sshd.pid") << "\n"
      << "AuthorizedKeysFile " << (dir_ / "authorized_keys") << "\n"
      << "StrictModes no\n"
      << "PubkeyAuthentication " << yes_no(options_.publickey) << "\n"
      << "PasswordAuthentication " << yes_no(options_.password && password_logins_) << "\n"
      << "KbdInteractiveAuthentication " << yes_no(options_.keyboard_interactive && password_logins_) << "\n"
      // PAM carries the password checks (and the keyboard-interactive prompt) as on a real server.
      << "UsePAM " << yes_no(password_logins_) << "\n"
      << "PermitRootLogin no\n"
      << "AllowUsers " << user_ << "\n"
      << "MaxStartups 100\n"
      << "MaxAuthTries 20\n"
      << "LogLevel VERBOSE\n"
      << "Subsystem sftp internal-sftp\n";
  if (options_.max_sessions > 0) cfg << "MaxSessions " << options_.max_sessions << "\n";
  write_file(dir_ / "sshd_config", cfg.str());
}

bool SshdServer::start() {
  pid_ = spawn({kSshd, "-D", "-e", "-f", dir_ / "sshd_config"}, "", dir_ / "sshd.log", share_held_ports_env({port_}));
  if (pid_ <= 0) return false;
  // Readiness bound, not a speed check: sshd usually listens within milliseconds.
  for (int i = 0; i < 1000; ++i) {
    if (port_accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

void SshdServer::stop() {
  if (pid_ <= 0) return;
  drop_connections();
  stop_pid(pid_);
  pid_ = -1;
}

void SshdServer::restart(bool new_host_key) {
  stop();
  if (new_host_key) generate_host_key();
  start();
}

void SshdServer::drop_connections() {
  for (pid_t p : connection_pids()) ::kill(p, SIGKILL);
}

void SshdServer::pause_connections(bool paused) {
  for (pid_t p : connection_pids()) ::kill(p, paused ? SIGSTOP : SIGCONT);
}

std::vector<pid_t> SshdServer::connection_pids() const {
  if (pid_ <= 0) return {};
  // Parent of every process, from /proc; then every descendant of the listener, deepest first.
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, p);
    }
    ::closedir(d);
  }
  std::vector<pid_t> order;
  std::vector<pid_t> todo{pid_};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto range = children.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      order.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return {order.rbegin(), order.rend()};
}

std::string SshdServer::add_encrypted_key(const std::string& passphrase) {
  std::string key = dir_ / ("user_ed25519_enc" + std::to_string(++extra_keys_));
  run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "qorm-encrypted-key", "-f", key});
  std::ofstream(dir_ / "authorized_keys", std::ios::app) << read_file(key + ".pub");
  return key;
}

std::string SshdServer::log() const { return read_file(dir_ / "sshd.log"); }

SshAgent::SshAgent() {
  socket_ = dir_ / "agent.sock";
  pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket_}, "", dir_ / "agent.log", {});
  for (int i = 0; pid_ > 0 && i < 1000; ++i) {
    struct stat st{};
    if (::stat(socket_.c_str(), &st) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_pid(pid_);
  pid_ = -1;
}

SshAgent::~SshAgent() { stop_pid(pid_); }

bool SshAgent::add(const std::string& private_key) {
  return run_command({"/usr/bin/ssh-add", private_key}, "", dir_ / "agent.log", {"SSH_AUTH_SOCK=" + socket_}) == 0;
}

AgentSocket::AgentSocket(const std::string& socket) {
  if (const char* old = std::getenv("SSH_AUTH_SOCK")) saved_ = old;
  if (socket.empty()) {
    ::unsetenv("SSH_AUTH_SOCK");
  } else {
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  }
}

AgentSocket::~AgentSocket() {
  if (saved_.empty()) {
    ::unsetenv("SSH_AUTH_SOCK");
  } else {
    ::setenv("SSH_AUTH_SOCK", saved_.c_str(), 1);
  }
}

}  // namespace testing_support
