#include "servers/ftp_servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "servers/sshd_server.h"
#include "support/spawn.h"

namespace testing_support {

namespace {

constexpr const char* kPureFtpd = "/opt/qorm-pure-ftpd/usr/sbin/pure-ftpd";
constexpr const char* kPurePw = "/opt/qorm-pure-ftpd/usr/bin/pure-pw";
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
// Unpacked by scripts/setup beside vsftpd, whose Debian package conflicts with it.
constexpr const char* kProftpd = "/opt/qorm-proftpd/usr/sbin/proftpd";
constexpr const char* kProftpdModules = "/opt/qorm-proftpd/usr/lib/proftpd";
constexpr const char* kVsftpdUser = "qormftp";
constexpr const char* kPassword = "Qorm-ftp-pw-3";
constexpr int kPassivePorts = 24;

// `count` consecutive loopback ports that were all free when asked, below the kernel's range for
// outgoing connections so that no client socket takes one meanwhile; answers the first.
int free_port_range(int count) {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(20000, 32000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(rd);
    std::vector<int> fds;
    bool all = true;
    for (int p = base; p < base + count && all; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(p));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      all = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    if (all) return base;
  }
  return 0;
}

// The local account vsftpd logs in, created once per process; false when that failed.
bool ensure_vsftpd_user() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (!::getpwnam(kVsftpdUser)) {
      // Home "/": vsftpd changes there first, then to the server's own root folder.
      run_command({"/usr/sbin/useradd", "-M", "-d", "/", "-s", "/usr/sbin/nologin", kVsftpdUser});
    }
    if (!::getpwnam(kVsftpdUser)) return;
    // chpasswd refuses while another process holds the shadow lock (parallel test programs): retry.
    for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
      ok = run_command({"/usr/sbin/chpasswd"}, std::string(kVsftpdUser) + ":" + kPassword + "\n") == 0;
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return ok;
}

// The test password's crypt(3) hash, made once per process.
std::string password_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    TempDir dir;
    run_command({"/usr/bin/openssl", "passwd", "-6", "-salt", "qormftptest", kPassword}, "", dir / "hash");
    hash = read_file(dir / "hash");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  });
  return hash;
}

// One self-signed certificate (and key) per process for every server: making a key takes a moment.
const std::string& certificate_dir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    dir = test_root() + "/ftp-certificate";
    ::mkdir(dir.c_str(), 0700);
    run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem",
                 "-out", dir + "/cert.pem", "-days", "30", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  });
  return dir;
}

void chown_path(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) {
    // The tests then fail on the first refused change, with the server's own message.
  }
}

// Every process below `root`, from the parent links in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos || close_paren + 2 > line.size()) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, p);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto range = children.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

FtpServer::~FtpServer() { stop(); }

std::string FtpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FtpServer::log() const { return read_file(dir_ / "server.log"); }

bool FtpServer::prepare(const std::string& program, uid_t owner, gid_t group, uid_t binds_as) {
  if (::access(program.c_str(), X_OK) != 0) {
    skip_reason_ = program + " is missing (scripts/setup installs it)";
    return false;
  }
  if (::geteuid() != 0) {
    skip_reason_ = "the FTP servers need root";
    return false;
  }
  owner_ = owner;
  group_ = group;
  // The login's account reaches its data folder below our private root.
  ::chmod(test_root().c_str(), 0711);
  ::chmod(dir_.path().c_str(), 0711);
  data_dir_ = dir_ / "data";
  ::mkdir(data_dir_.c_str(), 0755);
  chown_path(data_dir_, owner, group);
  ::mkdir((dir_ / "empty").c_str(), 0755);
  write_file(dir_ / "cert.pem", read_file(certificate_dir() + "/cert.pem"));
  write_file(dir_ / "key.pem", read_file(certificate_dir() + "/key.pem"));
  if (read_file(dir_ / "key.pem").empty()) {
    skip_reason_ = "openssl could not make a certificate";
    return false;
  }
  ::chmod((dir_ / "key.pem").c_str(), 0600);
  write_file(dir_ / "both.pem", read_file(dir_ / "cert.pem") + read_file(dir_ / "key.pem"));
  ::chmod((dir_ / "both.pem").c_str(), 0600);
  port_hold_.emplace(binds_as);
  port_ = port_hold_->port();
  passive_low_ = free_port_range(kPassivePorts);
  passive_high_ = passive_low_ + kPassivePorts - 1;
  if (passive_low_ == 0) {
    skip_reason_ = "no free range of passive ports";
    return false;
  }
  return true;
}

bool FtpServer::prepare_virtual_user(const std::string& program, bool binds_as_nobody) {
  user_ = "tester";
  password_ = kPassword;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) {
    skip_reason_ = "no account nobody";
    return false;
  }
  return prepare(program, nobody->pw_uid, nobody->pw_gid, binds_as_nobody ? nobody->pw_uid : 0);
}

bool FtpServer::restart() {
  stop();
  return !argv_.empty() && start(argv_);
}

bool FtpServer::start(const std::vector<std::string>& argv) {
  argv_ = argv;
  SpawnArgs args(argv, share_held_ports_env({port_}));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log_path = dir_ / "server.log";
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Its own process group, so that stopping it also ends the processes serving open sessions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args.argv()[0], &actions, &attr, args.argv(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    skip_reason_ = "cannot start " + argv[0];
    return false;
  }
  pid_ = pid;
  // Readiness bound, not a speed check: the servers usually listen within milliseconds.
  for (int i = 0; i < 1000; ++i) {
    if (port_accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  skip_reason_ = argv[0] + " did not start: " + log();
  return false;
}

void FtpServer::stop() {
  if (pid_ <= 0) return;
  // vsftpd moves each session into a process group of its own: every descendant goes by its pid.
  const std::vector<pid_t> sessions = descendants(pid_);
  for (pid_t p : sessions) ::kill(p, SIGKILL);
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A session process inherits the listening socket: until it is gone, a connection to the port is
  // still taken (and then reset).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t p : sessions) {
    while (!process_gone(p) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

void FtpServer::put_file(const std::string& relative, const std::string& content) const {
  const std::filesystem::path path = std::filesystem::path(data_dir_) / relative;
  if (path.has_parent_path() && path.parent_path() != std::filesystem::path(data_dir_)) {
    make_dir(std::filesystem::relative(path.parent_path(), data_dir_).string());
  }
  write_file(path.string(), content);
  chown_path(path.string(), owner_, group_);
}

void FtpServer::make_dir(const std::string& relative) const {
  std::filesystem::path path = data_dir_;
  for (const auto& part : std::filesystem::path(relative)) {
    path /= part;
    if (::mkdir(path.c_str(), 0755) == 0) chown_path(path.string(), owner_, group_);
  }
}

std::string FtpServer::server_file(const std::string& relative) const { return read_file(data_dir_ + "/" + relative); }

bool FtpServer::exists(const std::string& relative) const {
  struct stat st{};
  return ::lstat((data_dir_ + "/" + relative).c_str(), &st) == 0;
}

PureFtpdServer::PureFtpdServer(FtpTls tls) {
  if (!prepare_virtual_user(kPureFtpd, false)) return;
  // The account line written directly with a SHA-512 crypt hash: pure-pw's default hash costs seconds on
  // every login.
  const std::string pdb = dir_ / "pureftpd.pdb";
  write_file(dir_ / "pureftpd.passwd", user_ + ":" + password_hash() + ":" + std::to_string(owner_) + ":" +
                                           std::to_string(group_) + "::" + data_dir_ + "/./::::::::::::\n");
  if (run_command({kPurePw, "mkdb", pdb, "-f", dir_ / "pureftpd.passwd"}, "", dir_ / "server.log") != 0) {
    skip_reason_ = "pure-pw failed: " + log();
    return;
  }
  // -Y: 0 no TLS, 1 TLS optional, 3 TLS required on the control and the data connections.
  const char* level = tls == FtpTls::kNone ? "0" : tls == FtpTls::kOptional ? "1" : "3";
  start({kPureFtpd, "-S", "127.0.0.1," + std::to_string(port_), "-l", "puredb:" + pdb, "-E", "-A", "-H",
         "-Y", level, "-2", dir_ / "both.pem", "-p",
         std::to_string(passive_low_) + ":" + std::to_string(passive_high_), "-P", "127.0.0.1", "-c", "50",
         "-C", "50"});
}

VsftpdServer::VsftpdServer(FtpTls tls) {
  user_ = kVsftpdUser;
  password_ = kPassword;
  if (::access(kVsftpd, X_OK) != 0 || ::geteuid() != 0) {
    prepare(kVsftpd, 0, 0);
    return;
  }
  if (!ensure_vsftpd_user()) {
    skip_reason_ = "cannot create the local account qormftp";
    return;
  }
  const passwd* pw = ::getpwnam(kVsftpdUser);
  if (!pw || !prepare(kVsftpd, pw->pw_uid, pw->pw_gid)) return;
  const bool required = tls == FtpTls::kRequired;
  std::ostringstream cfg;
  cfg << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\nbackground=NO\n"
      << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
      << "local_root=" << data_dir_ << "\n"
      // No PAM service of that name: PAM's "other" stack checks the password like any login.
      << "pam_service_name=qorm-ftp-test\ncheck_shell=NO\nuserlist_enable=NO\n"
      << "pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" << passive_low_
      << "\npasv_max_port=" << passive_high_ << "\nport_enable=NO\n"
      << "seccomp_sandbox=NO\nsecure_chroot_dir=" << (dir_ / "empty") << "\n"
      << "max_clients=50\nmax_per_ip=50\n"
      << "xferlog_enable=YES\nvsftpd_log_file=" << (dir_ / "server.log") << "\n"
      << "ssl_enable=" << (tls == FtpTls::kNone ? "NO" : "YES") << "\n"
      << "rsa_cert_file=" << (dir_ / "cert.pem") << "\nrsa_private_key_file=" << (dir_ / "key.pem") << "\n"
      << "allow_anon_ssl=NO\nssl_request_cert=NO\n"
      << "force_local_logins_ssl=" << (required ? "YES" : "NO") << "\n"
      << "force_local_data_ssl=" << (required ? "YES" : "NO") << "\n";
  write_file(dir_ / "vsftpd.conf", cfg.str());
  start({kVsftpd, dir_ / "vsftpd.conf"});
}

ProftpdServer::ProftpdServer(FtpTls tls, bool allow_overwrite) {
  if (!prepare_virtual_user(kProftpd, true)) return;
  const std::string ids = std::to_string(owner_) + ":" + std::to_string(group_);
  write_file(dir_ / "ftpd.passwd", user_ + ":" + password_hash() + ":" + ids + "::" + data_dir_ + ":/bin/false\n");
  ::chmod((dir_ / "ftpd.passwd").c_str(), 0600);
  std::ostringstream cfg;
  cfg << "ServerType standalone\nDefaultServer on\nServerName \"qorm test\"\nUseIPv6 off\n"
      << "DefaultAddress 127.0.0.1\nSocketBindTight on\nPort " << port_ << "\n"
      << "PidFile " << (dir_ / "proftpd.pid") << "\nScoreboardFile " << (dir_ / "proftpd.scoreboard") << "\n"
      << "DelayEngine off\nWtmpLog off\nUseReverseDNS off\nControlsEngine off\nTimesGMT on\n"
      << "SystemLog " << (dir_ / "server.log") << "\nTransferLog " << (dir_ / "server.log") << "\n"
      << "User nobody\nGroup nogroup\nUmask 022\nAllowOverwrite " << (allow_overwrite ? "on" : "off")
      << "\nMaxInstances 50\n"
      << "AuthOrder mod_auth_file.c\nAuthUserFile " << (dir_ / "ftpd.passwd") << "\nRequireValidShell off\n"
      << "DefaultRoot ~\nPassivePorts " << passive_low_ << " " << passive_high_ << "\n";
  if (tls != FtpTls::kNone) {
    // The module's defaults otherwise, session reuse on data connections required among them.
    cfg << "ModulePath " << kProftpdModules << "\nLoadModule mod_tls.c\n"
        << "TLSEngine on\nTLSLog " << (dir_ / "server.log") << "\n"
        << "TLSRSACertificateFile " << (dir_ / "cert.pem") << "\nTLSRSACertificateKeyFile " << (dir_ / "key.pem")
        << "\nTLSVerifyClient off\nTLSRequired " << (tls == FtpTls::kRequired ? "on" : "off") << "\n";
  }
  write_file(dir_ / "proftpd.conf", cfg.str());
  start({kProftpd, "-n", "-c", dir_ / "proftpd.conf"});
}

}  // namespace testing_support
