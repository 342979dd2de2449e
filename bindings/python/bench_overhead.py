#!/usr/bin/env python3
"""Cost of one binding call over the raw export: a 2880 x 2880 bf16 product of
one vector, threads 0 by default.

The raw call is the export through ctypes with its arguments built once;
the binding call is qel_native.gemv_bf16_rows with its checks, its pointer
making and its output allocation. The two are called in turn, so both see the
same machine state; the script prints their medians, the median of the paired
differences, and the ratio binding / raw.

    QEL_NATIVE_LIBRARY=build/release/libqel_native.so \\
        /usr/bin/python3 bindings/python/bench_overhead.py [--rounds N] [--threads T] [--copies C]

--copies C rotates C weight matrices (e.g. 16 for about 265 MB), so every call
streams its matrix from memory as in a decode step; the default 1 keeps one
matrix warm in the cache, the case where the binding's share is largest.
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qel_native  # noqa: E402
from qel_native import _library  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=400)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--copies", type=int, default=1)
    parser.add_argument("--size", type=int, default=2880)
    a = parser.parse_args()

    rng = np.random.default_rng(1)
    n = a.size
    ws = [(rng.standard_normal((n, n)).astype(np.float32).view(np.uint32) >> 16).astype(np.uint16)
          for _ in range(a.copies)]
    x = rng.standard_normal(n).astype(np.float32)
    y = np.empty(n, np.float32)
    export = _library.lib.qel_gemv_bf16_rows
    raw_args = [(ctypes.c_uint16.from_buffer(w), n, n, ctypes.c_float.from_buffer(x), 1,
                 ctypes.c_float.from_buffer(y), a.threads) for w in ws]

    def raw(i):
        export(*raw_args[i % a.copies])

    def binding(i):
        qel_native.gemv_bf16_rows(ws[i % a.copies], x, threads=a.threads)

    for i in range(20):
        raw(i)
        binding(i)
    raw_t, bind_t, diff = [], [], []
    clock = time.perf_counter_ns
    for i in range(a.rounds):
        # Alternate which goes first, so neither always follows the other.
        if i % 2:
            t0 = clock(); raw(i); t1 = clock(); binding(i); t2 = clock()  # noqa: E702
            r, b = t1 - t0, t2 - t1
        else:
            t0 = clock(); binding(i); t1 = clock(); raw(i); t2 = clock()  # noqa: E702
            b, r = t1 - t0, t2 - t1
        raw_t.append(r)
        bind_t.append(b)
        diff.append(b - r)
    mr, mb, md = (statistics.median(v) / 1e3 for v in (raw_t, bind_t, diff))
    print(f"python binding, {n}x{n} bf16, batch 1, threads {a.threads}, {a.copies} matrix "
          f"cop{'y' if a.copies == 1 else 'ies'}, {a.rounds} rounds")
    print(f"raw export  median {mr:9.1f} us")
    print(f"binding     median {mb:9.1f} us")
    print(f"paired difference median {md:6.2f} us")
    print(f"ratio binding/raw {mb / mr:.4f} (overhead {md / mr * 100:.2f}% of the raw call)")


if __name__ == "__main__":
    main()
