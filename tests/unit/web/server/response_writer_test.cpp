// response_writer_test.cpp: a response whose handler broke off midway (it
// called Abort, or threw after the status went out) reaches the client
// visibly unfinished: the bytes written, no last chunk, and the connection
// closed.
#include "web/server/server.hpp"

#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace web {
namespace {

using testing_support::LoopbackServer;
using testing_support::RawClient;

asio::awaitable<void> BreakOff(ResponseWriter& w, const Request& r) {
  std::string_view how = r.path;
  if (how == "/length") w.Header().set(http::field::content_length, "100");
  // "/held" stays under the writer's hold-back; "/length" falls short of
  // its declared length.
  std::string part(how == "/held" || how == "/length" ? 10 : 10000, 'p');
  co_await w.Write(asio::buffer(part));
  if (how != "/held") co_await w.Flush();
  if (how == "/throw") throw std::runtime_error("source failed");
  w.Abort();
}

TEST(ResponseWriterTest, BrokenOffResponsesNeverLookWhole) {
  LoopbackServer server(BreakOff);
  struct Case {
    std::string path;
    std::string framing;  // the header line that frames the body
    std::size_t body_bytes;
  } cases[] = {
      {"/chunked", "Transfer-Encoding: chunked", 10000},
      {"/held", "Transfer-Encoding: chunked", 10},
      {"/length", "Content-Length: 100", 10},
      {"/throw", "Transfer-Encoding: chunked", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(server.port());
    // A second request waits behind the first: it must never get a response.
    client.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = client.ReadUntilClose();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find(c.framing + "\r\n"), std::string::npos) << got.substr(0, 200);
    // A header still held back when the handler broke off says so.
    if (c.path == "/held") {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    }
    EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << "ends like a whole response";
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "the next request got a response";
    std::size_t body = got.size() - got.find("\r\n\r\n") - 4;
    if (c.framing.starts_with("Content-Length")) {
      // The length is not met: only the close tells, and it came.
      EXPECT_EQ(body, c.body_bytes);
    } else {
      EXPECT_GE(body, c.body_bytes);
    }
  }
}

}  // namespace
}  // namespace web
