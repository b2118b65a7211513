// copy_buffer.cpp: the thread's spare buffers.
#include "web/wire/copy_buffer.hpp"

#include <vector>

namespace web {

namespace {

using Spares = std::vector<std::unique_ptr<char[]>>;

// Small ones for every relay at once on a thread, large ones for the few
// large bodies in flight.
constexpr std::size_t kKept = 4;
constexpr std::size_t kLargeKept = 2;

Spares& Spare(std::size_t size) {
  thread_local Spares small, large;
  return size == CopyBuffer::kSize ? small : large;
}

std::unique_ptr<char[]> Take(std::size_t size) {
  auto& spare = Spare(size);
  if (spare.empty()) return std::unique_ptr<char[]>(new char[size]);
  auto bytes = std::move(spare.back());
  spare.pop_back();
  return bytes;
}

void Give(std::unique_ptr<char[]> bytes, std::size_t size) {
  auto& spare = Spare(size);
  if (spare.size() < (size == CopyBuffer::kSize ? kKept : kLargeKept)) spare.push_back(std::move(bytes));
}

}  // namespace

CopyBuffer::CopyBuffer() : bytes_(Take(kSize)) {}

CopyBuffer::~CopyBuffer() { Give(std::move(bytes_), size_); }

void CopyBuffer::Grow() {
  if (size_ == kLargeSize) return;
  Give(std::move(bytes_), size_);
  bytes_ = Take(kLargeSize);
  size_ = kLargeSize;
}

}  // namespace web
