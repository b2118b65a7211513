// response_fields.cpp: setting and finding an answer's fields.
#include "web/server/response_fields.hpp"

#include "web/wire/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace web {
namespace {

// An answer has a handful of fields: room for them at once.
constexpr std::size_t kUsualFields = 16;

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// SameName tells whether a field is of the name: names Beast knows are
// compared as such, others as text in any case, as Beast's fields do.
bool SameName(const ResponseFields::Field& f, http::field name, std::string_view name_string) {
  if (name != http::field::unknown) return f.name() == name;
  return f.name() == http::field::unknown && EqualsFold(f.name_string(), name_string);
}

}  // namespace

ResponseFields::ResponseFields(Arena* arena)
    : own_(arena ? nullptr : std::make_unique<Arena>()),
      arena_(arena ? arena : own_.get()),
      fields_(ArenaAllocator<Field>(arena_)) {}

void ResponseFields::Set(http::field name, std::string_view name_string, bool name_kept,
                         std::string_view value) {
  // Beast's fields keep lengths in 16 bits, with two bytes to spare.
  constexpr std::size_t kLongest = std::numeric_limits<std::uint16_t>::max() - 2;
  if (name_string.size() > kLongest) throw std::length_error("field name too large");
  if (value.size() > kLongest) throw std::length_error("field value too large");
  value = TrimWhite(value);
  std::erase_if(fields_, [&](const Field& f) { return SameName(f, name, name_string); });
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  if (!name_kept) {
    char* text = static_cast<char*>(arena_->Allocate(name_string.size(), 1));
    std::memcpy(text, name_string.data(), name_string.size());
    name_string = std::string_view(text, name_string.size());
  }
  char* text = static_cast<char*>(arena_->Allocate(value.size(), 1));
  std::memcpy(text, value.data(), value.size());
  fields_.emplace_back(name, name_string, std::string_view(text, value.size()));
}

void ResponseFields::set(http::field name, std::string_view value) {
  auto text = http::to_string(name);
  Set(name, std::string_view(text.data(), text.size()), true, value);
}

void ResponseFields::set(http::field name, Literal value) {
  auto text = http::to_string(name);
  const std::string_view name_string(text.data(), text.size());
  std::erase_if(fields_, [&](const Field& f) { return SameName(f, name, name_string); });
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.emplace_back(name, name_string, value.view());
}

void ResponseFields::set(std::string_view name, std::string_view value) {
  Set(http::string_to_field(name), name, false, value);
}

std::size_t ResponseFields::erase(http::field name) {
  auto text = http::to_string(name);
  return std::erase_if(fields_, [&](const Field& f) {
    return SameName(f, name, std::string_view(text.data(), text.size()));
  });
}

const ResponseFields::Field* ResponseFields::Find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualsFold(field.name_string(), name)) return &field;
  }
  return nullptr;
}

}  // namespace web
