// copy_buffer.hpp: a 32 KiB buffer for copying one body, lent by the thread.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>

namespace web {

// CopyBuffer lends a buffer for copying one body from a stream to another,
// kept by the thread for the next copy: one in a coroutine's frame, or made
// for each request, would cost a 32 KiB allocation per request (and zeroing
// it, for a vector). A thread keeps at most a few. The bytes are not
// initialised.
class CopyBuffer {
 public:
  static constexpr std::size_t kSize = 32 * 1024;

  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  char* data() const { return bytes_.get(); }
  static constexpr std::size_t size() { return kSize; }
  boost::asio::mutable_buffer Room() const { return boost::asio::buffer(bytes_.get(), kSize); }

 private:
  std::unique_ptr<char[]> bytes_;
};

}  // namespace web
