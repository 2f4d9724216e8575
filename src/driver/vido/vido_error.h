// EVidoError: the one exception type of the driver library's class layer and of the event handlers
// registered on it. Carries a Win32 error code and a message; thrown and caught by value.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vido {

// The class layer's own texts.
inline constexpr const char16_t* kStorageNotActive = u"Storage is Not Active";
inline constexpr const char16_t* kStorageActive = u"Storage is Active";
inline constexpr const char16_t* kInvalidSectorSize = u"Invalid sector size";
inline constexpr const char16_t* kUnknownError = u"Unknown error";
inline constexpr const char16_t* kInitializationError =
    u"Initialization error. Invoke VidoFileSystem::Initialize() method first";
inline constexpr const char16_t* kFileSystemNameTooLong = u"String length exceeds max file system name";

class EVidoError : public std::exception {
 public:
  // The system's message for `code`; a code of 0 is kept as -1.
  explicit EVidoError(int32_t code);
  // A static text of the library (not copied: it must outlive the error); code -1.
  explicit EVidoError(const char16_t* text);
  EVidoError(const char16_t* text, int32_t code);
  // A text built at run time (the undefined-event message); code -1.
  static EVidoError with_text(std::u16string text, int32_t code = -1);

  int32_t ErrorCode() const { return code_; }
  // The system's text when there is one, else the library's text, else "Unknown error".
  std::u16string Message() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  EVidoError() = default;
  void finish();

  const char16_t* text_ = nullptr;
  int32_t code_ = -1;
  std::u16string buffer_;  // the system's text (at most 1024 characters), or a built text
  std::string what_;
};

}  // namespace vido
