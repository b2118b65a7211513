// request_fields.hpp: a request's header fields as the server parsed them,
// in the order sent, kept in the request's arena.
#pragma once

#include "web/wire/field_list.hpp"

#include <string_view>

namespace web {

class RequestFields : public FieldList {
 public:
  using FieldList::FieldList;
  RequestFields(RequestFields&&) = delete;
  RequestFields& operator=(RequestFields&&) = delete;

  // Add keeps a copy of a field, its value without surrounding white space,
  // as Beast's fields would (and refuses a name or value too long for them
  // with the same exception).
  void Add(http::field name, std::string_view name_string, std::string_view value) {
    Append(name, name_string, value);
  }
  // Add with the name alone finds its http::field.
  void Add(std::string_view name_string, std::string_view value) {
    Append(http::string_to_field(name_string), name_string, value);
  }
};

}  // namespace web
