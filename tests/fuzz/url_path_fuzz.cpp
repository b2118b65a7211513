// url_path_fuzz: path cleaning, percent-coding, request-target parsing and
// the route table's decision. Whatever the input, a cleaned path begins with
// "/", has no empty, "." or ".." segment and cleans to itself; a redirect of
// the route table goes to such a path, and following it once reaches a
// handler (or a 404); a handler sees only clean paths, and the "/api/" route
// a path that still begins with "/".
#include "web/server/mux.hpp"
#include "web/wire/url_path.hpp"

#include "fuzz/check.hpp"
#include "fuzz/clean_path.hpp"
#include "support/recorder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;

void CheckCleaning(std::string_view input) {
  std::string clean = web::Clean(input);
  FUZZ_CHECK(IsClean(clean, false));
  FUZZ_CHECK(web::Clean(clean) == clean);

  std::string keep = web::CleanKeepSlash(input);
  FUZZ_CHECK(IsClean(keep, true));
  FUZZ_CHECK(web::CleanKeepSlash(keep) == keep);
  bool had_slash = !input.empty() && input.back() == '/';
  FUZZ_CHECK(keep == "/" || keep.ends_with('/') == had_slash);
  // The two differ only in that slash.
  FUZZ_CHECK(keep == clean || keep == clean + "/");
}

void CheckPercentCoding(std::string_view input) {
  std::string escaped = web::EscapePath(input);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    unsigned char c = escaped[i];
    FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '?' && c != '#');
    if (c == '%') FUZZ_CHECK(i + 2 < escaped.size());
  }
  auto round_trip = web::PercentDecode(escaped);
  FUZZ_CHECK(round_trip && *round_trip == input);

  if (auto decoded = web::PercentDecode(input)) {
    FUZZ_CHECK(decoded->size() <= input.size());
  } else {
    FUZZ_CHECK(input.find('%') != std::string_view::npos);
  }
}

// Outcome is what the route table did with one request.
struct Outcome {
  unsigned status = 0;
  std::string location;
  bool handled = false;  // a registered handler ran
};

Outcome Route(const web::Mux& mux, const web::Target& target, std::string_view text) {
  auto fields = std::make_shared<web::RequestFields>();
  web::Request r;
  r.method = "GET";
  r.target = text;
  r.path = target.path;
  r.raw_path = target.raw_path;
  r.raw_query = target.raw_query;
  if (target.clean) r.clean_path = target.path;
  r.header = fields.get();
  r.body = std::make_shared<testing_support::StringBodyReader>("", true);

  testing_support::Recorder w;
  asio::io_context ioc;
  asio::co_spawn(ioc, mux.Serve(w, r), asio::detached);
  ioc.run();
  Outcome out;
  out.status = w.status();
  out.location = w.header("Location");
  out.handled = w.header("X-Route") != "";
  return out;
}

const web::Mux& Routes() {
  static const web::Mux mux = [] {
    web::Mux m;
    // Each route marks the answer and checks what it was handed.
    m.Handle("/api/", web::StripPrefix("/api", [](web::ResponseWriter& w, const web::Request& r)
                                                    -> asio::awaitable<void> {
      FUZZ_CHECK(r.path.starts_with('/'));
      FUZZ_CHECK(r.raw_path.empty() || r.raw_path.starts_with('/'));
      w.Header().set("X-Route", "api");
      co_return;
    }));
    m.Handle("/", [](web::ResponseWriter& w, const web::Request& r) -> asio::awaitable<void> {
      std::string scratch;
      FUZZ_CHECK(IsClean(r.EscapedPath(scratch), true));
      w.Header().set("X-Route", "files");
      co_return;
    });
    return m;
  }();
  return mux;
}

void CheckRouting(std::string_view input) {
  // The server's parser refuses a request-target with blanks or control
  // characters, so no such target reaches the route table.
  for (unsigned char c : input) {
    if (c <= 0x20 || c == 0x7f) return;
  }
  std::string decoded, decoded_again;
  auto target = web::ParseTarget(input, decoded);
  if (!target) return;
  FUZZ_CHECK(target->path.starts_with('/'));
  FUZZ_CHECK(web::PercentDecode(target->raw_path.empty() ? web::EscapePath(target->path)
                                                         : target->raw_path) == target->path);

  Outcome first = Route(Routes(), *target, input);
  if (first.status != 301) {
    FUZZ_CHECK(first.handled || first.status == 404);
    return;
  }
  std::string_view location = first.location;
  std::string_view location_path = location.substr(0, location.find('?'));
  FUZZ_CHECK(IsClean(location_path, true));
  auto again = web::ParseTarget(location, decoded_again);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->raw_query == target->raw_query);
  // One redirect is enough: the cleaned path goes straight to a handler.
  Outcome second = Route(Routes(), *again, location);
  FUZZ_CHECK(second.status != 301);
  FUZZ_CHECK(second.handled || second.status == 404);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCleaning(input);
  CheckPercentCoding(input);
  CheckRouting(input);
  return 0;
}
