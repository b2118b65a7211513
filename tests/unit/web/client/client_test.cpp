// client_test.cpp: the client's policy against a real loopback upstream:
// redirects, gzip and the error text.
#include "web/client/client.hpp"

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/recorder.hpp"
#include "support/scripted_body.hpp"
#include "web/client/gzip_body.hpp"
#include "web/client/memory_body.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace web {
namespace {

namespace asio = boost::asio;
using testing_support::FreePort;
using testing_support::Answer;
using testing_support::FakeUpstream;
using testing_support::Gzip;
using testing_support::ReadAll;
using testing_support::RecordedRequest;
using testing_support::RunCoroutine;
using testing_support::StringBodyReader;
using testing_support::UpstreamConnection;

struct Fetched {
  bool ok = false;
  RequestError error;
  unsigned status = 0;
  web::FieldList header;
  std::string body;
  error_code body_error;
};

Fetched FetchNow(Client& client, ClientRequest request) {
  asio::io_context ioc;
  return RunCoroutine(ioc, [&]() -> asio::awaitable<Fetched> {
    Fetched f;
    auto answer = co_await client.Do(std::move(request));
    if (!answer) {
      f.error = answer.error();
      co_return f;
    }
    f.ok = true;
    f.status = answer->status;
    f.header = answer->header;
    std::tie(f.body_error, f.body) = co_await ReadAll(*answer->body);
    co_return f;
  });
}

ClientRequest Make(std::string method, const std::string& url,
                   std::shared_ptr<BodyReader> body = nullptr) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::make_shared<const boost::urls::url>(url);
  r.body = std::move(body);
  r.header.insert("Content-Type", "application/json");
  return r;
}

// Routes answers by the request target: "/NNN/..." redirects with status NNN
// to "/done"; "/chain/N" redirects to "/chain/N+1" until N reaches the
// number in the query ("/chain/0?10"); anything else answers 200 with the
// request's method and body.
void Redirector(const RecordedRequest& r, UpstreamConnection& c) {
  std::string target = r.target();
  if (target.rfind("/chain/", 0) == 0) {
    auto q = target.find('?');
    int n = std::stoi(target.substr(7, q - 7));
    int last = std::stoi(target.substr(q + 1));
    if (n < last) {
      c.Write(Answer(302, "", {{"Location", "/chain/" + std::to_string(n + 1) + target.substr(q)}}));
      return;
    }
  } else if (target.size() > 4 && target[0] == '/' && target[4] == '/' &&
             std::isdigit(static_cast<unsigned char>(target[1]))) {
    c.Write(Answer(std::stoi(target.substr(1, 3)), "moved", {{"Location", "/done"}}));
    return;
  }
  c.Write(Answer(200, r.method() + " " + r.body));
}

TEST(Redirects, MethodAndBodyFollowTheStatus) {
  FakeUpstream upstream(Redirector);
  Client client;
  auto memory = [] { return std::make_shared<MemoryBody>("{\"id\":1}"); };
  auto stream = [] { return std::make_shared<StringBodyReader>("{\"id\":1}"); };
  auto no_body = [] { return std::make_shared<StringBodyReader>("", true); };
  struct Case {
    std::string name, method;
    int status;
    std::shared_ptr<BodyReader> body;
    unsigned want_status;
    std::string want_body;       // the final answer's
    std::string second_framing;  // of the request that followed; "" when none did
  } cases[] = {
      {"303 after POST", "POST", 303, stream(), 200, "GET ", "none"},
      {"301 after POST", "POST", 301, memory(), 200, "GET ", "none"},
      {"302 after PUT", "PUT", 302, memory(), 200, "GET ", "none"},
      {"302 after GET", "GET", 302, nullptr, 200, "GET ", "none"},
      {"303 after HEAD stays HEAD", "HEAD", 303, nullptr, 200, "", "none"},
      {"307 after POST from memory", "POST", 307, memory(), 200, "POST {\"id\":1}", "length"},
      {"308 after PUT from memory", "PUT", 308, memory(), 200, "PUT {\"id\":1}", "length"},
      {"307 after a streamed POST is the answer", "POST", 307, stream(), 307, "moved", ""},
      {"308 after a streamed POST is the answer", "POST", 308, stream(), 308, "moved", ""},
      {"307 after POST without body", "POST", 307, no_body(), 200, "POST ", "length"},
      {"307 after GET", "GET", 307, nullptr, 200, "GET ", "none"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = upstream.URL() + "/" + std::to_string(c.status) + "/from";
    auto f = FetchNow(client, Make(c.method, first, c.body));
    ASSERT_TRUE(f.ok) << c.name << ": " << f.error.Text();
    EXPECT_EQ(f.status, c.want_status) << c.name;
    EXPECT_EQ(f.body, c.want_body) << c.name;
    std::size_t sent = c.second_framing.empty() ? 1 : 2;
    ASSERT_TRUE(upstream.WaitForRequests(seen + sent));
    auto requests = upstream.Requests();
    ASSERT_EQ(requests.size(), seen + sent) << c.name;
    if (sent == 2) {
      const auto& second = requests[seen + 1];
      EXPECT_EQ(second.target(), "/done");
      EXPECT_EQ(second.framing, c.second_framing) << c.name;
      EXPECT_EQ(second.header("Referer"), first) << c.name;
      EXPECT_EQ(second.header("Content-Type"), "application/json") << "same header, " << c.name;
    }
    seen += sent;
  }
}

TEST(Redirects, LocationIsResolvedAgainstTheRequestURL) {
  FakeUpstream other([](const RecordedRequest& r, UpstreamConnection& c) {
    c.Write(Answer(200, "other " + r.target()));
  });
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& c) {
    std::string t = r.target();
    if (t == "/a/b/rel") return (void)c.Write(Answer(302, "", {{"Location", "../c?x=1#frag"}}));
    if (t == "/abs") return (void)c.Write(Answer(301, "", {{"Location", other.URL() + "/there"}}));
    if (t == "/query") return (void)c.Write(Answer(302, "", {{"Location", "?only"}}));
    c.Write(Answer(200, "here " + t));
  });
  Client client;
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/a/b/rel", "here /a/c?x=1"},
      {"/abs", "other /there"},
      {"/query", "here /query?only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = FetchNow(client, Make("GET", upstream.URL() + c.path));
    ASSERT_TRUE(f.ok) << f.error.Text();
    EXPECT_EQ(f.body, c.want) << c.path;
  }
}

TEST(Redirects, StopAfterTen) {
  FakeUpstream upstream(Redirector);
  Client client;
  // Ten redirects are followed: eleven requests, the last answered.
  auto ten = FetchNow(client, Make("GET", upstream.URL() + "/chain/0?10"));
  ASSERT_TRUE(ten.ok) << ten.error.Text();
  EXPECT_EQ(ten.status, 200u);
  ASSERT_TRUE(upstream.WaitForRequests(11));
  // An eleventh redirect answer fails the request, naming where it led.
  auto eleven = FetchNow(client, Make("POST", upstream.URL() + "/chain/0?11"));
  ASSERT_FALSE(eleven.ok);
  EXPECT_EQ(eleven.error.Text(),
            "Post \"" + upstream.URL() + "/chain/11?11\": stopped after 10 redirects");
  EXPECT_EQ(upstream.Requests().size(), 22u);
}

TEST(Redirects, WithoutUsableLocation) {
  FakeUpstream upstream([](const RecordedRequest& r, UpstreamConnection& c) {
    if (r.target() == "/none") return (void)c.Write(Answer(302, "no location"));
    c.Write(Answer(301, "", {{"Location", "http://[bad\"/"}}));
  });
  Client client;
  auto none = FetchNow(client, Make("GET", upstream.URL() + "/none"));
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.status, 302u);
  EXPECT_EQ(none.body, "no location");
  auto bad = FetchNow(client, Make("GET", upstream.URL() + "/bad"));
  ASSERT_FALSE(bad.ok);
  std::string want = "Get \"" + upstream.URL() + "/bad\": failed to parse Location header \"http://[bad\\\"/\": ";
  EXPECT_EQ(bad.error.Text().substr(0, want.size()), want) << bad.error.Text();
}

TEST(Gzip, AskedForAndDecodedWhenTheRequestLeavesItOpen) {
  const std::string json = "[{\"id\":1,\"title\":\"a video\"}]";
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& c) {
    std::string coding = r.target() == "/upper" ? "GZIP" : r.target() == "/br" ? "br" : "gzip";
    c.Write(Answer(200, Gzip(json), {{"Content-Encoding", coding}, {"X-Kept", "1"}}));
  });
  Client client;
  struct Case {
    std::string name, method, path, own_field, own_value;
    bool asked, decoded;
  } cases[] = {
      {"plain GET", "GET", "/", "", "", true, true},
      {"coding in upper case", "GET", "/upper", "", "", true, true},
      {"POST", "POST", "/", "", "", true, true},
      {"other coding is left", "GET", "/br", "", "", true, false},
      {"own Accept-Encoding", "GET", "/", "Accept-Encoding", "gzip", false, false},
      {"own Range", "GET", "/", "Range", "bytes=0-", false, false},
      {"HEAD", "HEAD", "/", "", "", false, false},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Make(c.method, upstream.URL() + c.path);
    if (!c.own_field.empty()) request.header.insert(c.own_field, c.own_value);
    auto f = FetchNow(client, request);
    ASSERT_TRUE(f.ok) << f.error.Text();
    ASSERT_TRUE(upstream.WaitForRequests(++seen));
    auto got = upstream.Requests().back();
    EXPECT_EQ(got.header("Accept-Encoding") == "gzip" && got.count("Accept-Encoding") == 1,
              c.asked || c.own_field == "Accept-Encoding")
        << c.name;
    ASSERT_NE(f.header.Find("X-Kept"), nullptr);
    EXPECT_EQ(f.header.Find("X-Kept")->value(), "1");
    if (c.method == "HEAD") continue;
    if (c.decoded) {
      EXPECT_EQ(f.body, json) << c.name;
      EXPECT_FALSE(f.header.Has(http::field::content_encoding)) << c.name;
      EXPECT_FALSE(f.header.Has(http::field::content_length)) << c.name;
    } else {
      EXPECT_EQ(f.body, Gzip(json)) << c.name;
      EXPECT_TRUE(f.header.Has(http::field::content_encoding)) << c.name;
      EXPECT_TRUE(f.header.Has(http::field::content_length)) << c.name;
    }
  }
}

TEST(Gzip, DamagedCodingBreaksTheBody) {
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) {
    c.Write(Answer(200, Gzip("abcdefghijklmnopqrstuvwxyz").substr(0, 15), {{"Content-Encoding", "gzip"}}));
  });
  Client client;
  auto f = FetchNow(client, Make("GET", upstream.URL() + "/"));
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.body_error, GzipError::truncated) << f.body_error.message();
}

TEST(Errors, TextNamesMethodURLAndCause) {
  // A port where nothing listens.
  const std::string port = std::to_string(FreePort());
  Client client;
  struct Case {
    std::string method, url, want_prefix;
  } cases[] = {
      {"GET", "http://127.0.0.1:" + port + "/video/list/",
       "Get \"http://127.0.0.1:" + port + "/video/list/\": dial tcp 127.0.0.1:" + port + ": connect: "},
      {"POST", "http://127.0.0.1:" + port + "/video/seek/",
       "Post \"http://127.0.0.1:" + port + "/video/seek/\": dial tcp 127.0.0.1:" + port + ": connect: "},
      {"", "", "Get \"\": unsupported protocol scheme \"\""},
      {"M-SEARCH", "http://u:secret@127.0.0.1:" + port + "/#frag",
       "M-search \"http://u:***@127.0.0.1:" + port + "/\": dial tcp "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    ClientRequest request;
    request.method = c.method;
    request.url = std::make_shared<const boost::urls::url>(c.url);
    auto f = FetchNow(client, request);
    ASSERT_FALSE(f.ok);
    std::string text = f.error.Text();
    EXPECT_EQ(text.substr(0, c.want_prefix.size()), c.want_prefix) << "got: " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(Errors, MethodIsWrittenWithItsFirstLetterAsItWas) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET", "Get"}, {"POST", "Post"}, {"DELETE", "Delete"}, {"", "Get"},
      {"post", "post"}, {"pUT", "put"}, {"M-SEARCH", "M-search"}, {"X", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MethodForError(c.in), c.want) << "in: " << c.in;
  }
}

TEST(Errors, QuotingKeepsTheTextOnOneLine) {
  RequestError e{"GET", "http://h/\"a\"\\\r\n", "cause", false};
  EXPECT_EQ(e.Text(), "Get \"http://h/\\\"a\\\"\\\\\\x0d\\x0a\": cause");
}

}  // namespace
}  // namespace web
