// upstream_path_fuzz: the join of BaseURL with a decoded request path.
// Whatever the path, the joined URL keeps BaseURL's scheme, host and port,
// has no query or fragment, and a path that is clean (rooted, no empty, "."
// or ".." segment), keeps the request's trailing slash, and decodes back to
// the cleaned request path: nothing in the path reaches outside it.
#include "api.hpp"
#include "web/wire/url_path.hpp"

#include "fuzz/check.hpp"
#include "fuzz/clean_path.hpp"
#include "player_host.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool parsed = ParseBaseURL(kBaseURLText).has_value();
  FUZZ_CHECK(parsed);
  // The path after the prefix cut always begins with "/".
  std::string path = "/" + std::string(reinterpret_cast<const char*>(data), size);
  boost::urls::url joined = JoinPath(path);
  FUZZ_CHECK(joined.scheme() == BaseURL.scheme());
  FUZZ_CHECK(joined.encoded_host() == BaseURL.encoded_host());
  FUZZ_CHECK(joined.port() == BaseURL.port());
  FUZZ_CHECK(!joined.has_query() && !joined.has_fragment() && !joined.has_userinfo());
  std::string encoded(joined.encoded_path());
  auto decoded = web::PercentDecode(encoded);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == web::CleanKeepSlash(path));
  // Segments are judged in the encoded form: a decoded "/" inside a segment
  // stays escaped there.
  FUZZ_CHECK(IsClean(encoded, true));
  FUZZ_CHECK(path.back() != '/' || encoded.back() == '/');
  return 0;
}
