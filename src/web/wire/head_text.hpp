// head_text.hpp: a message head written in one piece of the size it needs,
// for the outgoing request's head and the response's alike.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace web {

// WriteInOnePiece sizes out to what pieces puts and then writes it: pieces
// is called twice with a put(std::string_view), once to count and once to
// copy, and must put the same pieces both times. One resize of out rather
// than a growth check per piece, and the fixed pieces copied inline.
template <class Text, class Pieces>
void WriteInOnePiece(Text& out, const Pieces& pieces) {
  std::size_t size = 0;
  pieces([&size](std::string_view piece) { size += piece.size(); });
  out.resize(size);
  char* at = out.data();
  // An empty piece may be a view of nothing, which memcpy must not be given.
  pieces([&at](std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  });
}

}  // namespace web
