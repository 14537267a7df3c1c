// Wiping of secret bytes: the one primitive and the two owners built on it,
// `wiped<T>` for a fixed value or array and `secret_buf` for heap bytes.
// Everything that holds a password, a key or a shared secret wipes it through
// these, on every path. Uses libsodium only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

// Overwrites n bytes at p with zeros in a way the compiler may not remove.
void tw_wipe(void *p, size_t n);
// Holds a value and wipes it when it leaves scope, on every path.
//   wiped<uint8_t[32]> key;  tw_random(key.data(), sizeof key.get());
// Only for trivially copyable values: the wipe runs before the value's own
// destructor, so a member that owns memory elsewhere (a secret_buf) would be
// left to release its block after its pointer had been zeroed, unwiped. A
// record with such members wipes its own fixed parts instead.
template <class T>
class wiped {
  static_assert(std::is_trivially_copyable_v<T>, "wiped<T> holds trivially copyable values only");

 public:
  wiped() : v_{} {}
  ~wiped() { tw_wipe(&v_, sizeof v_); }
  wiped(const wiped &) = delete;
  wiped &operator=(const wiped &) = delete;
  T &get() { return v_; }
  const T &get() const { return v_; }
  T *operator->() { return &v_; }
  // Pointer to the first byte (or element, for arrays).
  auto data() {
    if constexpr (std::is_array_v<T>)
      return &v_[0];
    else
      return &v_;
  }
  static constexpr size_t size() { return sizeof(T); }

 private:
  T v_;
};


// Heap bytes that hold a secret (a password, a key text, decrypted key-file
// bytes). Every block is wiped before it is released: on clear, on growth and
// on destruction. Memory failures are reported, never thrown. A zero byte is
// always kept behind the contents, so a text can be used as a C string.
class secret_buf {
 public:
  secret_buf() = default;
  ~secret_buf() { clear(); }
  secret_buf(const secret_buf &) = delete;
  secret_buf &operator=(const secret_buf &) = delete;
  secret_buf(secret_buf &&o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = 0;
  }
  secret_buf &operator=(secret_buf &&o) noexcept {
    if (this != &o) {
      clear();
      p_ = o.p_;
      n_ = o.n_;
      cap_ = o.cap_;
      o.p_ = nullptr;
      o.n_ = o.cap_ = 0;
    }
    return *this;
  }

  // Sets the size to n bytes, keeping the first min(n, size()) bytes; new
  // bytes are zero. 0, or -1 (contents unchanged) when memory ran out.
  int resize(size_t n) {
    if (reserve(n) != 0) return -1;
    if (n < n_) tw_wipe(p_ + n, n_ - n);
    n_ = n;
    p_[n_] = 0;
    return 0;
  }
  // Makes room for n bytes without changing the contents, so that appending
  // up to n bytes moves nothing. 0, or -1 (contents unchanged) when memory ran
  // out.
  int reserve(size_t n) {
    if (n == SIZE_MAX) return -1;  // n + 1 would wrap to zero
    if (n + 1 <= cap_) return 0;
    auto *q = static_cast<uint8_t *>(std::calloc(n + 1, 1));
    if (!q) return -1;
    if (n_) std::memcpy(q, p_, n_);
    release_block();
    p_ = q;
    cap_ = n + 1;
    return 0;
  }
  // Replaces the contents with n bytes from d. 0, or -1 (emptied) when memory
  // ran out.
  int assign(const void *d, size_t n) {
    clear();
    if (resize(n) != 0) return -1;
    if (n) std::memcpy(p_, d, n);
    return 0;
  }
  // Appends n bytes. 0, or -1 (contents unchanged) when memory ran out.
  int append(const void *d, size_t n) {
    size_t old = n_;
    if (n > SIZE_MAX - old - 1 || resize(old + n) != 0) return -1;
    if (n) std::memcpy(p_ + old, d, n);
    return 0;
  }
  // Wipes and releases the block.
  void clear() {
    release_block();
    p_ = nullptr;
    n_ = cap_ = 0;
  }

  uint8_t *data() { return p_; }
  const uint8_t *data() const { return p_; }
  // The contents as a C string ("" when empty).
  const char *c_str() const { return p_ ? reinterpret_cast<const char *>(p_) : ""; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  void release_block() {
    if (p_) {
      tw_wipe(p_, cap_);
      std::free(p_);
    }
  }
  uint8_t *p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// Deleter of a heap block of `len` bytes that held secrets: wipes, then
// frees it.
struct wipe_free {
  size_t len;
  void operator()(void *p) const {
    tw_wipe(p, len);
    std::free(p);
  }
};

// A zeroed heap T (a work area of a secret computation, too large for the
// stack) that is wiped when released, on every path. Empty when memory ran
// out.
template <class T>
using wiped_block = std::unique_ptr<T, wipe_free>;
template <class T>
wiped_block<T> wiped_block_new() {
  static_assert(std::is_trivial_v<T>, "a zeroed block is a valid T only for a trivial T");
  return wiped_block<T>(static_cast<T *>(std::calloc(1, sizeof(T))), wipe_free{sizeof(T)});
}
