// unbound.hpp: Unbound, the completion token of the transport's own waits,
// which take no cancellation from the caller.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web::detail {

// Unbound gives errors as values and ignores the caller's cancellation: once
// begun, an exchange goes on until a response header comes or the connection
// fails.
inline auto Unbound() {
  namespace asio = boost::asio;
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
}

}  // namespace web::detail
