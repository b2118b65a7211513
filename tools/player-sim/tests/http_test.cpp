// http_test.cpp: player-sim's HTTP side: keep-alive, 100-continue, oversized bodies, malformed requests.
#include "sim_process.hpp"

#include <gtest/gtest.h>

namespace simtest {
namespace {

// Sends hand-written HTTP requests to check how the simulator treats the connection itself: when
// it refuses a body, when it closes and when it keeps going. Each test starts one process; refused
// requests get a connection each, because the simulator closes it afterwards. An ordinary request
// on a new connection then shows that the process still serves others.
TEST(PlayerSimHttp, OversizedBodyGets413AndClose) {
  SimProcess sim;
  // Both bodies come to 1048577 bytes, one more than 1 MiB. The first request sends no body at
  // all, so the header must be enough to refuse it. The second announces chunks of 0x80000 and
  // 0x80001 bytes but sends only 1000 of the latter, so the refusal cannot wait for the chunk to
  // end.
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"announced by Content-Length",
       "POST /video/pause/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"},
      {"chunked, found while reading",
       "POST /video/pause/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n" + std::string(1000, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimClient client(sim.port());
    ASSERT_TRUE(client.SendRaw(c.request));
    std::optional<Answer> answer = client.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 413u);
    EXPECT_EQ(answer->content_type, "application/json");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  SimClient after(sim.port());
  EXPECT_EQ(after.Get("/video/list/").status, 200u);
}

TEST(PlayerSimHttp, MalformedRequestsCloseTheConnectionOnly) {
  SimProcess sim;
  // In turn: no valid request line, a header without a colon, a length that is no number, and a
  // chunk size that is not hexadecimal. Only the close is required, not a particular answer.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /video/list/ HTTP/1.1\r\nHost x\r\n\r\n",
      "POST /video/pause/ HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
      "POST /video/pause/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    SimClient client(sim.port());
    ASSERT_TRUE(client.SendRaw(request));
    EXPECT_TRUE(client.ClosedByPeer());
  }
  SimClient after(sim.port());
  EXPECT_EQ(after.Get("/video/list/").status, 200u);
}

TEST(PlayerSimHttp, KeepsConnectionsAliveAndAnswersExpectContinue) {
  SimProcess sim;
  SimClient client(sim.port());
  // Only the headers go out here. The interim 100 must arrive before the 11 bytes of the body are
  // sent.
  ASSERT_TRUE(client.SendRaw(
      "POST /video/pause/ HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<Answer> go_on = client.Receive();
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100u);
  ASSERT_TRUE(client.SendRaw(R"({"id":"v1"})"));
  std::optional<Answer> done = client.Receive();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200u) << done->body;

  for (int i = 0; i < 3; ++i) {
    Answer answer = client.Get("/audio/list/");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.keep_alive);
  }
  // The same connection has served four requests by now; this header asks for it to end after the
  // fifth.
  ASSERT_TRUE(client.SendRaw("GET /display/list/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::optional<Answer> last = client.Receive();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 200u);
  EXPECT_FALSE(last->keep_alive);
  EXPECT_TRUE(client.ClosedByPeer());
}

}  // namespace
}  // namespace simtest
