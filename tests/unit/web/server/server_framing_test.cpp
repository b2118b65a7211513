// Strict request framing: every message whose end two peers could read
// differently is refused, and the connection closed, so nothing can be
// smuggled past the server to a handler or the player service.
#include "web/server/server.hpp"

#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace web {
namespace {

using testing_support::LoopbackServer;
using testing_support::Parse;
using testing_support::RawClient;

// Echo answers with the body it read, or "broken" when reading failed.
asio::awaitable<void> Echo(ResponseWriter& w, const Request& r) {
  // Collects the body until a read gives 0 bytes without an error, which marks its proper end. An
  // error takes the other way out, so "got:" is written only for a body that was read whole.
  std::string body;
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await r.body->ReadSome(asio::buffer(buf));
    if (ec) {
      // This is where the 500 in the table below comes from: the head was sound and the handler
      // started, but the chunked body turned out broken while it was being read.
      w.WriteHeader(500);
      co_await w.Write(asio::buffer(std::string_view("broken")));
      co_return;
    }
    if (n == 0) break;
    body.append(buf, n);
  }
  co_await w.Write(asio::buffer("got:" + body));
}

TEST(ServerFramingTest, AmbiguousMessagesAreRefused) {
  LoopbackServer server(Echo);
  // The head is left open here: each row adds its own fields and the empty line that ends them.
  const std::string h = "POST / HTTP/1.1\r\nHost: x\r\n";
  // The status tells where a message was stopped. A 400 or 501 is given for the head, before any
  // handler runs: 501 for a transfer coding other than a single "chunked", 400 for the rest. A 500
  // is Echo's answer to a bad chunk. The row with a NUL passes the length 29 to the string, as the
  // constructor would otherwise stop at the NUL and lose the remainder of the head.
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"CL and TE", h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE and CL", h + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", h + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"length list", h + "Content-Length: 5, 6\r\n\r\nhello!", 400},
      {"signed length", h + "Content-Length: +5\r\n\r\nhello", 400},
      {"TE identity", h + "Transfer-Encoding: identity\r\n\r\n", 501},
      {"TE xchunked", h + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501},
      {"TE chunked twice", h + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501},
      {"TE gzip chunked", h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"two TE fields", h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunk size sign", h + "Transfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", 500},
      {"chunk size prefix", h + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", 500},
      {"chunk size underscore", h + "Transfer-Encoding: chunked\r\n\r\n5_0\r\nhello\r\n0\r\n\r\n", 500},
      {"chunk size overlong", h + "Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n", 500},
      {"chunk bare LF", h + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 500},
      {"control char in value", h + "X: a\x01b\r\nContent-Length: 0\r\n\r\n", 400},
      {"DEL in value", h + "X: a\x7f" "b\r\nContent-Length: 0\r\n\r\n", 400},
      {"bare CR in value", h + "X: a\rb\r\nContent-Length: 0\r\n\r\n", 400},
      {"space before colon", h + "Content-Length : 5\r\n\r\nhello", 400},
      {"folded line", h + "X: a\r\n b\r\nContent-Length: 0\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400},
      {"HTTP/0.9", "GET /\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"bare LF lines", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"header without colon", h + "NoColon\r\nContent-Length: 0\r\n\r\n", 400},
      {"empty header name", h + ": v\r\nContent-Length: 0\r\n\r\n", 400},
      {"space inside a name", h + "Content Length: 5\r\n\r\nhello", 400},
      {"NUL in value", h + std::string("X: a\0b\r\nContent-Length: 0\r\n\r\n", 29), 400},
      {"length not a number", h + "Content-Length: 5a\r\n\r\nhello", 400},
      {"length overflows", h + "Content-Length: 99999999999999999999999\r\n\r\nhello", 400},
      {"negative length", h + "Content-Length: -1\r\n\r\n", 400},
      {"TE leading comma", h + "Transfer-Encoding: , chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunk size negative", h + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 500},
      {"chunk size after blank", h + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", 500},
      {"chunk longer than its size", h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", 500},
      {"escape cut short", "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"version with leading zero", "GET / HTTP/01.1\r\nHost: x\r\n\r\n", 400},
      {"no version", "GET / \r\nHost: x\r\n\r\n", 400},
      // A differential run against h11 and llhttp found a lone CR before the
      // request line skipped and lengths compared as numbers. A bare CR is
      // refused anywhere in the head.
      {"lone CR before the request line", "\rET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"CR CR LF before the request line", "\r\r\n" + h + "Content-Length: 5\r\n\r\nhello", 400},
      {"bare CR ending the request line", "POST / HTTP/1.1\rHost: x\r\nContent-Length: 0\r\n\r\n", 400},
      {"bare CR in the closing empty line", h + "Content-Length: 0\r\n\r\r\n", 400},
      {"bare CR in a name", h + "Content-Le\rngth: 0\r\n\r\n", 400},
      {"CR CR LF ending a field line", h + "X: a\r\r\nContent-Length: 0\r\n\r\n", 400},
      {"lengths 0 and 0000", h + "Content-Length: 0\r\nContent-Length: 0000\r\n\r\n", 400},
      {"lengths 11 and 011", h + "Content-Length: 11\r\nContent-Length: 011\r\n\r\nhello world", 400},
      {"length list 5, 05", h + "Content-Length: 5, 05\r\n\r\nhello", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a connection of its own, because the server closes it after the refusal.
    RawClient client(server.port());
    client.Send(c.request);
    // A client that sent all it had: nothing it sent may look complete.
    client.ShutdownSend();
    auto answer = client.ReadAnswer();
    auto p = Parse(answer);
    EXPECT_EQ(p.status, c.status) << answer;
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the body begins with "got:". It must not, even when the status is right.
    EXPECT_NE(p.body.rfind("got:", 0), 0u) << "a handler saw the body: " << p.body;
    // Once the end of a message is in doubt, so is the start of the next, and the connection
    // cannot be used again.
    EXPECT_TRUE(client.Closed());
  }
}

TEST(ServerFramingTest, SoundMessagesStillPass) {
  LoopbackServer server(Echo);
  const std::string h = "POST / HTTP/1.1\r\nHost: x\r\n";
  // These rows are the near neighbours of refused ones. "5 , 5" passes because both lengths are
  // written alike, while "5, 05" above does not. A carriage return is refused in the head but is
  // plain data in a body: the four bytes counted by Content-Length: 4 are CR, CR, "a" and CR.
  struct Case {
    std::string name, request, body;
  } cases[] = {
      {"TE case-insensitive", h + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "got:hello"},
      {"chunk extension", h + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n", "got:hello"},
      {"trailer", h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n", "got:hello"},
      {"same length twice", h + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "got:hello"},
      {"same length listed twice", h + "Content-Length: 5 , 5\r\n\r\nhello", "got:hello"},
      {"empty lines before the request line", "\r\n\n\r\n" + h + "Content-Length: 2\r\n\r\nok", "got:ok"},
      {"upper-case absolute form", "POST HTTP://x/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", "got:ok"},
      {"mixed-case absolute form", "POST Http://x/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", "got:ok"},
      {"CR bytes in the body", h + "Content-Length: 4\r\n\r\n\r\ra\r", "got:\r\ra\r"},
      {"obs-text in value", h + "X: caf\xc3\xa9\r\nContent-Length: 2\r\n\r\nok", "got:ok"},
      {"tab in value", h + "X: a\tb\r\nContent-Length: 2\r\n\r\nok", "got:ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.request);
    // The client does not end its sending here, so the server has to find the end of the message
    // from its framing alone and cannot wait for a close.
    auto p = Parse(client.ReadAnswer());
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, c.body);
  }
}

TEST(ServerFramingTest, BodiesArrivingAByteAtATimeAreReadWhole) {
  // Every split of a chunked body and of a known-length one: the parser is
  // offered each new byte with the ones it could not use yet, never the
  // same bytes again without a new one.
  LoopbackServer server(Echo);
  const std::string h = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string requests[] = {
      h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n",
      h + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      h + "Content-Length: 5\r\n\r\nhello",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    // The 4 steps over the empty line that ends the head, so the index is that of the first body
    // byte.
    std::size_t header = request.find("\r\n\r\n") + 4;
    RawClient client(server.port());
    // The head goes out whole; only the body is cut into single bytes.
    client.Send(request.substr(0, header));
    for (std::size_t i = header; i < request.size(); ++i) {
      // The pause gives the server time to read each byte by itself. Without it, the system could
      // join several sends into one read and the splits would not be tried.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      client.Send(request.substr(i, 1));
    }
    auto p = Parse(client.ReadAnswer());
    EXPECT_EQ(p.status, 200);
    // The first and third requests carry "hello". The second is only the closing chunk, whose body
    // is empty, so Echo answers with the bare "got:".
    EXPECT_EQ(p.body, request.ends_with("hello\r\n0\r\nT: 1\r\n\r\n") || request.ends_with("hello")
                          ? "got:hello"
                          : "got:");
  }
}

TEST(ServerFramingTest, AFoldedLineIsFoundWhereverTheReadsSplitTheHead) {
  // The head is searched for folds as it arrives: a fold whose line break
  // and leading blank come in different reads is found all the same.
  LoopbackServer server(Echo);
  // Three forms of fold: a space after a CRLF, a tab after a bare LF, and a blank right after the
  // request line, where there is no field yet to continue.
  const std::string requests[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nX: a\n\tb\r\nContent-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\n Host: x\r\nContent-Length: 0\r\n\r\n",
  };
  for (const auto& request : requests) {
    std::size_t fold = request.find_first_of(" \t", request.find('\n'));
    for (std::size_t split : {fold - 1, fold, fold + 1}) {
      SCOPED_TRACE(request + " split at " + std::to_string(split));
      RawClient client(server.port());
      client.Send(request.substr(0, split));
      // Keeps the two parts from arriving in a single read.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client.Send(request.substr(split));
      auto p = Parse(client.ReadAnswer());
      EXPECT_EQ(p.status, 400);
      // Other faults in the head also give 400, so the text is compared as well: it shows that the
      // search for folds gave the answer and not some later check.
      EXPECT_EQ(p.body, "400 Bad Request: folded header line");
      EXPECT_TRUE(client.Closed());
    }
  }
}

}  // namespace
}  // namespace web
