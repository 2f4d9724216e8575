// The multipart/related upload bodies of the Google services, as the fakes read them.
#pragma once

#include <string>

namespace fakes {

// The parts of a multipart/related body: the metadata JSON and the content. Line ends are LF or CRLF,
// the same throughout, as the first line has them: the line end before a delimiter belongs to it, and
// every other byte (a CR at the end of the content, say) to the part. False when the framing is not
// exact or the first part is not JSON.
bool split_multipart_related(const std::string& body, const std::string& boundary, std::string& metadata,
                             std::string& content);
// The boundary a multipart/related content type names, without its quotes; empty when none.
std::string multipart_boundary(const std::string& content_type);

}  // namespace fakes
