// answer_body.hpp: an answer handed over once its header was read, whose
// body reads the rest off the connection and gives the connection back.
#pragma once

#include "web/client/hold.hpp"
#include "web/client/idle_pool.hpp"
#include "web/client/transport.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>

namespace web::detail {

using ResponseParser = http::response_parser<http::buffer_body, ArenaAllocator<char>>;

// NewResponseParser is a parser whose fields are kept in arena (on the heap
// when it is null).
std::unique_ptr<ResponseParser> NewResponseParser(Arena* arena);

// GiveBack says where a connection goes once its answer has been read to
// its end: into hold for hold_for, when there is one, else the pool.
struct GiveBack {
  PoolLimits limits;
  Hold* hold = nullptr;
  Clock::duration hold_for{};
};

// MakeResponse hands over an answer whose header was read; its body reads
// the rest off conn.
ClientResponse MakeResponse(std::unique_ptr<Conn> conn, std::unique_ptr<ResponseParser> parser,
                            const GiveBack& give_back, bool close_after);

}  // namespace web::detail
