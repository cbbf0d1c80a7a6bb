#!/usr/bin/python3
"""Conversion benchmark of slicegraft.

Generates three reference series from real sample files with matching
volumes, then measures for each, in one run:

  * the median wall time of slicegraft, of the floor (cp -r of the reference
    folder plus one read of the volume's bytes) and of dcm2niix converting
    the same reference folder (hyperfine when installed, else timed runs);
  * the median wall time of slicegraft reading the same voxels from a
    .nii.gz, against the ANALYZE run plus gzip -dc of that file (a .nii.gz
    may cost its decompression on top, no more);
  * the peak memory of slicegraft (maximum resident set size, as
    /usr/bin/time -v reports it) against the volume's voxels as doubles
    plus 64 MiB.

Cases:
  a  256 slices of 512 x 512, one float ANALYZE volume     (target: 6x floor)
  b  60 frames x 40 slices of 128 x 128, 4-D volume        (target: 4x floor)
  c  300 frames x 40 slices of 16 x 16 (12,000 files), 4-D (target: 4x floor)
File names are shuffled, so that listing order tells nothing.

With --baseline, a second build (of an earlier commit, say) is timed in
the same run beside the first; with --callgrind, one conversion of each
build is also counted in instructions (valgrind), a figure that the load
of a shared machine does not blur.  The table gives the load average seen
while each case was timed.

Usage: bench/conversion/run.py [--build DIR] [--baseline DIR] [--callgrind]
                               [--work DIR] [--runs N] [a b c]
The data are kept in the work folder and made again only when missing.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'python'))

import nibabel
import numpy as np  # noqa: E402
import pydicom  # noqa: E402

import slicegraft_data as F  # noqa: E402

MiB = 1024 * 1024

# name: (sample, size, frames, slices, target ratio to the floor)
CASES = {
    'a': ('CT_small.dcm', 512, 1, 256, 6.0),
    'b': ('CT_small.dcm', 128, 60, 40, 4.0),
    'c': ('MR_small.dcm', 16, 300, 40, 4.0),
}


def resized_template(sample, size, path):
    """The sample file with its image resized to size x size (nearest
    neighbour repetition or cropping), every other attribute kept."""
    ds = pydicom.dcmread(F.sample(sample))
    px = ds.pixel_array
    if size >= px.shape[0]:
        k = size // px.shape[0]
        px = np.kron(px, np.ones((k, k), px.dtype))
    px = np.ascontiguousarray(px[:size, :size])
    ds.Rows = ds.Columns = size
    ds.PixelData = px.astype(px.dtype.newbyteorder('<')).tobytes()
    ds.save_as(path, write_like_original=True)
    return path


def make_case(name, work):
    sample, size, frames, slices, _ = CASES[name]
    folder = os.path.join(work, name)
    done = os.path.join(folder, 'ready')
    if os.path.exists(done):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    print(f'making case {name}: {frames} x {slices} slices of {size} x {size}', flush=True)
    template = resized_template(sample, size, os.path.join(folder, 'template.dcm'))
    F.make_series(os.path.join(folder, 'ref'), slices, frames=frames, source=template,
                  seed=len(name))
    vols = [F.phantom(slices, size, size, seed=f, lo=0, hi=3000) for f in range(frames)]
    F.write_analyze(os.path.join(folder, 'vol'), vols if frames > 1 else vols[0])
    write_nifti_gz(folder, vols)
    open(done, 'w').close()
    return folder


def write_nifti_gz(folder, vols):
    """The same voxels as vol.nii.gz (placed with --no-geometry: the
    generated reference has no geometry to match)."""
    data = np.stack([v.transpose(2, 1, 0) for v in vols], axis=-1)
    if len(vols) == 1:
        data = data[..., 0]
    nibabel.Nifti1Image(data, np.eye(4), dtype=np.float32).to_filename(
        os.path.join(folder, 'vol.nii.gz'))


def median_times(commands, prepares, cwd, runs):
    """Median wall time of each shell command, in seconds: hyperfine when it
    is installed, else timed runs here (one warm-up run each)."""
    if shutil.which('hyperfine'):
        out = os.path.join(cwd, 'hyperfine.json')
        args = ['hyperfine', '--style', 'none', '--warmup', '1', '--runs', str(runs),
                '--export-json', out]
        for cmd, prep in zip(commands, prepares):
            args += ['--prepare', prep, cmd]
        subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
        with open(out) as f:
            return [r['median'] for r in json.load(f)['results']]
    medians = []
    for cmd, prep in zip(commands, prepares):
        times = []
        for i in range(runs + 1):
            subprocess.run(prep, shell=True, cwd=cwd, check=True)
            t = time.perf_counter()
            subprocess.run(cmd, shell=True, cwd=cwd, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if i:
                times.append(time.perf_counter() - t)
        medians.append(statistics.median(times))
    return medians


def peak_rss(args, prepare, cwd):
    """Maximum resident set size of one run of args, in bytes, as
    /usr/bin/time reports it.  The figure the kernel gives this script for
    its own child would not do: a child keeps the peak of the process it was
    forked from, and this script may hold the volumes it made."""
    subprocess.run(prepare, shell=True, cwd=cwd, check=True)
    report = os.path.join(cwd, 'peak-rss.txt')
    with open(os.devnull, 'wb') as null:
        proc = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', report] + args,
                              cwd=cwd, stdout=null, stderr=null)
    if proc.returncode != 0:
        sys.exit(f'{args} failed with status {proc.returncode}')
    with open(report) as f:
        kib = int(f.read().split()[-1])
    os.remove(report)
    return kib * 1024


def instructions(exe, folder):
    """Instructions of one conversion under callgrind (all threads)."""
    out = os.path.join(folder, 'callgrind.out')
    subprocess.run(['rm', '-rf', 'out'], cwd=folder, check=True)
    subprocess.run(['valgrind', '--tool=callgrind', f'--callgrind-out-file={out}',
                    exe, '-o', 'out', 'ref', 'vol.hdr'], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith('totals:'):
                total = int(line.split()[1])
                break
        else:
            sys.exit(f'{out}: no totals line')
    os.remove(out)
    shutil.rmtree(os.path.join(folder, 'out'), ignore_errors=True)
    return total


def check_conversion(name, exe, folder):
    """One conversion succeeds and writes every file."""
    _, _, frames, slices, _ = CASES[name]
    subprocess.run(['rm', '-rf', 'out'], cwd=folder, check=True)
    p = subprocess.run([exe, '-o', 'out', 'ref', 'vol.hdr'], cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    names = F.output_files(os.path.join(folder, 'out')) if p.returncode == 0 else []
    written = len({uid for _, uid, _ in names})
    if any(len(uid) > 64 for _, uid, _ in names):
        sys.exit(f'case {name}: a SOP Instance UID is longer than 64 characters')
    if p.returncode != 0 or written != frames * slices:
        sys.exit(f'case {name}: {exe} failed (status {p.returncode}, '
                 f'{written} distinct files): {p.stderr[-2000:]!r}')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build-e2e'))
    ap.add_argument('--baseline', default=None,
                    help='another build to measure beside --build (e.g. of an earlier commit)')
    ap.add_argument('--callgrind', action='store_true',
                    help='also count the instructions of one conversion of each build')
    ap.add_argument('--work', default=None)
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('cases', nargs='*', default=sorted(CASES))
    opt = ap.parse_args()
    builds = [('this', opt.build)] + ([('baseline', opt.baseline)] if opt.baseline else [])
    exes = {}
    for label, build in builds:
        exes[label] = os.path.join(os.path.abspath(build), 'slicegraft', 'slicegraft')
        if not os.access(exes[label], os.X_OK):
            sys.exit(f'{exes[label]} not built: cmake --build {build} --target slicegraft')
    if not os.access('/usr/bin/time', os.X_OK):
        sys.exit('peak memory is measured with /usr/bin/time: apt-get install time')
    exe = exes['this']
    work = os.path.abspath(opt.work or os.path.join(opt.build, 'bench-conversion'))
    os.makedirs(work, exist_ok=True)

    rows = []
    for name in opt.cases:
        sample, size, frames, slices, target = CASES[name]
        folder = make_case(name, work)
        for e in exes.values():
            check_conversion(name, e, folder)
        print(f'timing case {name}', flush=True)
        if not os.path.exists(os.path.join(folder, 'vol.nii.gz')):
            write_nifti_gz(folder, [F.phantom(slices, size, size, seed=f, lo=0, hi=3000)
                                    for f in range(frames)])
        load = os.getloadavg()[0]
        commands = ['cp -r ref floorcopy && cat vol.img > /dev/null',
                    'dcm2niix -z n -o nii -f x ref',
                    'gzip -dc vol.nii.gz > /dev/null',
                    f'{exe} --no-geometry -o out ref vol.nii.gz']
        prepares = ['rm -rf floorcopy', 'rm -rf nii && mkdir nii', 'true', 'rm -rf out']
        for label in exes:
            commands.append(f'{exes[label]} -o out ref vol.hdr')
            prepares.append('rm -rf out')
        times = median_times(commands, prepares, folder, opt.runs)
        floor, d2n, gz, sg_gz = times[:4]
        load = max(load, os.getloadavg()[0])
        bound = frames * slices * size * size * 8 + 64 * MiB
        for k, label in enumerate(exes):
            sg = times[4 + k]
            rss = peak_rss([exes[label], '-o', 'out', 'ref', 'vol.hdr'], 'rm -rf out', folder)
            count = instructions(exes[label], folder) if opt.callgrind else None
            rows.append(dict(case=name, build=label, files=frames * slices, floor=floor,
                             slicegraft=sg, dcm2niix=d2n, gzip=gz, nifti_gz=sg_gz,
                             ratio=sg / floor, target=target, rss=rss, bound=bound,
                             instructions=count, load=load))
        for d in ('out', 'floorcopy', 'nii'):
            shutil.rmtree(os.path.join(folder, d), ignore_errors=True)

    print()
    print('| set | build | floor | slicegraft | x floor | dcm2niix | x dcm2niix | '
          'peak memory | instructions | load |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    for r in rows:
        count = f"{r['instructions'] / 1e9:.2f} G" if r['instructions'] else '-'
        print(f"| ({r['case']}) | {r['build']} | {r['floor']:.3f} s | {r['slicegraft']:.3f} s | "
              f"{r['ratio']:.1f} | {r['dcm2niix']:.3f} s | {r['slicegraft'] / r['dcm2niix']:.2f} | "
              f"{r['rss'] / MiB:.0f} MiB | {count} | {r['load']:.2f} |")
    print()
    print('case  files   floor s  slicegraft s  ratio (target)  dcm2niix s  '
          'peak RSS MiB (bound)  .nii.gz s (ANALYZE + gzip -dc s)  verdict')
    ok = True
    for r in rows:
        if r['build'] != 'this':
            continue
        # 5 % and 50 ms of slack for the noise of a shared machine.
        gz_ok = r['nifti_gz'] <= (r['slicegraft'] + r['gzip']) * 1.05 + 0.05
        good = (r['ratio'] <= r['target'] and r['slicegraft'] < r['dcm2niix']
                and r['rss'] <= r['bound'] and gz_ok)
        ok &= good
        print(f"{r['case']:4}  {r['files']:5}  {r['floor']:8.3f}  {r['slicegraft']:12.3f}  "
              f"{r['ratio']:5.2f} ({r['target']:.0f}x)  {r['dcm2niix']:10.3f}  "
              f"{r['rss'] / MiB:8.1f} ({r['bound'] / MiB:7.1f})  "
              f"{r['nifti_gz']:9.3f} ({r['slicegraft'] + r['gzip']:.3f})  "
              f"{'ok' if good else 'MISSED'}")
    with open(os.path.join(work, 'results.json'), 'w') as f:
        json.dump(rows, f, indent=1)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
