// Marks for the constant-time check. Under valgrind's memcheck the check
// marks secrets undefined, and every branch or address computed from them is
// reported; tw_ct_declassify says that a value derived from secrets is public
// by design (a byte length, whether a signature came out right). Outside
// valgrind the client request is a few instructions that do nothing.
#pragma once

#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define TW_CT_VALGRIND 1
#endif
#endif

inline void tw_ct_declassify(const void *p, size_t n) {
#ifdef TW_CT_VALGRIND
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}
