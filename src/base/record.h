// Helpers for the records that hold a connection's state: resetting a part in
// place, and the process's one default instance of a record type for the
// classic calls that take no handle.
#pragma once

#include <memory>
#include <new>

// Gives `v` a fresh value where it lives: the old value is destroyed (its
// members release and wipe what they own) and a new one built in its place,
// so no temporary of a large record is made on the caller's stack.
template <class T>
void tw_reset(T &v) {
  std::destroy_at(&v);
  std::construct_at(&v);
}

// The default instance of T, built in static storage on first use (the
// initialisation of a function-local static is thread-safe) and never
// destroyed: a host thread may still call in while the process exits, and no
// call can fail for want of memory to hold it. Every other instance of T is
// made and freed by its owner.
template <class T>
T &tw_default_instance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T *const p = ::new (static_cast<void *>(storage)) T();
  return *p;
}
