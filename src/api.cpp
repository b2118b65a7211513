// api.cpp: the player service's base URL and the /api relay to it.
#include "api.hpp"

#include "tessel/do.hpp"
#include "tessel/request.hpp"
#include "web/wire/copy_buffer.hpp"
#include "web/wire/url_path.hpp"

#include <boost/url/parse.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

boost::urls::url BaseURL;

namespace {

// BaseOrigin is BaseURL's scheme and authority as text, "http://host:30124":
// every joined URL begins with it.
std::string BaseOrigin;

}  // namespace

boost::system::result<void> ParseBaseURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return parsed.error();
  BaseURL = *parsed;
  BaseOrigin = std::string(BaseURL.scheme()) + "://" + std::string(BaseURL.encoded_authority());
  // Where the player host leads is fixed from here on: worked out once, not
  // per request. Should that fail, each relay fails with the reason.
  (void)tessel::PlanHost(BaseURL);
  return {};
}

namespace {

namespace asio = boost::asio;

// PrintLine writes text and a line feed to standard output in one write(2),
// unbuffered: lines of concurrent failures never mix, and each reaches a pipe
// or the journal at once.
void PrintLine(std::string text) {
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace {

// JoinInto writes JoinedText(path) into text, which is empty. A "%" left in
// the decoded path stays a literal percent sign (%25), never decoded twice.
// known_clean tells that the server already found path canonical and clean
// (web::Request::PathKnownClean), so it is not checked again.
template <typename String>
void JoinInto(std::string_view path, bool known_clean, String& text) {
  // Written out as text rather than with set_encoded_path, which turns a
  // lone "/" after an authority into "/./" in this Boost.URL.
  // The path begins with "/"; on a base without a path, a clean one that
  // needs no escapes (the page's every call) is appended as it is.
  // (Whether the base has a path asks for no decoded copy of it.)
  const bool base_has_path = !BaseURL.encoded_path().empty();
  if (!base_has_path &&
      (known_clean || (web::IsCleanKeepSlash(path) && web::IsCanonicalPath(path)))) {
    text.reserve(BaseOrigin.size() + path.size());
    text += BaseOrigin;
    text += path;
    return;
  }
  std::string cleaned = !base_has_path
                            ? web::CleanKeepSlash(path)
                            : web::CleanKeepSlash(std::string(BaseURL.path()) + "/" + std::string(path));
  text += BaseOrigin;
  text += web::EscapePath(cleaned);
}

}  // namespace

std::string JoinedText(std::string_view path) {
  std::string text;
  JoinInto(path, false, text);
  return text;
}

boost::urls::url JoinPath(std::string_view path) { return boost::urls::url(JoinedText(path)); }

namespace {

// Send builds the player service's request for r and hands back its
// exchange, which writes its outcome into answer, or none when the request
// cannot be built. A plain function: the built request moves into the
// exchange and takes no room in the relay's frame.
std::optional<asio::awaitable<void>> Send(const web::Request& r, std::string_view target,
                                          tessel::Result& answer) {
  auto request = tessel::Request({
      tessel::Method(std::string(r.method)),
      tessel::URL(target),
      tessel::Body(tessel::Reader(r.body)),
      tessel::ContentType(tessel::Text::Literal("application/json")),
  });
  if (!request) return std::nullopt;
  // The answer's connection stays with the browser connection for its next
  // request; the fields of both exchanges live no longer than this request,
  // and none of the answer's is passed on.
  return tessel::Do(std::move(request), answer,
                    {.hold = r.state, .arena = r.arena, .response_fields = false});
}

}  // namespace

asio::awaitable<void> ProxyRequest(web::ResponseWriter& w, const web::Request& r) {
  // The URL's text, in the request's arena: it is needed only while the
  // request is built.
  web::ArenaString target{web::ArenaAllocator<char>(r.arena)};
  JoinInto(r.path, r.PathKnownClean(), target);
  // The answer is made here, where it is read.
  tessel::Result answer;
  auto exchange = Send(r, target, answer);
  if (!exchange) {
    PrintLine(web::MethodForError(r.method) + " \"" + web::URLForError(boost::urls::url(target)) +
              "\": the request could not be built (invalid method)");
    w.WriteHeader(500);
    co_return;
  }

  co_await std::move(*exchange);
  if (!answer) {
    PrintLine(answer.error().Text());
    w.WriteHeader(500);
    co_return;
  }

  tessel::Response& response = *answer;
  w.Header().set(web::http::field::content_type, web::ResponseFields::Literal("application/json"));
  w.WriteHeader(response.status);
  // Copy as it arrives; a copy that breaks off (the upstream's stream or the
  // browser's connection) just ends the response early.
  // The last piece of a response needs no flush of its own: it leaves when the
  // handler ends, with the header, in one write and with a length.
  const bool decoded = response.body != response.raw_body;
  // A short body of known length is read straight into the room where the
  // writer buffers the response, its pieces one after the other: no copy
  // and no buffer of its own. Any read of such a body asks for no more than
  // is left, so the reads are those a buffer would have made.
  asio::mutable_buffer lent;
  if (auto left = response.body->Remaining(); left && *left > 0) {
    lent = w.BufferRoom(static_cast<std::size_t>(std::min<std::uint64_t>(*left, SIZE_MAX)));
  }
  std::optional<web::CopyBuffer> buffer;
  if (lent.size() == 0) buffer.emplace();
  for (;;) {
    const auto room = buffer ? buffer->Room() : lent;
    // Bytes already buffered are taken without a coroutine; only a wait
    // for more costs one.
    web::error_code ec;
    std::size_t n = 0;
    if (!response.body->ReadNow(room, ec, n)) {
      std::tie(ec, n) = co_await response.body->ReadSome(room);
    }
    if (n > 0) {
      // Most responses are buffered whole, for the one write at the end.
      const auto piece = asio::buffer(room.data(), n);
      if (!w.WriteBuffered(piece) && co_await w.Write(piece)) break;
      if (!decoded && response.raw_body->Done()) break;
      if (co_await w.Flush()) break;
      if (!buffer) {
        lent += n;
      } else if (n == buffer->size()) {
        // A full buffer means more was waiting: a large body, copied in
        // larger pieces from here on.
        buffer->Grow();
      }
    }
    if (ec) {
      // The player service's stream broke off: the browser must not take
      // the shorter body for the whole one.
      w.Abort();
      break;
    }
    if (n == 0) break;
  }
  // Read to its end, the answer's connection is back in the pool; otherwise
  // it is closed here, never pooled half read.
  response.Close();
}
