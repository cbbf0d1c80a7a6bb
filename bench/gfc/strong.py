#!/usr/bin/python3
"""gfc on ch2 and ch2bet under smooth fields stronger than the benchmark's.

Fields: python/brain_data.py's smooth_field at 30, 40 and 50 % peak to peak
(seeds 1 to 12 by default), on ch2 (with skull, run without -t) and ch2bet
(skull-stripped, run with -t) as shipped.  Inside the brain (ch2bet > 0)
each run reports the correlation r of the estimated field with the true
one and the Dice overlap of its CSF, grey and white matter labels with
gfc's labels of the same brain without the field; a refused run reports
the check it names.  The summary counts, per strength, the runs refused,
the runs corrected, and among those the ones with a grey or white matter
Dice below 0.5 (a collapsed labelling) and below 0.8.

    /usr/bin/python3 bench/gfc/strong.py --build "$PWD/build" [--jobs 8]
"""

import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
sys.path.insert(0, os.path.join(ROOT, 'python'))

import numpy as np  # noqa: E402

import brain_data as B  # noqa: E402

OPTIONS = {'ch2': [], 'ch2bet': ['-t']}


def run(gfc, folder, stem, volume, options):
    name = B.write(os.path.join(folder, stem), volume.astype(np.float32), True)
    return subprocess.run([gfc, '-q', '-a', *options, name],
                          capture_output=True, text=True, cwd=folder)


def refusal(stderr):
    for line in stderr.splitlines():
        if 'Error: ' in line:
            return line.split('Error: ', 1)[1].strip()
    return 'exit 1'


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--strengths', nargs='*', type=float,
                    default=[0.3, 0.4, 0.5])
    ap.add_argument('--seeds', type=int, default=12)
    ap.add_argument('--jobs', type=int, default=4)
    opt = ap.parse_args()
    gfc = os.path.join(opt.build, 'gfc', 'gfc')
    brain = B.template('ch2bet') > 0
    with tempfile.TemporaryDirectory(prefix='gfc-strong-') as tmp:
        reference = {}
        for name, options in OPTIONS.items():
            p = run(gfc, tmp, 'ref_' + name, B.template(name), options)
            if p.returncode != 0:
                sys.exit(f'gfc refused the clean {name}: {p.stderr}')
            reference[name] = B.read(os.path.join(tmp, 'ref_' + name), 'seg',
                                     True)

        def one(case):
            name, strength, seed = case
            field = B.smooth_field(brain.shape, strength, seed)
            stem = f'{name}_{strength:g}_{seed}'
            p = run(gfc, tmp, stem, B.template(name) * field, OPTIONS[name])
            row = dict(name=name, strength=strength, seed=seed,
                       status=p.returncode)
            if p.returncode != 0:
                row['refused'] = refusal(p.stderr)
                return row
            root = os.path.join(tmp, stem)
            labels = B.read(root, 'seg', True)
            row['r'] = B.correlation(B.read(root, 'bias', True), field, brain)
            row['dice'] = [B.dice(labels, reference[name], c, brain)
                           for c in (2, 3, 4)]
            for f in os.listdir(tmp):
                if f.startswith(stem + '_') or f.startswith(stem + '.'):
                    os.remove(os.path.join(tmp, f))
            return row

        cases = [(n, s, k) for n in OPTIONS for s in opt.strengths
                 for k in range(1, opt.seeds + 1)]
        with ThreadPoolExecutor(opt.jobs) as pool:
            rows = list(pool.map(one, cases))

    print('| volume | field | seed | r | Dice CSF / GM / WM | result |')
    print('|---|---|---|---|---|---|')
    for r in rows:
        if r['status'] == 0:
            d = ' / '.join(f'{x:.2f}' for x in r['dice'])
            print(f"| {r['name']} | {100 * r['strength']:g} % | {r['seed']} "
                  f"| {r['r']:.3f} | {d} | corrected |")
        else:
            print(f"| {r['name']} | {100 * r['strength']:g} % | {r['seed']} "
                  f"| | | refused: {r['refused']} |")
    print()
    print('| field | refused | corrected | GM or WM Dice < 0.5 | < 0.8 |')
    print('|---|---|---|---|---|')
    for s in opt.strengths:
        part = [r for r in rows if r['strength'] == s]
        done = [r for r in part if r['status'] == 0]
        low = [min(r['dice'][1:]) for r in done]
        print(f'| {100 * s:g} % | {len(part) - len(done)} | {len(done)} '
              f'| {sum(x < 0.5 for x in low)} | {sum(x < 0.8 for x in low)} |')
    return 0


if __name__ == '__main__':
    sys.exit(main())
