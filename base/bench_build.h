// Whether this binary is the measurement build without the service's per-request duties
// (cmake -DBENCH_WITHOUT_DUTIES=ON; `make bench` only, never shipped). It remembers each
// kickstart lookup instead of making it afresh, writes no log lines for boot queries and trusts
// a kept file for a second without a fresh stat, so the bench can show what those duties cost.
#pragma once

#ifdef BENCH_WITHOUT_DUTIES
inline constexpr bool WITHOUT_DUTIES = true;
#else
inline constexpr bool WITHOUT_DUTIES = false;
#endif
