// field_list.cpp: keeping and finding header fields in a list.
#include "web/wire/field_list.hpp"

#include "web/wire/ascii.hpp"

#include <cstring>
#include <stdexcept>

namespace web {
namespace {

// A message has a handful of fields: room for them at once.
constexpr std::size_t kUsualFields = 16;

}  // namespace

FieldList::FieldList(Arena* arena)
    : own_(arena ? nullptr : std::make_unique<Arena>()),
      arena_(arena ? arena : own_.get()),
      fields_(ArenaAllocator<Field>(arena_)) {}

void FieldList::RefuseTooLarge(const char* what) { throw std::length_error(what); }

void FieldList::Append(http::field name, std::string_view name_string, std::string_view value,
                       Lasting lasting) {
  CheckFits(name_string, value);
  value = TrimSpace(value);
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  auto keep = [this](std::string_view text) {
    if (text.empty()) return std::string_view();  // maybe a view of nothing
    char* copy = static_cast<char*>(arena_->Allocate(text.size(), 1));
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

}  // namespace web
