// The configuration mode: a local web server on 127.0.0.1 that serves the drive list's page and the
// JSON routes behind it, one per machine.
//
// The drive list holds passwords, so no other web site may reach it through the user's browser: drive
// routes carry no cross-origin header, every request must name this server itself as its Host (a
// DNS-rebinding page names its own), and every drive route needs the token of this start, which only
// the page served here knows.
//
// Thread-safe: requests run on the server's worker threads.
#pragma once

#include <memory>
#include <string>

namespace app {

constexpr int kDefaultConfigPort = 28080;
constexpr const char* kTokenHeader = "X-Corvaltine-Token";

// The port to serve on: $CORVALTINE_CONFIG_PORT when it holds a port number, else 28080.
int config_port();

class ConfigServer {
 public:
  // Serves the drive list at `drive_list` on 127.0.0.1:`port`; `token` is the API token of this start.
  ConfigServer(int port, std::string token, std::string drive_list);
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The named option "config": opens the page in the user's browser and serves it until a termination
// request. A second start on the same port only opens the page. Answers the exit code: 0, or 1 when
// the server could not start (the reason is logged).
int config_server();

}  // namespace app
