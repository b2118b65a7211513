// api_test.cpp: the /api relay, driven through an in-memory writer against a
// real loopback upstream, then through the real server.
#include "api.hpp"

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/loopback.hpp"
#include "support/recorder.hpp"
#include "support/scripted_body.hpp"
#include "web/client/client.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::FreePort;
using testing_support::Answer;
using testing_support::FakeUpstream;
using testing_support::Gzip;
using testing_support::MakeRequest;
using testing_support::RecordedRequest;
using testing_support::Recorder;
using testing_support::ScriptedBody;
using testing_support::UpstreamConnection;

// StdoutCapture takes what is written to file descriptor 1 meanwhile.
class StdoutCapture {
 public:
  // Puts a pipe in the place of descriptor 1, so it catches output from any thread and from below
  // stdio as well. Nothing reads the pipe before Take, so what is captured must fit the pipe's
  // buffer; a writer would block once it is full.
  StdoutCapture() {
    // Text buffered earlier belongs to the real stdout; left in the buffer, it would turn up in
    // the capture.
    std::fflush(stdout);
    if (::pipe(fds_) != 0) std::abort();
    saved_ = ::dup(1);
    ::dup2(fds_[1], 1);
    ::close(fds_[1]);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~StdoutCapture() {
    Restore();
    ::close(fds_[0]);
  }
  // Restoring first pushes buffered text into the pipe and closes this process's last write end,
  // so the loop reads what is there and then meets the end. With the read end non-blocking, it
  // also stops if some other holder keeps a write end open. A second call returns an empty string.
  std::string Take() {
    Restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void Restore() {
    // saved_ doubles as the flag: -1 means already restored, so Take followed by the destructor
    // does not restore twice.
    if (saved_ < 0) return;
    // Has to come while descriptor 1 is still the pipe, or the buffered text would go to the real
    // stdout.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  int fds_[2];
  int saved_ = -1;
};

// The base URL is kept outside the test and stays until the next call, so a test sets it before
// its first relay. ParseBaseURL is called here for that effect as well as for its check.
void PointAt(const std::string& url) { ASSERT_TRUE(ParseBaseURL(url)) << url; }

struct Relayed {
  unsigned status = 0;
  std::string body;
  std::vector<std::string> headers;  // names the handler set
  std::string printed;
};

// Runs the handler alone, without a server, and gathers what the browser would see together with
// what was printed. The request is taken by value so that it lives until the handler has finished.
Relayed Relay(testing_support::TestRequest t) {
  StdoutCapture capture;
  Recorder w;
  testing_support::RunHandler(ProxyRequest, w, t.request);
  Relayed out;
  out.status = w.status();
  out.body = w.body;
  for (const auto& f : w.Header()) out.headers.emplace_back(f.name_string());
  out.printed = capture.Take();
  return out;
}

TEST(ProxyRequest, WhatTheUpstreamReceives) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) {
    // X-Upstream is there to be dropped: the handler may set Content-Type and nothing else.
    c.Write(Answer(200, "[]", {{"X-Upstream", "1"}, {"Content-Type", "text/html"}}));
  });
  PointAt(upstream.URL());
  const std::vector<std::pair<std::string, std::string>> browser_headers{
      {"Content-Type", "text/plain"}, {"Cookie", "a=1"}, {"X-Custom", "2"}, {"Accept", "*/*"}};
  // Targets come without /api, since the handler is called directly. They are decoded once,
  // cleaned and encoded again: /a/%2F/b becomes /a///b and then /a/b; /%2E%2E/%2E%2E/y/ stops at
  // the root and gives /y/; /100%2525 decodes to /100%25 and is written as /100%2525 once more. An
  // empty body on POST or PUT is announced with a length of 0, while GET and DELETE announce none.
  struct Case {
    std::string name, method, target, body;
    std::string want_line, want_framing, want_length, want_body;
  } cases[] = {
      {"list", "GET", "/video/list/", "", "GET /video/list/ HTTP/1.1", "none", "", ""},
      {"seek", "POST", "/video/seek/", "{\"id\":3,\"second\":42}", "POST /video/seek/ HTTP/1.1",
       "chunked", "", "{\"id\":3,\"second\":42}"},
      {"POST without body", "POST", "/video/pause/", "", "POST /video/pause/ HTTP/1.1", "length", "0", ""},
      {"PUT without body", "PUT", "/x/", "", "PUT /x/ HTTP/1.1", "length", "0", ""},
      {"root", "GET", "/", "", "GET / HTTP/1.1", "none", "", ""},
      {"query dropped", "GET", "/video/list/?a=1", "", "GET /video/list/ HTTP/1.1", "none", "", ""},
      {"encoded slash", "GET", "/a%2Fb/", "", "GET /a/b/ HTTP/1.1", "none", "", ""},
      {"encoded dot-dot", "GET", "/x/%2E%2E/y", "", "GET /y HTTP/1.1", "none", "", ""},
      {"never above the root", "GET", "/%2E%2E/%2E%2E/y/", "", "GET /y/ HTTP/1.1", "none", "", ""},
      {"doubled slash", "GET", "/a/%2F/b", "", "GET /a/b HTTP/1.1", "none", "", ""},
      {"blank", "GET", "/a%20b", "", "GET /a%20b HTTP/1.1", "none", "", ""},
      {"percent stays literal", "GET", "/100%2525", "", "GET /100%2525 HTTP/1.1", "none", "", ""},
      {"DELETE", "DELETE", "/v/1", "", "DELETE /v/1 HTTP/1.1", "none", "", ""},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Relay(MakeRequest(c.method, c.target, browser_headers, c.body));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "[]");
    EXPECT_EQ(got.headers, std::vector<std::string>{"Content-Type"}) << "no upstream header passes";
    EXPECT_EQ(got.printed, "");
    ASSERT_TRUE(upstream.WaitForRequests(++seen));
    auto sent = upstream.Requests().back();
    EXPECT_EQ(sent.request_line, c.want_line) << c.name;
    EXPECT_EQ(sent.framing, c.want_framing) << c.name;
    EXPECT_EQ(sent.header("Content-Length"), c.want_length) << c.name;
    EXPECT_EQ(sent.body, c.want_body) << c.name;
    EXPECT_EQ(sent.count("Content-Type"), 1) << c.name;
    EXPECT_EQ(sent.header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
    for (const char* browser_only : {"Cookie", "X-Custom", "Accept"}) {
      EXPECT_FALSE(sent.has(browser_only)) << browser_only << " passed on, " << c.name;
    }
  }
}

TEST(ProxyRequest, AnswerIsTheUpstreamsStatusAndBodyAsJSON) {
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
    if (r.target() == "/missing") return (void)c.Write(Answer(404, "404 page not found\n", {{"Content-Type", "text/plain"}}));
    if (r.target() == "/gzip") return (void)c.Write(Answer(200, Gzip("[1,2,3]"), {{"Content-Encoding", "gzip"}}));
    if (r.target() == "/moved") return (void)c.Write(Answer(303, "", {{"Location", "/here"}}));
    if (r.target() == "/temp") return (void)c.Write(Answer(307, "again", {{"Location", "/here"}}));
    if (r.target() == "/empty") return (void)c.Write(Answer(204));
    // Echoes method, target and body, so a followed redirect shows how it was sent: GET /here with
    // nothing after the last blank means that the POST's {} was dropped.
    c.Write(Answer(200, r.method() + " " + r.target() + " " + r.body));
  });
  PointAt(upstream.URL());
  // The same 307 has two outcomes. A GET has no body to send again and is followed to /here; a
  // POST whose body has been streamed cannot be repeated, so its 307 and the body "again" are the
  // answer.
  struct Case {
    std::string name, method, target, body;
    unsigned status;
    std::string want;
  } cases[] = {
      {"404 from upstream", "GET", "/missing", "", 404, "404 page not found\n"},
      {"gzip decoded", "GET", "/gzip", "", 200, "[1,2,3]"},
      {"303 after POST followed as GET", "POST", "/moved", "{}", 200, "GET /here "},
      {"307 after a streamed POST is the answer", "POST", "/temp", "{}", 307, "again"},
      {"307 after GET is followed", "GET", "/temp", "", 200, "GET /here "},
      {"HEAD has no body", "HEAD", "/x", "", 200, ""},
      {"204", "GET", "/empty", "", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Relay(MakeRequest(c.method, c.target, {}, c.body));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.want) << c.name;
    EXPECT_EQ(got.headers, std::vector<std::string>{"Content-Type"}) << c.name;
    EXPECT_EQ(got.printed, "") << c.name;
  }
  // The HEAD request is searched for, not taken from the end, because the 204 case is recorded
  // after it.
  auto head = upstream.Requests();
  bool saw_head = false;
  for (const auto& r : head) saw_head = saw_head || r.request_line == "HEAD /x HTTP/1.1";
  EXPECT_TRUE(saw_head) << "HEAD is relayed as HEAD";
}

TEST(ProxyRequest, FailuresAnswer500AndPrintOneLine) {
  std::atomic<int> hop{0};
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& c) {
    std::string t = r.target();
    if (t == "/closes") return c.Close();
    if (t == "/half-header") {
      c.Write("HTTP/1.1 200 OK\r\nContent-");
      return c.Close();
    }
    if (t.rfind("/loop", 0) == 0) {
      // The limit shows in the numbers: /loop leads to /loop1, and after ten followed redirects
      // /loop10 answers with /loop11. That one is refused, so the printed error names /loop11, a
      // target that was never requested.
      return (void)c.Write(Answer(302, "", {{"Location", "/loop" + std::to_string(++hop)}}));
    }
    c.Write(Answer(200, "ok"));
  });
  const std::string up = upstream.URL();
  const std::string down = "http://127.0.0.1:" + std::to_string(FreePort());
  using Step = ScriptedBody::Step;
  // Each printed line starts with the method, its first letter upper case and the rest lower, so
  // GET prints as Get and the invalid GE T as Ge t, followed by the quoted URL. An empty
  // want_suffix leaves the end of the line unchecked. The scripted body yields {"id" and then
  // fails with connection_reset, as if the browser had gone away.
  struct Case {
    std::string name, base, method, target;
    std::shared_ptr<web::BodyReader> body;  // null: none
    std::string want_prefix, want_suffix;
  } cases[] = {
      {"upstream down", down, "GET", "/video/list/", nullptr,
       "Get \"" + down + "/video/list/\": dial tcp 127.0.0.1:", "connection refused"},
      {"closed before the answer", up, "POST", "/closes", nullptr,
       "Post \"" + up + "/closes\": ", "server closed the connection before answering"},
      {"closed inside the header", up, "GET", "/half-header", nullptr,
       "Get \"" + up + "/half-header\": ", "server closed the connection inside the answer header"},
      {"too many redirects", up, "GET", "/loop", nullptr, "Get \"" + up + "/loop11\": ",
       "stopped after 10 redirects"},
      {"browser body breaks off", up, "POST", "/video/seek/",
       std::make_shared<ScriptedBody>(std::vector<Step>{{"{\"id\"", 0ms}, {"", 0ms, {}, asio::error::connection_reset}}),
       "Post \"" + up + "/video/seek/\": reading the request body: ", ""},
      {"method not a token", up, "GE T", "/x", nullptr, "Ge t \"" + up + "/x\": ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointAt(c.base);
    auto request = MakeRequest("GET", c.target);
    request.request.method = c.method;
    if (c.body) request.request.body = c.body;
    auto started = std::chrono::steady_clock::now();
    auto got = Relay(std::move(request));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_EQ(got.status, 500u) << c.name;
    EXPECT_EQ(got.body, "") << c.name;
    ASSERT_FALSE(got.printed.empty()) << c.name;
    EXPECT_EQ(got.printed.back(), '\n');
    std::string line = got.printed.substr(0, got.printed.size() - 1);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << got.printed;
    EXPECT_EQ(line.substr(0, c.want_prefix.size()), c.want_prefix) << "got: " << line;
    // The system's text for an error may be capitalised, so the line is lowered before the search;
    // the wanted endings are in lower case already.
    std::string lower = line;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.want_suffix), std::string::npos) << "got: " << line;
    if (c.name == "too many redirects") {
      EXPECT_EQ(line.substr(line.size() - c.want_suffix.size()), c.want_suffix);
    }
  }
  // The broken-off browser body left the upstream an unfinished request. The
  // upstream records it once it sees the close, which may come a little later.
  bool unfinished = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !unfinished && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    for (const auto& r : upstream.Requests()) {
      // One case alone uses this target. Its record must hold the bytes that came before the
      // failure and still count as incomplete.
      if (r.target() == "/video/seek/") unfinished = !r.complete && r.body == "{\"id\"";
    }
  }
  EXPECT_TRUE(unfinished);
}

TEST(ProxyRequest, BodyBreakingOffEndsTheAnswerQuietly) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) {
    // Announces 100 bytes and sends 9. The answer keeps its 200 and the partial body, and no error
    // line is printed as it would be for a failure before the header was complete.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id\":1}");
    c.Close();
  });
  PointAt(upstream.URL());
  auto got = Relay(MakeRequest("GET", "/video/list/"));
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "[{\"id\":1}");
  EXPECT_EQ(got.printed, "");
}

// SignallingRecorder tells when the first body bytes reached the browser side.
class SignallingRecorder : public Recorder {
 public:
  asio::awaitable<web::error_code> Write(asio::const_buffer data) override {
    auto ec = co_await Recorder::Write(data);
    // Set after the base class has taken the bytes, so the upstream's script, which polls this
    // flag while the handler runs, sees it once the first part has arrived.
    wrote = true;
    co_return ec;
  }
  std::atomic<bool> wrote{false};
};

TEST(ProxyRequest, StreamsBothWays) {
  std::atomic<bool> waited_out{false};
  // Declared before the upstream, and so destroyed after it, because the upstream's script reads
  // w.wrote.
  SignallingRecorder w;
  FakeUpstream upstream([&](const RecordedRequest&, UpstreamConnection& c) {
    c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n[1,2,3\r\n");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!w.wrote && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Records which way the wait ended: by the first part arriving or by the 5 s running out. A
    // relay that holds data back would still finish, but with this flag set.
    waited_out = !w.wrote;
    c.Write("1\r\n]\r\n0\r\n\r\n");
  });
  PointAt(upstream.URL());
  // The browser's second piece comes only once the upstream holds the first.
  auto body = std::make_shared<ScriptedBody>(std::vector<ScriptedBody::Step>{
      {"{\"link\":", 0ms},
      {"\"x\"}", 0ms, [&] { return upstream.WaitForBody("{\"link\":", 0ms); }},
  });
  auto t = MakeRequest("POST", "/video/open/");
  t.request.body = body;
  testing_support::RunHandler(ProxyRequest, w, t.request);
  EXPECT_FALSE(body->timed_out) << "the browser's body was held back";
  EXPECT_FALSE(waited_out) << "the upstream's first part reached the browser only at the end";
  EXPECT_EQ(w.body, "[1,2,3]");
  EXPECT_GE(w.flushes, 2);
  ASSERT_TRUE(upstream.WaitForRequests(1));
  EXPECT_EQ(upstream.Requests()[0].body, "{\"link\":\"x\"}");
}

TEST(ProxyRequest, SequentialRelaysReuseUpstreamConnections) {
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) { c.Write(Answer(200, r.body)); });
  PointAt(upstream.URL());
  // One io_context serves all ten relays, because a pooled connection's socket stays tied to the
  // context it was opened on.
  asio::io_context ioc;
  for (int i = 0; i < 10; ++i) {
    auto t = MakeRequest(i % 2 ? "POST" : "GET", "/video/list/", {}, i % 2 ? "{}" : "");
    Recorder w;
    testing_support::RunCoroutine(ioc, [&] { return ProxyRequest(w, t.request); });
    ASSERT_EQ(w.status(), 200u);
  }
  EXPECT_LE(upstream.Connections(), 2);
}

TEST(ProxyRequest, ManyConcurrentRelays) {
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
    c.Write(Answer(200, r.target() + " " + r.body));
  });
  PointAt(upstream.URL());
  constexpr int kRelays = 200;
  // Loops of a thread each, as the server's are.
  std::vector<asio::io_context> loops(4);
  // Writers sit behind pointers and the requests are all in place before the first spawn, so
  // growth of a vector moves nothing a running relay refers to.
  std::vector<std::unique_ptr<Recorder>> writers;
  std::vector<testing_support::TestRequest> requests;
  for (int i = 0; i < kRelays; ++i) {
    writers.push_back(std::make_unique<Recorder>());
    requests.push_back(MakeRequest("POST", "/n/" + std::to_string(i), {}, std::to_string(i)));
  }
  StdoutCapture capture;
  // Spawned before the threads start: run returns as soon as a loop has no work, so an empty loop
  // would end at once. With four loops, each gets 50 relays.
  for (int i = 0; i < kRelays; ++i) {
    asio::co_spawn(loops[i % loops.size()], ProxyRequest(*writers[i], requests[i].request), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.Take(), "");
  int good = 0;
  for (int i = 0; i < kRelays; ++i) {
    good += writers[i]->status() == 200 && writers[i]->body == "/n/" + std::to_string(i) + " " + std::to_string(i);
  }
  EXPECT_EQ(good, kRelays);
}

TEST(ProxyRequest, ThroughTheServerShortAnswersLeaveWholeWithALength) {
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& c) {
    if (r.target() == "/short") return (void)c.Write(Answer(200, "[1,2]"));
    if (r.target() == "/long") return (void)c.Write(Answer(200, std::string(5000, 'x')));
    if (r.target() == "/chunked") {
      return (void)c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1,2]\r\n0\r\n\r\n");
    }
    if (r.target() == "/parts") {
      c.Write(sized + "[1,");
      std::this_thread::sleep_for(50ms);
      return (void)c.Write("2]");
    }
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1,");
    c.Close();
  });
  PointAt(upstream.URL());
  testing_support::LoopbackServer server(ProxyRequest);
  struct Case {
    std::string path, want_body, want_length;  // want_length "": chunked
  } cases[] = {
      // Read into the writer's own room, held back, sent with its length.
      {"/short", "[1,2]", "5"},
      // Too long to be held back, or of no known length: streamed.
      {"/long", std::string(5000, 'x'), ""},
      {"/chunked", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = testing_support::Parse(testing_support::Exchange(
        server.port(), "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.want_body);
    EXPECT_EQ(answer.header("Content-Length"), c.want_length);
    EXPECT_EQ(answer.has("Transfer-Encoding"), c.want_length.empty());
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
  }
  {
    // Its first piece goes out before the rest has come, whichever way framed.
    auto answer = testing_support::Parse(testing_support::Exchange(
        server.port(), "GET /parts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "[1,2]");
  }
  // Broken off, what came goes out and the answer never looks whole.
  testing_support::RawClient browser(server.port());
  browser.Send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = browser.ReadUntilClose();
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  // Three bytes went out as one chunk, directly after the header, and no closing zero chunk
  // follows. That missing end is how the browser can tell a broken answer from a whole one.
  EXPECT_TRUE(got.ends_with("\r\n\r\n3\r\n[1,\r\n")) << got;
}

TEST(ProxyRequest, ThroughTheServerTheExchangeOutlivesTheBrowser) {
  std::atomic<bool> answered{false};
  FakeUpstream upstream([&](const RecordedRequest&, UpstreamConnection& c) {
    std::this_thread::sleep_for(200ms);
    answered = c.Write(Answer(200, "late"));
  });
  PointAt(upstream.URL());
  testing_support::LoopbackServer server(ProxyRequest);
  {
    testing_support::RawClient browser(server.port());
    browser.Send("POST /video/play/ HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n{\"id\":1}");
    // Without this wait the browser could be gone before its request had reached the upstream, and
    // there would be no exchange to outlive it.
    ASSERT_TRUE(upstream.WaitForBody("{\"id\":1}"));
  }  // the browser leaves before the answer
  ASSERT_TRUE(upstream.WaitForRequests(1));
  // Nobody waits for the answer any more, yet it is read to its end and its
  // connection pooled.
  const std::string host_port = upstream.URL().substr(std::string_view("http://").size());
  auto& transport = web::Client::Default().transport();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Both are waited for, since the upstream's write comes before the relay has read the answer and
  // returned the connection; checking right after the write could still find none idle.
  while ((!answered || transport.IdleConnections(host_port) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(answered) << "the upstream's answer was still read";
  EXPECT_EQ(transport.IdleConnections(host_port), 1u) << "the first answer was read to its end and pooled";
  // And the next browser's relay takes that connection.
  auto answer = testing_support::Parse(testing_support::Exchange(
      server.port(), "GET /video/list/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "late");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  // Two relays, one connection: the second was served on the one the first had left in the pool.
  EXPECT_EQ(upstream.Connections(), 1);
}

}  // namespace
