#!/usr/bin/python3
"""Conversion benchmark of slicegraft on a compressed reference.

Takes the reference series of the conversion benchmark's cases (made by
bench/conversion/run.py, again here when missing), stores a copy of every
file in JPEG-LS lossless with DCMTK's dcmcjpls, and measures the median
wall time of slicegraft on the copy against the run on the uncompressed
series (same volume, same options).  A lossless reference should cost at
most its decoding and encoding on top of the uncompressed run.

With --callgrind the instructions of one run of each (valgrind's
callgrind) are counted too: a figure that a loaded machine does not blur
(callgrind runs the JPEG-LS case a for a quarter of an hour or more).

Usage: bench/conversion/compressed.py [--build DIR] [--work DIR] [--runs N]
                                      [--callgrind] [a b c]
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run as conversion  # noqa: E402


def jpeg_ls_copy(folder):
    """ref-jpegls/: every file of ref/ stored in JPEG-LS lossless."""
    out = os.path.join(folder, 'ref-jpegls')
    done = os.path.join(out, '.ready')
    if os.path.exists(done):
        return out
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    ref = os.path.join(folder, 'ref')
    for name in sorted(os.listdir(ref)):
        subprocess.run(['dcmcjpls', os.path.join(ref, name), os.path.join(out, name)],
                       check=True)
    open(done, 'w').close()
    return out


def callgrind_instructions(args, cwd):
    out = os.path.join(cwd, 'callgrind.out')
    subprocess.run(['rm', '-rf', 'out'], cwd=cwd, check=True)
    subprocess.run(['valgrind', '--tool=callgrind', f'--callgrind-out-file={out}'] + args,
                   cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith('totals:'):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(conversion.ROOT, 'build'))
    ap.add_argument('--work', default=None)
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--callgrind', action='store_true')
    ap.add_argument('cases', nargs='*', default=['a', 'b'])
    opt = ap.parse_args()
    exe = os.path.join(opt.build, 'slicegraft', 'slicegraft')
    work = os.path.abspath(opt.work or os.path.join(opt.build, 'bench-conversion'))
    os.makedirs(work, exist_ok=True)
    rows = []
    for name in opt.cases:
        folder = conversion.make_case(name, work)
        jpeg_ls_copy(folder)
        print(f'timing case {name}', flush=True)
        plain, packed = conversion.median_times(
            [f'{exe} -q -o out ref vol.hdr', f'{exe} -q -o out ref-jpegls vol.hdr'],
            ['rm -rf out', 'rm -rf out'], folder, opt.runs)
        row = dict(case=name, plain=plain, packed=packed)
        if opt.callgrind:
            row['plain_ir'] = callgrind_instructions(
                [exe, '-q', '-o', 'out', 'ref', 'vol.hdr'], folder)
            row['packed_ir'] = callgrind_instructions(
                [exe, '-q', '-o', 'out', 'ref-jpegls', 'vol.hdr'], folder)
        rows.append(row)
        shutil.rmtree(os.path.join(folder, 'out'), ignore_errors=True)

    print()
    print('case  uncompressed s  JPEG-LS s  ratio  instructions uncompressed / JPEG-LS')
    for r in rows:
        ir = (f"  {r['plain_ir'] / 1e9:.2f} G / {r['packed_ir'] / 1e9:.2f} G = "
              f"{r['packed_ir'] / r['plain_ir']:.2f}" if 'plain_ir' in r else '')
        print(f"{r['case']:4}  {r['plain']:14.3f}  {r['packed']:9.3f}  "
              f"{r['packed'] / r['plain']:5.2f}" + ir)
    return 0


if __name__ == '__main__':
    sys.exit(main())
