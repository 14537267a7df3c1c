// The cancel flag a host may raise from another thread while a call runs:
// the public record keeps it a `volatile int` (its type is part of the
// interface), and every read and write inside the library goes through
// these two, which are atomic, so that the other thread's store is a
// synchronised one and no data race.
#pragma once

// Non-zero once the flag at p was raised; 0 for a null p.
inline int tw_cancel_read(const volatile int *p) { return p ? __atomic_load_n(p, __ATOMIC_ACQUIRE) : 0; }

// Raises (v != 0) or lowers the flag at p.
inline void tw_cancel_write(volatile int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
