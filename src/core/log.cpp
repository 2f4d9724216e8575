#include "core/log.h"

#include <nlohmann/json.hpp>

INITIALIZE_EASYLOGGINGPP

namespace core {

const char* const kLogConfiguration = R"(*GLOBAL:
TO_STANDARD_OUTPUT = true
TO_FILE = false
FORMAT = { "time\": \"%datetime\", \"logger\": \"%logger\", \"message\": \"%msg\"}

*DEBUG:
ENABLED = true
)";

namespace {

// Writes each record to standard output in one piece, as the library's own dispatcher does, but never
// across more than one line.
class OneLineDispatch : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    if (data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
    const el::LogMessage* msg = data->logMessage();
    el::Logger* logger = msg->logger();
    if (!logger->typedConfigurations()->toStandardOutput(msg->level())) return;
    std::string record = one_line_record(json_record(logger->logBuilder()->build(msg, true), msg->message()));
    std::cout << record << std::flush;
    std::cout.clear();  // a vanished reader must not silence later records
  }
};

}  // namespace

std::string json_text(const std::string& text) {
  // Bytes that are not UTF-8 (a remote name in another encoding) become U+FFFD rather than break the record.
  std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string json_record(const std::string& record, const std::string& message) {
  static const std::string kTail = "\"}";
  size_t end = record.size();
  if (end > 0 && record[end - 1] == '\n') --end;
  if (end < message.size() + kTail.size() || record.compare(end - kTail.size(), kTail.size(), kTail) != 0) {
    return record;
  }
  const size_t at = end - kTail.size() - message.size();
  if (record.compare(at, message.size(), message) != 0) return record;
  return record.substr(0, at) + json_text(message) + record.substr(at + message.size());
}

std::string one_line_record(const std::string& record) {
  std::string out;
  out.reserve(record.size() + 8);
  const size_t body = (!record.empty() && record.back() == '\n') ? record.size() - 1 : record.size();
  for (size_t i = 0; i < body; ++i) {
    char c = record[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  if (body != record.size()) out.push_back('\n');
  return out;
}

el::Logger* http_log() {
  static el::Logger* const logger = el::Loggers::getLogger("http");
  return logger;
}

el::Logger* info_log() {
  static el::Logger* const logger = el::Loggers::getLogger("info");
  return logger;
}

void configure_logging() {
  el::Configurations conf;
  conf.parseFromText(kLogConfiguration);
  for (const char* id : {"http", "info", "json"}) el::Loggers::getLogger(id);
  el::Loggers::reconfigureAllLoggers(conf);
  el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>("DefaultLogDispatchCallback");
  el::Helpers::installLogDispatchCallback<OneLineDispatch>("OneLineDispatch");
}

}  // namespace core
