// request.hpp: describing an outgoing request as an ordered list of
// modifiers. Request applies them to a fresh builder (request_builder.hpp)
// and builds; Do (do.hpp) sends the result.
#pragma once

#include "tessel/inline_function.hpp"
#include "tessel/request_builder.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

// RequestBodyProvider yields a body stream and its content type ("" for none).
// Like std::function, but one that holds up to 32 bytes needs no allocation.
using RequestBodyProvider = InlineFunction<std::pair<std::shared_ptr<web::BodyReader>, Text>(), 32>;

// RequestModifier changes a builder and returns the builder to use from then
// on; every modifier here returns the one it was given. Each of them, a Body
// over its provider included, is held without an allocation.
using RequestModifier = InlineFunction<RequestBuilder&(RequestBuilder&), sizeof(RequestBodyProvider)>;

// Request applies the modifiers in order to NewRequestBuilder(), each to the
// builder the one before returned, and builds the last builder; none when it
// cannot be built (see RequestBuilder::Build).
std::optional<HTTPRequest> Request(std::initializer_list<RequestModifier> modifiers = {});
std::optional<HTTPRequest> Request(const std::vector<RequestModifier>& modifiers);

// Method sets the method.
RequestModifier Method(std::string method);

// URL parses text (a URL reference, normally absolute) now and, applied, sets
// the builder's URL to that parsed URL. Text that does not parse throws
// boost::system::system_error: there is no error result for it, so callers
// pass only text rendered from a parsed URL.
RequestModifier URL(std::string_view text);

// Headers adds each pair key, value, key, value, ... to the header map; an
// odd last text is ignored.
RequestModifier Headers(std::vector<std::string> keys_and_values);

// ContentType adds a Content-Type value; it never replaces one.
RequestModifier ContentType(Text content_type);

// Body calls the provider once and sets the body stream. Its content type
// replaces every Content-Type value when it is not empty and the header map
// already has one; otherwise it is dropped. So the order of modifiers decides
// the content type sent.
RequestModifier Body(RequestBodyProvider provider);

// Reader provides stream with the content type "application/octet-stream".
RequestBodyProvider Reader(std::shared_ptr<web::BodyReader> stream);

}  // namespace tessel
