// gzip_body.hpp: a body stream that inflates a gzip-coded stream while it is
// read, for responses the client asked to have gzip-coded.
#pragma once

#include "web/wire/body_reader.hpp"

#include <boost/system/error_category.hpp>

#include <memory>

namespace web {

// GzipError is why a gzip-coded stream could not be decoded.
enum class GzipError {
  truncated = 1,  // the stream ended inside a gzip member
  corrupt,        // not gzip, or damaged
};
const boost::system::error_category& GzipCategory();
error_code make_error_code(GzipError e);

// GzipBody reads the gzip-coded stream `coded` and gives the decoded bytes.
// Members that follow one another are decoded one after the other; a coded
// stream that is empty decodes to an empty one. Memory stays bounded by one
// input buffer and zlib's window, whatever the size.
class GzipBody : public BodyReader {
 public:
  explicit GzipBody(std::shared_ptr<BodyReader> coded);
  ~GzipBody() override;
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override;

 private:
  struct State;
  std::shared_ptr<BodyReader> coded_;
  std::unique_ptr<State> state_;
};

}  // namespace web

template <>
struct boost::system::is_error_code_enum<web::GzipError> : std::true_type {};
