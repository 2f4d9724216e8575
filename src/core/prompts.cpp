#include "core/prompts.h"

#include <iostream>

#include "core/parent_channel.h"
#include "core/helpers.h"

namespace {

// One question and its answer; "" when there is no channel or the parent has gone.
std::string ask_parent(const std::string& line) {
  ParentChannel* n = ParentChannel::instance();
  return n ? n->ask(line) : std::string();
}

void tell_parent(const std::string& line) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent(line);
}

}  // namespace

std::string Connection::prompt_credentials() {
  // A drive of the drive list run by its service has nobody to ask: its entry's secret (a password, or
  // the token its sign-in stored) came with its options.
  const bool first = !credentials_prompted.exchange(true);
  if (first && standalone_mode && !value_or_empty(options, "password").empty()) return options["password"];
  if (value_or_empty(options, "username") == "oauth") {
    std::string user = ask_parent("CORVALTINE_GET_USERNAME");
    if (user.empty()) return std::string();
    options["username"] = user;
    options["host"] = ask_parent("CORVALTINE_GET_SERVER");
    const std::string type = value_or_empty(options, "type");
    // These backends derive their endpoints from the user and the server just received.
    if (type == "onedrivebusiness" || type == "sharepoint") finish_setup();
  }
  std::string password;
  if (!options.contains("bramblesync")) {
    password = ask_parent("CORVALTINE_AUTH_PASSWORD:" + value_or_empty(options, "username"));
  }
  options["password"] = password;
  return password;
}

void Connection::notify_access_token(const std::string& token) {
  tell_parent("CORVALTINE_UPDATE_ACCESS_TOKEN:" + token);
}

void Connection::notify_refresh_token(const std::string& token) {
  tell_parent("CORVALTINE_UPDATE_REFRESH_TOKEN:" + token);
}

void Connection::notify_api_endpoint(const std::string& url) {
  tell_parent("CORVALTINE_UPDATE_API_ENDPOINT:" + url);
}

std::string prompt_proxy(Connection::OptionMap& options) {
  std::string reply = ask_parent("CORVALTINE_PROXY_URL:*");
  if (reply.size() > 10 && !reply.starts_with("http://") && !reply.starts_with("https://")) {
    reply = "http://" + reply;
  }
  if (reply.find("undefined") != std::string::npos) reply = "DIRECT";
  // Diagnostic for whoever reads the console; the parent only reads "CORVALTINE_" lines.
  std::cout << ("Got proxy:" + reply + "\n") << std::flush;
  if (reply != "DIRECT") options["proxy"] = reply;
  return reply;
}
