// transport_test.cpp: the exchange over real loopback connections: what the
// upstream receives (request line, header lines, framing, body bytes), and
// how answers and broken connections come back. The pool's tests are in
// idle_pool_test.cpp, the holds' and the watch's in keeper_test.cpp.
#include "web/client/transport.hpp"

#include "web/client/keeper.hpp"

#include "support/exchange.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/recorder.hpp"
#include "support/scripted_body.hpp"
#include "web/client/memory_body.hpp"
#include "web/wire/ascii.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace web {
namespace {

namespace asio = boost::asio;
using testing_support::FreePort;
using testing_support::Answer;
using testing_support::AnswerOK;
using testing_support::FakeUpstream;
using testing_support::Fetch;
using testing_support::Fetched;
using testing_support::FetchNow;
using testing_support::Loop;
using testing_support::Make;
using testing_support::ReadAll;
using testing_support::RecordedRequest;
using testing_support::RunCoroutine;
using testing_support::ScriptedBody;
using testing_support::StringBodyReader;
using testing_support::UpstreamConnection;
using namespace std::chrono_literals;


// The raw bytes are compared, so the order of the lines counts as well: Host, the default
// User-Agent, the framing line, the caller's fields as inserted, then Accept-Encoding. A
// User-Agent from the caller replaces the default and keeps its place among the caller's fields,
// as in the PUT case, where it comes after Transfer-Encoding.
TEST(RoundTrip, WritesTheRequestHeaderExactly) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  // The port is known only once the upstream runs, so the Host line can't stand in the table and
  // is put between the request line and want_head.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(upstream.port()) + "\r\n";
  struct Case {
    std::string name, method, target;
    std::shared_ptr<BodyReader> body;
    std::vector<std::pair<std::string, std::string>> fields;
    bool ask_gzip;
    std::string want_head;  // after the request line and Host
  } cases[] = {
      {"fields in order, a query",
       "GET",
       "/video/list/?a=1&b=%20",
       nullptr,
       {{"Content-Type", "application/json"}, {"X-Two", "1"}, {"X-Two", "2"}},
       false,
       "User-Agent: quorrel/0.1\r\nContent-Type: application/json\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n"},
      {"a length and gzip asked for",
       "POST",
       "/x",
       std::make_shared<MemoryBody>("hello world"),
       {{"Content-Type", "text/plain"}},
       true,
       "User-Agent: quorrel/0.1\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"chunked, the caller's agent, framing fields dropped",
       "PUT",
       "/",
       std::make_shared<StringBodyReader>("abc"),
       {{"User-Agent", "mine/2"}, {"Content-Length", "9"}, {"Connection", "close"}},
       false,
       "Transfer-Encoding: chunked\r\nUser-Agent: mine/2\r\nConnection: close\r\n\r\n"},
      {"no body, a zero length", "PATCH", "/p", nullptr, {}, false,
       "User-Agent: quorrel/0.1\r\nContent-Length: 0\r\n\r\n"},
  };
  // The cases share one upstream, so each waits for the running total. The exchanges go one at a
  // time, which makes the last recorded request the one of the current case.
  std::size_t seen = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Make(c.method, upstream.URL() + c.target, c.body);
    for (const auto& [name, value] : c.fields) request.header.insert(name, value);
    auto f = FetchNow(transport, request, c.ask_gzip);
    ASSERT_TRUE(f.ok) << f.error.cause;
    EXPECT_EQ(f.status, 200u);
    EXPECT_EQ(f.body, "ok");
    ASSERT_TRUE(upstream.WaitForRequests(++seen));
    const std::string raw = upstream.Requests().back().raw;
    // The cut keeps the blank line and drops the body: "hello world" isn't part of the comparison.
    // Without a blank line, find gives npos, npos + 4 wraps round to 3, and the comparison fails
    // on a three-byte string.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n") + 4),
              c.method + " " + c.target + " HTTP/1.1\r\n" + host + c.want_head);
  }
}

// The framing depends on what is known before the header goes out. A body of known length gets
// Content-Length, a stream gets chunked. With no body, POST, PUT and PATCH still send a length of
// 0, while the other methods here send no framing line. For GET, HEAD and OPTIONS an empty stream
// counts as no body, which takes a first read to find out; POST sends the same stream chunked.
TEST(RoundTrip, FramingFollowsMethodAndBody) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  using Step = ScriptedBody::Step;
  auto stream = [](std::string s) { return std::make_shared<StringBodyReader>(std::move(s)); };
  // The second argument tells this reader from stream(""), which is empty too: POST over this one
  // sends Content-Length: 0, POST over the other goes chunked with no bytes.
  auto no_body = [] { return std::make_shared<StringBodyReader>("", true); };
  auto memory = [](std::string s) { return std::make_shared<MemoryBody>(std::move(s)); };
  // The only step comes after 400ms, longer than the transport waits for a first read. It must
  // then settle on chunked without knowing whether bytes will follow, so slow("") gives an empty
  // chunked body where stream("") gives no framing at all.
  auto slow = [](std::string s) {
    return std::make_shared<ScriptedBody>(std::vector<Step>{{std::move(s), 400ms, {}, {}}});
  };
  // framing is what the upstream made of the header: "none", "length" or "chunked". length is the
  // text of Content-Length, empty when the field is absent.
  struct Case {
    std::string name, method;
    std::shared_ptr<BodyReader> body;
    std::string framing, length, body_bytes;
  } cases[] = {
      {"GET without body", "GET", nullptr, "none", "", ""},
      {"GET over the no-body stream", "GET", no_body(), "none", "", ""},
      {"GET over an empty stream", "GET", stream(""), "none", "", ""},
      {"GET over a stream", "GET", stream("abc"), "chunked", "", "abc"},
      {"GET over a stream slower than the wait", "GET", slow("late"), "chunked", "", "late"},
      {"GET over a stream that ends after the wait", "GET", slow(""), "chunked", "", ""},
      {"GET over memory", "GET", memory("x"), "length", "1", "x"},
      {"HEAD over an empty stream", "HEAD", stream(""), "none", "", ""},
      {"DELETE without body", "DELETE", nullptr, "none", "", ""},
      {"OPTIONS over an empty stream", "OPTIONS", stream(""), "none", "", ""},
      {"PROPFIND over a stream", "PROPFIND", stream("q"), "chunked", "", "q"},
      {"POST without body", "POST", nullptr, "length", "0", ""},
      {"POST over the no-body stream", "POST", no_body(), "length", "0", ""},
      {"POST over an empty stream", "POST", stream(""), "chunked", "", ""},
      {"POST over a stream", "POST", stream("{\"id\":1}"), "chunked", "", "{\"id\":1}"},
      {"POST over a longer stream (sizes in hex)", "POST", stream(std::string(300, 'z')), "chunked", "",
       std::string(300, 'z')},
      {"POST over empty memory", "POST", memory(""), "length", "0", ""},
      {"POST over memory", "POST", memory("hello"), "length", "5", "hello"},
      {"PUT without body", "PUT", nullptr, "length", "0", ""},
      {"PATCH over the no-body stream", "PATCH", no_body(), "length", "0", ""},
      {"lower-case post is not POST", "post", nullptr, "none", "", ""},
  };
  std::size_t seen = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FetchNow(transport, Make(c.method, upstream.URL() + "/x", c.body));
    ASSERT_TRUE(f.ok) << c.name << ": " << f.error.cause;
    ASSERT_TRUE(upstream.WaitForRequests(++seen));
    auto got = upstream.Requests().back();
    EXPECT_EQ(got.method(), c.method);
    EXPECT_EQ(got.framing, c.framing) << c.name;
    EXPECT_EQ(got.header("Content-Length"), c.length) << c.name;
    // One framing field at most: a request with both, or with one of them twice, could be cut at
    // different places by different receivers.
    EXPECT_EQ(got.count("Content-Length") + got.count("Transfer-Encoding"),
              c.framing == "none" ? 0 : 1)
        << c.name;
    // The body is compared after the upstream has undone the framing, so chunk sizes must be
    // right. The 300-byte stream needs hex 12c if sent as one chunk; a decimal 300 would be read
    // as 768 bytes, and the request would never complete.
    EXPECT_EQ(got.body, c.body_bytes) << c.name;
    EXPECT_TRUE(got.complete);
  }
}

// Host comes from the URL and the framing from the body, whatever the caller set. Passing on the
// length of 99 with a body of 3 bytes would leave the upstream waiting for 96 more, or taking them
// from the next request on the connection. User-Agent is the caller's to set, and is sent once,
// not beside the default.
TEST(RoundTrip, FramingAndHostAreNeverTakenFromTheCaller) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  auto request = Make("POST", upstream.URL() + "/x", std::make_shared<MemoryBody>("abc"));
  request.header.insert("Host", "elsewhere.example");
  request.header.insert("Content-Length", "99");
  request.header.insert("Transfer-Encoding", "chunked");
  request.header.insert("User-Agent", "mine/1");
  auto f = FetchNow(transport, request);
  ASSERT_TRUE(f.ok) << f.error.cause;
  ASSERT_TRUE(upstream.WaitForRequests(1));
  auto got = upstream.Requests()[0];
  EXPECT_EQ(got.count("Host"), 1);
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(got.count("Content-Length"), 1);
  EXPECT_EQ(got.header("Content-Length"), "3");
  EXPECT_FALSE(got.has("Transfer-Encoding"));
  EXPECT_EQ(got.count("User-Agent"), 1);
  EXPECT_EQ(got.header("User-Agent"), "mine/1");
  EXPECT_EQ(got.body, "abc");
}

TEST(RoundTrip, EveryKnownFieldNameIsAToken) {
  // The name of a field Beast knows goes out unchecked: each must be a token.
  using http::field;
  // The loop counts in unsigned because a scoped enum has no increment. It starts one past
  // field::unknown, which stands for names outside Beast's table, and ends with xref, the table's
  // last entry.
  for (auto f = static_cast<unsigned>(field::unknown) + 1; f <= static_cast<unsigned>(field::xref); ++f) {
    const auto name = http::to_string(static_cast<field>(f));
    EXPECT_TRUE(IsToken(std::string_view(name.data(), name.size()))) << name;
  }
}

// A line break in a value would end the field and start another, here X-Injected, and a blank in
// the method would shift the parts of the request line. The transport must turn such requests down
// as a whole instead of cleaning them up.
TEST(RoundTrip, RefusesWhatWouldCorruptTheRequest) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  // An empty field name means that the case sets no field. The value with NUL is built with an
  // explicit length of 3, since the literal alone would end at the NUL and leave a plain "a".
  struct Case {
    std::string name, method, url, field, value, want;
  } cases[] = {
      {"value with CR LF", "GET", upstream.URL() + "/", "X-A", "1\r\nX-Injected: 2",
       "invalid header field value for \"X-A\""},
      {"value with NUL", "GET", upstream.URL() + "/", "X-A", std::string("a\0b", 3),
       "invalid header field value for \"X-A\""},
      {"value with DEL", "GET", upstream.URL() + "/", "X-A", "a\x7f", "invalid header field value for \"X-A\""},
      {"name with a blank", "GET", upstream.URL() + "/", "X A", "1",
       "invalid header field name \"X A\""},
      {"method with a blank", "GE T", upstream.URL() + "/", "", "", "invalid method \"GE T\""},
      {"no scheme", "GET", "", "", "", "unsupported protocol scheme \"\""},
      {"https", "GET", "https://127.0.0.1:1/", "", "", "unsupported protocol scheme \"https\""},
      {"no host", "GET", "http:///x", "", "", "no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest request;
    request.method = c.method;
    request.url = std::make_shared<const boost::urls::url>(c.url);
    if (!c.field.empty()) request.header.insert(c.field, c.value);
    auto f = FetchNow(transport, request);
    EXPECT_FALSE(f.ok) << c.name;
    EXPECT_EQ(f.error.cause, c.want) << c.name;
  }
  // Five of the cases point at this upstream, which would have accepted them: no connection means
  // the checks run before any dialing.
  EXPECT_EQ(upstream.Connections(), 0);
}

TEST(RoundTrip, AHostPlannedAtStartUpIsNotPlannedAgainOnAnyThread) {
  FakeUpstream upstream(AnswerOK);
  std::atomic<int> choices{0};
  TransportOptions options;
  // The proxy function stands in as a counter, being asked each time a host is planned. An empty
  // optional means no proxy, so the requests go straight to the upstream. The counter is atomic
  // because the calls may come from the threads below.
  options.proxy = [&](boost::urls::url_view) -> boost::system::result<std::optional<boost::urls::url>, std::string> {
    ++choices;
    return std::optional<boost::urls::url>();
  };
  Transport transport(options);
  ASSERT_EQ(transport.PlanHost(boost::urls::url(upstream.URL())), std::nullopt);
  EXPECT_EQ(choices, 1);
  for (int i = 0; i < 3; ++i) {
    // Each request runs on a new thread, which has nothing stored from earlier ones, so a plan
    // kept per thread would raise the count. The join at once keeps the requests one after
    // another.
    std::thread([&] { EXPECT_TRUE(FetchNow(transport, Make("GET", upstream.URL() + "/")).ok); }).join();
  }
  EXPECT_EQ(choices, 1) << "the planned host was planned again";
  // Another host (the same server under another name) is planned as it comes.
  const std::string other = "http://localhost:" + std::to_string(upstream.port()) + "/";
  // Plans go by the host as the URL writes it, not by the address it leads to: localhost reaches
  // the same server and port but raises the count to 2.
  EXPECT_TRUE(FetchNow(transport, Make("GET", other)).ok);
  EXPECT_EQ(choices, 2);
}

TEST(RoundTrip, EachTransportSendsItsOwnUserAgent) {
  FakeUpstream upstream(AnswerOK);
  TransportOptions a_options, b_options;
  a_options.user_agent = "agent-a/1";
  b_options.user_agent = "agent-b/2";
  Transport a(a_options), b(b_options);
  // Alternating on one thread, to the same host and port.
  for (Transport* transport : {&a, &b, &a}) {
    auto f = FetchNow(*transport, Make("GET", upstream.URL() + "/"));
    ASSERT_TRUE(f.ok) << f.error.cause;
  }
  ASSERT_TRUE(upstream.WaitForRequests(3));
  auto got = upstream.Requests();
  EXPECT_EQ(got[0].header("User-Agent"), "agent-a/1");
  EXPECT_EQ(got[1].header("User-Agent"), "agent-b/2");
  // The third request returns to the first transport. Header text kept per thread or per host and
  // port, but not per transport, would show here as agent-b/2.
  EXPECT_EQ(got[2].header("User-Agent"), "agent-a/1");
}

TEST(RoundTrip, TabsAndBytesAboveASCIIPassInFieldValues) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  auto request = Make("GET", upstream.URL() + "/");
  // The value holds a tab, a blank, a two-byte UTF-8 letter and a lone 0xff, which isn't valid
  // UTF-8. Field values are thus checked for forbidden control characters and not for their
  // encoding, and the bytes go out unchanged.
  const std::string value = "a\tb \xc3\xa9\xff";
  request.header.insert("X-A", value);
  auto f = FetchNow(transport, request);
  ASSERT_TRUE(f.ok) << f.error.cause;
  ASSERT_TRUE(upstream.WaitForRequests(1));
  EXPECT_EQ(upstream.Requests()[0].header("X-A"), value);
}

TEST(RoundTrip, ConnectionRefusedNamesTheAddress) {
  Transport transport;
  unsigned short port = FreePort();
  auto started = std::chrono::steady_clock::now();
  auto f = FetchNow(transport, Make("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  // A refused connect is known at once, so it must not wait for the connect time limit to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(f.ok);
  std::string want_prefix = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ";
  // rfind with position 0 can match only at the very start, so a result of 0 means that the cause
  // begins with the prefix. The rest is the system's wording, of which only "refused" is asked
  // for.
  EXPECT_EQ(f.error.cause.rfind(want_prefix, 0), 0u) << f.error.cause;
  EXPECT_NE(f.error.cause.find("refused"), std::string::npos) << f.error.cause;
}

TEST(RoundTrip, LocalhostIsResolvedAndConnected) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  auto f = FetchNow(transport, Make("GET", "http://localhost:" + std::to_string(upstream.port()) + "/"));
  ASSERT_TRUE(f.ok) << f.error.cause;
  ASSERT_TRUE(upstream.WaitForRequests(1));
  // The Host line carries the name from the URL, not the address the lookup gave.
  EXPECT_EQ(upstream.Requests()[0].header("Host"), "localhost:" + std::to_string(upstream.port()));
}

TEST(RoundTrip, AKeptLookupThatNoLongerConnectsFailsAsAFreshOne) {
  Transport transport;
  std::string url;
  {
    // The upstream lives only in this block. Once it is gone nothing listens on the port, while
    // the transport outlives it with the kept lookup and perhaps an idle connection.
    FakeUpstream upstream(AnswerOK);
    url = "http://localhost:" + std::to_string(upstream.port()) + "/";
    ASSERT_TRUE(FetchNow(transport, Make("GET", url)).ok);  // the lookup is kept
  }
  auto f = FetchNow(transport, Make("GET", url));
  ASSERT_FALSE(f.ok);
  // Which loopback address localhost gives depends on the machine, so the address between "dial
  // tcp " and "connect:" is left open.
  EXPECT_EQ(f.error.cause.rfind("dial tcp ", 0), 0u) << f.error.cause;
  EXPECT_NE(f.error.cause.find("connect: Connection refused"), std::string::npos) << f.error.cause;
}

TEST(RoundTrip, ConnectGivesUpAfterItsTimeLimit) {
  // A listener whose accept queue is full leaves further connects hanging.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one; getsockname then writes the
  // chosen port back into a, for the fillers and the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  // Nobody accepts, so these connects stay in the queue and fill it. They are non-blocking because
  // those that find it full would otherwise hang the test itself.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  TransportOptions options;
  options.connect_timeout = 300ms;
  Transport transport(options);
  auto started = std::chrono::steady_clock::now();
  auto f = FetchNow(transport, Make("GET", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
  // The time is taken before the clean-up, and the sockets are closed before the skip and the
  // checks, so no way out of the test leaves them open.
  auto took = std::chrono::steady_clock::now() - started;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  // Whether a connect to a full queue hangs is up to the kernel. Where it doesn't, the time limit
  // can't be brought about this way and the test is skipped.
  if (f.ok || f.error.cause.find("i/o timeout") == std::string::npos) {
    GTEST_SKIP() << "this network stack completes connects to a full queue: " << f.error.cause;
  }
  EXPECT_EQ(f.error.cause, "dial tcp 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": i/o timeout");
  // The lower bound leaves 50ms of slack under the 300ms limit for clocks and timers that don't
  // agree exactly. The upper one shows that the set limit ended the wait, not a longer one of the
  // system.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// What counts is whether a final answer header arrived. Before that, a break is an error of the
// whole exchange. After it, the exchange succeeds, the bytes that came are kept, and the break
// shows as the body's error, as with "abc" out of 10 bytes. With neither length nor chunks, the
// close is the body's regular end. The 100 and 103 answers are passed over, leaving the 201 to be
// returned.
TEST(RoundTrip, BrokenAnswersAreErrorsOrShortBodies) {
  struct Case {
    std::string name;
    std::string sent;      // what the upstream writes before closing
    bool ok;               // an answer header arrived
    std::string cause;     // when not
    std::string body;      // when it did
    bool body_error;
  } cases[] = {
      {"closed before answering", "", false, "server closed the connection before answering", "", false},
      {"closed inside the header", "HTTP/1.1 200 OK\r\nContent-Le", false,
       "server closed the connection inside the answer header", "", false},
      {"not HTTP", "HELLO WORLD\r\n\r\n", false, "malformed HTTP answer: ", "", false},
      {"closed inside a sized body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "",
       "abc", true},
      {"closed inside a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, "", "abc", true},
      {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", true, "",
       "all of it", false},
      {"informational answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       true, "", "hi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream([&](const RecordedRequest&, UpstreamConnection& conn) {
      conn.Write(c.sent);
      conn.Close();
    });
    // A new transport for each case starts with an empty pool, so no case meets a connection that
    // an earlier upstream closed.
    Transport transport;
    auto f = FetchNow(transport, Make("GET", upstream.URL() + "/"));
    ASSERT_EQ(f.ok, c.ok) << c.name << ": " << f.error.cause;
    if (!c.ok) {
      // Only the start is compared, since "malformed HTTP answer: " is followed by further detail.
      EXPECT_EQ(f.error.cause.substr(0, c.cause.size()), c.cause) << c.name;
      continue;
    }
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(bool(f.body_error), c.body_error) << c.name << ": " << f.body_error.message();
  }
}

TEST(RoundTrip, HugeAnswerHeaderIsRefused) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& conn) {
    // The value has 1100 * 1024 = 1126400 bytes, above the limit of 1 MiB (1048576), so the header
    // is refused although it is well formed and complete.
    conn.Write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n");
    conn.Close();
  });
  Transport transport;
  auto f = FetchNow(transport, Make("GET", upstream.URL() + "/"));
  ASSERT_FALSE(f.ok);
  EXPECT_EQ(f.error.cause, "answer header larger than 1 MiB");
}

// The length in an answer to HEAD is that of the body a GET would bring, and no bytes follow it.
// Waiting for the 1234 bytes would hang; instead the field is passed on, the body ends at once,
// and the connection is free for the next request.
TEST(RoundTrip, HeadAnswerHasNoBodyWhateverItsLength) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
  });
  Transport transport;
  asio::io_context ioc;
  auto f = RunCoroutine(ioc, [&] { return Fetch(transport, Make("HEAD", upstream.URL() + "/")); });
  ASSERT_TRUE(f.ok) << f.error.cause;
  EXPECT_EQ(f.body, "");
  EXPECT_FALSE(f.body_error);
  EXPECT_EQ(f.header.Value(http::field::content_length), "1234");
  EXPECT_EQ(transport.IdleConnections(), 1u);
}

TEST(RoundTrip, BodyBreakingOffLeavesTheRequestUnfinished) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  // The first step gives five bytes, the second fails with no bytes. By then the header and a
  // chunk are on the way, so the transport can no longer withdraw the request. It can only leave
  // out the closing zero chunk and close the connection, since that chunk would make "part1" look
  // like the whole body.
  auto body = std::make_shared<ScriptedBody>(std::vector<ScriptedBody::Step>{
      {"part1", 0ms, {}, {}},
      {"", 0ms, {}, asio::error::connection_reset},
  });
  auto f = FetchNow(transport, Make("POST", upstream.URL() + "/video/seek/", body));
  ASSERT_FALSE(f.ok);
  // body_failed tells a failure of the caller's body from one of the upstream or the network.
  EXPECT_TRUE(f.error.body_failed);
  EXPECT_EQ(f.error.cause.rfind("reading the request body: ", 0), 0u) << f.error.cause;
  ASSERT_TRUE(upstream.WaitForRequests(1));
  auto got = upstream.Requests()[0];
  EXPECT_EQ(got.framing, "chunked");
  EXPECT_EQ(got.body, "part1");
  EXPECT_FALSE(got.complete) << "the upstream must never see a complete request";
  EXPECT_TRUE(upstream.WaitForClosed(1));
}

TEST(RoundTrip, RequestBodyStreamsWhileItIsRead) {
  FakeUpstream upstream(AnswerOK);
  Transport transport;
  // The second piece is only given once the upstream holds the first: a
  // transport that gathered the body first would never get there.
  auto body = std::make_shared<ScriptedBody>(std::vector<ScriptedBody::Step>{
      {"part1,", 0ms, {}, {}},
      {"part2", 0ms, [&] { return upstream.WaitForBody("part1,", 0ms); }, {}},
  });
  auto f = FetchNow(transport, Make("POST", upstream.URL() + "/x", body));
  ASSERT_TRUE(f.ok) << f.error.cause;
  // The gate in the second step must have opened because the upstream held "part1,", not because
  // the scripted body gave up waiting for it.
  EXPECT_FALSE(body->timed_out);
  ASSERT_TRUE(upstream.WaitForRequests(1));
  EXPECT_EQ(upstream.Requests()[0].body, "part1,part2");
}

TEST(RoundTrip, LargeAnswersArriveWholeAndLeaveTheirConnectionReusable) {
  // A sized body past its buffered bytes is read straight into the reader's
  // buffer, a chunked one in larger reads: both must come out byte for byte
  // and end exactly where the answer ends, so the connection carries the next.
  std::string big(1 << 20, '\0');
  // The letters run a, h, o, v, c and so on. As 7 and 26 share no factor, all 26 come up before
  // the pattern repeats, so a lost or doubled piece shows unless its size is a multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < big.size(); at += 100000) {
    std::size_t n = std::min<std::size_t>(100000, big.size() - at);
    char line[16];
    // snprintf returns the number of characters without the closing NUL, which is the length the
    // string needs. Being an argument, it has filled line before the string's constructor reads
    // it.
    chunked += std::string(line, std::snprintf(line, sizeof line, "%zx\r\n", n));
    chunked += big.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::atomic<int> answered{0};
  FakeUpstream upstream([&](const RecordedRequest&, UpstreamConnection& conn) {
    // Even answers are sized, odd ones chunked, in step with i in the loop below, because the
    // requests come one at a time. A retried request would put the two out of step.
    std::string whole = answered++ % 2 == 0 ? Answer(200, big) : chunked;
    // In pieces, so that the reads meet the body at odd places.
    for (std::size_t at = 0; at < whole.size(); at += 300007) conn.Write(whole.substr(at, 300007));
  });
  Transport transport;
  asio::io_context ioc;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i % 2 == 0 ? "sized" : "chunked");
    auto [ec, body] = RunCoroutine(ioc, [&]() -> asio::awaitable<std::tuple<error_code, std::string>> {
      auto answer = co_await transport.RoundTrip(Make("GET", upstream.URL() + "/big"));
      // When there is no answer, the cause travels in the place of the body, so that the failure
      // message below can show it.
      if (!answer) co_return std::tuple{error_code(asio::error::not_connected), answer.error().cause};
      std::string out;
      std::vector<char> buf(128 * 1024);
      for (;;) {
        auto [rec, n] = co_await answer->body->ReadSome(asio::buffer(buf));
        out.append(buf.data(), n);
        // No error and no bytes is the end of the body. The append comes first, so bytes delivered
        // together with an error are kept.
        if (rec || n == 0) co_return std::tuple{rec, out};
      }
    });
    EXPECT_FALSE(ec) << ec.message() << " " << body.substr(0, 200);
    EXPECT_EQ(body.size(), big.size());
    // Comparing inside EXPECT_TRUE keeps gtest from printing two strings of 1 MiB when they
    // differ.
    EXPECT_TRUE(body == big) << "the body differs from what was sent";
  }
  // All four exchanges used one connection. A body read a byte short or a byte too far would have
  // spoiled the header of the answer after it.
  EXPECT_EQ(upstream.Connections(), 1);
  EXPECT_EQ(transport.IdleConnections(), 1u);
}

TEST(RoundTrip, AnswerBodyStreamsWhileItArrives) {
  // The upstream's script blocks while the coroutine reads, so the two run on different threads
  // and share only these atomics. The reader sets first_read, the script sets waited_out.
  std::atomic<bool> first_read{false}, waited_out{false};
  FakeUpstream upstream([&](const RecordedRequest&, UpstreamConnection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst,\r\n");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!first_read && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // The wait ends either because the reader had the first chunk or because 5 seconds passed;
    // first_read still being false means the latter. The second chunk is sent in both cases, so a
    // transport that holds back the body fails the test instead of hanging it.
    waited_out = !first_read;
    conn.Write("6\r\nsecond\r\n0\r\n\r\n");
  });
  Transport transport;
  asio::io_context ioc;
  std::string got = RunCoroutine(ioc, [&]() -> asio::awaitable<std::string> {
    auto answer = co_await transport.RoundTrip(Make("GET", upstream.URL() + "/"));
    if (!answer) co_return "error: " + answer.error().cause;
    char buf[64];
    auto [ec, n] = co_await answer->body->ReadSome(asio::buffer(buf));
    std::string first(buf, n);
    first_read = true;
    auto [ec2, rest] = co_await ReadAll(*answer->body);
    co_return first + "|" + rest;
  });
  EXPECT_EQ(got, "first,|second");
  EXPECT_FALSE(waited_out) << "the first part reached the reader only after the whole body";
}

TEST(RoundTrip, AnAnswerBeforeTheWholeBodyWinsOverTheFailedSend) {
  // The peer answers each request as soon as its head has come and closes
  // without reading the body: the kernel resets a connection closed with
  // unread bytes, and the client's writes fail.
  FakeUpstream upstream(testing_support::HeadScript{[](const RecordedRequest&, UpstreamConnection& c) {
    c.Write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large");
  }});
  // Each body is made when its case runs: reading uses a body up, and the 16 MiB strings need not
  // all exist at once. The small bodies may fit into the socket buffers before the reset is
  // noticed, while the large ones are still being sent when it comes.
  struct Case {
    std::string name;
    std::function<std::shared_ptr<BodyReader>()> body;
  } cases[] = {
      {"64 KiB with a length", [] { return std::make_shared<MemoryBody>(std::string(64 << 10, 'b')); }},
      {"16 MiB with a length", [] { return std::make_shared<MemoryBody>(std::string(16 << 20, 'b')); }},
      {"64 KiB chunked", [] { return std::make_shared<StringBodyReader>(std::string(64 << 10, 'b')); }},
      {"16 MiB chunked", [] { return std::make_shared<StringBodyReader>(std::string(16 << 20, 'b')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport transport;
    auto f = FetchNow(transport, Make("POST", upstream.URL() + "/upload", c.body()));
    // A failed write isn't the last word: the transport must still look for an answer that has
    // already arrived, and return that in place of the write error.
    ASSERT_TRUE(f.ok) << c.name << ": " << f.error.cause;
    EXPECT_EQ(f.status, 413u);
    EXPECT_EQ(f.body, "too large");
    EXPECT_FALSE(f.body_error) << f.body_error.message();
    // The upstream may still expect the rest of the body on such a connection, and would take the
    // next request's header for body bytes.
    EXPECT_EQ(transport.IdleConnections(), 0u) << "a connection whose request was cut short was pooled";
  }
}

TEST(RoundTrip, APeerThatClosesWithoutAnAnswerStillFailsTheSend) {
  // It closes at once, unread bytes and all: a reset.
  FakeUpstream upstream(testing_support::HeadScript{[](const RecordedRequest&, UpstreamConnection&) {}});
  Transport transport;
  auto f = FetchNow(transport, Make("POST", upstream.URL() + "/upload",
                                    std::make_shared<MemoryBody>(std::string(16 << 20, 'b'))));
  ASSERT_FALSE(f.ok);
  // With no answer to fall back on, the write error itself is reported. body_failed stays false
  // because the socket failed, not the body given by the caller.
  EXPECT_EQ(f.error.cause.rfind("write: ", 0), 0u) << f.error.cause;
  EXPECT_FALSE(f.error.body_failed);
}

TEST(RoundTrip, ManyConcurrentExchangesOnSeveralThreads) {
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
    c.Write(Answer(200, r.body + "!"));
  });
  Transport transport;
  // Loops of a thread each, as the server's are.
  std::vector<asio::io_context> loops(4);
  constexpr int kRequests = 200;
  std::atomic<int> good{0};
  for (int i = 0; i < kRequests; ++i) {
    // i is copied because the coroutine starts only when its loop runs, after this for loop is
    // over. i % 4 gives each loop 50 of the 200 requests.
    asio::co_spawn(loops[i % loops.size()], [&, i]() -> asio::awaitable<void> {
      auto body = std::make_shared<StringBodyReader>("n" + std::to_string(i));
      auto f = co_await Fetch(transport, Make("POST", upstream.URL() + "/", body));
      // Each body is unique and comes back with "!" added, n7 as n7!, so an answer that reached
      // the wrong request isn't counted.
      if (f.ok && f.body == "n" + std::to_string(i) + "!") ++good;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // The threads start only after everything has been spawned, as run returns as soon as its loop
  // has no work left. For the same reason the joins mean that every exchange is over and good is
  // final.
  for (auto& loop : loops) threads.emplace_back([&loop] { loop.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kRequests);
  // However many connections the 200 requests opened to this one host, no more than two stay idle
  // under the default options.
  EXPECT_LE(transport.IdleConnections(), 2u);
}

}  // namespace
}  // namespace web
