// url_path.hpp: path helpers shared by the route table, the file server and
// the relay: percent-coding, request-target parsing and lexical cleaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// PercentDecode decodes %XX escapes (a "+" stays a "+"). None when an escape
// is cut short or holds a non-hex digit.
std::optional<std::string> PercentDecode(std::string_view s);

// EscapePath writes a decoded path in its canonical encoded form: letters,
// digits, "-_.~" and "$&+,/:;=@" stay, every other byte becomes %XX
// (upper-case hex).
std::string EscapePath(std::string_view path);

// Clean is the lexical file-path cleaning of a rooted path: a "/" in front if
// missing, runs of "/" merged, "." elements dropped, each ".." removing itself
// and the element before it, never above the root, no trailing "/" (except
// for the root itself).
std::string Clean(std::string_view path);

// CleanKeepSlash is Clean, keeping a trailing "/" when path had one.
std::string CleanKeepSlash(std::string_view path);

// IsCleanKeepSlash tells whether CleanKeepSlash would give path unchanged.
bool IsCleanKeepSlash(std::string_view path);

// IsCanonicalPath tells whether EscapePath would give path unchanged.
bool IsCanonicalPath(std::string_view path);

// Target is a request-target split into its parts, as views of the target
// (the decoded path of one with escapes is a view of ParseTarget's storage).
struct Target {
  std::string_view path;       // decoded
  std::string_view raw_path;   // as sent, when it differs from EscapePath(path); else empty
  std::string_view raw_query;  // after the first "?", without it
  // The path is canonical and clean keeping its trailing slash: the route
  // table takes it as it is, without checking it again.
  bool clean = false;
};

// ParseTarget reads an origin-form ("/p?q") or absolute-form ("http://h/p?q",
// the scheme in any case) request-target. None when it is neither or when the
// path's percent-encoding is bad. A path with escapes is decoded into
// `decoded`, which must outlive the result, as must target.
std::optional<Target> ParseTarget(std::string_view target, std::string& decoded);

}  // namespace web
