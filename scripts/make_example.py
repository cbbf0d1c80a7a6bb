#!/usr/bin/python3
"""Makes the bundled example and converts it with slicegraft.

Under <build>/example/: ref/ holds 16 slices copied from pydicom's sample
MR_small.dcm (64 x 64, 16-bit signed), phantom.hdr/.img a 64 x 64 x 16
float ANALYZE 7.5 volume (a sphere on a gradient); slicegraft writes the new
series into phantom.dcm/, and preview.png shows plane 8 of the phantom beside
the output image made from it.  The folder is made afresh on every run.
"""

import argparse
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'python'))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import slicegraft_data as F  # noqa: E402

SLICES, SIZE, PLANE, ZOOM = 16, 64, 8, 4


def to_grey(a):
    """An image array as 8-bit grey, its own range spread over 0 ... 255."""
    a = np.asarray(a, dtype=np.float64)
    lo, hi = a.min(), a.max()
    return np.uint8(np.round((a - lo) * 255.0 / (hi - lo if hi > lo else 1.0)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    opt = ap.parse_args()
    build = os.path.abspath(opt.build)
    exe = os.path.join(build, 'slicegraft', 'slicegraft')
    work = os.path.join(build, 'example')
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    series = F.make_series(os.path.join(work, 'ref'), SLICES)
    volume = F.sphere(SLICES, SIZE, SIZE)
    F.write_analyze(os.path.join(work, 'phantom'), volume)

    cmd = [exe, '-d', 'slicegraft example phantom', 'ref', 'phantom.hdr']
    print('$ cd', os.path.relpath(work))
    print('$', ' '.join(f"'{a}'" if ' ' in a else a for a in ['slicegraft'] + cmd[1:]), flush=True)
    p = subprocess.run(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.stdout.write(p.stdout)
        sys.stderr.write(p.stderr)
        sys.exit(f'slicegraft failed with exit status {p.returncode}')

    out = os.path.join(work, 'phantom.dcm')
    files = F.read_output(out)
    uids = {ds.SeriesInstanceUID for _, _, _, ds in files}
    print(f'Wrote {len(files)} files into {os.path.relpath(out)}')
    print(f'Reference Series Instance UID: {series.series_uid}')
    print(f'New Series Instance UID:       {", ".join(sorted(uids))}')

    # Plane PLANE of the phantom and the output image written from it.
    path, ds = next((p, ds) for i, _, p, ds in files if i == PLANE)
    left, right = to_grey(volume[PLANE]), to_grey(ds.pixel_array)
    gap = np.full((SIZE, 4), 255, np.uint8)
    both = np.hstack([left, gap, right])
    png = os.path.join(work, 'preview.png')
    Image.fromarray(both, 'L').resize((both.shape[1] * ZOOM, SIZE * ZOOM), Image.NEAREST).save(png)
    print(f'Preview (phantom plane {PLANE} | output image {os.path.basename(path)}):')
    print(f'  {png}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
