#!/usr/bin/python3
"""Makes the gain field correction example and its picture.

Under <build>/gfc_example/: ch2_biased.hdr/.img is the ch2 template of
mricron-data multiplied by a smooth 3-D gain field of 30 % peak to peak;
gfc -a writes ch2_biased_gfc (corrected), ch2_biased_seg (labels) and
ch2_biased_bias (gain field) beside it, and gfc_example.png shows one axial
slice of input | estimated gain field | corrected | labels.  With --picture
the PNG is also copied there (the picture of docs/gfc.md is made this way).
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

import brain_data as B  # noqa: E402

SLICE = 95  # axial plane through the ventricles
LABEL_COLOURS = np.array([[0, 0, 0], [0, 0, 0], [70, 110, 220],
                          [150, 150, 150], [245, 245, 245]], np.uint8)


def grey(a, lo=None, hi=None):
    a = np.asarray(a, np.float64)
    lo = a.min() if lo is None else lo
    hi = a.max() if hi is None else hi
    g = np.clip((a - lo) * 255.0 / (hi - lo if hi > lo else 1.0), 0, 255)
    return np.repeat(np.uint8(np.round(g))[..., None], 3, axis=2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--picture', help='also copy the PNG to this path')
    opt = ap.parse_args()
    build = os.path.abspath(opt.build)
    exe = os.path.join(build, 'gfc', 'gfc')
    work = os.path.join(build, 'gfc_example')
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    clean = B.template('ch2')
    field = B.smooth_field(clean.shape)
    biased = clean * field
    name = B.write(os.path.join(work, 'ch2_biased'), biased, analyze=True)
    print('$ cd', os.path.relpath(work))
    print('$ gfc -a', os.path.basename(name), flush=True)
    p, wall, peak = B.run_gfc(exe, ['-a', os.path.basename(name)], cwd=work)
    if p.returncode != 0:
        sys.stdout.write(p.stdout)
        sys.stderr.write(p.stderr)
        sys.exit(f'gfc failed with exit status {p.returncode}')
    print('\n'.join(line for line in p.stdout.splitlines()
                    if line.startswith(('BG=', 'Wrote'))))
    root = os.path.join(work, 'ch2_biased')
    gain = B.read(root, 'bias', True)
    corrected = B.read(root, 'gfc', True)
    labels = B.read(root, 'seg', True).astype(int)
    brain = B.template('ch2bet') > 0
    print(f'{wall:.1f} s, peak memory {peak / 1024:.0f} MB; inside the brain '
          f'the estimated gain field correlates with the true one at '
          f'r = {B.correlation(gain, field, brain):.3f}')

    # Axial slice, anterior at the top.
    def cut(a):
        return np.asarray(a)[SLICE][::-1]
    hi = np.percentile(biased[brain], 99.5)
    panels = [grey(cut(biased), 0, hi), grey(cut(gain), 0.8, 1.2),
              grey(cut(corrected), 0, hi),
              LABEL_COLOURS[np.clip(cut(labels), 0, 4)]]
    gap = np.full((panels[0].shape[0], 6, 3), 255, np.uint8)
    row = np.hstack([x for pnl in panels for x in (pnl, gap)][:-1])
    png = os.path.join(work, 'gfc_example.png')
    Image.fromarray(row, 'RGB').save(png, optimize=True)
    print(f'Picture (slice {SLICE}: input | gain field 0.8 ... 1.2 | '
          f'corrected | labels CSF, GM, WM):\n  {png}')
    if opt.picture:
        shutil.copyfile(png, opt.picture)
    return 0


if __name__ == '__main__':
    sys.exit(main())
