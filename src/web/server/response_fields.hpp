// response_fields.hpp: the fields of an answer as its handler sets them, a
// list in the order set, kept in the request's arena: the writer walks them
// once to frame the answer and write its header.
#pragma once

#include "web/wire/field_list.hpp"

#include <cstddef>
#include <string_view>

namespace web {

class ResponseFields : public FieldList {
 public:
  using FieldList::FieldList;

  // set replaces every field of the name with one of value, without its
  // surrounding white space, after the others; as Beast's fields do, also
  // in refusing a value too long for them.
  void set(http::field name, std::string_view value);
  // set with a name spelled out keeps the spelling.
  void set(std::string_view name, std::string_view value);
  // erase removes every field of the name and says how many there were.
  std::size_t erase(http::field name);
  void clear() { fields_.clear(); }

 private:
  void Set(http::field name, std::string_view name_string, std::string_view value);
};

}  // namespace web
