// player_test.cpp: the player interface of player-sim: lists, each command's effect, error answers, time.
#include "sim_process.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

namespace simtest {
namespace {

// Three videos with numbers that make clamping visible; id 7 is a number, as
// a loaded state may hold, and "12" a string that reads as one. Frozen, so
// that answers are exact.
const char* const kBaseState = R"({
  "frozen": true, "volume": 50,
  "displays": ["Living Room TV", "Projector"],
  "videos": [
    {"id": "a", "display": "Living Room TV", "title": "A", "progress": 100, "duration": 600, "buffered": 130,
     "volume": 50, "paused": false, "metadata": {"thumbnail": "data:,a"}},
    {"id": 7, "display": "Projector", "title": "B", "progress": 0, "duration": 300, "buffered": 30,
     "volume": 50, "paused": true, "metadata": {"thumbnail": "data:,b"}},
    {"id": "12", "display": null, "title": "C", "progress": 590, "duration": 600, "buffered": 600,
     "volume": 50, "paused": true, "metadata": {"thumbnail": "data:,c"}}
  ]})";

// Parses the text anew on each call, so a test can edit its copy into the list it expects without
// touching another's.
json::array BaseVideos() { return json::parse(kBaseState).at("videos").as_array(); }

// Each test has its own simulator, but the cases inside one test share it, so tests with a table
// call LoadBase to return to known records. sim_ is declared first because members are initialised
// in that order and client_ needs the port.
class PlayerSimTest : public ::testing::Test {
 protected:
  // Replaces every key that kBaseState names, which undoes what an earlier case did to the videos,
  // displays or volume. The sinks are not named there and keep their value.
  void LoadBase() { ASSERT_EQ(client_.Put("/_sim/state", json::parse(kBaseState)).status, 200u); }
  json::value Videos() { return client_.Get("/video/list/").Json(); }

  SimProcess sim_;
  SimClient client_{sim_.port()};
};

// Accepts the characters that percent-encoding can produce: the unreserved ones and '%'. It does
// not check that two digits follow a '%'. The cast matters because std::isalnum is undefined for
// negative values.
bool OnlyUnreservedOrEscapes(std::string_view text) {
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '-' || c == '.' || c == '_' || c == '~')) {
      return false;
    }
  }
  return true;
}

TEST_F(PlayerSimTest, DefaultStateHasVideosOnBothDisplaysAndInTheBackground) {
  json::value displays = client_.Get("/display/list/").Json();
  EXPECT_EQ(displays, json::parse(R"(["Living Room TV", "Projector"])"));

  json::value sinks = client_.Get("/audio/list/").Json();
  ASSERT_TRUE(sinks.is_array()) << json::serialize(sinks);
  ASSERT_EQ(sinks.as_array().size(), 2u);
  for (auto& sink : sinks.as_array()) {
    EXPECT_TRUE(sink.at("name").is_string() && sink.at("description").is_string()) << json::serialize(sink);
  }

  json::value videos = Videos();
  ASSERT_TRUE(videos.is_array()) << json::serialize(videos);
  ASSERT_EQ(videos.as_array().size(), 4u);
  // Sets drop repeats, so a size below 4 at the end reveals a shared id or thumbnail. shown_on is
  // a multiset because a repeat must stay visible there: two videos on one display have to fail
  // the comparison.
  std::set<std::string> ids, thumbnails;
  std::multiset<std::string> shown_on;
  int in_background = 0;
  for (auto& v : videos.as_array()) {
    SCOPED_TRACE(json::serialize(v));
    const json::object& record = v.as_object();
    ids.insert(std::string(record.at("id").as_string()));
    EXPECT_TRUE(record.at("title").is_string());
    // is_number accepts integers and doubles alike, so this does not fix which of the two a field
    // uses.
    for (auto key : {"progress", "duration", "buffered", "volume"}) EXPECT_TRUE(record.at(key).is_number()) << key;
    EXPECT_TRUE(record.at("paused").is_bool());
    if (record.at("display").is_null()) {
      ++in_background;
    } else {
      shown_on.insert(std::string(record.at("display").as_string()));
    }
    std::string thumbnail(record.at("metadata").at("thumbnail").as_string());
    const std::string prefix = "data:image/svg+xml,";
    ASSERT_EQ(thumbnail.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(OnlyUnreservedOrEscapes(thumbnail.substr(prefix.size())));
    // "%3C" is an encoded '<', so the image text must start with "<svg".
    EXPECT_EQ(thumbnail.substr(prefix.size(), 6), "%3Csvg");
    thumbnails.insert(thumbnail);
  }
  EXPECT_EQ(ids.size(), 4u) << "ids must be distinct";
  EXPECT_EQ(thumbnails.size(), 4u) << "thumbnails must be distinct";
  EXPECT_EQ(shown_on, (std::multiset<std::string>{"Living Room TV", "Projector"}));
  EXPECT_EQ(in_background, 2);
}

// A plain TEST, because the fixture starts its process without options and this one needs --empty.
TEST(PlayerSimEmpty, EmptyStartHasNoVideosButDisplaysAndSinks) {
  SimProcess sim({"--empty"});
  SimClient client(sim.port());
  EXPECT_EQ(client.Get("/video/list/").Json(), json::array());
  EXPECT_EQ(client.Get("/display/list/").Json().as_array().size(), 2u);
  EXPECT_EQ(client.Get("/audio/list/").Json().as_array().size(), 2u);
}

TEST_F(PlayerSimTest, EachCommandChangesTheNextList) {
  using Edit = std::function<void(json::array&)>;
  // Returns an edit for later use. It captures by value, since v is gone by the time the edit
  // runs; key is only a pointer and must point to a string that lives on, as the literals below
  // do.
  auto set = [](std::size_t i, const char* key, json::value v) {
    return [=](json::array& want) { want[i].as_object()[key] = v; };
  };
  // Joins two edits into one, the first applied first. Nesting it gives three or more, as the
  // volume cases do for the three videos.
  auto both = [](Edit first, Edit second) {
    return [=](json::array& want) { first(want), second(want); };
  };
  // edit turns the base list into the one expected after the commands. The buffer expected after a
  // seek ends 30 seconds past the position, but not past the duration: 250 gives 280, and 9999 is
  // held at 600 for both. Seeking "12" forward from 590 by 10 changes only its progress, as it is
  // already paused and buffered to 600.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> commands;
    Edit edit;
  } cases[] = {
      {"pause", {{"/video/pause/", R"({"id":"a"})"}}, set(0, "paused", true)},
      {"play, number id sent as a string", {{"/video/play/", R"({"id":"7"})"}}, set(1, "paused", false)},
      {"play, string id sent as a number", {{"/video/play/", R"({"id":12})"}}, set(2, "paused", false)},
      {"show moves the shown video off that display",
       {{"/video/show/", R"({"id":"12","display":"Living Room TV"})"}},
       both(set(2, "display", "Living Room TV"), set(0, "display", nullptr))},
      {"show with a number id", {{"/video/show/", R"({"id":7,"display":"Living Room TV"})"}},
       both(set(1, "display", "Living Room TV"), set(0, "display", nullptr))},
      {"show on null is no display", {{"/video/show/", R"({"id":"a","display":null})"}}, set(0, "display", nullptr)},
      {"show on blank is no display", {{"/video/show/", R"({"id":"a","display":""})"}}, set(0, "display", nullptr)},
      {"hide", {{"/video/hide/", R"({"id":"a"})"}}, set(0, "display", nullptr)},
      {"close", {{"/video/close/", R"({"id":"7"})"}}, [](json::array& want) { want.erase(want.begin() + 1); }},
      {"seek rebuffers from the new position", {{"/video/seek/", R"({"id":"a","second":250})"}},
       both(set(0, "progress", 250), set(0, "buffered", 280))},
      {"seek below 0", {{"/video/seek/", R"({"id":"a","second":-5})"}}, both(set(0, "progress", 0), set(0, "buffered", 30))},
      {"seek past the end pauses a playing video",
       {{"/video/seek/", R"({"id":"a","second":9999})"}},
       both(both(set(0, "progress", 600), set(0, "buffered", 600)), set(0, "paused", true))},
      {"seek to a fraction", {{"/video/seek/", R"({"id":7,"second":12.5})"}},
       both(set(1, "progress", 12.5), set(1, "buffered", 42.5))},
      {"seek back 10", {{"/video/seek/relative/", R"({"id":"a","second":-10})"}},
       both(set(0, "progress", 90), set(0, "buffered", 120))},
      {"seek back past 0", {{"/video/seek/relative/", R"({"id":"a","second":-200})"}},
       both(set(0, "progress", 0), set(0, "buffered", 30))},
      {"seek forward past the end", {{"/video/seek/relative/", R"({"id":"12","second":10})"}}, set(2, "progress", 600)},
      {"play at the end starts again",
       {{"/video/seek/", R"({"id":"12","second":600})"}, {"/video/play/", R"({"id":"12"})"}},
       both(both(set(2, "progress", 0), set(2, "buffered", 30)), set(2, "paused", false))},
      {"volume applies to every video", {{"/video/volume/", R"({"volume":35})"}},
       both(both(set(0, "volume", 35), set(1, "volume", 35)), set(2, "volume", 35))},
      {"volume above 100", {{"/video/volume/", R"({"volume":150})"}},
       both(both(set(0, "volume", 100), set(1, "volume", 100)), set(2, "volume", 100))},
      {"volume below 0", {{"/video/volume/", R"({"volume":-5})"}},
       both(both(set(0, "volume", 0), set(1, "volume", 0)), set(2, "volume", 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The process outlives the case, so without this reload each case would start from the changes
    // of the one before.
    LoadBase();
    for (auto& [path, body] : c.commands) {
      // The body goes out as raw text, so the difference between the ids "7" and 7 reaches the
      // simulator exactly as written.
      Answer answer = client_.Call("POST", path, body);
      EXPECT_EQ(answer.status, 200u) << path << " " << body << " -> " << answer.body;
    }
    json::array want = BaseVideos();
    c.edit(want);
    // The whole list is compared, so a side effect on another record or a changed order fails as
    // well. Boost.JSON does not treat 250 and 250.0 as equal, so whole positions must come back as
    // integers; 12.5 and 42.5 stay fractions.
    json::value got = Videos();
    EXPECT_EQ(got, want) << "got:  " << json::serialize(got) << "\nwant: " << json::serialize(want);
  }
}

TEST_F(PlayerSimTest, OpenAddsAPlayingVideoAtTheEnd) {
  LoadBase();
  // Opening on Projector takes that display from the video with id 7, which is the only base
  // record expected to change.
  Answer shown = client_.Post("/video/open/", json::parse(R"({"link":"https://example.com/films/big_buck-bunny.mp4","display":"Projector"})"));
  Answer hidden = client_.Post("/video/open/hide/", json::parse(R"({"link":"https://example.com/clip.webm"})"));
  ASSERT_EQ(shown.status, 200u) << shown.body;
  ASSERT_EQ(hidden.status, 200u) << hidden.body;

  json::array got = Videos().as_array();
  ASSERT_EQ(got.size(), 5u) << json::serialize(got);
  json::array want = BaseVideos();
  want[1].as_object()["display"] = nullptr;  // Projector now shows the new video
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]) << json::serialize(got[i]);

  struct Want {
    json::value display;
    const char* title;
  } opened[] = {{"Projector", "big buck bunny"}, {nullptr, "clip"}};
  // The three base records keep their places, so the new ones stand at 3 and 4 in the order they
  // were opened.
  for (std::size_t i = 0; i < 2; ++i) {
    json::object record = got[3 + i].as_object();
    SCOPED_TRACE(json::serialize(record));
    // This can be an exact comparison because time is frozen: progress has not moved between the
    // answer and the later list.
    EXPECT_EQ(record, (i == 0 ? shown : hidden).Json()) << "the answer is the new record";
    EXPECT_TRUE(record.at("id").is_string());
    EXPECT_EQ(record.at("display"), opened[i].display);
    EXPECT_EQ(record.at("title"), opened[i].title);
    EXPECT_EQ(record.at("progress"), 0);
    EXPECT_EQ(record.at("duration"), 600);
    EXPECT_EQ(record.at("buffered"), 30);
    // A new video takes the player's current volume, which the base state set to 50.
    EXPECT_EQ(record.at("volume"), 50);
    EXPECT_EQ(record.at("paused"), false);
    EXPECT_TRUE(record.at("metadata").at("thumbnail").as_string().starts_with("data:image/svg+xml,"));
  }
  // The two records must differ in id, so that later commands can tell them apart.
  EXPECT_NE(got[3].at("id"), got[4].at("id"));
  EXPECT_NE(got[3].at("metadata"), got[4].at("metadata"));
}

TEST_F(PlayerSimTest, TitlesComeFromTheLink) {
  // The cut at '?' leaves "watch" as the last segment. "films/" ends in an empty segment, so the
  // one before it is used, and "example.com/" has no named segment, so the host is. "a%20b.mkv" is
  // decoded before its extension goes, and the last link has neither scheme nor slash and serves
  // as a segment itself.
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"https://example.com/films/big_buck-bunny.mp4", "big buck bunny"},
      {"https://example.com/watch?v=abc#t=10", "watch"},
      {"https://example.com/films/", "films"},
      {"https://example.com/", "example.com"},
      {"http://host/a%20b.mkv", "a b"},
      {"http://host/%FF%FE.mp4", "%FF%FE"},  // not UTF-8 once decoded: kept as written
      {"just some words", "just some words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Opening hidden needs no display, so the cases do not depend on which displays the default
    // state has.
    Answer answer = client_.Post("/video/open/hide/", json::object{{"link", c.link}});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.Json().at("title"), c.want) << "got " << answer.body;
  }
}

TEST_F(PlayerSimTest, BadCommandsAnswerAnErrorAndChangeNothing) {
  // A body of nullopt means none is given, which differs from the empty string that one case
  // sends. want_allow defaults to empty, so every case that names no method also requires that no
  // allowed method is reported. Well-formed commands naming an unknown video, display or sink
  // expect 404; missing, mistyped or unparsable input expects 400.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    unsigned want_status;
    const char* want_allow = "";
  } cases[] = {
      {"POST", "/video/pause/", R"({"id":"nope"})", 404},
      {"POST", "/video/close/", R"({"id":8})", 404},
      {"POST", "/video/seek/", R"({"id":"b","second":1})", 404},
      {"POST", "/video/show/", R"({"id":"a","display":"Kitchen"})", 404},
      {"POST", "/video/open/", R"({"link":"x","display":"Kitchen"})", 404},
      {"POST", "/audio/change/", R"({"sink":"nope"})", 404},
      {"POST", "/video/pause/", "not json", 400},
      {"POST", "/video/pause/", "", 400},
      {"POST", "/video/pause/", R"([{"id":"a"}])", 400},
      {"POST", "/video/pause/", R"({})", 400},
      {"POST", "/video/pause/", R"({"id":true})", 400},
      {"POST", "/video/pause/", R"({"id":"a"} trailing)", 400},
      {"POST", "/video/show/", R"({"id":"a"})", 400},
      {"POST", "/video/show/", R"({"id":"a","display":3})", 400},
      {"POST", "/video/seek/", R"({"id":"a","second":"10"})", 400},
      {"POST", "/video/seek/relative/", R"({"id":"a"})", 400},
      {"POST", "/video/open/", R"({"link":5,"display":null})", 400},
      {"POST", "/video/open/", R"({"link":"x"})", 400},
      {"POST", "/video/open/", R"({"link":"","display":null})", 400},
      {"POST", "/video/open/hide/", R"({})", 400},
      {"POST", "/video/volume/", R"({"volume":"loud"})", 400},
      {"POST", "/audio/change/", R"({"sink":null})", 400},
      {"POST", "/video/pause/", std::string(40, '[') + std::string(40, ']'), 400},  // deeper than the parser allows
      {"GET", "/video/pause/", std::nullopt, 405, "POST"},
      {"POST", "/video/list/", "{}", 405, "GET"},
      {"DELETE", "/audio/list/", std::nullopt, 405, "GET"},
      {"GET", "/video/list", std::nullopt, 404},
      {"GET", "/nothing/", std::nullopt, 404},
      {"POST", "/_sim/nothing", "{}", 404},
  };
  // Loaded once, not per case: none of these requests may change anything, so the same list has to
  // hold throughout.
  LoadBase();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.value_or("(no body)"));
    Answer answer = client_.Call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.want_status) << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    json::value error = answer.Json();
    EXPECT_TRUE(error.is_object() && error.as_object().contains("error") && error.at("error").is_string()) << answer.body;
    EXPECT_EQ(answer.allow, c.want_allow);
    // Checked after each request, so the first case to alter a video is the one whose trace is
    // shown.
    EXPECT_EQ(Videos(), BaseVideos());
  }
}

TEST_F(PlayerSimTest, ProgressAdvancesWhilePlayingAndStopsAtTheEnd) {
  // Time must run for this test, so frozen is false. p plays far from either end, q is paused, and
  // r plays one second before its end.
  ASSERT_EQ(client_.Put("/_sim/state", json::parse(R"({"frozen": false, "videos": [
    {"id":"p","display":null,"title":"P","progress":100,"duration":600,"buffered":130,"volume":50,"paused":false,"metadata":{"thumbnail":""}},
    {"id":"q","display":null,"title":"Q","progress":50,"duration":600,"buffered":80,"volume":50,"paused":true,"metadata":{"thumbnail":""}},
    {"id":"r","display":null,"title":"R","progress":599,"duration":600,"buffered":600,"volume":50,"paused":false,"metadata":{"thumbnail":""}}
  ]})")).status, 200u);

  // More than one second, so that p completes at least one whole step, from 100 to 101, and r has
  // time to reach 600.
  std::this_thread::sleep_for(1200ms);
  json::array first = Videos().as_array();
  ASSERT_EQ(first.size(), 3u);
  // Whole seconds only; a slow machine may have let a second more pass.
  std::int64_t p = first[0].at("progress").as_int64();
  EXPECT_TRUE(p >= 101 && p <= 103) << "playing video: got progress " << p << ", want 101 to 103";
  // The buffer moves along with playback and stays 30 seconds ahead; p is too far from its
  // duration of 600 for the cap to matter.
  EXPECT_EQ(first[0].at("buffered"), p + 30);
  EXPECT_EQ(first[1].at("progress"), 50) << "paused video moved";
  EXPECT_EQ(first[2].at("progress"), 600) << "a video stops at its duration";
  EXPECT_EQ(first[2].at("paused"), true) << "a video that ends pauses";

  // Pause p and resume q: now q moves and p stands still.
  ASSERT_EQ(client_.Post("/video/pause/", json::object{{"id", "p"}}).status, 200u);
  ASSERT_EQ(client_.Post("/video/play/", json::object{{"id", "q"}}).status, 200u);
  // Read again after the pause, because p may have advanced since the first list was taken.
  // Comparing with p's earlier value could blame the pause for that step.
  std::int64_t paused_at = Videos().as_array()[0].at("progress").as_int64();
  std::this_thread::sleep_for(1200ms);
  json::array second = Videos().as_array();
  EXPECT_EQ(second[0].at("progress"), paused_at) << "paused video moved";
  // as_int64 needs an integer value, so a progress given as a double would not pass here.
  std::int64_t q = second[1].at("progress").as_int64();
  // q stood at 50 while paused, so the count starts there: 1.2 seconds of play give 51, with the
  // same allowance of two seconds as for p.
  EXPECT_TRUE(q >= 51 && q <= 53) << "resumed video: got progress " << q << ", want 51 to 53";
  // r paused itself at its end, so a further wait must not carry it past its duration or start it
  // again.
  EXPECT_EQ(second[2].at("progress"), 600);
}

}  // namespace
}  // namespace simtest
