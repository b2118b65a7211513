// response_fields.hpp: the fields of an answer as its handler sets them, a
// list in the order set, kept in the request's arena: the writer walks them
// once to frame the answer and write its header.
#pragma once

#include "web/wire/request_fields.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace web {

class ResponseFields {
 public:
  using Field = RequestFields::Field;

  // The fields and their texts live in arena, or in one of their own when it
  // is null.
  explicit ResponseFields(Arena* arena = nullptr);
  ResponseFields(const ResponseFields&) = delete;
  ResponseFields& operator=(const ResponseFields&) = delete;
  // Moved, the fields keep their arena (one of their own moves with them).
  ResponseFields(ResponseFields&&) = default;
  ResponseFields& operator=(ResponseFields&&) = default;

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

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fields_.size(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // Find gives the first field of the name, in any case, or null.
  const Field* Find(std::string_view name) const;

 private:
  // Set keeps a copy of value, and of name_string unless it lives as long
  // as the program (Beast's own spelling of a name it knows).
  void Set(http::field name, std::string_view name_string, bool name_kept, std::string_view value);

  std::unique_ptr<Arena> own_;  // when none was given
  Arena* arena_;
  std::vector<Field, ArenaAllocator<Field>> fields_;
};

}  // namespace web
