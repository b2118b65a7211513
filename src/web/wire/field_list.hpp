// field_list.hpp: header fields as a list in the order they came or were
// set, their texts kept in an arena: a message has a handful of fields, a
// walk over them finds one for less than a tree by name costs to build, and
// nothing needs them sorted.
#pragma once

#include "web/wire/arena.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace web {

class FieldList {
 public:
  class Field {
   public:
    Field(http::field name, std::string_view name_string, std::string_view value)
        : name_(name), name_string_(name_string), value_(value) {}
    http::field name() const { return name_; }
    std::string_view name_string() const { return name_string_; }
    std::string_view value() const { return value_; }

   private:
    http::field name_;
    std::string_view name_string_;
    std::string_view value_;
  };

  // The fields and their texts live in arena, or in one of their own when it
  // is null.
  explicit FieldList(Arena* arena = nullptr);
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;
  // Moved, the fields keep their arena (one of their own moves with them).
  FieldList(FieldList&&) = default;
  FieldList& operator=(FieldList&&) = default;

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fields_.size(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // Find gives the first field of the name, in any case, or null.
  const Field* Find(std::string_view name) const;

 protected:
  [[noreturn]] static void RefuseTooLarge(const char* what);
  // What of a field lives as long as the program (Beast's own spelling of a
  // name it knows, a literal value) and is kept where it is, uncopied.
  enum class Lasting { nothing, name, name_and_value };
  // Append keeps a field at the end, its value without surrounding white
  // space, as Beast's fields would (and refuses a name or value too long for
  // them with the same exception); its texts are copied unless lasting.
  void Append(http::field name, std::string_view name_string, std::string_view value,
              Lasting lasting = Lasting::nothing);
  // CheckFits refuses, as Append does, a name or value too long for Beast's
  // fields: for a change that must check before it touches the list.
  static void CheckFits(std::string_view name_string, std::string_view value) {
    // Beast's fields keep lengths in 16 bits, with two bytes to spare.
    constexpr std::size_t kLongest = 0xffff - 2;
    if (name_string.size() > kLongest) RefuseTooLarge("field name too large");
    if (value.size() > kLongest) RefuseTooLarge("field value too large");
  }

  std::unique_ptr<Arena> own_;  // when none was given
  Arena* arena_;
  std::vector<Field, ArenaAllocator<Field>> fields_;
};

}  // namespace web
