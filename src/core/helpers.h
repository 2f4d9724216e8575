// Small helpers every subsystem shares: "/"-separated paths, temporary ids, text, URLs, random values
// and the parent process. Time stamps and file operations have headers of their own, included here so
// that one include brings them all.
//
// Thread-safe: every function may be called from any thread. Random values come from the process's
// one MT19937 engine (platform/random.h), which serialises its draws; they are not secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/file_helpers.h"
#include "core/time_helpers.h"

// --- Paths ("/"-separated; no normalisation) ---

// The part after the last "/"; the whole path without "/"; "" when the path ends with "/" ("/" gives "").
std::string base_name(const std::string& path);
// The part before the last "/"; "/" when that "/" is the first character; the whole path without "/".
std::string parent_path(const std::string& path);

// --- Temporary ids: what a locally created entry carries until the remote side names it ---

inline constexpr char kTempIdMarker[] = "__cvtemp__";
// True when `id` contains "__cvtemp__" anywhere.
bool is_temp_id(const std::string& id);
// A fresh temporary id: "__cvtemp__" followed by 10 characters of `random_hex`.
std::string new_temp_id();

// --- Text ---

// `subject` with every occurrence of `search` replaced, left to right, resuming after each inserted
// replacement (a replacement containing `search` is not replaced again). An empty `search` changes nothing.
std::string replace_all(std::string subject, const std::string& search, const std::string& replacement);
// Appends to `out` the pieces between delimiters as a line reader reads them: "" gives none, a leading
// or doubled delimiter gives an empty piece, a trailing one gives none ("/a//b/" -> "", "a", "", "b").
void tokenize(const std::string& text, char delimiter, std::vector<std::string>& out);
// The pieces of `tokenize` in a new vector.
std::vector<std::string> split(const std::string& text, char delimiter);

// A copy with the ASCII letters lowered, whatever the locale says.
std::string lower_ascii(std::string text);
// The value at `key`, or "" when there is none.
std::string value_or_empty(const std::map<std::string, std::string>& values, const std::string& key);

// --- URLs ---

// Percent-encodes every byte but ASCII letters, digits and "-._~/" with upper-case hex ("a b+" -> "a%20b%2B").
std::string url_escape(const std::string& text);
// The same as `url_escape` (the name some backends use for paths).
std::string url_escape_path(const std::string& text);
// Decodes every "%" followed by two hex digits ("+" stays "+"; a lone "%" stays); the result ends at the
// first zero byte, literal or decoded, so a "%00" can never smuggle a NUL into a path.
std::string url_unescape(const std::string& text);

// A URL cut into its pieces: `scheme` and `host` lower-cased, `path` from the first "/" after the host up
// to the first "?", `query` after that "?" (without it). No "://": `scheme` is the whole URL, lower-cased.
struct UrlParts {
  UrlParts() = default;
  explicit UrlParts(const std::string& url);

  std::string scheme;
  std::string host;
  std::string path;
  std::string query;
};

// --- Random values (from the shared engine) ---

// Uniform in [0, n]; for n = -1 the engine's raw 32-bit output; 0 for any other n below 1.
int64_t random_int(int64_t n);
// `count` characters, each drawn separately and uniformly from "0123456789ABCDEF".
std::string random_hex(size_t count);

// --- Processes and encodings ---

// The pid of the process that started this one while it is still our parent; 1 once it is gone.
int parent_pid();
// UTF-16 of UTF-8 text (the narrow encoding of this platform); text that is not valid UTF-8 has each
// byte widened unchanged.
std::u16string ansi_to_utf16(const std::string& text);
