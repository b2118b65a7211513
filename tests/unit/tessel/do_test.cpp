// do_test.cpp: sending built requests with the default client.
#include "tessel/do.hpp"

#include "support/fake_upstream.hpp"
#include "support/recorder.hpp"
#include "support/scripted_body.hpp"
#include "tessel/request.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

namespace asio = boost::asio;
using testing_support::Answer;
using testing_support::FakeUpstream;
using testing_support::Gzip;
using testing_support::ReadAll;
using testing_support::RecordedRequest;
using testing_support::RunCoroutine;
using testing_support::StringBodyReader;
using testing_support::UpstreamConnection;

// Runs Do on an io_context of its own and turns the outcome into one string: "error: " and the
// text, or the status, a blank and the body, with a message in brackets if reading broke off. The
// body is read to its end before Close.
std::string DoNow(std::optional<HTTPRequest> request) {
  asio::io_context ioc;
  return RunCoroutine(ioc, [&]() -> asio::awaitable<std::string> {
    auto answer = co_await Do(std::move(request));
    if (!answer) co_return "error: " + answer.error().Text();
    auto [ec, body] = co_await ReadAll(*answer->body);
    answer->Close();
    co_return std::to_string(answer->status) + " " + body + (ec ? " (" + ec.message() + ")" : "");
  });
}

// A method with a blank in it cannot be built into a request, so Request's result is treated like
// the nullopt passed directly.
TEST(Do, WithoutARequestSendsNothing) {
  EXPECT_EQ(DoNow(std::nullopt), "error: no request to send: it could not be built");
  EXPECT_EQ(DoNow(Request({Method("BAD METHOD")})),
            "error: no request to send: it could not be built");
}

// Without modifiers a request can still be built. It fails only on sending, where the message
// shows the method as "Get" and the URL as empty.
TEST(Do, RequestWithoutModifiersFailsForWantOfAScheme) {
  EXPECT_EQ(DoNow(Request()), "error: Get \"\": unsupported protocol scheme \"\"");
}

TEST(Do, SendsWhatTheModifiersDescribe) {
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
    c.Write(Answer(404, Gzip("not here: " + r.body), {{"Content-Encoding", "gzip"}}));
  });
  auto body = std::make_shared<StringBodyReader>("{\"id\":7}");
  auto answer = DoNow(Request({Method("POST"), URL(upstream.URL() + "/video/close/"),
                               Body(Reader(body)), ContentType("application/json")}));
  EXPECT_EQ(answer, "404 not here: {\"id\":7}");  // any status is an answer; gzip decoded
  ASSERT_TRUE(upstream.WaitForRequests(1));
  auto got = upstream.Requests()[0];
  EXPECT_EQ(got.request_line, "POST /video/close/ HTTP/1.1");
  EXPECT_EQ(got.count("Content-Type"), 1);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // The body comes from a reader and goes out in chunks, without a length declared ahead.
  EXPECT_EQ(got.framing, "chunked");
  EXPECT_EQ(got.body, "{\"id\":7}");
}

// DoIntoNow sends request with Do into a result kept here, as the relay
// does, and tells what the result then holds.
std::string DoIntoNow(std::optional<HTTPRequest> request) {
  asio::io_context ioc;
  return RunCoroutine(ioc, [&]() -> asio::awaitable<std::string> {
    // Do fills this object through a reference, so it has to live across the co_await; the
    // coroutine's frame holds it until the string has been made.
    Result answer;
    co_await Do(std::move(request), answer);
    if (!answer) co_return "error: " + answer.error().Text();
    auto [ec, body] = co_await ReadAll(*answer->body);
    answer->Close();
    co_return std::to_string(answer->status) + " " + body + (ec ? " (" + ec.message() + ")" : "");
  });
}

TEST(Do, IntoTheCallersResult) {
  // "/hop/N" redirects to "/hop/N-1" until "/hop/0", which answers.
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
    // Skips the four characters of "GET " and stops at the next blank: "GET /hop/3 HTTP/1.1" gives
    // "/hop/3", from which substr(5) below leaves "3".
    const std::string path = r.request_line.substr(4, r.request_line.find(' ', 4) - 4);
    if (path == "/hop/0") {
      c.Write(Answer(201, "here"));
    } else {
      const int n = std::stoi(path.substr(5));
      c.Write(Answer(302, "away", {{"Location", "/hop/" + std::to_string(n - 1)}}));
    }
  });
  // From "/hop/3" three redirects lead to the answer. From "/hop/11" ten are followed and reach
  // "/hop/1"; its redirect to "/hop/0" would be the eleventh, so it is refused and its target
  // named in the error.
  struct Case {
    std::string name;
    std::optional<HTTPRequest> request;
    std::string want;
  } cases[] = {
      {"no request", std::nullopt, "error: no request to send: it could not be built"},
      {"answered at once", Request({URL(upstream.URL() + "/hop/0")}), "201 here"},
      {"answered after redirects", Request({URL(upstream.URL() + "/hop/3")}), "201 here"},
      {"too many redirects", Request({Method("GET"), URL(upstream.URL() + "/hop/11")}),
       "error: Get \"" + upstream.URL() + "/hop/0\": stopped after 10 redirects"},
      {"no answer", Request({URL("http://127.0.0.1:1/")}), ""},
  };
  // Not const, because each request is moved out of its row.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = DoIntoNow(std::move(c.request));
    // The end of this message depends on how the connection fails, so only its beginning is
    // compared.
    if (c.name == "no answer") {
      EXPECT_TRUE(got.starts_with("error: Get \"http://127.0.0.1:1/\": ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The names go in unordered and in mixed case. They come out in their usual spelling and sorted,
// and the two X-A values stay separate fields in the order they were added, 1 before 3.
TEST(Do, EachHeaderValueIsAFieldOfItsOwn) {
  HTTPRequest r;
  r.Method = "GET";
  r.Header.Add("x-b", "2");
  r.Header.Add("X-A", "1");
  r.Header.Add("x-a", "3");
  r.Header.Add("content-type", "a/b");
  r.Header.Add("accept-encoding", "br");
  auto out = ToClientRequest(std::move(r));
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<boost::beast::http::field> fields;
  for (const auto& f : out.header) {
    got.emplace_back(f.name_string(), f.value());
    fields.push_back(f.name());
  }
  std::vector<std::pair<std::string, std::string>> want{
      {"Accept-Encoding", "br"}, {"Content-Type", "a/b"}, {"X-A", "1"}, {"X-A", "3"}, {"X-B", "2"}};
  EXPECT_EQ(got, want);
  // The client tells fields apart by their known names (its own, Accept-
  // Encoding): each value carries its name's.
  using boost::beast::http::field;
  EXPECT_EQ(fields, (std::vector<field>{field::accept_encoding, field::content_type, field::unknown,
                                        field::unknown, field::unknown}));
}

}  // namespace
}  // namespace tessel
