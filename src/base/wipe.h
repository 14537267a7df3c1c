// Wiping of secret bytes: the one primitive and the scope owners built on it.
// Everything that holds a password, a key or a shared secret wipes it through
// these, on every path. Uses libsodium only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Overwrites n bytes at p with zeros in a way the compiler may not remove.
void tw_wipe(void *p, size_t n);
// Holds a value and wipes it when it leaves scope, on every path.
//   wiped<uint8_t[32]> key;  tw_random(key.data(), sizeof key.get());
template <class T>
class wiped {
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

// Wipes a caller-owned region when it leaves scope.
//   uint8_t k[32]; wipe_guard g(k, sizeof k);
class wipe_guard {
 public:
  wipe_guard(void *p, size_t n) : p_(p), n_(n) {}
  ~wipe_guard() {
    if (p_) tw_wipe(p_, n_);
  }
  wipe_guard(const wipe_guard &) = delete;
  wipe_guard &operator=(const wipe_guard &) = delete;
  // Points the guard at a new region (for buffers that grow).
  void reset(void *p, size_t n) {
    p_ = p;
    n_ = n;
  }
  // Stops guarding (the region was handed over or already wiped).
  void release() { p_ = nullptr; }

 private:
  void *p_;
  size_t n_;
};
