// The extension-to-media-type table that uploads use for their Content-Type.
//
// `mime_types` maps an extension, written with its leading dot and in lower case (".pdf"), to its media
// type. It is built during static initialisation, before main, and never changes afterwards: any
// thread may read it without a lock. It has no default of its own: a caller whose extension is absent
// keeps the type it would otherwise send. Do not read it from another unit's static initialiser.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

extern const std::map<std::string, std::string> mime_types;

// Number of entries in `mime_types`.
inline constexpr size_t kMimeTypeCount = 817;

// The lookup every upload performs: the text of `file_name` from its last "." to the end, dot included,
// looked up exactly (case-sensitively: ".JPG" is not ".jpg"). nullopt when the name holds no "." or the
// extension is absent. The result refers into `mime_types` and stays valid for the process's life.
std::optional<std::string_view> mime_type_for(std::string_view file_name);
