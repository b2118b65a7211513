// connection_state.hpp: what a browser connection keeps for its handlers from
// one request to the next. The server owns the slot, a handler fills it (the
// relay keeps its upstream connection there), and neither knows the other's
// types.
#pragma once

#include <memory>

namespace web {

// ConnectionState is whatever a handler keeps with the connection it serves.
// The server destroys it when the connection closes, on the connection's
// event loop.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
};

using ConnectionSlot = std::unique_ptr<ConnectionState>;

}  // namespace web
