// UniqueHandle: the owner of one handle of the operating system (a file
// descriptor, a socket, a process handle), closed exactly once.
#pragma once

#include <utility>

namespace kiv::platform {

// Traits name the handle type, the value that holds nothing and the close
// call:
//   struct Traits {
//     using Value = int;
//     static constexpr Value invalid() { return -1; }
//     static void close(Value value);  // never called with invalid()
//   };
// Move-only. Moving leaves the source holding nothing; a move assignment
// closes what the target held before.
template <class Traits>
class UniqueHandle final {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value value) : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return value_ != Traits::invalid(); }
  Value get() const { return value_; }
  // Gives up ownership without closing.
  Value release() { return std::exchange(value_, Traits::invalid()); }
  // Closes what is held (if anything) and takes `value`.
  void reset(Value value = Traits::invalid()) {
    const Value old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }

 private:
  Value value_ = Traits::invalid();
};

}  // namespace kiv::platform
