#include "platform/win32_messages.h"

#include <unordered_map>

namespace win32 {

std::u16string system_error_text(uint32_t code) {
  static const std::unordered_map<uint32_t, std::u16string> kTexts = {
      {1, u"Incorrect function."},
      {2, u"The system cannot find the file specified."},
      {3, u"The system cannot find the path specified."},
      {5, u"Access is denied."},
      {6, u"The handle is invalid."},
      {8, u"Not enough memory resources are available to process this command."},
      {14, u"Not enough memory resources are available to complete this operation."},
      {18, u"There are no more files."},
      {21, u"The device is not ready."},
      {31, u"A device attached to the system is not functioning."},
      {50, u"The request is not supported."},
      {87, u"The parameter is incorrect."},
      {112, u"There is not enough space on the disk."},
      {122, u"The data area passed to a system call is too small."},
      {123, u"The filename, directory name, or volume label syntax is incorrect."},
      {145, u"The directory is not empty."},
      {170, u"The requested resource is in use."},
      {183, u"Cannot create a file when that file already exists."},
      {206, u"The filename or extension is too long."},
      {234, u"More data is available."},
      {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
      {1060, u"The specified service does not exist as an installed service."},
      {1117, u"The request could not be performed because of an I/O device error."},
      {1168, u"Element not found."},
      {1235, u"The request was aborted."},
      {1237, u"The operation could not be completed. A retry should be performed."},
      {1359, u"An internal error occurred."},
      {1460, u"This operation returned because the timeout period expired."},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::u16string() : it->second;
}

}  // namespace win32
