"""Runs bench_filters and the same work in scipy/numpy in one run, and prints
the times side by side.

  /usr/bin/python3 bench/filters/run.py [build/bench/bench_filters] [repeats]

scipy counterparts: BoxFilter3 - ndimage.uniform_filter (mode 'nearest');
ConvolveSep3D_sm - ndimage.correlate1d on the three axes; Gradient -
correlate1d with (-0.5, 0, 0.5) on the three axes, squares summed, square
root; Resample to half size - ndimage.zoom(order=0) and, as the floor,
numpy strided slicing; FFT3 - numpy.fft.fftn.  Both sides report the
processor time of their own process (best of the repeats), so that other
work on a shared machine does not count.
"""
import subprocess
import sys
import time

import numpy as np
from scipy import ndimage

N, NFFT = 256, 128


def pattern(n):
    # The volume that bench_filters builds, in storage order (z, y, x).
    i = np.arange(n ** 3)
    return ((i % 1013) * 0.25 + ((i // 97) % 31) * 1.5).reshape(n, n, n)


def best_ms(repeats, work):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.process_time()
        work()
        best = min(best, (time.process_time() - t0) * 1000)
    return best


def correlate3(v, k):
    for axis in (2, 1, 0):
        v = ndimage.correlate1d(v, k, axis=axis, mode="nearest")
    return v


def gradient(v):
    g = np.zeros_like(v)
    for axis in (2, 1, 0):
        d = ndimage.correlate1d(v, [-0.5, 0, 0.5], axis=axis, mode="nearest")
        g += d * d
    return np.sqrt(g)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench_filters"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    ours = {}
    out = subprocess.run([binary, str(repeats), str(N), str(NFFT)],
                         check=True, capture_output=True, text=True).stdout
    for line in out.split("\n"):
        if line.strip():
            name, ms = line.split()
            ours[name] = float(ms)

    v, f = pattern(N), pattern(NFFT)
    theirs = {
        "BoxFilter3_r1": ("uniform_filter size 3", lambda: ndimage.uniform_filter(
            v, size=3, mode="nearest")),
        "BoxFilter3_r8": ("uniform_filter size 17",
                          lambda: ndimage.uniform_filter(v, size=17,
                                                         mode="nearest")),
        "ConvolveSep3D_sm_3tap": ("correlate1d x3",
                                  lambda: correlate3(v, [0.25, 0.5, 0.25])),
        "Gradient": ("correlate1d x3 + sqrt", lambda: gradient(v)),
        "Resample_half": ("zoom(0.5, order=0)",
                          lambda: ndimage.zoom(v, 0.5, order=0)),
        "FFT3_%d" % NFFT: ("numpy.fft.fftn", lambda: np.fft.fftn(f)),
    }
    print("%d^3 volume (FFT3: %d^3), best of %d runs, times in ms"
          % (N, NFFT, repeats))
    print("%-24s %10s  %-24s %10s %7s" % ("operation", "ovrel", "scipy/numpy",
                                          "", "ratio"))
    for name, (label, work) in theirs.items():
        ms = best_ms(repeats, work)
        print("%-24s %10.1f  %-24s %10.1f %6.2fx"
              % (name, ours[name], label, ms, ours[name] / ms))
    floor = best_ms(repeats, lambda: v[::2, ::2, ::2].copy())
    print("%-24s %10s  %-24s %10.1f" % ("", "", "numpy slicing [::2]", floor))


if __name__ == "__main__":
    main()
