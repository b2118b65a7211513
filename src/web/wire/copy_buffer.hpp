// copy_buffer.hpp: a buffer for copying one body, lent by the thread: 64 KiB,
// grown to 128 KiB for a body that keeps filling it.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>

namespace web {

// CopyBuffer lends a buffer for copying one body from a stream to another,
// kept by the thread for the next copy: one in a coroutine's frame, or made
// for each request, would cost an allocation per request (and zeroing it,
// for a vector). A thread keeps at most a few of each size. The bytes are
// not initialised.
class CopyBuffer {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  // A large body is copied in pieces of this size: fewer reads and writes,
  // each of which wakes the reader on the other side, against the memory of
  // many bodies at once (bench/history.md, section 10, has the counts).
  static constexpr std::size_t kLargeSize = 128 * 1024;

  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  boost::asio::mutable_buffer Room() const { return boost::asio::buffer(bytes_.get(), size_); }

  // Grow trades the buffer for a large one (once; later calls do nothing),
  // for a body that filled it: only large bodies pay for large pieces.
  void Grow();

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = kSize;
};

}  // namespace web
