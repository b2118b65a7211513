// request_fields.hpp: a request's header fields as the server parsed them, a
// list in the order sent, kept in the request's arena: handlers walk a
// request's few fields or look one up, and nothing needs them sorted.
#pragma once

#include "web/wire/arena.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace web {

class RequestFields {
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
  explicit RequestFields(Arena* arena = nullptr);
  RequestFields(const RequestFields&) = delete;
  RequestFields& operator=(const RequestFields&) = delete;

  // Add keeps a copy of a field, its value without surrounding white space,
  // as Beast's fields would (and refuses a name or value too long for them
  // with the same exception).
  void Add(http::field name, std::string_view name_string, std::string_view value);
  // Add with the name alone finds its http::field.
  void Add(std::string_view name_string, std::string_view value);

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fields_.size(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // Find gives the first field of the name, in any case, or null.
  const Field* Find(std::string_view name) const;

 private:
  std::unique_ptr<Arena> own_;  // when none was given
  Arena* arena_;
  std::vector<Field, ArenaAllocator<Field>> fields_;
};

}  // namespace web
