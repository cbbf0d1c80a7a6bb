#!/usr/bin/python3
"""gfc against N4 on the ch2 brain templates biased by known gain fields.

Volumes: ch2 (with skull, run without -t) and ch2bet (skull-stripped, run
with -t), each at four intensity scales: x0.01 (values from 0 to about
1.3 and 2.5, as in a pipeline's normalised volume), x1 as shipped, x30 (a
12-bit scanner range, with a uniform sub-integer dither on the brain and
head) and x300 (values up to about 90,000, undithered).  Fields: no
field, ramps of +-20 % left-right, front-back and top-bottom, and smooth
3-D fields of 30 % peak to peak from the seeds 1 to 8 of
python/brain_data.py.

Every case is corrected by gfc (ANALYZE) and, with --n4, by the N4 driver
bench_n4 (NIfTI, mask: the clean volume above 0, one thread like gfc).
Inside the brain (ch2bet > 0) the benchmark reports the correlation of each
estimated field with the true one, the white-matter coefficient of
variation before and after correction, the Dice overlap of gfc's labels
with those of the clean x1 volume (CSF, GM, WM), CPU time and peak resident
memory.  A gfc run that refuses its class model (exit 1) is counted as a
refusal with the check it names.

Results are kept in a JSON file (--results) and merged across runs, so the
slow N4 side can be run in parts; --table prints the whole table from it.

    /usr/bin/python3 bench/gfc/run.py --build "$PWD/build"            # gfc side
    /usr/bin/python3 bench/gfc/run.py --build "$PWD/build" --n4 --scales 1
    /usr/bin/python3 bench/gfc/run.py --table
"""

import argparse
import json
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
sys.path.insert(0, os.path.join(ROOT, 'python'))

import nibabel  # noqa: E402
import numpy as np  # noqa: E402

import brain_data as B  # noqa: E402

BRAINS = {'ch2': [], 'ch2bet': ['-t']}
SCALES = (0.01, 1, 30, 300)
FIELDS = (['none', 'ramp left-right', 'ramp front-back', 'ramp top-bottom'] +
          [f'smooth seed {s}' for s in range(1, 9)])


def make_field(label, shape):
    if label == 'none':
        return None
    if label.startswith('ramp'):
        axis = {'left-right': 2, 'front-back': 1, 'top-bottom': 0}[
            label.split()[1]]
        return B.ramp(shape, axis)
    return B.smooth_field(shape, seed=int(label.split()[-1]))


def scaled(clean, scale):
    """The clean volume at an intensity scale: x30 with a uniform dither of
    +-0.5 on the voxels above 0 (air stays exactly 0), x0.01 and x300 as
    they are."""
    if scale == 1:
        return clean.astype(np.float64)
    v = clean.astype(np.float64) * scale
    if scale == 30:
        rng = np.random.default_rng(30)
        d = rng.uniform(-0.5, 0.5, v.shape)
        v = np.where(clean > 0, np.maximum(v + d, 0.0), 0.0)
    return v


def nifti(path, volume):
    nibabel.save(nibabel.Nifti1Image(np.asarray(volume, np.float32).T,
                                     np.eye(4)), path)


def read_nifti(path):
    return np.asarray(nibabel.load(path).dataobj, np.float64).T


def refusal(stderr):
    """The check a refused class model names, from gfc's error line."""
    for line in stderr.splitlines():
        if 'class model' in line:
            return line.split('Error: ', 1)[-1].strip()
    return stderr.strip().splitlines()[-1] if stderr.strip() else 'exit 1'


def run_gfc_case(gfc, tmp, stem, volume, options, field, brain, wm_ref,
                 labels_ref):
    name = B.write(stem, volume.astype(np.float32), True)
    p, _, peak = B.run_gfc(gfc, ['-a'] + options + [name], cwd=tmp)
    row = dict(tool='gfc', cpu=p.cpu_seconds, peak_mb=peak / 1024,
               status=p.returncode, cv_before=B.cv(volume, wm_ref))
    if p.returncode != 0:
        row['refused'] = refusal(p.stderr)
        return row, None
    corrected = B.read(stem, 'gfc', True)
    gain = B.read(stem, 'bias', True)
    labels = B.read(stem, 'seg', True)
    row['cv_after'] = B.cv(corrected, wm_ref)
    row['r'] = (B.correlation(gain, field, brain) if field is not None
                else None)
    if labels_ref is not None:
        row['dice'] = {B.CLASSES[c]: B.dice(labels, labels_ref, c, brain)
                       for c in (2, 3, 4)}
    for f in os.listdir(tmp):
        if f.startswith(os.path.basename(stem) + '_'):
            os.remove(os.path.join(tmp, f))
    return row, labels


def run_n4_case(n4, tmp, stem, volume, mask, field, brain, wm_ref, threads,
                cache):
    """N4 on one case.  With a cache folder, N4's outputs and its times are
    kept there under the case's name and reused by later runs, so the
    measures can be taken again (against other reference classes) without
    running N4 again."""
    kept = os.path.join(cache, os.path.basename(stem)) if cache else None
    if kept and os.path.exists(kept + '.json'):
        with open(kept + '.json') as f:
            row = json.load(f)
        status = row['status']
    else:
        nifti(stem + '.nii', volume)
        nifti(stem + '_mask.nii', mask.astype(np.uint8))
        p, _, peak = B.run_gfc(n4, [stem + '.nii', stem + '_mask.nii',
                                    stem + '_n4.nii', stem + '_n4field.nii',
                                    threads], cwd=tmp, timeout=3600)
        status = p.returncode
        row = dict(tool='N4', cpu=p.cpu_seconds, peak_mb=peak / 1024,
                   status=status)
        if kept and status == 0:
            np.save(kept + '_n4.npy', read_nifti(stem + '_n4.nii')
                    .astype(np.float32))
            np.save(kept + '_n4field.npy', read_nifti(stem + '_n4field.nii')
                    .astype(np.float32))
            with open(kept + '.json', 'w') as f:
                json.dump(row, f)
    row = dict(row, cv_before=B.cv(volume, wm_ref))
    if status == 0:
        if kept:
            n4corr = np.load(kept + '_n4.npy').astype(np.float64)
            n4field = np.load(kept + '_n4field.npy').astype(np.float64)
        else:
            n4corr = read_nifti(stem + '_n4.nii')
            n4field = read_nifti(stem + '_n4field.nii')
        row['cv_after'] = B.cv(n4corr, wm_ref)
        row['r'] = (B.correlation(n4field, field, brain)
                    if field is not None else None)
    for suffix in ('.nii', '_mask.nii', '_n4.nii', '_n4field.nii'):
        if os.path.exists(stem + suffix):
            os.remove(stem + suffix)
    return row


def key(brain, scale, field, tool):
    return f'{brain}|x{scale:g}|{field}|{tool}'


def fmt(v, pattern):
    return '' if v is None else format(v, pattern)


def print_table(results):
    print('| volume | scale | field | tool | field r | WM CV before '
          '| WM CV after | Dice CSF / GM / WM | CPU s | peak MB | result |')
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for brain in BRAINS:
        for scale in SCALES:
            for field in FIELDS:
                for tool in ('gfc', 'N4'):
                    row = results.get(key(brain, scale, field, tool))
                    if row is None:
                        continue
                    d = row.get('dice')
                    dice = (f"{d['CSF']:.2f} / {d['GM']:.2f} / {d['WM']:.2f}"
                            if d else '')
                    if row['status'] == 0:
                        result = 'corrected'
                    else:
                        result = 'refused: ' + row.get('refused', 'exit %d' %
                                                       row['status'])
                    print(f"| {brain} | x{scale:g} | {field} | {tool} "
                          f"| {fmt(row.get('r'), '.3f')} "
                          f"| {row['cv_before']:.4f} "
                          f"| {fmt(row.get('cv_after'), '.4f')} | {dice} "
                          f"| {row['cpu']:.1f} | {row['peak_mb']:.0f} "
                          f"| {result} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--results', default='gfc_bench.json',
                    help='JSON file the results are merged into')
    ap.add_argument('--n4', action='store_true',
                    help='run N4 (bench_n4) instead of gfc')
    ap.add_argument('--threads', default='1', help='N4 threads (default 1)')
    ap.add_argument('--n4-cache', default=None,
                    help='folder where N4 outputs are kept and reused')
    ap.add_argument('--brains', nargs='*', default=list(BRAINS))
    ap.add_argument('--scales', nargs='*', type=float, default=list(SCALES))
    ap.add_argument('--fields', nargs='*', default=FIELDS)
    ap.add_argument('--table', action='store_true',
                    help='print the table of the results file and stop')
    opt = ap.parse_args()
    results = {}
    if os.path.exists(opt.results):
        with open(opt.results) as f:
            results = json.load(f)
    if opt.table:
        print_table(results)
        return 0

    gfc = os.path.join(opt.build, 'gfc', 'gfc')
    n4 = os.path.join(opt.build, 'bench', 'gfc', 'bench_n4')
    if opt.n4 and not os.path.exists(n4):
        sys.exit('bench_n4 not built (run bench/gfc/setup first)')

    brain = B.template('ch2bet') > 0
    with tempfile.TemporaryDirectory(prefix='gfc-bench-') as tmp:
        for name in opt.brains:
            clean = B.template(name)
            options = BRAINS[name]
            # The reference classes: gfc's labels of the clean x1 volume.
            _, labels_ref = run_gfc_case(
                gfc, tmp, os.path.join(tmp, 'ref'), clean.astype(np.float64),
                options, None, brain, brain, None)
            if labels_ref is None:
                sys.exit(f'gfc refused the clean {name}')
            wm_ref = (labels_ref == 4) & brain
            for scale in opt.scales:
                base = scaled(clean, scale)
                for label in opt.fields:
                    field = make_field(label, clean.shape)
                    volume = base if field is None else base * field
                    stem = os.path.join(tmp, 'case')
                    if opt.n4:
                        stem = os.path.join(tmp, f'{name}_x{scale:g}_' +
                                            label.replace(' ', '_'))
                        row = run_n4_case(n4, tmp, stem, volume, clean > 0,
                                          field, brain, wm_ref, opt.threads,
                                          opt.n4_cache)
                    else:
                        row, _ = run_gfc_case(gfc, tmp, stem, volume, options,
                                              field, brain, wm_ref,
                                              labels_ref)
                    results[key(name, scale, label, row['tool'])] = row
                    print(key(name, scale, label, row['tool']),
                          json.dumps(row), flush=True)
                    with open(opt.results, 'w') as f:
                        json.dump(results, f, indent=1)
    print()
    print_table(results)
    return 0


if __name__ == '__main__':
    sys.exit(main())
