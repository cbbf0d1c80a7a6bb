"""Writing time and peak memory of `slicegraft --seg` by the number of
frames: label volumes of 2,000, 16,000 and 65,535 frames (one label per
frame) on 16 slices of 64 x 64, and the same numbers of frames on a grid
whose planes are not a multiple of 8 pixels (91 x 109).  Each object is
decoded with numpy (its bits packed on across frames) and checked against
its labels.

    /usr/bin/python3 bench/seg/run.py --build "$PWD/build"
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy as np
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'python'))
import slicegraft_data as F  # noqa: E402


def labels_with_frames(shape, frames, seed):
    """Labels 1 .. n on the planes of `shape` (columns, rows, slices) such
    that the volume has exactly `frames` (label, plane) pairs."""
    rng = np.random.default_rng(seed)
    cols, rows, slices = shape
    v = np.zeros(shape, np.int32)
    per_plane = [frames // slices + (z < frames % slices) for z in range(slices)]
    label = 1
    for z, n in enumerate(per_plane):
        cells = rng.choice(cols * rows, size=n, replace=False)
        v[:, :, z].flat[cells] = np.arange(label, label + n)
        label += n
    return v


def decode(path):
    ds = pydicom.dcmread(path)
    n, r, c = int(ds.NumberOfFrames), ds.Rows, ds.Columns
    bits = np.unpackbits(np.frombuffer(ds.PixelData, np.uint8), bitorder='little')
    return ds, bits[:n * r * c].reshape(n, r, c)


def run_case(build, scratch, rows, cols, frames):
    folder = os.path.join(scratch, f'{cols}x{rows}_{frames}')
    series = F.make_sized_series(os.path.join(folder, 'ref'), 16, rows, cols)
    labels = labels_with_frames((cols, rows, 16), frames, frames)
    nibabel.Nifti1Image(labels, F.series_affine(series)).to_filename(os.path.join(folder, 'lab.nii'))
    start = time.monotonic()
    # /usr/bin/time reports the command's own peak (a child forked from
    # this process would count this process's memory too).
    p = subprocess.run(['/usr/bin/time', '-f', '%M', os.path.join(build, 'slicegraft', 'slicegraft'),
                        '-q', '--seg', '-o', 'out', 'ref', 'lab.nii'], cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(p.stderr)
    peak_kb = int(p.stderr.split()[-1])
    out = os.path.join(folder, 'out')
    path = os.path.join(out, os.listdir(out)[0])
    ds, decoded = decode(path)
    z_of = {tuple(pydicom.dcmread(s.path).ImagePositionPatient): s.plane for s in series.slices}
    for f, item in zip(decoded, ds.PerFrameFunctionalGroupsSequence):
        number = item.SegmentIdentificationSequence[0].ReferencedSegmentNumber
        z = z_of[tuple(item.PlanePositionSequence[0].ImagePositionPatient)]
        assert np.array_equal(f.astype(bool), labels[:, :, z].T == number), (number, z)
    print(f'{cols:4d} x {rows:<4d} {frames:6d} frames  {took:7.2f} s  '
          f'{1e3 * took / frames:6.3f} ms/frame  peak {peak_kb / 1024:7.1f} MB  '
          f'Pixel Data {len(ds.PixelData) / 2**20:6.2f} MB')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        for rows, cols in ((64, 64), (109, 91)):
            for frames in (2000, 16000, 65535):
                run_case(args.build, scratch, rows, cols, frames)


if __name__ == '__main__':
    main()
