// libFuzzer target for the FTP LIST-line parser: any bytes, any clock. A crash, an out-of-bounds read
// (AddressSanitizer), undefined behaviour, a hang, a negative size or a name outside the line fails it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connections/ftp_list_parser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 5 bytes, when present, choose "now" within about 1970 to 2100; the rest is the line.
  int64_t now = 1700000000;
  if (size >= 5) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 8) | data[i];
    now = static_cast<int64_t>(v % 4102444800ULL);
    data += 5;
    size -= 5;
  }
  // A private copy of exactly `size` bytes, so that a read past the end is caught.
  std::vector<char> line(data, data + size);
  const char* begin = line.data();
  FtpListEntry e;
  const int result = parse_ftp_list_line(e, begin, line.size(), now);
  check(result == 0 || result == 1);
  check(e.size >= 0);
  if (result == 1) {
    check(e.name != nullptr && e.name_length > 0);
    check(e.name >= begin && e.name + e.name_length <= begin + line.size());
    check(e.size_type == 0 || e.size_type == 1);
    if (e.id != nullptr) check(e.id >= begin && e.id + e.id_length <= begin + line.size() && e.id_length >= 0);
  }
  return 0;
}
