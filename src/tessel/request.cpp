// request.cpp: Request, the modifiers and the body providers.
#include "tessel/request.hpp"

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <string>

namespace tessel {

namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr CanonicalName kContentTypeName{kContentType};

template <typename Range>
std::optional<HTTPRequest> Apply(const Range& modifiers) {
  RequestBuilder first = NewRequestBuilder();
  RequestBuilder* builder = &first;
  for (const auto& modifier : modifiers) builder = &modifier(*builder);
  return builder->Build();
}

}  // namespace

std::optional<HTTPRequest> Request(std::initializer_list<RequestModifier> modifiers) {
  return Apply(modifiers);
}

std::optional<HTTPRequest> Request(const std::vector<RequestModifier>& modifiers) {
  return Apply(modifiers);
}

RequestModifier Method(std::string method) {
  return [method = std::move(method)](RequestBuilder& b) -> RequestBuilder& {
    b.Method = method;
    return b;
  };
}

RequestModifier URL(std::string_view text) {
  // A relay asks for the same few URLs again and again (a page polls one
  // list): the last text parsed on this thread is kept with its result, and
  // each modifier still gets a URL of its own.
  struct Parsed {
    std::string text;
    boost::urls::url url;
    // The URL last given to a modifier. Once no modifier or builder holds it
    // any more, and it still reads as the text, the next modifier of the
    // same text takes it again instead of a copy.
    std::shared_ptr<boost::urls::url> given;
  };
  thread_local Parsed last;
  if (last.text.empty() || text != last.text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) throw boost::system::system_error(parsed.error(), "tessel::URL");
    last.text.clear();  // no entry while it changes
    last.given.reset();
    last.url = *parsed;
    last.text = text;
  }
  std::shared_ptr<boost::urls::url> url;
  if (SoleOwner(last.given) && last.given->buffer() == text) url = last.given;
  if (!url) {
    url = SharedURL(&last.url);
    last.given = url;
  }
  return [url = std::move(url)](RequestBuilder& b) -> RequestBuilder& {
    b.URL = url;
    return b;
  };
}

RequestModifier Headers(std::vector<std::string> keys_and_values) {
  return [kv = std::move(keys_and_values)](RequestBuilder& b) -> RequestBuilder& {
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) b.Header.Add(kv[i], kv[i + 1]);
    return b;
  };
}

RequestModifier ContentType(Text content_type) {
  return [content_type = std::move(content_type)](RequestBuilder& b) -> RequestBuilder& {
    b.Header.Add(kContentTypeName, content_type);
    return b;
  };
}

RequestModifier Body(RequestBodyProvider provider) {
  return [provider = std::move(provider)](RequestBuilder& b) -> RequestBuilder& {
    auto [stream, content_type] = provider();
    b.Body = std::move(stream);
    if (!content_type.empty() && b.Header.Has(kContentType)) {
      b.Header.Set(kContentType, std::move(content_type));
    }
    return b;
  };
}

RequestBodyProvider Reader(std::shared_ptr<web::BodyReader> stream) {
  return [stream = std::move(stream)]() {
    return std::pair{stream, Text::Literal("application/octet-stream")};
  };
}

}  // namespace tessel
