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

  // Literal is a value known when the program is compiled, checked then to
  // have no surrounding white space and to fit: a field keeps it where it
  // is, without a copy.
  class Literal {
   public:
    template <std::size_t N>
    explicit consteval Literal(const char (&text)[N]) : text_(text, N - 1) {
      if (text_.size() > 0xffff - 2) throw "a field value too large";
      if (!text_.empty() && (text_.front() == ' ' || text_.front() == '\t' ||
                             text_.back() == ' ' || text_.back() == '\t')) {
        throw "a Literal has no surrounding white space";
      }
    }
    constexpr std::string_view view() const { return text_; }

   private:
    std::string_view text_;
  };

  // The fields and their texts live in arena, or, when it is null, on the
  // heap and in an arena of their own made when a text is first kept.
  explicit FieldList(Arena* arena = nullptr);
  // A copy's fields and texts are its own, on the heap.
  FieldList(const FieldList& other);
  FieldList& operator=(const FieldList& other);
  // Moved, the fields keep their arena (one of their own moves with them).
  FieldList(FieldList&&) = default;
  FieldList& operator=(FieldList&&) = default;

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fields_.size(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // Find gives the first field of the name, in any case, or null.
  const Field* Find(std::string_view name) const;
  // Value gives the value of the first field of a name Beast knows, or "".
  std::string_view Value(http::field name) const;
  bool Has(http::field name) const { return Value(name).data() != nullptr; }

  // insert adds a field at the end, its value without surrounding white
  // space; as Beast's fields do, also in refusing a name or value too long
  // for them (std::length_error).
  void insert(http::field name, std::string_view name_string, std::string_view value) {
    Append(name, name_string, value);
  }
  // insert with a name spelled out keeps the spelling.
  void insert(std::string_view name, std::string_view value) {
    Append(http::string_to_field(name), name, value);
  }
  // set replaces every field of the name with one of value, after the
  // others.
  void set(http::field name, std::string_view value);
  // set with a literal value copies no text.
  void set(http::field name, Literal value);
  // set with a name spelled out keeps the spelling.
  void set(std::string_view name, std::string_view value);
  // erase removes every field of the name and says how many there were.
  std::size_t erase(http::field name);
  void clear() { fields_.clear(); }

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

  // Set replaces the fields of a name, checking the new one before it
  // touches the list.
  void Set(http::field name, std::string_view name_string, Lasting lasting, std::string_view value);
  // Texts is where texts are kept: the given arena, or one of its own.
  Arena& Texts();

  Arena* arena_;  // the given one, or null
  std::unique_ptr<Arena> own_;  // for the texts when none was given, made on first use
  std::vector<Field, ArenaAllocator<Field>> fields_;
};

}  // namespace web
