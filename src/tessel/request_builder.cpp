// request_builder.cpp: header canonicalisation and building a request.
#include "tessel/request_builder.hpp"

#include "web/wire/ascii.hpp"

#include <boost/asio/recycling_allocator.hpp>

namespace tessel {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return key;
}

namespace {

// Canonical names compare equal exactly when they are equal without regard
// to case: a lookup needs no canonical copy of the name it is given.
template <typename Map>
auto Find(Map& fields, std::string_view name) {
  auto it = fields.begin();
  while (it != fields.end() && !web::EqualsFold(it->first, name)) ++it;
  return it;
}

}  // namespace

Header::ValueList& Header::Slot(std::string_view name, bool canonical) {
  if (auto it = Find(fields_, name); it != fields_.end()) return it->second;
  std::string key = canonical ? std::string(name) : CanonicalHeaderKey(name);
  auto at = fields_.begin();
  while (at != fields_.end() && at->first < key) ++at;
  return fields_.emplace(at, std::move(key), ValueList())->second;
}

void Header::Add(std::string_view name, Text value) { Slot(name).push_back(std::move(value)); }

void Header::Add(CanonicalName name, Text value) {
  Slot(name.view(), true).push_back(std::move(value));
}

void Header::Set(std::string_view name, Text value) {
  auto& values = Slot(name);
  values.clear();
  values.push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  if (auto it = Find(fields_, name); it != fields_.end()) fields_.erase(it);
}

bool Header::Has(std::string_view name) const {
  auto it = Find(fields_, name);
  return it != fields_.end() && !it->second.empty();
}

std::string_view Header::Get(std::string_view name) const {
  auto it = Find(fields_, name);
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front().view();
}

const Header::ValueList& Header::Values(std::string_view name) const {
  static const ValueList kNone;
  auto it = Find(fields_, name);
  return it == fields_.end() ? kNone : it->second;
}

bool IsToken(std::string_view s) { return web::IsToken(s); }

std::optional<HTTPRequest> RequestBuilder::Build() {
  // One result object, returned from both ends: it is made in the caller's
  // place, where a second one would cost a move of its URL and header map.
  std::optional<HTTPRequest> request;
  if (!IsToken(Method.empty() ? std::string_view("GET") : std::string_view(Method))) return request;
  request.emplace();
  // The builder is spent: its method moves over.
  if (Method.empty()) {
    request->Method = "GET";
  } else {
    request->Method = std::move(Method);
  }
  // The URL is held parsed, and a URL reference rendered from a parsed one
  // always parses again to the same reference: rendering and parsing its
  // text would give a copy of it, so a copy it is. An empty one stays empty
  // (and Do then finds no scheme).
  static const boost::urls::url kEmpty;
  request->URL = FrozenURL(URL ? *URL : kEmpty);
  request->Header = std::move(Header);
  request->Body = std::move(Body);
  return request;
}

std::shared_ptr<boost::urls::url> SharedURL(const boost::urls::url_view_base* from) {
  boost::asio::recycling_allocator<boost::urls::url> recycled;
  if (from) return std::allocate_shared<boost::urls::url>(recycled, *from);
  return std::allocate_shared<boost::urls::url>(recycled);
}

std::shared_ptr<const boost::urls::url> FrozenURL(const boost::urls::url& url) {
  // A URL is all in its text: one that reads the same is the same.
  thread_local std::shared_ptr<const boost::urls::url> last;
  if (!last || last->buffer() != url.buffer()) {
    boost::asio::recycling_allocator<boost::urls::url> recycled;
    last = std::allocate_shared<boost::urls::url>(recycled, url);
  }
  return last;
}

RequestBuilder NewRequestBuilder() {
  // A new builder's URL is nearly always replaced at once, by a URL
  // modifier's: the empty one made for a builder before is taken again once
  // nobody holds it any more and it is still empty, instead of a new one.
  thread_local std::shared_ptr<boost::urls::url> spare;
  if (!SoleOwner(spare) || !spare->buffer().empty()) spare = SharedURL();
  RequestBuilder builder;
  builder.URL = spare;
  return builder;
}

}  // namespace tessel
