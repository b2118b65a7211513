// drained_read.cpp: the draining read, and the reactor's private state it
// needs: the events a socket is registered for, the events last taken for
// it, and the reactor's epoll descriptor.
#include "web/wire/drained_read.hpp"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/version.hpp>

#include <sys/epoll.h>

#include <cstdint>
#include <type_traits>

static_assert(BOOST_ASIO_VERSION == 102600,
              "drained reads know the epoll reactor of Asio 1.26: check its start_op, "
              "perform_io and descriptor_state before moving to another version");
#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "drained reads need Asio's epoll reactor"
#endif

namespace web {

namespace {

namespace detail = boost::asio::detail;
using Reactor = detail::epoll_reactor;
using Descriptor = std::remove_pointer_t<Reactor::per_descriptor_data>;
using Socket = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;

// Protected members, through a class derived from theirs.
struct SocketAccess : Socket {
  static Descriptor* Of(Socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation().reactor_data_;
  }
};
struct OperationAccess : detail::scheduler_operation {
  // The events last taken for a descriptor: the reactor keeps them in the
  // descriptor's operation until the next ones.
  static unsigned int LastEvents(const Descriptor* descriptor) {
    // A C-style cast is what converts to a private base.
    auto* operation = (const detail::scheduler_operation*)descriptor;
    return operation->*(&OperationAccess::task_result_);
  }
};

// Private members, through explicit instantiation, which the language
// exempts from access checking: the friend it defines hands out the pointer.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend constexpr typename Tag::type Get(Tag) { return Member; }
};
struct RegisteredEvents {
  using type = std::uint32_t Descriptor::*;
  friend constexpr type Get(RegisteredEvents);
};
struct TryFirst {
  using type = bool (Descriptor::*)[Reactor::max_ops];
  friend constexpr type Get(TryFirst);
};
struct DescriptorReactor {
  using type = Reactor* Descriptor::*;
  friend constexpr type Get(DescriptorReactor);
};
struct EpollDescriptor {
  using type = int Reactor::*;
  friend constexpr type Get(EpollDescriptor);
};
template struct Expose<RegisteredEvents, &Descriptor::registered_events_>;
template struct Expose<TryFirst, &Descriptor::try_speculative_>;
template struct Expose<DescriptorReactor, &Descriptor::reactor_>;
template struct Expose<EpollDescriptor, &Reactor::epoll_fd_>;

}  // namespace

bool WatchPeerClose(asio::ip::tcp::socket& socket) {
  Descriptor* descriptor = SocketAccess::Of(socket);
  if (descriptor == nullptr) return false;
  std::uint32_t& registered = descriptor->*Get(RegisteredEvents{});
  if (registered == 0) return false;  // not in the reactor's epoll set
  if ((registered & EPOLLRDHUP) != 0) return true;
  // The reactor only ever adds to these events, so the flag stays.
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = descriptor;
  Reactor* reactor = descriptor->*Get(DescriptorReactor{});
  if (epoll_ctl(reactor->*Get(EpollDescriptor{}), EPOLL_CTL_MOD, socket.native_handle(), &event) != 0) {
    return false;
  }
  registered = event.events;
  return true;
}

DrainingBuffer Drainable(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer) {
  return DrainingBuffer(buffer, SocketAccess::Of(socket));
}

bool QuietSinceDrained(asio::ip::tcp::socket& socket) {
  const Descriptor* descriptor = SocketAccess::Of(socket);
  if (descriptor == nullptr) return false;
  if ((descriptor->*Get(RegisteredEvents{}) & EPOLLRDHUP) == 0) return false;
  // Cleared by a draining read, set again by the next event for reading.
  return !(descriptor->*Get(TryFirst{}))[Reactor::read_op];
}

bool ShortReadDrains(const void* record) {
  const auto* descriptor = static_cast<const Descriptor*>(record);
  if (descriptor == nullptr) return false;
  // Without the flag, a close that came with the data would go unseen.
  if ((descriptor->*Get(RegisteredEvents{}) & EPOLLRDHUP) == 0) return false;
  // A close seen is still to be read; data or a close that came after the
  // last events were taken has raised events of its own.
  return (OperationAccess::LastEvents(descriptor) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

}  // namespace web

namespace boost::asio::detail {

template <>
reactor_op::status reactive_socket_recv_op_base<web::DrainingBuffer>::do_perform(reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  const web::DrainingBuffer& buffer = o->buffers_;
  const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
  if (!socket_ops::non_blocking_recv1(o->socket_, buffer.data(), buffer.size(), o->flags_, stream,
                                      o->ec_, o->bytes_transferred_)) {
    return not_done;
  }
  if (!stream) return done;
  // The end of the stream, or an error: as Asio's own read.
  if (o->bytes_transferred_ == 0) return done_and_exhausted;
  if (o->bytes_transferred_ < buffer.size() && web::ShortReadDrains(buffer.descriptor)) {
    return done_and_exhausted;
  }
  return done;
}

}  // namespace boost::asio::detail
