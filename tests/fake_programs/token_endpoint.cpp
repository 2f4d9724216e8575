// A fake OAuth2 token endpoint over TLS for the code-exchange tests (the real ones are the services'
// own): answers every POST on any path and host name, and logs each request as one JSON line.
//
//   token_endpoint <certificate> <key> <port> <log file>
//
// The authorization code in the form picks the answer: "status-400" (the service refuses the code),
// "status-500" (an HTML error page), "not-json" (200 with plain text); anything else gets tokens.
// Prints "listening" once it serves on 127.0.0.1:<port>; ends on SIGTERM.
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: token_endpoint <certificate> <key> <port> <log file>\n";
    return 2;
  }
  // Held back in every thread; the stopper takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::cerr << "cannot load the certificate\n";
    return 1;
  }
  // One request per connection: a stop never waits for a client's idle connection to time out.
  server.set_keep_alive_max_count(1);
  const std::string log_path = argv[4];
  std::mutex log_mutex;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(log_mutex);
      std::ofstream log(log_path, std::ios::app);
      log << nlohmann::json{{"host", req.get_header_value("Host")},
                            {"path", req.path},
                            {"body", req.body},
                            {"content_type", req.get_header_value("Content-Type")}}
                 .dump()
          << "\n";
    }
    const std::string& body = req.body;
    if (body.find("code=status-400") != std::string::npos) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"The code has expired"})", "application/json");
    } else if (body.find("code=status-500") != std::string::npos) {
      res.status = 500;
      res.set_content("<html><body>Internal error</body></html>", "text/html");
    } else if (body.find("code=not-json") != std::string::npos) {
      res.set_content("tokens are not here", "text/plain");
    } else {
      res.set_content(nlohmann::json{{"access_token", "at" + req.path}, {"refresh_token", "rt"},
                                     {"token_type", "Bearer"}, {"expires_in", 3600}}
                          .dump(),
                      "application/json");
    }
  });
  if (!server.bind_to_port("127.0.0.1", std::atoi(argv[3]))) {
    std::cerr << "cannot listen on port " << argv[3] << "\n";
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  std::cout << "listening" << std::endl;
  server.listen_after_bind();
  stopper.join();
  return 0;
}
