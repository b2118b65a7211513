// response_fields.hpp: the fields of a response as its handler sets them, a
// list in the order set, kept in the request's arena: the writer walks them
// once to frame the response and write its header.
#pragma once

#include "web/wire/field_list.hpp"

#include <cstddef>
#include <string_view>

namespace web {

// ResponseFields are a response's fields; setting them is FieldList's.
class ResponseFields : public FieldList {
 public:
  using FieldList::FieldList;
};

}  // namespace web
