// cross_origin_test.cpp: the built binary in front of a recording player
// service: requests that a browser marks as sent by another origin's page are
// refused before they reach the route table, everything else is relayed.
#include "support/fake_upstream.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::ChildProcess;
using testing_support::FakeUpstream;
using testing_support::Parse;
using testing_support::RawClient;
using testing_support::RecordedRequest;
using testing_support::UpstreamConnection;

class CrossOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing_support::FreePort();
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUORREL_BINARY, "-i", "127.0.0.1", "-p", std::to_string(port_)});
    ASSERT_TRUE(testing_support::WaitForPort(port_)) << server_->Stderr();
    auto answer = [](const RecordedRequest& r, UpstreamConnection& c) {
      c.Write(Answer(200, r.method() == "HEAD" ? "" : "[]"));
    };
    upstream_ = testing_support::OnPlayerPort(answer, 60s);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "http://" + Host(); }

  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<FakeUpstream> upstream_;
};

TEST_F(CrossOriginTest, OnlyRequestsFromAnotherOriginAreKeptFromThePlayer) {
  const std::string other_port = "http://127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::string method, headers;
    bool relayed;
  } cases[] = {
      // Methods that change nothing always pass.
      {"GET", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.test\r\n", true},
      {"HEAD", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.test\r\n", true},
      {"OPTIONS", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.test\r\n", true},
      // A browser's Sec-Fetch-Site decides.
      {"POST", "Sec-Fetch-Site: same-origin\r\nOrigin: " + Origin() + "\r\n", true},
      {"POST", "Sec-Fetch-Site: none\r\n", true},
      {"POST", "Sec-Fetch-Site: same-site\r\nOrigin: " + other_port + "\r\n", false},
      {"POST", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.test\r\n", false},
      {"PUT", "Sec-Fetch-Site: cross-site\r\n", false},
      {"DELETE", "Sec-Fetch-Site: cross-site\r\n", false},
      {"PATCH", "Sec-Fetch-Site: same-site\r\n", false},
      // Without it, Origin against Host.
      {"POST", "Origin: " + Origin() + "\r\n", true},
      {"POST", "Origin: " + other_port + "\r\n", false},
      {"POST", "Origin: http://evil.test\r\n", false},
      {"POST", "Origin: null\r\n", false},
      {"DELETE", "Origin: " + Origin() + "\r\n", true},
      // Neither: curl, scripts, home automation.
      {"POST", "", true},
      {"PUT", "", true},
      {"DELETE", "", true},
      {"PATCH", "", true},
  };
  std::vector<std::string> want_relayed;
  int row = 0;
  for (const auto& c : cases) {
    std::string path = "/row/" + std::to_string(++row) + "/";
    SCOPED_TRACE(c.method + " " + path + " with " + c.headers);
    std::string body = c.method == "GET" || c.method == "HEAD" ? "" : "{\"id\":1}";
    std::string request = c.method + " /api" + path + " HTTP/1.1\r\nHost: " + Host() + "\r\n" +
                          c.headers + "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    RawClient client(port_);
    client.Send(request);
    auto answer = client.ReadAnswer(10s, c.method == "HEAD");
    auto p = Parse(answer);
    if (c.relayed) {
      want_relayed.push_back(c.method + " " + path + " HTTP/1.1");
      EXPECT_EQ(p.status, 200) << answer;
    } else {
      EXPECT_EQ(p.status, 403) << answer;
      EXPECT_EQ(p.body, "cross-origin request refused\n");
      EXPECT_EQ(p.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  ASSERT_TRUE(upstream_->WaitForRequests(want_relayed.size()));
  // A refusal is answered before any relay could begin, so by now the player
  // service has seen all it ever will of these requests.
  std::vector<std::string> got;
  for (const auto& r : upstream_->Requests()) got.push_back(r.request_line);
  EXPECT_EQ(got, want_relayed);
  EXPECT_EQ(server_->Stdout(), "");
  EXPECT_EQ(server_->Stderr(), "");
}

TEST_F(CrossOriginTest, ARefusalLeavesTheConnectionUsable) {
  // The whole route table is behind the check, static files included; the
  // refused bodies are read away and the next request is served.
  RawClient client(port_);
  for (std::string target : {"/api/video/pause/", "/"}) {
    SCOPED_TRACE(target);
    client.Send("POST " + target + " HTTP/1.1\r\nHost: " + Host() +
                "\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 8\r\n\r\n{\"id\":1}");
    auto p = Parse(client.ReadAnswer());
    EXPECT_EQ(p.status, 403);
    EXPECT_EQ(p.body, "cross-origin request refused\n");
  }
  client.Send("GET /api/video/list/ HTTP/1.1\r\nHost: " + Host() + "\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  auto p = Parse(client.ReadAnswer());
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "[]");
  ASSERT_TRUE(upstream_->WaitForRequests(1));
  auto requests = upstream_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "GET /video/list/ HTTP/1.1");
  EXPECT_FALSE(client.Closed(200ms));
}

}  // namespace
