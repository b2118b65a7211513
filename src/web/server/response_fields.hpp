// response_fields.hpp: the fields of a response as its handler sets them, a
// list in the order set, kept in the request's arena: the writer walks them
// once to frame the response and write its header.
#pragma once

#include "web/wire/field_list.hpp"

#include <cstddef>
#include <string_view>

namespace web {

class ResponseFields : public FieldList {
 public:
  using FieldList::FieldList;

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

  // set replaces every field of the name with one of value, without its
  // surrounding white space, after the others; as Beast's fields do, also
  // in refusing a value too long for them.
  void set(http::field name, std::string_view value);
  // set with a literal value copies no text.
  void set(http::field name, Literal value);
  // set with a name spelled out keeps the spelling.
  void set(std::string_view name, std::string_view value);
  // erase removes every field of the name and says how many there were.
  std::size_t erase(http::field name);
  void clear() { fields_.clear(); }

 private:
  void Set(http::field name, std::string_view name_string, Lasting lasting, std::string_view value);
};

}  // namespace web
