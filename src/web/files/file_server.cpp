// file_server.cpp: serving a compiled-in tree over HTTP.
#include "web/files/file_server.hpp"

#include "web/files/conditional.hpp"
#include "web/files/content_types.hpp"
#include "web/server/errors.hpp"
#include "web/files/ranges.hpp"
#include "web/wire/url_path.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace web {
namespace {

constexpr std::string_view kIndexName = "index.html";

// Base is the last element of a slash-separated path, trailing slashes
// disregarded: "/css/main.css/" gives "main.css".
std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// RelativeReference writes a path as a relative URL reference: escaped, and
// with "./" in front when a ":" before any "/" would make the first element
// read as a scheme ("a:b/" is the scheme "a").
std::string RelativeReference(std::string_view path) {
  std::string escaped = EscapePath(path);
  std::size_t colon = escaped.find(':');
  if (colon != std::string::npos && escaped.find('/') > colon) escaped.insert(0, "./");
  return escaped;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string QuerySuffix(const Request& r) {
  return r.raw_query.empty() ? std::string() : "?" + std::string(r.raw_query);
}

// Listing is the body of a directory listing.
std::string Listing(const EmbeddedEntry& dir) {
  std::string body =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const EmbeddedEntry& child : dir.Children()) {
    std::string name(child.Name());
    if (child.IsDirectory()) name += '/';
    // The href is an attribute value, so the escaped URL is HTML-escaped as
    // well: a name holding "&lt" must not turn into "<".
    body += "<a href=\"";
    body += HtmlEscape(RelativeReference(name));
    body += "\">";
    body += HtmlEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

asio::awaitable<void> ServeListing(ResponseWriter& w, const Request& r, const EmbeddedEntry& dir) {
  std::string body = Listing(dir);
  auto& h = w.Header();
  h.set(http::field::content_type, "text/html; charset=utf-8");
  h.set(http::field::content_length, std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") co_await w.Write(asio::buffer(body));
}

asio::awaitable<void> ServeFile(ResponseWriter& w, const Request& r, const EmbeddedEntry& file) {
  auto& h = w.Header();
  switch (CheckPreconditions(r)) {
    case Precondition::kNotModified:
      h.erase(http::field::content_type);
      h.erase(http::field::content_length);
      h.erase(http::field::content_encoding);
      w.WriteHeader(304);
      co_return;
    case Precondition::kFailed:
      w.WriteHeader(412);
      co_return;
    case Precondition::kProceed:
      break;
  }

  const std::string_view bytes = file.Bytes();
  const std::uint64_t size = bytes.size();
  const std::string_view type = ContentTypeForFile(file.Name());
  const bool head = r.method == "HEAD";

  std::vector<ByteRange> ranges;
  if (RangeAllowed(r)) {
    auto parsed = ParseRange(r.Header("Range"), size);
    if (!parsed) {
      h.set(http::field::content_range, "bytes */" + std::to_string(size));
      co_await Error(w, RangeErrorText(parsed.error()), 416);
      co_return;
    }
    ranges = std::move(*parsed);
  }

  h.set(http::field::accept_ranges, "bytes");
  if (ranges.empty()) {
    h.set(http::field::content_type, type);
    h.set(http::field::content_length, std::to_string(size));
    w.WriteHeader(200);
    if (!head && size > 0) co_await w.Write(asio::buffer(bytes.data(), bytes.size()));
    co_return;
  }

  if (ranges.size() == 1) {
    // RFC 9110 15.3.7.1: one range is sent alone, never as a multipart body.
    const ByteRange& range = ranges.front();
    h.set(http::field::content_type, type);
    h.set(http::field::content_range, range.ContentRange(size));
    h.set(http::field::content_length, std::to_string(range.length));
    w.WriteHeader(206);
    if (!head) co_await w.Write(asio::buffer(bytes.data() + range.start, range.length));
    co_return;
  }

  MultipartRanges body = MakeMultipartRanges(ranges, size, type, RandomBoundary());
  h.set(http::field::content_type, body.content_type);
  h.set(http::field::content_length, std::to_string(body.content_length));
  w.WriteHeader(206);
  if (head) co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (co_await w.Write(asio::buffer(body.parts[i]))) co_return;
    if (co_await w.Write(asio::buffer(bytes.data() + ranges[i].start, ranges[i].length))) co_return;
  }
  co_await w.Write(asio::buffer(body.closing));
}

asio::awaitable<void> Serve(EmbeddedFS root, ResponseWriter& w, const Request& r) {
  std::string path(r.path);
  if (path.empty() || path.front() != '/') path.insert(0, "/");

  // Whatever the tree holds, index.html is only ever served as its
  // directory, so relative references in it resolve the same way.
  if (path.ends_with("/index.html")) {
    co_await Redirect(w, "./" + QuerySuffix(r), 301);
    co_return;
  }

  auto entry = root.Lookup(Clean(path));
  if (!entry) {
    co_await NotFound(w);
    co_return;
  }

  // Redirect to the canonical path: a directory ends in "/", a file does not.
  const bool trailing_slash = path.back() == '/';
  if (entry->IsDirectory() && !trailing_slash) {
    std::string base(Base(path));
    co_await Redirect(w, RelativeReference(base + "/") + QuerySuffix(r), 301);
    co_return;
  }
  if (!entry->IsDirectory() && trailing_slash) {
    co_await Redirect(w, "../" + EscapePath(Base(path)) + QuerySuffix(r), 301);
    co_return;
  }

  if (entry->IsDirectory()) {
    if (auto index = entry->Child(kIndexName); index && !index->IsDirectory()) {
      co_await ServeFile(w, r, *index);
    } else {
      co_await ServeListing(w, r, *entry);
    }
    co_return;
  }
  co_await ServeFile(w, r, *entry);
}

}  // namespace

Handler FileServer(EmbeddedFS root) {
  return [root](ResponseWriter& w, const Request& r) { return Serve(root, w, r); };
}

}  // namespace web
