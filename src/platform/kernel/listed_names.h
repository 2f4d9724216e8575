// Listed names the drive cannot show, and the one record of the entries left out for it.
#pragma once

#include <string>

namespace kernel {

// Why the drive cannot show `name` listed in `folder` ("" or "/" for the root, else "/a/b"): empty when
// it can. A name that is no single path component ("", ".", "..", one holding "/") would be stored at a
// path the listing never meant (the root's own entry, "" in the root's listing, is its one exception);
// one holding a character the drive refuses, not UTF-8, or too long would be shown and then fail at
// every use.
std::string unusable_name(const std::string& folder, const std::string& name);

// Logs that `path` is left out of its folder's listing and why, once per path: a folder listed again and
// again does not fill the log. Bounded, as a server chooses how many such names there are.
void say_left_out(const std::string& path, const std::string& why);

}  // namespace kernel
