// player_state.hpp: the simulated player's in-memory state and the commands that change it.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Outcome is a command's answer: an HTTP status and its JSON body
// ({"error": "..."} when the status is not 200).
struct Outcome {
  unsigned status = 200;
  json::value body;
};

// PlayerState holds the videos, displays and audio sinks. Video records are
// kept as JSON exactly as they were opened or loaded, so that odd records
// (no metadata, duplicate ids) are listed back unchanged; commands touch only
// the fields they own. "No display" is JSON null. Not thread-safe: the
// server runs it on one thread.
//
// Time: a playing record (paused false, numeric progress and duration)
// advances by whole seconds of the monotonic clock, measured from the moment
// it last started, seeked or was loaded. Settle(now) applies the seconds that
// have passed; call it before every read or command.
class PlayerState {
 public:
  // Default is the start state: four videos (one on each display, two in the
  // background), two displays, two sinks; with empty, no videos.
  static PlayerState Default(bool empty, Clock::time_point now);

  void Settle(Clock::time_point now);

  json::array Videos() const;
  const json::array& Displays() const { return displays_; }
  const json::array& Sinks() const { return sinks_; }

  // display: a display name, or nullopt (or "") for none. A display shows
  // one video: whatever was shown there before goes to no display.
  Outcome Open(std::string_view link, std::optional<std::string> display, Clock::time_point now);
  Outcome Show(const json::value& id, std::optional<std::string> display);
  Outcome Hide(const json::value& id);
  Outcome Close(const json::value& id);
  Outcome Pause(const json::value& id);
  // Play at the end starts again from the beginning.
  Outcome Play(const json::value& id, Clock::time_point now);
  // Seeks clamp the target to 0..duration.
  Outcome Seek(const json::value& id, const json::value& second, Clock::time_point now);
  Outcome SeekRelative(const json::value& id, const json::value& delta, Clock::time_point now);
  // SetVolume clamps to 0..100 and sets the player's one output volume,
  // which every record reports and new videos inherit.
  Outcome SetVolume(const json::value& volume);
  // ChangeSink picks the sink whose description (else name) equals sink.
  Outcome ChangeSink(std::string_view sink);

  // Snapshot is the whole state: {videos, displays, sinks, sink, volume, frozen}.
  json::object Snapshot() const;
  // Replace takes an object with any of Snapshot's keys; keys left out keep
  // their value. Returns the reason when the object does not fit (and then
  // changes nothing).
  std::optional<std::string> Replace(const json::value& state, Clock::time_point now);

 private:
  struct Video {
    json::value record;
    Clock::time_point started;  // when the record's progress was last exact
  };

  Video* Find(const json::value& id);
  bool IsDisplay(std::string_view name) const;
  void ClearDisplay(std::string_view name);
  std::string NextId();
  static void Rebuffer(json::object& record);

  std::vector<Video> videos_;
  json::array displays_;
  json::array sinks_;
  json::value sink_;          // name of the current sink, or null
  json::value volume_ = 80;   // the player's output volume
  bool frozen_ = false;       // true stops the clock: records stay verbatim
  std::uint64_t next_id_ = 1;
};

}  // namespace sim
