#include "fakes/multipart.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace fakes {

bool split_multipart_related(const std::string& body, const std::string& boundary, std::string& metadata,
                             std::string& content) {
  const std::string open = "--" + boundary;
  if (!body.starts_with(open)) return false;
  size_t pos = open.size();
  std::string eol;
  if (body.compare(pos, 2, "\r\n") == 0) {
    eol = "\r\n";
  } else if (body.compare(pos, 1, "\n") == 0) {
    eol = "\n";
  } else {
    return false;
  }
  const std::string delimiter = eol + open;
  const std::string close = delimiter + "--";
  pos += eol.size();
  const size_t end1 = body.find(delimiter, pos);
  if (end1 == std::string::npos) return false;
  const std::string part1 = body.substr(pos, end1 - pos);
  size_t start2 = end1 + delimiter.size();
  if (body.compare(start2, eol.size(), eol) != 0) return false;
  start2 += eol.size();
  // The closing delimiter ends the body (a line end after it is allowed).
  size_t end2 = std::string::npos;
  if (body.ends_with(close)) {
    end2 = body.size() - close.size();
  } else if (body.ends_with(close + eol)) {
    end2 = body.size() - close.size() - eol.size();
  }
  if (end2 == std::string::npos || end2 < start2) return false;
  const std::string part2 = body.substr(start2, end2 - start2);
  // Each part: header lines, a blank line, the data. A part may have no header lines at all.
  auto data_of = [&](const std::string& part, std::string& headers, std::string& data) {
    if (part.starts_with(eol)) {
      headers.clear();
      data = part.substr(eol.size());
      return true;
    }
    const size_t blank = part.find(eol + eol);
    if (blank == std::string::npos) return false;
    headers = part.substr(0, blank);
    data = part.substr(blank + 2 * eol.size());
    return true;
  };
  std::string headers1;
  std::string headers2;
  if (!data_of(part1, headers1, metadata) || !data_of(part2, headers2, content)) return false;
  std::string lower = headers1;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("content-type: application/json") != std::string::npos;
}

std::string multipart_boundary(const std::string& content_type) {
  static const std::regex re(R"(multipart/related;\s*boundary=\"?([^\";]+)\"?)", std::regex::icase);
  std::smatch m;
  return std::regex_search(content_type, m, re) ? m[1].str() : std::string();
}

}  // namespace fakes
