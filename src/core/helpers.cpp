#include "core/helpers.h"

#include <unistd.h>

#include <utility>

#include "platform/random.h"
#include "platform/utf.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Recorded while the process starts: once the parent dies Linux re-parents us (to 1 or a subreaper),
// so comparing with the current parent tells whether the original one still lives.
const pid_t g_start_parent = ::getppid();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_temp_id(const std::string& id) { return id.find(kTempIdMarker) != std::string::npos; }

std::string new_temp_id() { return kTempIdMarker + random_hex(10); }

std::string replace_all(std::string subject, const std::string& search, const std::string& replacement) {
  if (search.empty()) return subject;
  size_t pos = 0;
  while ((pos = subject.find(search, pos)) != std::string::npos) {
    subject.replace(pos, search.size(), replacement);
    pos += replacement.size();
  }
  return subject;
}

void tokenize(const std::string& text, char delimiter, std::vector<std::string>& out) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  tokenize(text, delimiter, pieces);
  return pieces;
}

std::string url_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

std::string url_escape_path(const std::string& text) { return url_escape(text); }

std::string url_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    }
    if (c == '\0') break;
    out += c;
  }
  return out;
}

UrlParts::UrlParts(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) {
    scheme = lower_ascii(url);
    return;
  }
  scheme = lower_ascii(url.substr(0, sep));
  const size_t host_start = sep + 3;
  const size_t slash = url.find('/', host_start);
  host = lower_ascii(url.substr(host_start, slash == std::string::npos ? std::string::npos : slash - host_start));
  if (slash == std::string::npos) return;
  const size_t question = url.find('?', slash);
  if (question == std::string::npos) {
    path = url.substr(slash);
  } else {
    path = url.substr(slash, question - slash);
    query = url.substr(question + 1);
  }
}

int64_t random_int(int64_t n) {
  if (n == -1) return platform::random_u32();
  if (n < 1) return 0;
  return platform::random_between(0, n);
}

std::string random_hex(size_t count) {
  std::string out(count, '0');
  for (char& c : out) c = kHexDigits[platform::random_between(0, 15)];
  return out;
}

int parent_pid() {
  if (g_start_parent <= 1 || ::getppid() != g_start_parent) return 1;
  return static_cast<int>(g_start_parent);
}

std::u16string ansi_to_utf16(const std::string& text) {
  if (auto wide = platform::utf8_to_utf16(text)) return *std::move(wide);
  std::u16string out;
  out.reserve(text.size());
  for (const char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string value_or_empty(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}
