// response_body.hpp: a response handed over once its header was read, whose
// body reads the rest off the connection and gives the connection back.
#pragma once

#include "web/client/keeper.hpp"
#include "web/client/message.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>

namespace web::detail {

// ResponseParser is Beast's parser of a response, keeping every field or
// only those the client reads itself (ClientRequest::response_fields).
class ResponseParser : public http::response_parser<http::buffer_body, ArenaAllocator<char>> {
 public:
  ResponseParser(Arena* arena, bool all_fields)
      : parser(std::piecewise_construct, std::make_tuple(),
               std::make_tuple(ArenaAllocator<char>(arena))),
        fields_(arena),
        all_fields_(all_fields) {}

  // fields are those kept, to be handed over with the response (Beast's
  // message keeps none).
  FieldList& fields() { return fields_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code&) override {
    if (all_fields_ || name == http::field::content_encoding || name == http::field::location) {
      fields_.insert(name, name_string, value);
    }
  }

  FieldList fields_;
  bool all_fields_;
};

// ParserDelete ends a parser made by NewResponseParser, in an arena or on
// the heap.
struct ParserDelete {
  bool on_heap = true;
  void operator()(ResponseParser* parser) const noexcept {
    if (on_heap) {
      delete parser;
    } else {
      parser->~ResponseParser();  // its memory goes back with the arena
    }
  }
};
using ParserPtr = std::unique_ptr<ResponseParser, ParserDelete>;

// NewResponseParser is a parser kept with its fields in arena (on the heap
// when it is null), keeping all fields or only the client's own.
ParserPtr NewResponseParser(Arena* arena, bool all_fields);

// GiveBack says where a connection goes once its response has been read to
// its end: into hold for hold_for, when there is one, else the pool.
struct GiveBack {
  PoolLimits limits;
  Hold* hold = nullptr;
  Clock::duration hold_for{};
};

// MakeResponse makes response, which is empty, the response whose header was
// read; its body reads the rest off conn.
void MakeResponse(ClientResponse& response, std::unique_ptr<Conn> conn, ParserPtr parser,
                  const GiveBack& give_back, bool close_after);

}  // namespace web::detail
