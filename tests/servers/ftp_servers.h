// Real FTP servers on 127.0.0.1 for the FTP tests: pure-ftpd (MLSD, virtual users), vsftpd (no MLSD,
// so clients fall back to "LIST") and ProFTPD (MLSD, virtual users), each with or without TLS, with the
// servers' own TLS defaults (vsftpd and ProFTPD: a data connection must reuse the control connection's
// TLS session).
//
// Each server gets a temporary folder (configuration, a self-signed certificate for "localhost" and
// 127.0.0.1, the served data folder), a control port held for its life and a free range of passive data
// ports, all on loopback. It runs in the foreground in its own process group; stopping it (the destructor does) kills
// it and every process below it by pid, so that the per-session processes go with it. Both need root
// (they change to the login's account); without root or without the server program `running()` is
// false and `skip_reason()` says why.
//   - pure-ftpd logs in the virtual user "tester" (mapped to the account nobody), rooted in `data_dir()`.
//   - vsftpd logs in the local account "qormftp" (created once, no login shell; its password is set on
//     first use), whose root is `data_dir()`.
//   - ProFTPD logs in the virtual user "tester" (mapped to the account nobody) from a password file of
//     its own, rooted in `data_dir()`.
// Not thread-safe: one test thread drives a server.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/test_env.h"

namespace testing_support {

enum class FtpTls {
  kNone,      // no TLS offered
  kOptional,  // TLS offered, plain sessions accepted
  kRequired,  // logins and transfers refused without TLS
};

class FtpServer {
 public:
  virtual ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& skip_reason() const { return skip_reason_; }

  int port() const { return port_; }
  // "127.0.0.1:<port>": the value of a drive's "host" option.
  std::string host() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The folder served as the login's root, as a local path.
  const std::string& data_dir() const { return data_dir_; }
  // The certificate the server presents (to be trusted as a CA by the client).
  std::string ca_file() const { return dir_ / "cert.pem"; }
  std::string log() const;

  // Creates a file or folder under `data_dir()` (parents too), owned by the login's account, so that the
  // client may change it; `relative` has no leading "/".
  void put_file(const std::string& relative, const std::string& content) const;
  void make_dir(const std::string& relative) const;
  // The content of a file under `data_dir()` ("" when missing), and whether a path exists there.
  std::string server_file(const std::string& relative) const;
  bool exists(const std::string& relative) const;

  void stop();
  // Starts the stopped server again, on the same ports with the same folder.
  bool restart();

 protected:
  FtpServer() = default;
  // Prepares the folders and certificate; false (with the reason set) when the server cannot run here.
  // The control port is held for the server's life by a socket of `binds_as`, the account the server binds
  // its port as.
  bool prepare(const std::string& program, uid_t owner, gid_t group, uid_t binds_as = 0);
  // `prepare` for the virtual user "tester", whose files belong to the account nobody; the server binds its
  // port as nobody when `binds_as_nobody`, else as root.
  bool prepare_virtual_user(const std::string& program, bool binds_as_nobody);
  bool start(const std::vector<std::string>& argv);

  TempDir dir_;
  std::string skip_reason_;
  std::string user_;
  std::string password_;
  std::string data_dir_;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::optional<HeldPort> port_hold_;
  int port_ = 0;
  int passive_low_ = 0;
  int passive_high_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> argv_;
};

class PureFtpdServer : public FtpServer {
 public:
  explicit PureFtpdServer(FtpTls tls = FtpTls::kOptional);
  ~PureFtpdServer() override = default;
};

class VsftpdServer : public FtpServer {
 public:
  explicit VsftpdServer(FtpTls tls = FtpTls::kOptional);
  ~VsftpdServer() override = default;
};

class ProftpdServer : public FtpServer {
 public:
  // `allow_overwrite` false: ProFTPD's own default, which refuses a STOR or RNTO over an existing file.
  explicit ProftpdServer(FtpTls tls = FtpTls::kRequired, bool allow_overwrite = true);
  ~ProftpdServer() override = default;
};

}  // namespace testing_support
