// The server over a real loopback socket, read byte for byte by a raw client.
#include "web/server/server.hpp"

#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace web {
namespace {

using testing_support::Exchange;
using testing_support::LoopbackServer;
using testing_support::Parse;
using testing_support::RawClient;

// Kept is what the "/kept" handler keeps with its connection: how many
// requests it has seen there. Those destroyed are counted.
std::atomic<int> kept_destroyed{0};
// The connection owns this through the slot that Request::state points to, so its destructor marks
// the moment the server lets the connection's state go. The counter is atomic because the server
// destroys the object while the test's own thread reads the count.
struct Kept : ConnectionState {
  int requests = 0;
  ~Kept() override { ++kept_destroyed; }
};

// Test handler: the path picks the behaviour.
asio::awaitable<void> Behave(ResponseWriter& w, const Request& r) {
  if (r.path == "/kept") {
    // A missing slot is answered in words, so the test fails on a body mismatch instead of the
    // handler dereferencing null.
    if (!r.state) {
      co_await w.Write(asio::buffer(std::string_view("no slot")));
      co_return;
    }
    // The first request on a connection fills the slot, and later ones find it filled. The cast in
    // the next line holds because this handler puts nothing but a Kept there.
    if (!*r.state) *r.state = std::make_unique<Kept>();
    co_await w.Write(asio::buffer(std::to_string(++static_cast<Kept&>(**r.state).requests)));
  } else if (r.path == "/small") {
    w.Header().set(http::field::content_type, "text/plain");
    co_await w.Write(asio::buffer(std::string_view("hello")));
  } else if (r.path == "/large") {
    // More than the writer holds back, so the header has to leave before the handler ends and the
    // answer is chunked.
    std::string big(10000, 'x');
    co_await w.Write(asio::buffer(big));
  } else if (r.path == "/flushed") {
    co_await w.Write(asio::buffer(std::string_view("part")));
    // Forces the header out while the total length is still unknown. That makes the answer chunked
    // although the body is only 8 bytes.
    co_await w.Flush();
    co_await w.Write(asio::buffer(std::string_view("rest")));
  } else if (r.path == "/room" || r.path == "/room-after-copy") {
    // Body bytes read into the writer's own room, in two pieces, as the
    // relay reads a short answer: "/room-after-copy" first writes "he" from
    // memory of its own; "?flush" flushes after the first piece.
    std::string_view first = "hel";
    if (r.path == "/room-after-copy") {
      co_await w.Write(asio::buffer(std::string_view("he")));
      first = "l";
    }
    char own[5];
    // Asks for both pieces at once, so that "lo" can later be placed right behind the first piece:
    // 3 + 2 bytes for "hel", 1 + 2 for "l".
    auto room = w.BufferRoom(first.size() + 2);
    // An empty buffer means the writer has no room to lend. The handler then uses its own five
    // bytes, enough for the whole of "hello", and the same code below serves both cases.
    char* at = room.size() > 0 ? static_cast<char*>(room.data()) : own;
    std::memcpy(at, first.data(), first.size());
    // WriteBuffered returning false means the bytes were not taken as they lie, so they go through
    // the ordinary Write instead. The body comes out the same on either path.
    if (!w.WriteBuffered(asio::buffer(at, first.size()))) co_await w.Write(asio::buffer(at, first.size()));
    if (r.raw_query == "flush") co_await w.Flush();
    std::memcpy(at + first.size(), "lo", 2);
    const auto rest = asio::buffer(at + first.size(), 2);
    if (!w.WriteBuffered(rest)) co_await w.Write(rest);
  } else if (r.path == "/room-refused") {
    // No room for more than is buffered, nor for nothing.
    auto sizes = std::to_string(w.BufferRoom(4097).size()) + "," + std::to_string(w.BufferRoom(0).size());
    co_await w.Write(asio::buffer(sizes));
  } else if (r.path == "/declared") {
    w.Header().set(http::field::content_length, "3");
    co_await w.Write(asio::buffer(std::string_view("abc")));
  } else if (r.path == "/echo") {
    // The prefix shows what was known before reading: a declared length of 0 gives "nobody:",
    // while a chunked body that turns out empty still gives "body:".
    std::string body = r.body->NoBody() ? "nobody:" : "body:";
    // Smaller than the 11 bytes of "hello world", so that body needs at least two reads and the
    // loop has to join them.
    char buf[7];
    for (;;) {
      auto [ec, n] = co_await r.body->ReadSome(asio::buffer(buf));
      // An error keeps the bytes read so far and adds a mark, so a cut-off body can be told from
      // one that ended, which is a read of 0 bytes without an error.
      if (ec) {
        body += "<error>";
        break;
      }
      if (n == 0) break;
      body.append(buf, n);
    }
    co_await w.Write(asio::buffer(body));
  } else if (r.path == "/status") {
    w.WriteHeader(204);
  } else if (r.path == "/missing") {
    w.WriteHeader(404);
  } else if (r.path == "/own-date") {
    w.Header().set(http::field::date, "Thu, 01 Jan 1970 00:00:00 GMT");
  } else if (r.path == "/throw") {
    // Thrown before anything is written, so the status line is still free to become a 500.
    throw std::runtime_error("boom");
  } else {
    // Leaves any body unread.
    co_await w.Write(asio::buffer(std::string(r.method) + " " + std::string(r.path) + " " + std::string(r.raw_query)));
  }
}

class ServerTest : public ::testing::Test {
 protected:
  // Built anew for each test of the fixture, so connections left over from one test do not reach
  // the next.
  LoopbackServer server{Behave};
};

// The expected framing follows from when the header leaves. If the body is still held back when
// the handler returns, its length is known and sent; a flush or a large body forces chunked first.
// HEAD gets the length GET would have, but no body, and 204 gets neither framing header.
TEST_F(ServerTest, FramingOfAnswers) {
  struct Case {
    std::string request;
    int status;
    std::string content_length;  // "" for none
    bool chunked;
    std::string body;
  } cases[] = {
      {"GET /small HTTP/1.1\r\nHost: x\r\n\r\n", 200, "5", false, "hello"},
      {"GET /large HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true, std::string(10000, 'x')},
      {"GET /flushed HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true, "partrest"},
      {"GET /declared HTTP/1.1\r\nHost: x\r\n\r\n", 200, "3", false, "abc"},
      {"GET /room HTTP/1.1\r\nHost: x\r\n\r\n", 200, "5", false, "hello"},
      {"GET /room?flush HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true, "hello"},
      {"GET /room-after-copy HTTP/1.1\r\nHost: x\r\n\r\n", 200, "5", false, "hello"},
      {"GET /room-after-copy?flush HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true, "hello"},
      {"HEAD /room HTTP/1.1\r\nHost: x\r\n\r\n", 200, "5", false, ""},
      {"GET /room-refused HTTP/1.1\r\nHost: x\r\n\r\n", 200, "3", false, "0,0"},
      {"HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n", 200, "5", false, ""},
      {"HEAD /declared HTTP/1.1\r\nHost: x\r\n\r\n", 200, "3", false, ""},
      {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", 204, "", false, ""},
      {"GET /q?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "10", false, "GET /q a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto p = Parse(Exchange(server.port(), c.request));
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.header("Content-Length"), c.content_length);
    EXPECT_EQ(p.header("Transfer-Encoding") == "chunked", c.chunked);
    EXPECT_TRUE(p.has("Date"));
    EXPECT_EQ(p.body, c.body);
  }
}

TEST_F(ServerTest, EachAnswerHasItsOwnStatusLineAndOneDate) {
  // One connection, so one thread writes them all, one after another.
  RawClient c(server.port());
  struct Case {
    std::string path, status_line, date;  // date "": the server's own
  } cases[] = {
      {"/small", "HTTP/1.1 200 OK", ""},
      {"/missing", "HTTP/1.1 404 Not Found", ""},
      {"/own-date", "HTTP/1.1 200 OK", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"/small", "HTTP/1.1 200 OK", ""},
      {"/status", "HTTP/1.1 204 No Content", ""},
      {"/own-date", "HTTP/1.1 200 OK", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"/missing", "HTTP/1.1 404 Not Found", ""},
  };
  std::string first_date;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    c.Send("GET " + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = c.ReadAnswer();
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), k.status_line);
    auto p = Parse(raw);
    int dates = 0;
    // Adds one for each Date header. A server that added its own beside the handler's would make
    // this 2.
    for (const auto& [name, value] : p.headers) dates += name == "Date";
    EXPECT_EQ(dates, 1);
    if (!k.date.empty()) {
      EXPECT_EQ(p.header("Date"), k.date);
    } else {
      EXPECT_TRUE(p.header("Date").ends_with(" GMT")) << p.header("Date");
      // Remembers the first date the server made itself, for the loop below to wait on until it
      // changes. The fixed date from "/own-date" must not get in here, nor show up in the "/small"
      // answer that follows it.
      if (first_date.empty()) first_date = p.header("Date");
    }
  }
  // A second later, the date says so.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    c.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    // Date counts whole seconds, so asking every 50 milliseconds sees a new one well within the
    // three seconds. The early return is the passing way out.
    if (Parse(c.ReadAnswer()).header("Date") != first_date) return;
  }
  ADD_FAILURE() << "the date stayed " << first_date;
}

TEST_F(ServerTest, KeepsConnectionsOpenAndServesInOrder) {
  RawClient c(server.port());
  // Both requests go out before any answer is read, so the second waits in the server's buffer
  // while the first is served. The body "GET /a " ends in a space because the query is empty.
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Parse(c.ReadAnswer()).body, "GET /a ");
  EXPECT_EQ(Parse(c.ReadAnswer()).body, "hello");
  c.Send("GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = Parse(c.ReadAnswer());
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ARequestSentWithTheEndOfSendingIsAnsweredThenClosed) {
  // The requests and the client's half-close arrive as one segment while the
  // server waits for the next request: the connection must still see the
  // close once the answers are out.
  struct Case {
    const char* name;
    std::string requests;
    std::vector<std::string> bodies;
  } cases[] = {
      {"one request", "GET /small HTTP/1.1\r\nHost: x\r\n\r\n", {"hello"}},
      {"two in a row", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET /a ", "hello"}},
      {"a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {"body:abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // This first exchange leaves the connection open and idle, which puts the server in the state
    // the test needs before the requests and the end of sending arrive together.
    client.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Parse(client.ReadAnswer()).body, "hello");
    client.SendWithEnd(c.requests);
    for (const auto& body : c.bodies) EXPECT_EQ(Parse(client.ReadAnswer()).body, body);
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(ServerTest, WhatAHandlerKeepsLastsAsLongAsItsConnection) {
  // The counter belongs to the whole process, so the test compares with its value at the start and
  // expects two more.
  const int destroyed = kept_destroyed;
  {
    RawClient first(server.port()), second(server.port());
    for (int i = 1; i <= 3; ++i) {
      first.Send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(Parse(first.ReadAnswer()).body, std::to_string(i));
    }
    second.Send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Parse(second.ReadAnswer()).body, "1") << "each connection keeps its own";
    EXPECT_EQ(kept_destroyed, destroyed) << "destroyed while its connection was open";
  }
  // Closed by the browser: each connection's state goes with it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server notices the closes in its own time, so the count is polled for up to five seconds.
  // The exact comparison afterwards also catches a state destroyed twice.
  while (kept_destroyed < destroyed + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(kept_destroyed, destroyed + 2);
}

TEST_F(ServerTest, HeaderEndIsFoundWhereverAReadEnds) {
  // Empty lines before the request line are skipped; the blank line that
  // ends the header may be split over two reads anywhere.
  const std::string request = "\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  // The request has 36 bytes, so this tries splits 1 to 35, each on a new connection. They fall
  // inside the leading empty lines, the request line, the Host field and the final blank line.
  for (std::size_t split = 1; split < request.size(); ++split) {
    SCOPED_TRACE(split);
    RawClient c(server.port());
    c.Send(request.substr(0, split));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // two reads, not one
    c.Send(request.substr(split));
    EXPECT_EQ(Parse(c.ReadAnswer()).body, "hello");
  }
}

TEST_F(ServerTest, Http10) {
  // Without a length the end of the body is the close.
  RawClient c(server.port());
  // HTTP/1.0 has no chunked coding, so a body too large to hold back goes out without framing, and
  // the client must read until the close to know it has all 10000 bytes.
  c.Send("GET /large HTTP/1.0\r\n\r\n");
  auto answer = c.ReadUntilClose();
  auto p = Parse(answer);
  EXPECT_EQ(p.status, 200);
  EXPECT_FALSE(p.has("Transfer-Encoding"));
  EXPECT_EQ(p.body.size(), 10000u);

  RawClient k(server.port());
  // In HTTP/1.0 staying open has to be asked for. The second request does not ask, so the
  // connection closes after its answer.
  k.Send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto first = Parse(k.ReadAnswer());
  EXPECT_EQ(first.header("Connection"), "keep-alive");
  k.Send("GET /small HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Parse(k.ReadAnswer()).body, "hello");
  EXPECT_TRUE(k.Closed());
}

TEST_F(ServerTest, RequestBodiesStream) {
  struct Case {
    std::string request, body;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", "body:hello world"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "body:hello world"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "body:"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "nobody:"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "nobody:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Parse(Exchange(server.port(), c.request)).body, c.body);
  }
}

TEST_F(ServerTest, BodyCutOffIsAnError) {
  RawClient c(server.port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort");
  // Ends only the client's sending side. The server sees the body stop after 5 of 100 bytes, yet
  // the answer can still come back on the same connection.
  c.ShutdownSend();
  auto p = Parse(c.ReadUntilClose());
  EXPECT_EQ(p.body, "body:short<error>");
}

TEST_F(ServerTest, UnreadBodyIsDrainedBeforeTheNextRequest) {
  RawClient c(server.port());
  // The handler leaves "hello" unread. Unless the server discards exactly those 5 bytes, the next
  // head would start with "helloGET" and the second answer would be wrong.
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Parse(c.ReadAnswer()).body, "POST /ignore ");
  EXPECT_EQ(Parse(c.ReadAnswer()).body, "hello");
}

TEST_F(ServerTest, ExpectContinue) {
  RawClient c(server.port());
  // The body is held back until the interim answer arrives. That answer is tied to the handler's
  // reading, as the second half shows, so "/echo" brings it about with its first ReadSome.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto interim = c.ReadAnswer();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(Parse(c.ReadAnswer()).body, "body:abc");

  // A handler that never reads: no 100, and the connection closes after the answer.
  RawClient d(server.port());
  d.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto p = Parse(d.ReadAnswer());
  EXPECT_EQ(p.status, 200);
  // The client was never told to send its 3 bytes, so the server cannot know whether what comes
  // next is that body or a new request. Closing settles it.
  EXPECT_EQ(p.header("Connection"), "close");
  EXPECT_TRUE(d.Closed());
}

// After a head that cannot be trusted there is no sure place where the next request begins, so
// each of these answers is followed by a close.
TEST_F(ServerTest, BadRequestsAreAnsweredAndClosed) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"garbage\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nBig: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {std::string(1 << 20, '\n') + "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", 431},  // skipped, still counted
  };
  for (const auto& c : cases) {
    // Two of the requests are over a mebibyte long, so the trace shows just the first 40
    // characters.
    SCOPED_TRACE(c.request.substr(0, 40));
    RawClient client(server.port());
    client.Send(c.request);
    auto p = Parse(client.ReadAnswer());
    EXPECT_EQ(p.status, c.status);
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndCloses) {
  RawClient c(server.port());
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Parse(c.ReadAnswer()).status, 500);
  EXPECT_TRUE(c.Closed());
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {":8080", "", "8080", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"localhost:0", "localhost", "0", ""},
      {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
      {"host", "", "", "address host: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:8080", "", "", "address [::1:8080: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // SplitHostPort returns either a host and port or a ListenError. A row meant to succeed has an
    // empty error text, so an unexpected error fails on this comparison.
    if (auto* e = std::get_if<ListenError>(&r)) {
      EXPECT_EQ(e->text, c.error);
    } else {
      // Catches the opposite case, a row that expects an error but was split all the same. On
      // success the brackets are gone from the host: "[::1]:8080" gives "::1" and "8080".
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(std::get<0>(r).first, c.host);
      EXPECT_EQ(std::get<0>(r).second, c.port);
    }
  }
}

}  // namespace
}  // namespace web
