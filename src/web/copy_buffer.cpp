// copy_buffer.cpp: the thread's spare buffers.
#include "web/copy_buffer.hpp"

#include <vector>

namespace web {

namespace {

constexpr std::size_t kKept = 4;

std::vector<std::unique_ptr<char[]>>& Spare() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

}  // namespace

CopyBuffer::CopyBuffer() {
  auto& spare = Spare();
  if (spare.empty()) {
    bytes_.reset(new char[kSize]);
  } else {
    bytes_ = std::move(spare.back());
    spare.pop_back();
  }
}

CopyBuffer::~CopyBuffer() {
  auto& spare = Spare();
  // At most four spares stay with the thread, 128 KiB in all. When that many are there, bytes_ is
  // not moved from and frees its buffer as the member is destroyed.
  if (spare.size() < kKept) spare.push_back(std::move(bytes_));
}

}  // namespace web
