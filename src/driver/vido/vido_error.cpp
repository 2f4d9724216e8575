#include "driver/vido/vido_error.h"

#include "platform/win32_messages.h"

namespace vido {

namespace {
constexpr size_t kMessageChars = 1024;
}

EVidoError::EVidoError(int32_t code) : code_(code == 0 ? -1 : code) {
  if (code != 0) {
    buffer_ = win32::system_error_text(static_cast<uint32_t>(code));
    if (buffer_.size() > kMessageChars) buffer_.resize(kMessageChars);
  }
  finish();
}

EVidoError::EVidoError(const char16_t* text) : text_(text) { finish(); }

EVidoError::EVidoError(const char16_t* text, int32_t code) : text_(text), code_(code == 0 ? -1 : code) {
  finish();
}

EVidoError EVidoError::with_text(std::u16string text, int32_t code) {
  EVidoError e;
  e.code_ = code == 0 ? -1 : code;
  e.buffer_ = std::move(text);
  e.finish();
  return e;
}

std::u16string EVidoError::Message() const {
  if (!buffer_.empty()) return buffer_;
  if (text_ != nullptr) return text_;
  return kUnknownError;
}

void EVidoError::finish() {
  // what() is for logs; the library's and the system's texts are ASCII.
  what_.clear();
  for (char16_t c : Message()) what_.push_back(c < 0x80 ? static_cast<char>(c) : '?');
}

}  // namespace vido
