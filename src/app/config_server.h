// The configuration mode: a local web server on 127.0.0.1 that serves the drive list's page and the
// JSON routes behind it, one per machine.
//
// The drive list holds passwords and refresh tokens, and its services mount drives, so only the user the
// server serves (and root) gets in: the kernel tells the owner of the client end of each loopback
// connection, and any other user's connection is closed as soon as it is accepted. No other web site
// may reach it through the user's browser either: drive routes carry no cross-origin header, every
// request must name this server itself as its Host (a DNS-rebinding page names its own), and every drive
// route needs the token of this start, which only the page served here knows.
//
// Every request is read within limits of its own: headers and body are refused past their size (a body
// sent in chunks as well as one with a length) and a client that sends too slowly is dropped, and each
// connection has a thread of its own, so a few slow clients never hold up the page.
//
// Thread-safe: requests run on the server's worker threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

namespace app {

constexpr int kDefaultConfigPort = 28080;
constexpr const char* kTokenHeader = "X-Corvaltine-Token";

// The port to serve on: $CORVALTINE_CONFIG_PORT when it holds a port number, else 28080.
int config_port();

class ConfigServer {
 public:
  // Serves the drive list at `drive_list` on 127.0.0.1:`port` to the user `served` (and root); `token`
  // is the API token of this start.
  ConfigServer(int port, std::string token, std::string drive_list, uid_t served);
  ~ConfigServer();
  ConfigServer(const ConfigServer&) = delete;
  ConfigServer& operator=(const ConfigServer&) = delete;

  // Binds 127.0.0.1:port; false with `error` when the port cannot be had.
  bool bind(std::string& error);
  // Serves until `stop`. REQUIRES: `bind` succeeded.
  void listen();
  // Ends `listen` (from any thread).
  void stop();
  bool running() const;

  const std::string& token() const;
  // How long a request may take to arrive whole, from its first byte (10 s); for tests.
  void set_request_time_limit(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The named option "config": opens the page in the user's browser and serves it until a termination
// request. A second start on the same port only opens the page, and only when the server there runs as
// this user (or root): another account could hold the address and serve a page of its own. Answers the
// exit code: 0, or 1 when the server could not start or another account holds its address (the reason is
// logged).
int config_server();

}  // namespace app
