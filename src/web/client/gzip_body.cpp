// gzip_body.cpp: inflating gzip members with zlib as the coded stream arrives.
#include "web/client/gzip_body.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

namespace web {

namespace {

// Decodes a gzip stream pulled from another body reader, one ReadSome at a time. Each call refills
// a fixed input buffer once zlib has used it up, then inflates straight into the caller's buffer.
// The State object carries zlib's position, the member flag and the first failure from one call to
// the next.
class GzipCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gzip"; }
  std::string message(int ev) const override {
    switch (static_cast<GzipError>(ev)) {
      case GzipError::truncated:
        return "gzip: unexpected end of stream";
      case GzipError::corrupt:
        return "gzip: invalid data";
    }
    return "gzip: error";
  }
};

}  // namespace

const boost::system::error_category& GzipCategory() {
  static const GzipCategoryImpl category;
  return category;
}

error_code make_error_code(GzipError e) { return error_code(static_cast<int>(e), GzipCategory()); }

// Must stay at one address once reading starts: z.next_in points into input, and zlib keeps a
// pointer back to z.
struct GzipBody::State {
  z_stream z{};
  bool initialised = false;
  bool in_member = false;  // inside a member: its end has not been seen yet
  bool coded_ended = false;
  error_code failure;
  std::array<unsigned char, 16 * 1024> input;
};

GzipBody::GzipBody(std::shared_ptr<BodyReader> coded)
    : coded_(std::move(coded)), state_(std::make_unique<State>()) {}

GzipBody::~GzipBody() {
  if (state_->initialised) inflateEnd(&state_->z);
}

asio::awaitable<std::tuple<error_code, std::size_t>> GzipBody::ReadSome(
    asio::mutable_buffer buffer) {
  State& s = *state_;
  // A failure is final: later reads repeat it without touching zlib or the coded stream.
  if (s.failure) co_return std::tuple{s.failure, std::size_t{0}};
  // With no room for output, inflate could make no progress and the loop below would not end.
  if (buffer.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
  auto fail = [&s](error_code ec) {
    s.failure = ec;
    return std::tuple{ec, std::size_t{0}};
  };
  for (;;) {
    if (s.z.avail_in == 0 && !s.coded_ended) {
      auto [ec, n] = co_await coded_->ReadSome(asio::buffer(s.input));
      if (ec) co_return fail(ec);
      if (n == 0) {
        s.coded_ended = true;
      } else {
        s.z.next_in = s.input.data();
        s.z.avail_in = static_cast<uInt>(n);
      }
    }
    if (s.z.avail_in == 0) {
      // Nothing more will come: a clean end only between members.
      if (s.coded_ended) {
        if (s.in_member) co_return fail(GzipError::truncated);
        co_return std::tuple{error_code{}, std::size_t{0}};
      }
      continue;
    }
    if (!s.initialised) {
      // 16 + MAX_WBITS: a gzip wrapper, not zlib's or raw deflate.
      if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) co_return fail(GzipError::corrupt);
      s.initialised = true;
    } else if (!s.in_member) {
      // Another member follows the one that ended (RFC 1952, section 2.2).
      if (inflateReset(&s.z) != Z_OK) co_return fail(GzipError::corrupt);
    }
    // Set only once bytes are at hand, so a stream ending right after a member ends cleanly, while
    // stray bytes there are taken as a new member's header.
    s.in_member = true;
    s.z.next_out = static_cast<Bytef*>(buffer.data());
    // avail_out is narrower than size_t: a 5 GiB buffer gets at most 1 GiB in one call.
    s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30));
    uInt before = s.z.avail_out;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    std::size_t produced = before - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.in_member = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      co_return fail(GzipError::corrupt);
    }
    // A count of 0 means the end to the caller, so input that yields nothing yet, such as a bare
    // header, goes round again.
    if (produced > 0) co_return std::tuple{error_code{}, produced};
  }
}

}  // namespace web
