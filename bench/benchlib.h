/* benchlib - what the benchmarks measure with, so that every ratio they
 * print is taken the same way. */
#ifndef BENCH_BENCHLIB_H
#define BENCH_BENCHLIB_H

#include <chrono>
#include <functional>

/* rate - operations per second of fn(ops), on the steady clock; a run too
 * short to measure counts as a nanosecond rather than dividing by zero. */
inline double rate(long ops, const std::function<void(long)> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn(ops);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ops / (s > 0 ? s : 1e-9);
}

#endif
