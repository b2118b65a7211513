// drained_read_test.cpp: reads that mark a socket drained after a short
// read, over a real loopback connection: the next read still gets what comes
// later, and a close that came with the last data is never missed, whether
// the socket is watched for the peer's close or not.
#include "web/wire/drained_read.hpp"

#include "support/last_segment.hpp"
#include "support/socket_pair.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace web {
namespace {

using tcp = asio::ip::tcp;
using testing_support::SocketPair;
using namespace std::chrono_literals;

struct Read {
  error_code ec;
  std::string bytes;
};

asio::awaitable<Read> ReadOnce(tcp::socket& socket) {
  char buffer[64];
  auto [ec, n] = co_await socket.async_read_some(Drainable(socket, asio::buffer(buffer)),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return Read{ec, std::string(buffer, n)};
}

// RunFor runs the coroutine on ioc for at most limit: none when it did not
// end by then (a read waiting for an event that never comes).
template <typename T>
std::optional<T> RunFor(asio::io_context& ioc, asio::awaitable<T> coroutine,
                        std::chrono::milliseconds limit = 5s) {
  std::optional<T> result;
  asio::co_spawn(ioc, std::move(coroutine), [&](std::exception_ptr, T value) { result = value; });
  ioc.restart();
  ioc.run_for(limit);
  return result;
}

TEST(DrainedRead, NothingThatArrivesIsMissed) {
  struct Case {
    const char* name;
    bool watched;
    bool close_with_data;  // else the close comes later, on its own
  } cases[] = {
      {"watched, close with the data", true, true},
      {"watched, close later", true, false},
      {"not watched, close with the data", false, true},
      {"not watched, close later", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    SocketPair pair(ioc);
    if (c.watched) {
      ASSERT_TRUE(WatchPeerClose(pair.accepted));
    }
    auto script = [&]() -> asio::awaitable<std::string> {
      std::string seen;
      asio::steady_timer later(ioc);
      if (c.close_with_data) {
        testing_support::SendWithEnd(pair.connected.native_handle(), "first");
      } else {
        asio::write(pair.connected, asio::buffer(std::string_view("first")));
      }
      auto first = co_await ReadOnce(pair.accepted);
      seen += first.bytes;
      if (!c.close_with_data) {
        // The next read is waiting when the rest comes.
        later.expires_after(20ms);
        later.async_wait([&](error_code) {
          testing_support::SendWithEnd(pair.connected.native_handle(), "second");
        });
        auto second = co_await ReadOnce(pair.accepted);
        seen += "|" + second.bytes;
      }
      auto end = co_await ReadOnce(pair.accepted);
      seen += end.ec == asio::error::eof ? "|end" : "|" + end.ec.message();
      co_return seen;
    };
    auto seen = RunFor(ioc, script());
    ASSERT_TRUE(seen) << "a read waited for an event that never came";
    EXPECT_EQ(*seen, c.close_with_data ? "first|end" : "first|second|end");
  }
}

TEST(DrainedRead, AShortReadDrainsOnlyAWatchedSocketWhosePeerHasNotClosed) {
  asio::io_context ioc;
  SocketPair watched(ioc), plain(ioc);
  ASSERT_TRUE(WatchPeerClose(watched.accepted));
  EXPECT_TRUE(WatchPeerClose(watched.accepted)) << "a second call changes nothing";
  asio::write(watched.connected, asio::buffer(std::string_view("a")));
  asio::write(plain.connected, asio::buffer(std::string_view("a")));
  auto both = [&]() -> asio::awaitable<int> {
    co_await ReadOnce(watched.accepted);
    co_await ReadOnce(plain.accepted);
    co_return 0;
  };
  ASSERT_TRUE(RunFor(ioc, both()));
  EXPECT_TRUE(ShortReadDrains(Drainable(watched.accepted, {}).descriptor));
  EXPECT_FALSE(ShortReadDrains(Drainable(plain.accepted, {}).descriptor));

  // Once the reactor has seen the peer's close, reads try again.
  watched.connected.shutdown(tcp::socket::shutdown_send);
  auto end = RunFor(ioc, ReadOnce(watched.accepted));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->ec, asio::error::eof);
  EXPECT_FALSE(ShortReadDrains(Drainable(watched.accepted, {}).descriptor));
}

}  // namespace
}  // namespace web
