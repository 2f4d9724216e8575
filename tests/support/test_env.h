// Helpers every test may use: an isolated environment, temporary folders and free loopback ports.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A folder under the test run's private temporary root, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The private root every test's files live under (the folders' environment variables point here).
const std::string& test_root();

// A TCP port on 127.0.0.1 that was free when asked.
int free_port();

// Whether a server accepts connections on `port` of 127.0.0.1 now.
bool port_accepts(int port);

// The process has ended (or is a zombie, which holds no file or socket any more).
bool process_gone(pid_t pid);

// A loopback port kept bound (never listening) while this lives, with SO_REUSEPORT set. No free_port() in
// any process hands it out, yet a server of this user that sets SO_REUSEPORT too can listen on it. Servers
// that set the option unasked (Python's eventlet does) must take their ports from here: two of them given
// the same free_port() by two test processes would both listen, and the kernel would share the connections.
class HeldPort {
 public:
  HeldPort();
  // Held by a socket of `owner`'s: the kernel lets only sockets of one owner share a port, and a server
  // that binds as another account (ProFTPD binds as its User) shares it with that account's socket.
  explicit HeldPort(uid_t owner);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The environment entries under which a server started by a test binds `ports` together with the
// `HeldPort`s the test keeps on them, so that the test holds them for the server's whole life.
std::vector<std::string> share_held_ports_env(const std::vector<int>& ports);

// Removes a file tree (like rm -rf); ignores what is already gone.
void remove_tree(const std::string& path);

// Writes `data` to `path`, replacing it; reads a whole file back ("" when missing).
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);

// Asks `done` every `poll` until it holds or `bound` has passed; answers whether it held at the last asking.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace testing_support
