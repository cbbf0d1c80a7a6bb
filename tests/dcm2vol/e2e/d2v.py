"""Running dcm2vol end to end, and reading a series and a volume with
tools we did not write (pydicom, nibabel, dcm2niix).

The series builders come from python/slicegraft_data.py; the test case base
and the dcm2niix reader from slicegraft's own end-to-end fixtures.
"""

import glob
import os
import subprocess
import sys

import nibabel
import numpy as np
import pydicom

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'slicegraft', 'e2e'))

import fixtures as SG  # noqa: E402
from fixtures import make_8bit, make_series, sample  # noqa: E402,F401

DCM2VOL = os.environ.get('DCM2VOL', '')
SLICEGRAFT = os.environ.get('SLICEGRAFT', '')


def run(program, args, cwd, timeout=300):
    assert program, 'the path of the command is not set'
    return subprocess.run([program] + [str(a) for a in args], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def describe(p):
    return (f'\nexit status {p.returncode}\nstdout: {p.stdout.decode(errors="replace")!r}'
            f'\nstderr: {p.stderr.decode(errors="replace")!r}')


# ---------------------------------------------------------------------------
# The series as pydicom reads it


def series_frames(folder, rescale=False):
    """The series in folder as frames, each an array [x, y, z] with z in
    ascending Slice Location, plus the data sets of each frame in that
    order.  Frames are told apart by Echo Numbers and Acquisition Number,
    attributes that dcm2vol never looks at for the second."""
    groups = {}
    for path in glob.glob(os.path.join(folder, '*')):
        ds = pydicom.dcmread(path)
        key = (int(ds.get('EchoNumbers', 0) or 0), int(ds.get('AcquisitionNumber', 0) or 0))
        groups.setdefault(key, []).append(ds)
    frames, headers = [], []
    for key in sorted(groups):
        slices = sorted(groups[key], key=lambda d: float(d.SliceLocation))
        planes = []
        for d in slices:
            px = d.pixel_array.astype(np.float64)
            if rescale:
                px = px * float(d.get('RescaleSlope', 1)) + float(d.get('RescaleIntercept', 0))
            planes.append(px.T)  # [row, column] -> [x, y]
        frames.append(np.stack(planes, axis=-1))
        headers.append(slices)
    return frames, headers


def pixels_by_instance(folder):
    return {int(d.InstanceNumber): d.pixel_array
            for d in (pydicom.dcmread(p) for p in glob.glob(os.path.join(folder, '*.dcm')))}


# ---------------------------------------------------------------------------
# Volumes written by dcm2vol


def read_analyze(root):
    """(frames as arrays [x, y, z], voxel size) of root.hdr / root.img."""
    img = nibabel.AnalyzeImage.load(root + '.hdr')
    data = np.asarray(img.get_fdata())
    frames = [data] if data.ndim == 3 else [data[..., t] for t in range(data.shape[3])]
    return frames, tuple(float(z) for z in img.header.get_zooms()[:3])


def read_dcm2vol(root):
    """What dcm2vol wrote for `root`: (frames as arrays [x, y, z] with z in
    ascending Slice Location, voxel size).  The one place that knows the
    output format."""
    return read_analyze(root)


def dcm2niix_volumes(tc, folder, tmp, scaled):
    """dcm2niix's volumes of a DICOM folder as arrays [x, y, z], with the
    stored values (scaled: with its rescale applied), and their voxel sizes."""
    out = os.path.join(tmp, 'nifti-' + os.path.basename(folder))
    os.makedirs(out, exist_ok=True)
    p = subprocess.run(['dcm2niix', '-z', 'n', '-o', out, '-f', 'out', folder],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    vols, zooms = [], []
    for name in sorted(os.listdir(out)):
        if name.endswith('.nii'):
            img = nibabel.load(os.path.join(out, name))
            data = img.get_fdata() if scaled else np.asarray(img.dataobj.get_unscaled(), np.float64)
            parts = [data] if data.ndim == 3 else [data[..., t] for t in range(data.shape[3])]
            vols.extend(parts)
            zooms.extend([tuple(float(z) for z in img.header.get_zooms()[:3])] * len(parts))
    return vols, zooms


same_up_to_flips = SG.same_up_to_flips


def match_volumes(tc, got, want, what):
    """Every volume of want equals one of got, up to axis flips."""
    tc.assertEqual(len(got), len(want), what)
    unmatched = list(range(len(got)))
    for f, w in enumerate(want):
        i = next((i for i in unmatched if same_up_to_flips(got[i], w)), None)
        tc.assertIsNotNone(i, f'{what}: nothing equals volume {f}')
        unmatched.remove(i)


# ---------------------------------------------------------------------------
# Pixel edits for make_series


def negative_ct(ds, _slice=None):
    """CT pixels shifted down to air at about -1000, signed."""
    arr = ds.pixel_array.astype(np.int32) - 1100
    ds.PixelRepresentation = 1
    for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue'):
        if tag in ds:
            del ds[tag]
    ds.PixelData = arr.astype('<i2').tobytes()


class Case(SG.Case):

    def dcm2vol(self, args, status=0):
        p = run(DCM2VOL, args, self.tmp)
        self.assertEqual(p.returncode, status, describe(p))
        return p

    def slicegraft(self, args):
        p = run(SLICEGRAFT, args, self.tmp)
        self.assertEqual(p.returncode, 0, describe(p))
        self.assertNotIn(b'Error', p.stderr, describe(p))
        return p
