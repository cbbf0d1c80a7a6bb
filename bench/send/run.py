"""Time of `slicegraft --send` for 1,200 files of 128 x 128 (about 40 MB)
to Debian's Orthanc and to DCMTK's storescp on the loopback interface: the
run with --send against the same run that only writes, and the files per
second that leaves.

    /usr/bin/python3 bench/send/run.py --build "$PWD/build" [--slices N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'python'))
import slicegraft_data as F  # noqa: E402
from dicom_nodes import Orthanc, StoreSCP  # noqa: E402


def timed(command, cwd):
    start = time.monotonic()
    p = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    took = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f'{" ".join(command)} failed ({p.returncode}):\n{p.stderr[-2000:]}')
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True)
    ap.add_argument('--slices', type=int, default=1200)
    args = ap.parse_args()
    exe = os.path.join(args.build, 'slicegraft', 'slicegraft')
    scratch = tempfile.mkdtemp(prefix='sg-bench-send-')
    try:
        series = F.make_sized_series(os.path.join(scratch, 'ref'), args.slices, 128, 128)
        vol = np.random.default_rng(1).integers(0, 2000, (128, 128, args.slices)).astype('int16')
        nibabel.Nifti1Image(vol, F.series_affine(series)).to_filename(
            os.path.join(scratch, 'vol.nii'))
        base = ['-q', 'ref', 'vol.nii']
        write = timed([exe, '-o', 'w'] + base, scratch)
        print(f'write only: {write:.2f} s for {args.slices} files')
        with Orthanc(os.path.join(scratch, 'orthanc')) as orthanc:
            took = timed([exe, '--send', orthanc.node, '-o', 'o'] + base, scratch)
            held = len(orthanc.get('/instances'))
            print(f'Orthanc:  {took:.2f} s ({took - write:.2f} s sending, '
                  f'{args.slices / max(took - write, 1e-3):.0f} files/s), {held} held')
        with StoreSCP(os.path.join(scratch, 'scp')) as scp:
            took = timed([exe, '--send', scp.node, '-o', 's'] + base, scratch)
            print(f'storescp: {took:.2f} s ({took - write:.2f} s sending, '
                  f'{args.slices / max(took - write, 1e-3):.0f} files/s), '
                  f'{len(scp.files())} received')
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    main()
