#!/usr/bin/python3
"""gfc against N4 on the ch2 brain template biased by known gain fields.

For each field (front-to-back ramp, left-to-right ramp, both +-20 %, and a
smooth 3-D field of 30 % peak to peak) the biased volume is corrected by
gfc (ANALYZE, not skull-stripped) and by the N4 driver bench_n4 (NIfTI,
mask: the voxels above 0, one thread like gfc).  Inside the brain
(ch2bet > 0) it reports the correlation of each estimated field with the
true one, the white-matter coefficient of variation after correction (the
white matter: gfc's labels of the clean volume), wall and CPU time and
peak resident memory.

    /usr/bin/python3 bench/gfc/run.py --build "$PWD/build"
"""

import argparse
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
sys.path.insert(0, os.path.join(ROOT, 'python'))

import nibabel  # noqa: E402
import numpy as np  # noqa: E402

import brain_data as B  # noqa: E402

FIELDS = {
    'ramp front-back': lambda s: B.ramp(s, 1),
    'ramp left-right': lambda s: B.ramp(s, 2),
    'smooth 3-D': lambda s: B.smooth_field(s),
}


def nifti(path, volume):
    nibabel.save(nibabel.Nifti1Image(np.asarray(volume).T, np.eye(4)), path)


def read_nifti(path):
    return np.asarray(nibabel.load(path).dataobj, np.float64).T


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--threads', default='1', help='N4 threads (default 1)')
    opt = ap.parse_args()
    gfc = os.path.join(opt.build, 'gfc', 'gfc')
    n4 = os.path.join(opt.build, 'bench', 'gfc', 'bench_n4')
    have_n4 = os.path.exists(n4)
    if not have_n4:
        print('bench_n4 not built (run bench/gfc/setup first): gfc only',
              file=sys.stderr)

    clean = B.template('ch2')
    brain = B.template('ch2bet') > 0
    rows = []
    with tempfile.TemporaryDirectory(prefix='gfc-bench-') as tmp:
        name = B.write(os.path.join(tmp, 'clean'), clean, True)
        p, _, _ = B.run_gfc(gfc, ['-a', name], cwd=tmp)
        if p.returncode:
            sys.exit(p.stderr)
        wm = (B.read(os.path.join(tmp, 'clean'), 'seg', True) == 4) & brain
        print(f'clean ch2: white-matter CV {B.cv(clean, wm):.4f}', flush=True)

        for label, make in FIELDS.items():
            field = make(clean.shape)
            biased = clean * field
            stem = os.path.join(tmp, label.replace(' ', '_'))
            name = B.write(stem, biased, True)
            p, wall, peak = B.run_gfc(gfc, ['-a', '-s', name], cwd=tmp)
            if p.returncode:
                sys.exit(p.stderr)
            peaks = next(line for line in p.stdout.splitlines()
                         if line.startswith('BG='))
            # -s writes no gain field: it is (input + 1) / (corrected + 1).
            corrected = B.read(stem, 'gfc', True)
            gain = (biased + 1.0) / (corrected + 1.0)
            rows.append((label, 'gfc', B.correlation(gain, field, brain),
                         B.cv(biased, wm), B.cv(corrected, wm), wall,
                         p.cpu_seconds, peak))
            print(f'{label}: gfc peaks {peaks}', flush=True)
            if not have_n4:
                continue
            nifti(stem + '.nii', biased)
            nifti(stem + '_mask.nii', (clean > 0).astype(np.uint8))
            p, wall, peak = B.run_gfc(
                n4, [stem + '.nii', stem + '_mask.nii', stem + '_n4.nii',
                     stem + '_n4field.nii', opt.threads], cwd=tmp)
            if p.returncode:
                sys.exit(p.stderr)
            n4field = read_nifti(stem + '_n4field.nii')
            n4corr = read_nifti(stem + '_n4.nii')
            rows.append((label, 'N4', B.correlation(n4field, field, brain),
                         B.cv(biased, wm), B.cv(n4corr, wm), wall,
                         p.cpu_seconds, peak))

    print()
    print('| field | tool | field r | WM CV biased | WM CV corrected '
          '| wall s | CPU s | peak MB |')
    print('|---|---|---|---|---|---|---|---|')
    for label, tool, r, cvb, cvc, wall, cpu, peak in rows:
        print(f'| {label} | {tool} | {r:.3f} | {cvb:.4f} | {cvc:.4f} '
              f'| {wall:.1f} | {cpu:.1f} | {peak / 1024:.0f} |')
    return 0


if __name__ == '__main__':
    sys.exit(main())
