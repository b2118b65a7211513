// socket_write_test.cpp: WriteNow and WriteRest over a real loopback
// connection, when the kernel takes everything at once and when it takes
// only part and the rest must wait for the peer to read.
#include "web/wire/socket_write.hpp"

#include "support/scripted_body.hpp"
#include "support/socket_pair.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing_support::RunCoroutine;
using testing_support::SocketPair;

// WriteAll is how the server and the client write: at once, then the rest.
asio::awaitable<std::tuple<error_code, std::size_t>> WriteAll(
    tcp::socket& socket, std::span<const asio::const_buffer> buffers) {
  std::size_t sent = 0;
  error_code ec;
  if (WriteNow(socket, buffers, sent, ec)) co_return std::tuple{ec, sent};
  co_return co_await WriteRest(socket, buffers, sent);
}

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

TEST(WriteAll, EveryByteArrivesInOrderWhetherOrNotTheKernelTakesItAtOnce) {
  struct Case {
    const char* name;
    std::size_t sizes[3];
  } cases[] = {
      {"small, taken at once", {110, 1422, 0}},
      {"larger than any socket buffer", {300, 24 << 20, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    SocketPair pair(ioc);
    std::string parts[3] = {Pattern(c.sizes[0], 'a'), Pattern(c.sizes[1], 'b'),
                            Pattern(c.sizes[2], 'c')};
    std::string expected = parts[0] + parts[1] + parts[2];
    std::string received;
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer fill up
      received.resize(expected.size());
      error_code ec;
      asio::read(pair.accepted, asio::buffer(received), ec);
      EXPECT_FALSE(ec) << ec.message();
    });
    auto [ec, n] = RunCoroutine(ioc, [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      std::array<asio::const_buffer, 3> buffers{asio::buffer(parts[0]), asio::buffer(parts[1]),
                                                asio::buffer(parts[2])};
      co_return co_await WriteAll(pair.connected, buffers);
    });
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, expected.size());
    EXPECT_TRUE(received == expected);
  }
}

TEST(WriteAll, PeerThatClosedGivesAnError) {
  asio::io_context ioc;
  SocketPair pair(ioc);
  pair.accepted.close();
  std::string big(8 << 20, 'x');
  auto [ec, n] = RunCoroutine(ioc, [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    std::array<asio::const_buffer, 1> buffers{asio::buffer(big)};
    // The first write may still be taken before the reset arrives.
    auto first = co_await WriteAll(pair.connected, buffers);
    if (std::get<0>(first)) co_return first;
    co_return co_await WriteAll(pair.connected, buffers);
  });
  EXPECT_TRUE(ec);
  EXPECT_LT(n, big.size());
}

}  // namespace
}  // namespace web
