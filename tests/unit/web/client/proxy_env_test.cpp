// proxy_env_test.cpp: choosing a proxy from HTTP_PROXY and NO_PROXY, and
// requests going through one (a loopback proxy of our own).
#include "web/client/proxy_env.hpp"

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/scripted_body.hpp"
#include "web/client/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace web {
namespace {

namespace asio = boost::asio;
using testing_support::FreePort;
using testing_support::Answer;
using testing_support::FakeUpstream;
using testing_support::ReadAll;
using testing_support::RecordedRequest;
using testing_support::RunCoroutine;
using testing_support::UpstreamConnection;

std::string Choose(const ProxyConfig& config, const std::string& url) {
  auto chosen = ProxySelector(config).ProxyFor(boost::urls::url(url));
  if (!chosen) return "error: " + chosen.error();
  return *chosen ? std::string(chosen->value().buffer()) : std::string("direct");
}

TEST(ProxySelector, Table) {
  const std::string proxy = "http://127.0.0.1:3128";
  struct Case {
    std::string http_proxy, no_proxy, url, want;
  } cases[] = {
      {"", "", "http://player.test:30124/", "direct"},
      {proxy, "", "http://player.test:30124/", proxy},
      {"127.0.0.1:3128", "", "http://player.test/", "http://127.0.0.1:3128"},
      // Loopback never goes through a proxy.
      {proxy, "", "http://localhost:30124/", "direct"},
      {proxy, "", "http://LOCALHOST:30124/", "direct"},
      {proxy, "", "http://127.0.0.1:30124/", "direct"},
      {proxy, "", "http://127.9.9.9/", "direct"},
      {proxy, "", "http://[::1]:30124/", "direct"},
      {proxy, "", "http://[::ffff:127.0.0.1]/", "direct"},
      // NO_PROXY entries.
      {proxy, "*", "http://player.test/", "direct"},
      {proxy, "player.test", "http://player.test/", "direct"},
      {proxy, "player.test", "http://a.player.test/", "direct"},
      {proxy, "player.test", "http://otherplayer.test/", proxy},
      {proxy, ".player.test", "http://player.test/", proxy},
      {proxy, ".player.test", "http://a.player.test/", "direct"},
      {proxy, "*.player.test", "http://a.player.test/", "direct"},
      {proxy, "PLAYER.test", "http://player.TEST/", "direct"},
      {proxy, "player.test:30124", "http://player.test:30124/", "direct"},
      {proxy, "player.test:30124", "http://player.test:8080/", proxy},
      {proxy, "player.test:80", "http://player.test/", "direct"},
      {proxy, " other.test , player.test ", "http://player.test/", "direct"},
      {proxy, "10.0.0.1", "http://10.0.0.1/", "direct"},
      {proxy, "10.0.0.1", "http://10.0.0.2/", proxy},
      {proxy, "10.0.0.1:8080", "http://10.0.0.1/", proxy},
      {proxy, "10.0.0.0/8", "http://10.20.30.40/", "direct"},
      {proxy, "10.0.0.0/8", "http://11.0.0.1/", proxy},
      {proxy, "10.0.0.0/8", "http://ten.test/", proxy},
      {proxy, "fd00::/8", "http://[fd12::1]/", "direct"},
      {proxy, "[fd00::1]", "http://[fd00::1]/", "direct"},
      {proxy, "10.0.0.0/99", "http://10.0.0.1/", proxy},
      {proxy, ",,", "http://player.test/", proxy},
      // Proxies that cannot be used are errors, not a quiet direct line.
      {"https://127.0.0.1:3128", "", "http://player.test/", "error: unsupported proxy scheme \"https\""},
      {"socks5://127.0.0.1:1080", "", "http://player.test/", "error: unsupported proxy scheme \"socks5\""},
      {"http://", "", "http://player.test/", "error: invalid proxy address \"http://\": no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http_proxy + " | " + c.no_proxy + " | " + c.url);
    EXPECT_EQ(Choose(ProxyConfig{c.http_proxy, c.no_proxy}, c.url), c.want)
        << "HTTP_PROXY=" << c.http_proxy << " NO_PROXY=" << c.no_proxy << " url=" << c.url;
  }
}

// EnvScope sets environment variables for one test and restores them.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (auto [name, value] : vars) ::setenv(name, value, 1);
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyConfig, ReadsUpperCaseFirstThenLowerCase) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string http_proxy, no_proxy;
  } cases[] = {
      {{}, "", ""},
      {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1", ""},
      {{{"http_proxy", "http://b:2"}, {"no_proxy", "x.test"}}, "http://b:2", "x.test"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://b:2"}}, "http://b:2", ""},
      {{{"NO_PROXY", "u.test"}, {"no_proxy", "l.test"}}, "", "u.test"},
  };
  for (const auto& c : cases) {
    EnvScope scope({});
    for (auto [name, value] : c.env) ::setenv(name, value, 1);
    auto config = ProxyConfig::FromEnvironment();
    EXPECT_EQ(config.http_proxy, c.http_proxy);
    EXPECT_EQ(config.no_proxy, c.no_proxy);
  }
}

struct Fetched {
  bool ok = false;
  std::string error;
  unsigned status = 0;
  std::string body;
};

Fetched FetchThrough(Client& client, const std::string& url, asio::io_context& ioc) {
  return RunCoroutine(ioc, [&]() -> asio::awaitable<Fetched> {
    ClientRequest request;
    request.method = "GET";
    request.url = std::make_shared<const boost::urls::url>(url);
    auto answer = co_await client.Do(std::move(request));
    Fetched f;
    if (!answer) {
      f.error = answer.error().Text();
      co_return f;
    }
    f.ok = true;
    f.status = answer->status;
    auto [ec, body] = co_await ReadAll(*answer->body);
    f.body = body;
    co_return f;
  });
}

// ClientFromEnvironment is what Client::Default() builds, but made now, after
// the test set the environment.
Client ClientFromEnvironment() {
  TransportOptions options;
  auto selector = std::make_shared<ProxySelector>(ProxyConfig::FromEnvironment());
  options.proxy = [selector](boost::urls::url_view url) { return selector->ProxyFor(url); };
  return Client(options);
}

TEST(Proxy, RequestsGoThroughTheProxyInAbsoluteForm) {
  FakeUpstream proxy([](const RecordedRequest& r, UpstreamConnection& c) {
    c.Write(Answer(200, "via proxy " + r.target()));
  });
  std::string proxy_url = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port());
  EnvScope env({{"HTTP_PROXY", proxy_url.c_str()}, {"NO_PROXY", "skip.test"}});
  Client client = ClientFromEnvironment();
  asio::io_context ioc;
  // The player host's name is never looked up: the proxy gets it.
  auto f = FetchThrough(client, "http://player.test:30124/video/list/?x=1", ioc);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.body, "via proxy http://player.test:30124/video/list/?x=1");
  ASSERT_TRUE(proxy.WaitForRequests(1));
  auto got = proxy.Requests()[0];
  EXPECT_EQ(got.request_line, "GET http://player.test:30124/video/list/?x=1 HTTP/1.1");
  EXPECT_EQ(got.header("Host"), "player.test:30124");
  EXPECT_EQ(got.header("Proxy-Authorization"), "Basic dXNlcjpwYSBzcw==");  // user:pa ss

  // Connections to the proxy are pooled like any other.
  ASSERT_TRUE(FetchThrough(client, "http://other.test/", ioc).ok);
  EXPECT_EQ(proxy.Connections(), 1);
}

TEST(Proxy, LoopbackAndExceptionsGoDirect) {
  FakeUpstream proxy([](const RecordedRequest&, UpstreamConnection& c) { c.Write(Answer(200, "proxy")); });
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) { c.Write(Answer(200, "direct")); });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  EnvScope env({{"http_proxy", proxy_url.c_str()}});
  Client client = ClientFromEnvironment();
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    asio::io_context ioc;
    auto f = FetchThrough(client, "http://" + host + ":" + std::to_string(upstream.port()) + "/", ioc);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.body, "direct");
  }
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(Proxy, UnreachableProxyIsAConnectError) {
  // A port where nothing listens.
  std::string port = std::to_string(FreePort());
  std::string proxy_url = "http://127.0.0.1:" + port;
  EnvScope env({{"HTTP_PROXY", proxy_url.c_str()}});
  Client client = ClientFromEnvironment();
  asio::io_context ioc;
  auto f = FetchThrough(client, "http://player.test:30124/x", ioc);
  ASSERT_FALSE(f.ok);
  std::string want = "Get \"http://player.test:30124/x\": proxyconnect tcp: dial tcp 127.0.0.1:" + port + ": connect: ";
  EXPECT_EQ(f.error.substr(0, want.size()), want) << f.error;
}

// A thread remembers where its last requests went: two clients sending to
// the same host, one through a proxy and one direct, must each keep their way.
TEST(Proxy, EachClientKeepsItsOwnWayToAHost) {
  FakeUpstream proxy([](const RecordedRequest&, UpstreamConnection& c) { c.Write(Answer(200, "proxy")); });
  FakeUpstream upstream([](const RecordedRequest&, UpstreamConnection& c) { c.Write(Answer(200, "direct")); });
  TransportOptions via_proxy;
  auto proxy_url = boost::urls::url("http://127.0.0.1:" + std::to_string(proxy.port()));
  via_proxy.proxy = [proxy_url](boost::urls::url_view) {
    return boost::system::result<std::optional<boost::urls::url>, std::string>(proxy_url);
  };
  Client proxied(via_proxy), direct;
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/";
  asio::io_context ioc;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(FetchThrough(proxied, url, ioc).body, "proxy");
    EXPECT_EQ(FetchThrough(direct, url, ioc).body, "direct");
  }
}

}  // namespace
}  // namespace web
