// field_list.cpp: keeping and finding header fields in a list.
#include "web/wire/field_list.hpp"

#include "web/wire/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace web {
namespace {

// A message has a handful of fields: room for them at once.
constexpr std::size_t kUsualFields = 16;

// SameName tells whether a field is of the name: names Beast knows are
// compared as such, others as text in any case, as Beast's fields do.
bool SameName(const FieldList::Field& f, http::field name, std::string_view name_string) {
  if (name != http::field::unknown) return f.name() == name;
  return f.name() == http::field::unknown && EqualsFold(f.name_string(), name_string);
}

std::string_view NameOf(http::field name) {
  auto text = http::to_string(name);
  return std::string_view(text.data(), text.size());
}

}  // namespace

FieldList::FieldList(Arena* arena) : arena_(arena), fields_(ArenaAllocator<Field>(arena)) {}

FieldList::FieldList(const FieldList& other) : FieldList(nullptr) { *this = other; }

FieldList& FieldList::operator=(const FieldList& other) {
  if (this == &other) return *this;
  fields_.clear();
  for (const Field& f : other) Append(f.name(), f.name_string(), f.value());
  return *this;
}

Arena& FieldList::Texts() {
  if (arena_) return *arena_;
  if (!own_) own_ = std::make_unique<Arena>();
  return *own_;
}

void FieldList::RefuseTooLarge(const char* what) { throw std::length_error(what); }

void FieldList::Append(http::field name, std::string_view name_string, std::string_view value,
                       Lasting lasting) {
  CheckFits(name_string, value);
  value = TrimSpace(value);
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  auto keep = [this](std::string_view text) {
    if (text.empty()) return std::string_view();  // maybe a view of nothing
    char* copy = static_cast<char*>(Texts().Allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return std::string_view(copy, text.size());
  };
  if (lasting == Lasting::nothing) name_string = keep(name_string);
  if (lasting != Lasting::name_and_value) value = keep(value);
  fields_.emplace_back(name, name_string, value);
}

const FieldList::Field* FieldList::Find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualsFold(field.name_string(), name)) return &field;
  }
  return nullptr;
}

std::string_view FieldList::Value(http::field name) const {
  for (const auto& field : fields_) {
    if (field.name() == name) return field.value().data() ? field.value() : std::string_view("", 0);
  }
  return {};
}

void FieldList::Set(http::field name, std::string_view name_string, Lasting lasting,
                    std::string_view value) {
  CheckFits(name_string, value);  // a refused value leaves the old one
  std::erase_if(fields_, [&](const Field& f) { return SameName(f, name, name_string); });
  Append(name, name_string, value, lasting);
}

void FieldList::set(http::field name, std::string_view value) { Set(name, NameOf(name), Lasting::name, value); }

void FieldList::set(http::field name, Literal value) {
  Set(name, NameOf(name), Lasting::name_and_value, value.view());
}

void FieldList::set(std::string_view name, std::string_view value) {
  Set(http::string_to_field(name), name, Lasting::nothing, value);
}

std::size_t FieldList::erase(http::field name) {
  const std::string_view name_string = NameOf(name);
  return std::erase_if(fields_, [&](const Field& f) { return SameName(f, name, name_string); });
}

}  // namespace web
