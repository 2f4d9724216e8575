#include "app/network_drive.h"

#include "app/nativity.h"
#include "core/helpers.h"
#include "platform/network_share.h"

namespace app {

namespace {

}  // namespace

int connect_network_drive(std::map<std::string, std::string> options) {
  Nativity* channel = Nativity::instance();
  if (channel == nullptr) return 0;
  return connect_network_drive(options, *channel, platform::map_network_share);
}

int connect_network_drive(const std::map<std::string, std::string>& options, Nativity& channel,
                          const ShareMapper& map) {
  const std::string user = value_or_empty(options, "username");
  const std::string password = channel.ask("CORVALTINE_AUTH_PASSWORD:" + user);
  const uint32_t code = map(value_or_empty(options, "mountPath"), value_or_empty(options, "host"), user, password);
  if (code != 0) {
    // The system's text is kept to one line: the controlling application reads one line per message.
    channel.send_to_parent("CORVALTINE_CONNECT_FAILURE:" + platform::system_message(code));
    return 0;
  }
  channel.send_to_parent("CORVALTINE_CONNECT_PROGRESS:drive_connected");
  return 0;
}

}  // namespace app
