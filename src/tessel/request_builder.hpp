// request_builder.hpp: RequestBuilder, the mutable description of an outgoing
// request, and the request it builds. The modifiers that fill a builder are in
// request.hpp; sending is in do.hpp.
#pragma once

#include "web/wire/body_reader.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// CanonicalHeaderKey writes a header name with its first letter and every
// letter after a hyphen in upper case and the rest in lower case:
// "content-type" becomes "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// IsCanonicalHeaderKey tells whether CanonicalHeaderKey would give name
// unchanged.
constexpr bool IsCanonicalHeaderKey(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// CanonicalName is a header name checked to be canonical when the program
// is compiled: a header map adds it without canonicalising it again.
class CanonicalName {
 public:
  explicit consteval CanonicalName(std::string_view name) : name_(name) {
    if (!IsCanonicalHeaderKey(name)) throw "a CanonicalName must be in canonical form";
  }
  constexpr std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

// Text is a text as a modifier, a provider or a header map holds it: a copy
// of its own, or, made with Text::Literal, a view of text that lasts as long
// as the program. The relay's content types are literals: as views they cost
// no allocation for each request.
class Text {
 public:
  Text() = default;
  Text(std::string text) : owned_(std::move(text)) {}  // NOLINT: converts like a string
  Text(const char* text) : owned_(text) {}             // NOLINT: converts like a string

  // Literal views text of static storage (a string literal) without a copy.
  static Text Literal(std::string_view text) {
    Text literal;
    literal.literal_ = text;
    return literal;
  }

  std::string_view view() const { return literal_.data() ? literal_ : std::string_view(owned_); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }

 private:
  std::string owned_;
  std::string_view literal_;  // set only by Literal
};

// Header maps canonical header names, sorted, to their values in the order
// added. Every name given to it is canonicalised first, so lookups ignore case.
// A request has few names: they are kept in order in place, two of them
// without an allocation, and so is a name's first value; a literal value
// (Text::Literal) is kept as a view.
class Header {
 public:
  using ValueList = boost::container::small_vector<Text, 1>;
  using Map = boost::container::small_vector<std::pair<std::string, ValueList>, 2>;

  // Add appends value to the values of name.
  void Add(std::string_view name, Text value);
  void Add(CanonicalName name, Text value);
  // Set makes value the only value of name.
  void Set(std::string_view name, Text value);
  // Del removes name and all its values.
  void Del(std::string_view name);
  // Has tells whether name has any value.
  bool Has(std::string_view name) const;
  // Get gives the first value of name, or "" when it has none.
  std::string_view Get(std::string_view name) const;
  // Values gives every value of name (empty when it has none).
  const ValueList& Values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

 private:
  // made empty when missing; canonical: name needs no canonicalising
  ValueList& Slot(std::string_view name, bool canonical = false);

  Map fields_;
};

// HTTPRequest is a built request, ready to be sent with Do. Method is a
// valid token; URL may still be unusable for sending (no scheme, no host),
// which Do reports. URL is never null, and never changed: requests to the
// same URL may share it.
struct HTTPRequest {
  std::string Method;
  std::shared_ptr<const boost::urls::url> URL;
  tessel::Header Header;
  std::shared_ptr<web::BodyReader> Body;  // null: no body
};

// RequestBuilder is what the modifiers change before Build. URL is held by
// reference: the URL modifier sets it to the URL it parsed.
struct RequestBuilder {
  std::shared_ptr<boost::urls::url> URL;
  std::string Method;  // empty means GET
  tessel::Header Header;
  std::shared_ptr<web::BodyReader> Body;  // null: no body

  // Build makes the request from the builder: the method (GET when empty),
  // the URL (what its text parses to, which for a parsed URL is a copy of
  // it, see FrozenURL) and the body; the request takes the method, header map and body
  // over, so the builder is spent afterwards. None, and the builder left as it was,
  // when the method is not a valid token.
  std::optional<HTTPRequest> Build();
};

// SharedURL makes a URL of its own for a builder to hold: a copy of from,
// or an empty one. Its memory comes back to the thread that frees it for
// the next one, as Asio's operations' does, instead of going to malloc and
// back for every request.
std::shared_ptr<boost::urls::url> SharedURL(const boost::urls::url_view_base* from = nullptr);

// SoleOwner tells whether url is held by nothing but the caller's pointer:
// its last other owner let it go, and what that one changed in it is seen
// from here. A URL kept for reuse is given out again only then.
inline bool SoleOwner(const std::shared_ptr<boost::urls::url>& url) {
  if (!url || url.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// FrozenURL is an unchanging copy of url for a built request. A relay sends
// the same few URLs again and again: the copy last made on this thread is
// given again while it reads as url, instead of a new one.
std::shared_ptr<const boost::urls::url> FrozenURL(const boost::urls::url& url);

// NewRequestBuilder gives a builder with a new empty URL, an empty method, an
// empty header map and no body.
RequestBuilder NewRequestBuilder();

// IsToken tells whether s is a non-empty HTTP token (RFC 9110, section 5.6.2).
bool IsToken(std::string_view s);

}  // namespace tessel
