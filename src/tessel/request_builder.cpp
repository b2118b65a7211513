// request_builder.cpp: header canonicalisation and building a request.
#include "tessel/request_builder.hpp"

#include <boost/url/parse.hpp>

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

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = fields_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

bool Header::Has(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it != fields_.end() && !it->second.empty();
}

std::string_view Header::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  static const std::vector<std::string> kNone;
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? kNone : it->second;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<HTTPRequest> RequestBuilder::Build() {
  std::string method = Method.empty() ? "GET" : Method;
  if (!IsToken(method)) return std::nullopt;
  std::string_view text = URL ? std::string_view(URL->buffer()) : std::string_view();
  // A URL reference rendered from a parsed one always parses again; an empty
  // one stays empty (and Do then finds no scheme).
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  HTTPRequest request;
  request.Method = std::move(method);
  request.URL = *parsed;
  request.Header = std::move(Header);
  request.Body = std::move(Body);
  return request;
}

RequestBuilder NewRequestBuilder() {
  RequestBuilder builder;
  builder.URL = std::make_shared<boost::urls::url>();
  return builder;
}

}  // namespace tessel
