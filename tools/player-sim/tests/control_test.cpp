// control_test.cpp: player-sim's control interface under /_sim/: state, command log, failures on demand.
#include "sim_process.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace simtest {
namespace {

// Drives the control interface together with the player interface it steers: tests load a state,
// arm failures or send commands on one side and read the effect on the other. GoogleTest builds
// the fixture anew for each test, so every test has its own simulator process and no state, log
// entry or armed failure carries over. sim_ must stay declared before client_, whose initialiser
// asks it for the port.
class PlayerSimControlTest : public ::testing::Test {
 protected:
  SimProcess sim_;
  SimClient client_{sim_.port()};
};

std::string Text(const json::value& v) { return json::serialize(v); }

TEST_F(PlayerSimControlTest, StateIsReplacedAndListedVerbatim) {
  // The video entries include a repeated id, a bare number, records with fields left out and a
  // progress that is text. frozen is false, so the passing of time must leave such entries
  // unchanged as well.
  json::value odd = json::parse(R"({
    "videos": [
      {"id":"x","display":null,"title":"no metadata","progress":1,"duration":10,"buffered":2,"volume":5,"paused":true},
      {"id":"x","title":"same id again"},
      42,
      {"id":"s","paused":false,"progress":"soon"}
    ],
    "displays": ["Only"], "sinks": [{"name":"n","description":"d"}], "sink": null, "frozen": false})");
  Answer put = client_.Put("/_sim/state", odd);
  ASSERT_EQ(put.status, 200u) << put.body;

  EXPECT_EQ(client_.Get("/video/list/").Json(), odd.at("videos"));
  EXPECT_EQ(client_.Get("/display/list/").Json(), odd.at("displays"));
  EXPECT_EQ(client_.Get("/audio/list/").Json(), odd.at("sinks"));
  json::object want = odd.as_object();
  want["volume"] = 80;  // left out, so kept
  EXPECT_EQ(client_.Get("/_sim/state").Json(), want) << client_.Get("/_sim/state").body;

  // Of two records with one id, commands act on the first.
  EXPECT_EQ(client_.Post("/video/close/", json::object{{"id", "x"}}).status, 200u);
  // Closing took out entry 0, so the second record with id "x" has moved to the front.
  EXPECT_EQ(client_.Get("/video/list/").Json().at(0), odd.at("videos").at(1));

  // A sink is chosen by its description and remembered by its name.
  EXPECT_EQ(client_.Post("/audio/change/", json::object{{"sink", "d"}}).status, 200u);
  // The state was loaded with a null sink, so "n" can only come from the change command, which was
  // given the description "d".
  EXPECT_EQ(client_.Get("/_sim/state").Json().at("sink"), "n");

  // What GET gives, PUT takes back.
  json::value whole = client_.Get("/_sim/state").Json();
  EXPECT_EQ(client_.Put("/_sim/state", whole).status, 200u);
  EXPECT_EQ(client_.Get("/_sim/state").Json(), whole);
}

TEST_F(PlayerSimControlTest, StateKeysLeftOutKeepTheirValue) {
  json::value before = client_.Get("/_sim/state").Json();
  ASSERT_EQ(client_.Put("/_sim/state", json::parse(R"({"displays":["A","B","C"],"frozen":true})")).status, 200u);
  json::value after = client_.Get("/_sim/state").Json();
  EXPECT_EQ(after.at("displays"), json::parse(R"(["A","B","C"])"));
  for (auto key : {"sinks", "sink", "volume"}) EXPECT_EQ(after.at(key), before.at(key)) << key;
  // Only the number of videos is compared: the first read came before this PUT froze time, so the
  // progress of a playing video may differ.
  EXPECT_EQ(after.at("videos").as_array().size(), 4u);
}

TEST_F(PlayerSimControlTest, BadStatesAreRefusedWholly) {
  // Time is frozen before the snapshot is taken. Otherwise a playing video could move between
  // reads and fail the comparison below without any refused state having been applied.
  ASSERT_EQ(client_.Put("/_sim/state", json::parse(R"({"frozen":true})")).status, 200u);
  json::value before = client_.Get("/_sim/state").Json();
  const char* cases[] = {
      "not json", "", "[]", R"({"videos":{}})", R"({"displays":"A"})", R"({"sinks":null})",
      R"({"sink":3})", R"({"volume":"x"})", R"({"frozen":1})",
      R"({"videos":[],"colour":"red"})",  // the unknown key must not let videos through
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    Answer answer = client_.Call("PUT", "/_sim/state", body);
    EXPECT_EQ(answer.status, 400u) << answer.body;
    EXPECT_TRUE(answer.Json().is_object() && answer.Json().as_object().contains("error")) << answer.body;
    EXPECT_EQ(client_.Get("/_sim/state").Json(), before);
  }
  // The body "{}" is a JSON object with no bad key, so the method alone is the reason for this
  // refusal.
  EXPECT_EQ(client_.Call("POST", "/_sim/state", "{}").status, 405u);
}

TEST_F(PlayerSimControlTest, LogHoldsCommandsInOrderAndListsOnRequest) {
  client_.Get("/video/list/");
  client_.Call("POST", "/video/pause/", R"({"id":"v1"})", "application/json");
  // This body does not parse, yet the request must still be logged, with null as its body.
  client_.Call("POST", "/video/hide/", "not json", "text/plain");
  client_.Get("/display/list/?x=1");
  // The empty content type given here must appear in the log as null.
  client_.Call("POST", "/video/seek/", R"({"id":"v1","second":3})", "");
  client_.Get("/_sim/state");  // the control interface is not logged

  json::value pause = json::parse(R"({"method":"POST","path":"/video/pause/","body":{"id":"v1"},"content_type":"application/json"})");
  json::value hide = json::parse(R"({"method":"POST","path":"/video/hide/","body":null,"content_type":"text/plain"})");
  json::value seek = json::parse(R"({"method":"POST","path":"/video/seek/","body":{"id":"v1","second":3},"content_type":null})");
  json::value video_list = json::parse(R"({"method":"GET","path":"/video/list/","body":null,"content_type":null})");
  json::value display_list = json::parse(R"({"method":"GET","path":"/display/list/?x=1","body":null,"content_type":null})");

  json::value commands = client_.Get("/_sim/log").Json();
  // Without all=1 the log leaves out the two list requests but keeps the three commands in the
  // order they came.
  EXPECT_EQ(commands, (json::array{pause, hide, seek})) << Text(commands);
  json::value all = client_.Get("/_sim/log?all=1").Json();
  // With all=1 the lists stand among the commands in order of arrival, and the query stays part of
  // the logged path.
  EXPECT_EQ(all, (json::array{video_list, pause, hide, display_list, seek})) << Text(all);

  Answer cleared = client_.Call("DELETE", "/_sim/log");
  // Clearing counts the hidden list entries too: two lists and three commands make 5, not the 3
  // that the plain log shows.
  EXPECT_EQ(cleared.Json(), json::parse(R"({"cleared":5})")) << cleared.body;
  EXPECT_EQ(client_.Get("/_sim/log?all=1").Json(), json::array());
}

TEST_F(PlayerSimControlTest, FailErrorMakesTheNextListAnswersFail) {
  Answer armed = client_.Post("/_sim/fail", json::parse(R"({"count":2})"));
  EXPECT_EQ(armed.Json(), json::parse(R"({"count":2,"mode":"error"})")) << armed.body;

  // This command comes between arming and the first list request. It must neither fail nor use up
  // one of the two failures.
  EXPECT_EQ(client_.Post("/video/pause/", json::object{{"id", "v1"}}).status, 200u) << "commands do not fail";
  struct Case {
    const char* path;
    unsigned want_status;
    bool want_empty;
  } cases[] = {{"/video/list/", 500, true}, {"/audio/list/", 500, true}, {"/display/list/", 200, false}};
  // One count serves all the lists: the video and audio requests use up the 2, so the display list
  // answers normally.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = client_.Get(c.path);
    EXPECT_EQ(answer.status, c.want_status);
    EXPECT_EQ(answer.body.empty(), c.want_empty) << answer.body;
    // A simulated error is a complete HTTP answer, so the connection must stay usable after it.
    EXPECT_TRUE(answer.keep_alive);
  }

  // Both armed failures are spent by now, so the list request after this loop would fail only if a
  // refused body had armed something. The body with mode "slow" has a valid count, so its mode
  // must be checked before anything is armed.
  const char* bad[] = {R"({"count":-1})", R"({"count":"2"})", R"({"count":1.5})", R"({"count":1,"mode":"slow"})",
                       R"({"mode":"hang"})", "[2]", "2"};
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    EXPECT_EQ(client_.Call("POST", "/_sim/fail", body).status, 400u);
  }
  EXPECT_EQ(client_.Get("/video/list/").status, 200u) << "a refused fail must not arm anything";
}

TEST_F(PlayerSimControlTest, FailHangHoldsTheAnswerUntilReleased) {
  ASSERT_EQ(client_.Post("/_sim/fail", json::parse(R"({"count":1,"mode":"hang"})")).status, 200u);
  // The held request needs a connection of its own, since client_ must stay free to send the
  // commands and the release while that answer is outstanding.
  SimClient held(sim_.port());
  // Sending and receiving are separate steps here, so that the test can check for silence in
  // between.
  ASSERT_TRUE(held.Send("GET", "/video/list/"));
  EXPECT_FALSE(held.Readable(500ms)) << "a hanging answer came early";

  // Other connections go on; the one failure is used up.
  EXPECT_EQ(client_.Post("/video/pause/", json::object{{"id", "v1"}}).status, 200u);
  EXPECT_EQ(client_.Get("/display/list/").status, 200u);

  EXPECT_EQ(client_.Post("/_sim/release", json::object{}).Json(), json::parse(R"({"released":1})"));
  std::optional<Answer> late = held.Receive();
  ASSERT_TRUE(late.has_value()) << "held answer never came";
  EXPECT_EQ(late->status, 200u);
  // v1 was paused while this answer was held. The false here and the true on the next request tell
  // a list built on arrival from one built on release.
  EXPECT_EQ(late->Json().at(0).at("paused"), false) << "a held answer is the list as it was when asked";
  EXPECT_EQ(held.Get("/video/list/").Json().at(0).at("paused"), true) << "the held connection goes on";

  // Release also drops failures still pending.
  ASSERT_EQ(client_.Post("/_sim/fail", json::parse(R"({"count":3,"mode":"hang"})")).status, 200u);
  // No answer is held at this point, so the count is 0 although three failures were armed. The
  // next list must answer at once.
  EXPECT_EQ(client_.Post("/_sim/release", json::object{}).Json(), json::parse(R"({"released":0})"));
  EXPECT_EQ(client_.Get("/video/list/").status, 200u);
}

}  // namespace
}  // namespace simtest
