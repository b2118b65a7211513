// inline_function.hpp: InlineFunction, a copyable function wrapper that keeps
// small callables in place. std::function keeps in place only trivially
// copyable callables of 16 bytes; a modifier holding a string or a shared
// pointer would cost an allocation each time one is made.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace tessel {

template <typename Signature, std::size_t Size>
class InlineFunction;

// InlineFunction holds any copyable callable of the signature: one of up to
// Size bytes in place, a larger one on the heap. Calling an empty one throws
// std::bad_function_call, as std::function does.
template <typename R, typename... Args, std::size_t Size>
class InlineFunction<R(Args...), Size> {
 public:
  InlineFunction() noexcept = default;

  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, InlineFunction> &&
                                        std::is_invocable_r_v<R, D&, Args...>>>
  InlineFunction(F&& f) {  // NOLINT: converts like std::function
    if constexpr (kInPlace<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
    }
    ops_ = &kOps<D>;
  }

  InlineFunction(const InlineFunction& other) : ops_(other.ops_) {
    if (ops_) ops_->copy(other.storage_, storage_);
  }
  InlineFunction(InlineFunction&& other) noexcept : ops_(other.ops_) {
    if (ops_) ops_->move(other.storage_, storage_);
    other.ops_ = nullptr;
  }
  InlineFunction& operator=(InlineFunction other) noexcept {
    Reset();
    ops_ = other.ops_;
    if (ops_) ops_->move(other.storage_, storage_);
    other.ops_ = nullptr;
    return *this;
  }
  ~InlineFunction() { Reset(); }

  R operator()(Args... args) const {
    if (!ops_) throw std::bad_function_call();
    return ops_->call(storage_, std::forward<Args>(args)...);
  }
  explicit operator bool() const noexcept { return ops_ != nullptr; }

 private:
  struct Ops {
    R (*call)(void* self, Args&&... args);
    void (*copy)(const void* from, void* to);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* self) noexcept;
  };

  template <typename D>
  static constexpr bool kInPlace = sizeof(D) <= Size && alignof(D) <= alignof(std::max_align_t) &&
                                   std::is_nothrow_move_constructible_v<D>;

  template <typename D>
  static D& Target(void* self) {
    if constexpr (kInPlace<D>) {
      return *std::launder(static_cast<D*>(self));
    } else {
      return **static_cast<D**>(self);
    }
  }

  template <typename D>
  static constexpr Ops kOps{
      [](void* self, Args&&... args) -> R {
        return std::invoke(Target<D>(self), std::forward<Args>(args)...);
      },
      [](const void* from, void* to) {
        D& source = Target<D>(const_cast<void*>(from));
        if constexpr (kInPlace<D>) {
          ::new (to) D(source);
        } else {
          *static_cast<D**>(to) = new D(source);
        }
      },
      [](void* from, void* to) noexcept {
        if constexpr (kInPlace<D>) {
          D& source = Target<D>(from);
          ::new (to) D(std::move(source));
          source.~D();
        } else {
          *static_cast<D**>(to) = *static_cast<D**>(from);
        }
      },
      [](void* self) noexcept {
        if constexpr (kInPlace<D>) {
          Target<D>(self).~D();
        } else {
          delete *static_cast<D**>(self);
        }
      },
  };

  void Reset() noexcept {
    if (ops_) ops_->destroy(storage_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) mutable unsigned char storage_[Size < sizeof(void*) ? sizeof(void*) : Size];
  const Ops* ops_ = nullptr;
};

}  // namespace tessel
