// player_state.cpp: the simulated player's in-memory state and the commands that change it.
#include "sim/player_state.hpp"

#include "sim/json_numbers.hpp"
#include "sim/thumbnail.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>

namespace sim {
namespace {

// How far loading runs ahead of playing.
constexpr std::int64_t kBufferAhead = 30;
// Every opened link plays for ten minutes.
constexpr std::int64_t kOpenedDuration = 600;

Outcome Error(unsigned status, std::string message) {
  return {status, json::object{{"error", std::move(message)}}};
}

// Serializing the id shows its type: the string "9" appears in quotes, the number 9 without them.
Outcome NoSuchVideo(const json::value& id) { return Error(404, "no video with id " + json::serialize(id)); }

// Replace can load records with any fields, so code here tests a field with this before comparing
// or adding it.
bool HasNumber(const json::object& record, std::string_view key) {
  auto* v = record.if_contains(key);
  return v && IsNumber(*v);
}

// A missing or non-boolean paused counts as not playing, so time never moves such a record.
bool IsPlaying(const json::object& record) {
  auto* paused = record.if_contains("paused");
  return paused && paused->is_bool() && !paused->get_bool();
}

// A blank display name means no display, as null does.
std::optional<std::string> Normalise(std::optional<std::string> display) {
  if (display && display->empty()) return std::nullopt;
  return display;
}

json::value DisplayValue(const std::optional<std::string>& display) {
  return display ? json::value(*display) : json::value(nullptr);
}

json::object MakeRecord(std::string id, json::value display, std::string title, std::int64_t progress,
                        std::int64_t duration, const json::value& volume, bool paused) {
  std::string thumbnail = ThumbnailURL(id + "\n" + title, title);
  json::object record;
  record["id"] = id;
  record["display"] = std::move(display);
  record["title"] = title;
  record["progress"] = progress;
  record["duration"] = duration;
  // The read-ahead stops at the end of the video: progress 75 of 596 gives 105, while 590 of 596
  // would give 596, not 620.
  record["buffered"] = std::min(duration, progress + kBufferAhead);
  record["volume"] = volume;
  record["paused"] = paused;
  record["metadata"] = json::object{{"thumbnail", thumbnail}};
  return record;
}

// The buffer never falls behind what has been played plus the read-ahead.
void RaiseBuffer(json::object& record) {
  auto* buffered = record.if_contains("buffered");
  if (!buffered || !HasNumber(record, "progress") || !HasNumber(record, "duration")) return;
  json::value wanted = ClampNumber(AddNumbers(record["progress"], kBufferAhead), 0, record["duration"]);
  // This only ever raises the value, or replaces one that isn't a number; Rebuffer is the one that
  // may lower it. A record without a buffered field is left without one.
  if (!IsNumber(*buffered) || CompareNumbers(*buffered, wanted) < 0) *buffered = wanted;
}

void PauseAtEnd(json::object& record) {
  if (!HasNumber(record, "progress") || !HasNumber(record, "duration")) return;
  if (CompareNumbers(record["progress"], record["duration"]) >= 0) {
    // Trims any overshoot: a tick from 595 by 4 seconds in a 596-second video gives 599, which is
    // set back to 596 before pausing.
    record["progress"] = record["duration"];
    record["paused"] = true;
  }
}

}  // namespace

PlayerState PlayerState::Default(bool empty, Clock::time_point now) {
  PlayerState state;
  state.displays_ = {"Living Room TV", "Projector"};
  state.sinks_ = {
      json::object{{"name", "alsa_output.pci-0000_00_1f.3.analog-stereo"}, {"description", "Built-in Audio Analog Stereo"}},
      json::object{{"name", "alsa_output.pci-0000_01_00.1.hdmi-stereo"}, {"description", "HDMI Audio (Living Room TV)"}},
  };
  state.sink_ = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  if (!empty) {
    // The records take the player's own volume, so the list and the state agree from the start.
    const json::value& volume = state.volume_;
    state.videos_ = {
        {MakeRecord("v1", "Living Room TV", "Big Buck Bunny", 75, 596, volume, false), now},
        {MakeRecord("v2", "Projector", "Sintel", 312, 888, volume, true), now},
        {MakeRecord("v3", nullptr, "Tears of Steel", 0, 734, volume, true), now},
        {MakeRecord("v4", nullptr, "Northern Lights Timelapse", 1800, 4210, volume, true), now},
    };
    // v1 to v4 are taken above, so the next opened video becomes v5.
    state.next_id_ = 5;
  }
  return state;
}

void PlayerState::Settle(Clock::time_point now) {
  // Leaves started alone while frozen. Only Replace changes frozen_, and it restarts every video's
  // clock, so frozen time is not counted later.
  if (frozen_) return;
  for (Video& video : videos_) {
    // Replace accepts any array element as a video, even a non-object, so each walk over the
    // videos checks the type before looking inside.
    if (!video.record.is_object()) continue;
    json::object& record = video.record.get_object();
    if (!IsPlaying(record) || !HasNumber(record, "progress") || !HasNumber(record, "duration")) continue;
    auto steps = std::chrono::duration_cast<std::chrono::seconds>(now - video.started);
    if (steps.count() <= 0) continue;
    // Moves started by the whole seconds counted, not to now, so the fraction carries over. After
    // 2.7 seconds progress gains 2 and 0.7 stays pending; a call 0.3 seconds later gains the third
    // second. Setting it to now would let frequent polling stall playback.
    video.started += steps;
    record["progress"] = AddNumbers(record["progress"], static_cast<std::int64_t>(steps.count()));
    PauseAtEnd(record);
    RaiseBuffer(record);
  }
}

json::array PlayerState::Videos() const {
  json::array list;
  list.reserve(videos_.size());
  for (const Video& video : videos_) list.push_back(video.record);
  return list;
}

// Returns the first match, so with duplicate ids the earlier video gets the command. The result is
// null or points at a record that is an object, which is why callers use get_object() without a
// check. The pointer goes into videos_, so adding or erasing a video invalidates it.
PlayerState::Video* PlayerState::Find(const json::value& id) {
  for (Video& video : videos_) {
    if (!video.record.is_object()) continue;
    auto* own = video.record.get_object().if_contains("id");
    if (own && SameId(*own, id)) return &video;
  }
  return nullptr;
}

bool PlayerState::IsDisplay(std::string_view name) const {
  return std::any_of(displays_.begin(), displays_.end(),
                     [&](const json::value& d) { return d.is_string() && d.get_string() == name; });
}

// Goes through all videos instead of stopping at the first hit, because loaded records may share a
// display.
void PlayerState::ClearDisplay(std::string_view name) {
  for (Video& video : videos_) {
    if (!video.record.is_object()) continue;
    auto* display = video.record.get_object().if_contains("display");
    if (display && display->is_string() && display->get_string() == name) *display = nullptr;
  }
}

std::string PlayerState::NextId() {
  for (;;) {
    // Loaded videos may already use an id of this form, so taken ones are skipped. The counter
    // only goes up, which keeps the id of a closed video from being handed out again.
    std::string id = "v" + std::to_string(next_id_++);
    if (!Find(json::value(id))) return id;
  }
}

// After a jump the old buffer is gone: loading starts again at the new position.
void PlayerState::Rebuffer(json::object& record) {
  // Overwrites the value even when that lowers it: a seek from 300 back to 10 in a 600-second
  // video leaves 40 buffered, not 330.
  auto* buffered = record.if_contains("buffered");
  if (!buffered || !HasNumber(record, "progress") || !HasNumber(record, "duration")) return;
  *buffered = ClampNumber(AddNumbers(record["progress"], kBufferAhead), 0, record["duration"]);
}

Outcome PlayerState::Open(std::string_view link, std::optional<std::string> display, Clock::time_point now) {
  display = Normalise(std::move(display));
  // Checked before ClearDisplay, so an unknown display name fails without taking another video off
  // its display.
  if (display && !IsDisplay(*display)) return Error(404, "no display named " + json::serialize(json::value(*display)));
  if (display) ClearDisplay(*display);
  json::object record = MakeRecord(NextId(), DisplayValue(display), TitleFromLink(link), 0, kOpenedDuration, volume_, false);
  // The stored copy starts its clock at now; the same record is also the answer.
  videos_.push_back({record, now});
  return {200, record};
}

Outcome PlayerState::Show(const json::value& id, std::optional<std::string> display) {
  display = Normalise(std::move(display));
  Video* video = Find(id);
  if (!video) return NoSuchVideo(id);
  if (display && !IsDisplay(*display)) return Error(404, "no display named " + json::serialize(json::value(*display)));
  // Also clears this video if it is already on that display, and the next line puts it back. The
  // pointer stays valid, since clearing edits records without moving them.
  if (display) ClearDisplay(*display);
  video->record.get_object()["display"] = DisplayValue(display);
  return {200, video->record};
}

// With no display name there is nothing to look up or clear, so only the video's own display field
// becomes null.
Outcome PlayerState::Hide(const json::value& id) { return Show(id, std::nullopt); }

Outcome PlayerState::Close(const json::value& id) {
  Video* video = Find(id);
  if (!video) return NoSuchVideo(id);
  // The record has to be taken out before the erase, which destroys the element; it is then
  // returned as the answer.
  json::value closed = std::move(video->record);
  // Turns the pointer from Find into an index, and that into the iterator erase needs.
  videos_.erase(videos_.begin() + (video - videos_.data()));
  return {200, closed};
}

Outcome PlayerState::Pause(const json::value& id) {
  Video* video = Find(id);
  if (!video) return NoSuchVideo(id);
  // Progress already holds the whole seconds played, provided Settle ran first. A pending fraction
  // is dropped, because Play restarts the clock.
  video->record.get_object()["paused"] = true;
  return {200, video->record};
}

Outcome PlayerState::Play(const json::value& id, Clock::time_point now) {
  Video* video = Find(id);
  if (!video) return NoSuchVideo(id);
  json::object& record = video->record.get_object();
  // Returns without touching started, so a repeated play command doesn't throw away the fraction
  // of a second already played.
  if (IsPlaying(record)) return {200, record};
  if (HasNumber(record, "progress") && HasNumber(record, "duration") &&
      CompareNumbers(record["progress"], record["duration"]) >= 0) {
    record["progress"] = 0;
    Rebuffer(record);
  }
  record["paused"] = false;
  // Without this the time spent paused would count as played: after a minute's pause the next
  // Settle would jump 60 seconds ahead.
  video->started = now;
  return {200, record};
}

Outcome PlayerState::Seek(const json::value& id, const json::value& second, Clock::time_point now) {
  Video* video = Find(id);
  if (!video) return NoSuchVideo(id);
  json::object& record = video->record.get_object();
  json::value zero = 0;
  // Without a numeric duration there is no upper bound, so only negative targets are changed, to
  // 0. The caller must pass a number as second.
  record["progress"] = HasNumber(record, "duration") ? ClampNumber(second, zero, record["duration"])
                                                     : (CompareNumbers(second, zero) < 0 ? zero : second);
  video->started = now;
  Rebuffer(record);
  // A playing video sent to its end stops there at once. One that is paused stays as it is, and
  // Play later starts it from 0.
  if (IsPlaying(record)) PauseAtEnd(record);
  return {200, record};
}

Outcome PlayerState::SeekRelative(const json::value& id, const json::value& delta, Clock::time_point now) {
  Video* video = Find(id);
  if (!video) return NoSuchVideo(id);
  const json::object& record = video->record.get_object();
  // A record without numeric progress seeks as if it stood at 0.
  json::value from = HasNumber(record, "progress") ? record.at("progress") : json::value(0);
  // The sum may leave the valid range, and Seek bounds it: from 10 with delta -15 the target is
  // -5, which becomes 0.
  return Seek(id, AddNumbers(from, delta), now);
}

Outcome PlayerState::SetVolume(const json::value& volume) {
  volume_ = ClampNumber(volume, 0, 100);
  for (Video& video : videos_) {
    // Writes the clamped value into every object record, adding the field where a loaded record
    // had none; a request for 150 stores 100 everywhere.
    if (video.record.is_object()) video.record.get_object()["volume"] = volume_;
  }
  return {200, json::object{{"volume", volume_}}};
}

Outcome PlayerState::ChangeSink(std::string_view sink) {
  auto field_is = [&](const json::value& record, std::string_view key) {
    if (!record.is_object()) return false;
    auto* v = record.get_object().if_contains(key);
    return v && v->is_string() && v->get_string() == sink;
  };
  auto found = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return field_is(s, "description"); });
  // Names are tried only after no description matched in the whole list, so a later sink's
  // description wins over an earlier sink's name.
  if (found == sinks_.end()) found = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return field_is(s, "name"); });
  if (found == sinks_.end()) return Error(404, "no audio sink " + json::serialize(json::value(sink)));
  auto* name = found->get_object().if_contains("name");
  // The current sink is kept by name even when it was picked by description; a sink without a name
  // is remembered by the text asked for.
  sink_ = name ? *name : json::value(sink);
  return {200, *found};
}

json::object PlayerState::Snapshot() const {
  return {{"videos", Videos()}, {"displays", displays_}, {"sinks", sinks_},
          {"sink", sink_},      {"volume", volume_},     {"frozen", frozen_}};
}

std::optional<std::string> PlayerState::Replace(const json::value& state, Clock::time_point now) {
  if (!state.is_object()) return "the state must be a JSON object";
  const json::object& given = state.get_object();
  // This pass only checks, and the assignments come after it. Merging the two would leave the
  // state half replaced when a later key is refused.
  for (const auto& [key, value] : given) {
    if (key == "videos" || key == "displays" || key == "sinks") {
      if (!value.is_array()) return std::string(key) + " must be an array";
    } else if (key == "sink") {
      if (!value.is_string() && !value.is_null()) return "sink must be a string or null";
    } else if (key == "volume") {
      if (!IsNumber(value)) return "volume must be a number";
    } else if (key == "frozen") {
      if (!value.is_bool()) return "frozen must be true or false";
    } else {
      return "unknown key " + json::serialize(json::value(key));
    }
  }
  if (auto* v = given.if_contains("videos")) {
    // Elements are stored without a check, and next_id_ is left as it is; NextId steps over any
    // loaded id that clashes.
    videos_.clear();
    for (const json::value& record : v->get_array()) videos_.push_back({record, now});
  }
  if (auto* v = given.if_contains("displays")) displays_ = v->get_array();
  if (auto* v = given.if_contains("sinks")) sinks_ = v->get_array();
  if (auto* v = given.if_contains("sink")) sink_ = *v;
  if (auto* v = given.if_contains("volume")) volume_ = *v;
  if (auto* v = given.if_contains("frozen")) frozen_ = v->get_bool();
  // Time starts afresh from the loaded progress, whatever came before.
  for (Video& video : videos_) video.started = now;
  return std::nullopt;
}

}  // namespace sim
