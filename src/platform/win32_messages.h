// The system's message texts for Win32 error codes, as FormatMessageW would give them (English, without
// the trailing line break). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

// The text for `code`, or an empty text when the system has none.
std::u16string system_error_text(uint32_t code);

}  // namespace win32
