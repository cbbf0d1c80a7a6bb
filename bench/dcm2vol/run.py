#!/usr/bin/python3
"""Speed of dcm2vol against dcm2niix on the same DICOM folders.

Uses the reference series of the conversion benchmark (made once in the
same work folder and kept):

  a  256 slices of 512 x 512, one frame
  c  300 frames x 40 slices of 16 x 16 (12,000 files)

and measures in one run the median wall time of dcm2vol writing its
uncompressed NIfTI volume and of dcm2niix writing its NIfTI (hyperfine when
installed, else timed runs), plus dcm2vol's peak memory.  Target: dcm2vol
faster than dcm2niix on both.

Usage: bench/dcm2vol/run.py [--build DIR] [--work DIR] [--runs N] [a c]
"""

import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The conversion benchmark's series builder and timers.
_spec = importlib.util.spec_from_file_location(
    'conversion', os.path.join(ROOT, 'bench', 'conversion', 'run.py'))
conversion = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(conversion)

MiB = 1024 * 1024
CASES = ('a', 'c')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--work', default=None)
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('cases', nargs='*', default=list(CASES))
    opt = ap.parse_args()
    exe = os.path.join(opt.build, 'dcm2vol', 'dcm2vol')
    if not os.access(exe, os.X_OK):
        sys.exit(f'{exe} not built: cmake --build {opt.build} --target dcm2vol')
    work = os.path.abspath(opt.work or os.path.join(opt.build, 'bench-conversion'))
    os.makedirs(work, exist_ok=True)

    rows = []
    for name in opt.cases:
        _, size, frames, slices, _ = conversion.CASES[name]
        folder = conversion.make_case(name, work)
        # Sanity: one run succeeds and writes every voxel.
        shutil.rmtree(os.path.join(folder, 'd2v'), ignore_errors=True)
        os.makedirs(os.path.join(folder, 'd2v'))
        p = subprocess.run([exe, 'ref', 'd2v/vol.nii'], cwd=folder,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        img = os.path.join(folder, 'd2v', 'vol.img')
        want = frames * slices * size * size * 4
        if p.returncode != 0 or not os.path.exists(img) or os.path.getsize(img) != want:
            sys.exit(f'case {name}: dcm2vol failed (status {p.returncode}): '
                     f'{p.stderr[-2000:]!r}')
        print(f'timing case {name}', flush=True)
        d2v, d2n = conversion.median_times(
            [f'{exe} ref d2v/vol.nii', 'dcm2niix -z n -o nii -f x ref'],
            ['rm -rf d2v && mkdir d2v', 'rm -rf nii && mkdir nii'],
            folder, opt.runs)
        rss = conversion.peak_rss([exe, 'ref', 'd2v/vol.nii'], 'rm -rf d2v && mkdir d2v', folder)
        rows.append(dict(case=name, files=frames * slices, dcm2vol=d2v, dcm2niix=d2n, rss=rss))
        for d in ('d2v', 'nii'):
            shutil.rmtree(os.path.join(folder, d), ignore_errors=True)

    print()
    print('case  files   dcm2vol s  dcm2niix s  ratio  peak RSS MiB  verdict')
    ok = True
    for r in rows:
        good = r['dcm2vol'] < r['dcm2niix']
        ok &= good
        print(f"{r['case']:4}  {r['files']:5}  {r['dcm2vol']:9.3f}  {r['dcm2niix']:10.3f}  "
              f"{r['dcm2vol'] / r['dcm2niix']:5.2f}  {r['rss'] / MiB:12.1f}  "
              f"{'ok' if good else 'MISSED'}")
    with open(os.path.join(work, 'dcm2vol-results.json'), 'w') as f:
        json.dump(rows, f, indent=1)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
