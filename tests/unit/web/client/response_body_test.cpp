// response_body_test.cpp: a response's body read off its connection, by a plain
// call for the bytes already there (ReadNow) and by a coroutine for those
// still to come (ReadSome): both give the same bytes, the same end and the
// same failure, and a response read to its end leaves its connection pooled.
#include "web/client/transport.hpp"

#include "support/fake_upstream.hpp"
#include "support/scripted_body.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace web {
namespace {

namespace asio = boost::asio;
using testing_support::FakeUpstream;
using testing_support::RecordedRequest;
using testing_support::RunCoroutine;
using testing_support::UpstreamConnection;
using namespace std::chrono_literals;

// ReadSteps reads body to its end, each read tried with ReadNow first, and
// tells each read as "now:" or "wait:" (which call gave it) and what it
// gave: the bytes, "end" or "error". waits counts the reads ReadNow left to
// ReadSome.
asio::awaitable<std::vector<std::string>> ReadSteps(BodyReader& body, std::atomic<int>& waits) {
  std::vector<std::string> steps;
  char buf[64];
  for (int i = 0; i < 10; ++i) {
    error_code ec;
    std::size_t n = 0;
    std::string how = "now:";
    if (!body.ReadNow(asio::buffer(buf), ec, n)) {
      how = "wait:";
      ++waits;
      std::tie(ec, n) = co_await body.ReadSome(asio::buffer(buf));
    }
    steps.push_back(how + (ec ? "error" : n == 0 ? "end" : std::string(buf, n)));
    // A failed body keeps failing; an ended one keeps ending.
    if (ec && i > 0 && steps[i - 1].ends_with("error")) break;
    if (!ec && n == 0) break;
  }
  co_return steps;
}

TEST(AnswerBody, BufferedBytesComeAtOnceTheRestAfterAWait) {
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    // What the upstream writes, each part once the reader waits for it; none
    // closes the connection.
    std::vector<std::optional<std::string>> parts;
    std::vector<std::string> want;
    bool pooled;
  } cases[] = {
      {"sized, with its header", {sized + "hello"}, {"now:hello", "now:end"}, true},
      {"sized, after its header", {sized, "hello"}, {"wait:hello", "now:end"}, true},
      {"sized, in two parts", {sized + "hel", "lo"}, {"now:hel", "wait:lo", "now:end"}, true},
      {"chunked, in two parts", {chunked + "5\r\nhello\r\n", "5\r\nworld\r\n0\r\n\r\n"},
       {"now:hello", "wait:world", "now:end"}, true},
      // The parser declines a size line cut short: the socket must give more
      // before the bytes are offered again.
      {"chunk size line cut short", {chunked + "5\r", "\nhello\r\n0\r\n\r\n"},
       {"wait:hello", "now:end"}, true},
      {"sized, broken off", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt},
       {"now:abc", "wait:error", "now:error"}, false},
      {"chunked, broken off", {chunked + "3\r\nabc\r\n", std::nullopt},
       {"now:abc", "wait:error", "now:error"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> waits{0};
    FakeUpstream upstream([&](const RecordedRequest&, UpstreamConnection& conn) {
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (waits < static_cast<int>(i) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        if (!c.parts[i]) return conn.Close();
        conn.Write(*c.parts[i]);
      }
    });
    Transport transport;
    asio::io_context ioc;
    auto steps = RunCoroutine(ioc, [&]() -> asio::awaitable<std::vector<std::string>> {
      ClientRequest request;
      request.method = "GET";
      request.url = std::make_shared<const boost::urls::url>(upstream.URL() + "/");
      auto answer = co_await transport.RoundTrip(request, false);
      if (!answer) co_return std::vector<std::string>{"no answer: " + answer.error().cause};
      auto steps = co_await ReadSteps(*answer->body, waits);
      EXPECT_EQ(answer->raw_body->Done(), c.pooled);
      answer->Close();
      co_return steps;
    });
    EXPECT_EQ(steps, c.want);
    EXPECT_EQ(transport.IdleConnections(), c.pooled ? 1u : 0u);
  }
}

}  // namespace
}  // namespace web
