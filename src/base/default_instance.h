// The process's one default instance of a record type, for the classic calls
// that take no handle.
#pragma once

#include <new>

// Built in static storage on first use (the initialisation of a
// function-local static is thread-safe) and never destroyed: a host thread
// may still call in while the process exits, and no call can fail for want
// of memory to hold it. Every other instance of T is made and freed by its
// owner.
template <class T>
T &tw_default_instance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T *const p = ::new (static_cast<void *>(storage)) T();
  return *p;
}
