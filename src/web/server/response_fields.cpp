// response_fields.cpp: setting and finding a response's fields.
#include "web/server/response_fields.hpp"

#include "web/wire/ascii.hpp"

#include <algorithm>

namespace web {
namespace {

// SameName tells whether a field is of the name: names Beast knows are
// compared as such, others as text in any case, as Beast's fields do.
bool SameName(const ResponseFields::Field& f, http::field name, std::string_view name_string) {
  if (name != http::field::unknown) return f.name() == name;
  return f.name() == http::field::unknown && EqualsFold(f.name_string(), name_string);
}

}  // namespace

void ResponseFields::Set(http::field name, std::string_view name_string, Lasting lasting,
                         std::string_view value) {
  CheckFits(name_string, value);  // a refused value leaves the old one
  std::erase_if(fields_, [&](const Field& f) { return SameName(f, name, name_string); });
  Append(name, name_string, value, lasting);
}

void ResponseFields::set(http::field name, std::string_view value) {
  auto text = http::to_string(name);
  Set(name, std::string_view(text.data(), text.size()), Lasting::name, value);
}

void ResponseFields::set(http::field name, Literal value) {
  auto text = http::to_string(name);
  Set(name, std::string_view(text.data(), text.size()), Lasting::name_and_value, value.view());
}

void ResponseFields::set(std::string_view name, std::string_view value) {
  Set(http::string_to_field(name), name, Lasting::nothing, value);
}

std::size_t ResponseFields::erase(http::field name) {
  auto text = http::to_string(name);
  return std::erase_if(fields_, [&](const Field& f) {
    return SameName(f, name, std::string_view(text.data(), text.size()));
  });
}

}  // namespace web
