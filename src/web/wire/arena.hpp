// arena.hpp: memory for what lives only while one request is served (the
// header fields of the browser's request, of its response, and of the request
// and response exchanged with the player service for it), handed out from one
// block and given back all at once, instead of a malloc and a free per field.
#pragma once

#include "web/wire/asio.hpp"

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace web {

// Arena hands out memory from a block its thread lends it, and takes more
// from the heap when that is used up; everything goes back when it ends, on
// the thread that made it. Whatever holds its memory must end before it.
class Arena {
 public:
  static constexpr std::size_t kBlock = 8 * 1024;

  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Allocate gives size bytes aligned to align, at most
  // alignof(std::max_align_t).
  void* Allocate(std::size_t size, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + size <= room_) {
      used_ = at + size;
      return block_ + at;
    }
    return Overflow(size, align);
  }

  // Make constructs a T here, destroyed when the arena ends (the last made
  // first): an object that must live as long as the request, without a
  // frame or a heap block of its own.
  template <typename T, typename... Args>
  T* Make(Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    void* cleanup = Allocate(sizeof(Cleanup), alignof(Cleanup));
    T* object = ::new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    cleanups_ = ::new (cleanup) Cleanup{[](void* p) { static_cast<T*>(p)->~T(); }, object, cleanups_};
    return object;
  }

 private:
  struct Cleanup {
    void (*destroy)(void*);
    void* object;
    Cleanup* next;
  };

  void* Overflow(std::size_t size, std::size_t align);

  Cleanup* cleanups_ = nullptr;

  char* block_;
  std::size_t room_;
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> more_;  // blocks taken from the heap, largest last
};

// ArenaAllocator allocates from an arena, or from the heap when it has none.
// Freeing arena memory does nothing: it goes back with the arena. A container
// moved keeps its arena; a copy's memory always comes from the heap, so that
// nothing copied out of a request can outlive its arena unknowingly.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_) return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    // Unsized: clang builds without sized deallocation unless told to.
    (void)n;
    if (!arena_) ::operator delete(p);
  }
  ArenaAllocator select_on_container_copy_construction() const noexcept { return {}; }

  Arena* arena() const noexcept { return arena_; }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  Arena* arena_ = nullptr;
};

// Fields are Beast's header fields with memory from an arena, when they were
// made with one (Fields(ArenaAllocator<char>(&arena))), else from the heap:
// what Beast's parsers keep a message in. The fields a message hands over
// are a FieldList (field_list.hpp).
using Fields = http::basic_fields<ArenaAllocator<char>>;


// ArenaString is a string whose memory comes from an arena, likewise.
using ArenaString = std::basic_string<char, std::char_traits<char>, ArenaAllocator<char>>;

}  // namespace web
