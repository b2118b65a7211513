// memory_body.cpp: reading an in-memory body.
#include "web/client/memory_body.hpp"

#include <algorithm>
#include <cstring>

namespace web {

MemoryBody::MemoryBody(std::string bytes)
    : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

MemoryBody::MemoryBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

asio::awaitable<std::tuple<error_code, std::size_t>> MemoryBody::ReadSome(
    asio::mutable_buffer buffer) {
  // offset_ never passes the size, so the subtraction cannot wrap. Once all is read n is 0, and
  // the error code still reports success.
  std::size_t n = std::min(buffer.size(), bytes_->size() - offset_);
  if (n > 0) std::memcpy(buffer.data(), bytes_->data() + offset_, n);
  offset_ += n;
  co_return std::tuple{error_code{}, n};
}

std::shared_ptr<BodyReader> MemoryBody::Reopen() const {
  // The copy shares the same bytes but has its own offset, so reading it leaves this reader's
  // position alone.
  return std::make_shared<MemoryBody>(bytes_);
}

}  // namespace web
