#include "platform/network_share.h"

#include "platform/utf.h"
#include "platform/win32_messages.h"

namespace platform {

namespace {
constexpr uint32_t kNotSupported = 50;
}  // namespace

uint32_t map_network_share(const std::string&, const std::string&, const std::string&, const std::string&) {
  return kNotSupported;
}

std::string system_message(uint32_t code) {
  const std::u16string text = win32::system_error_text(code);
  if (text.empty()) return "Unknown error " + std::to_string(code) + ".";
  return utf16_to_utf8_lossy(text);
}

}  // namespace platform
