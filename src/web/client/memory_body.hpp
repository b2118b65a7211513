// memory_body.hpp: a body stream over bytes held in memory, the one kind of
// body whose length is known before it is read and that can be read again.
#pragma once

#include "web/wire/body_reader.hpp"

#include <memory>
#include <string>

namespace web {

// MemoryBody serves a shared, immutable byte string. KnownLength is its size,
// so a client sends it with a Content-Length; Reopen starts over at byte 0,
// so a 307 or 308 redirect can send it again.
class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(std::string bytes);
  explicit MemoryBody(std::shared_ptr<const std::string> bytes);

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override;
  std::optional<std::uint64_t> KnownLength() const override { return bytes_->size(); }
  std::shared_ptr<BodyReader> Reopen() const override;

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace web
