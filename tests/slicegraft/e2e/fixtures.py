"""Fixtures for running slicegraft end to end.

The reference series, volumes and output readers come from the project's
python/slicegraft_data.py; this module runs the command and computes the
expected pixel of every output file from the volume, independently of the
command's code.
"""

import os
import re
import subprocess
import sys

import nibabel
import numpy as np
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', '..', 'python'))

from slicegraft_data import *  # noqa: E402,F401,F403
from slicegraft_data import (Series, Slice, hash_files, output_files,  # noqa: E402,F401
                             read_output, sample)

# Path of the command under test, handed in by CMake (or by the caller).
SLICEGRAFT = os.environ.get('SLICEGRAFT', '')


# ---------------------------------------------------------------------------
# Expected output


def mapping(volume, smax):
    """Slope and intercept that the command derives for one frame."""
    if smax is None or smax < 1:
        return 1.0, 0.0
    flat = np.asarray(volume, dtype=np.float64).ravel()
    flat = flat[np.isfinite(flat)]
    if flat.size == 0:
        flat = np.zeros(1)
    lo, hi = float(flat.min()), float(flat.max())
    rng = hi - lo
    if rng == 0:
        rng = 1.0
    return smax / rng, smax * (-lo) / rng


def flip(volume, x=False, y=False, z=False):
    v = np.asarray(volume)
    if x:
        v = v[:, :, ::-1]
    if y:
        v = v[:, ::-1, :]
    if z:
        v = v[::-1, :, :]
    return v


def expected_pixels(plane, slope, intercept, signed, scaled=False):
    """Pixel values of one written image: v * slope + intercept rounded to
    the nearest integer, halves upward (floor(v + 0.5)); NaN (and, when the
    frame is scaled, any infinity) gives 0; clamped to the 16-bit range of
    the reference's Pixel Representation.  Also returns the clamped count."""
    v = np.asarray(plane, dtype=np.float64)
    if scaled:
        v = np.where(np.isinf(v), np.nan, v)
    with np.errstate(invalid='ignore'):
        r = np.floor(v * slope + intercept + 0.5)
    r = np.where(np.isnan(r), 0.0, r)
    lo, hi = (-32768, 32767) if signed else (0, 65535)
    clamped = int(np.count_nonzero((r < lo) | (r > hi)))
    r = np.clip(r, lo, hi)
    return r.astype(np.int16 if signed else np.uint16), clamped


# ---------------------------------------------------------------------------
# Running the command


def run(args, cwd=None, timeout=300, env=None, marked=False):
    """Runs slicegraft; returns the CompletedProcess (bytes streams).  The
    checks of the written files compare them with the reference attribute by
    attribute, so a command line that chooses neither --derived nor
    --original is given --original, unless `marked` asks for the default
    (new series marked as derived images)."""
    assert SLICEGRAFT, 'SLICEGRAFT (path of the command) is not set'
    args = [str(a) for a in args]
    if not marked and not {'--derived', '--original'} & set(args):
        args = ['--original'] + args
    return subprocess.run([SLICEGRAFT] + args, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, env=env)


def unprivileged(tc, folder):
    """The words that run a command bound by file permissions.  Root's
    permission checks always pass, so when the tests run as root (as in CI)
    the command runs as nobody (setpriv), and folder (a temporary folder
    whose files the command reads or writes) is opened to it; any other
    user is bound already.  Skips the test when root cannot drop its
    privileges."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which('setpriv')
    if setpriv is None:
        tc.skipTest('running as root without setpriv: permissions cannot be tested')
    os.chmod(folder, 0o755)
    return [setpriv, '--reuid=nobody', '--regid=nogroup', '--clear-groups']


ID_LINE = re.compile(rb'^\$Id: slicegraft/slicegraft, [A-Z][a-z]{2} [ 123]\d \d{4}, \d\d:\d\d:\d\d\n')

# The closing summary of a successful run, last on standard output.
SUMMARY = re.compile(rb'Done: (?P<files>\d+) files written into (?P<out>[^\n]*)\n'
                     rb'  frames: (?P<frames>\d+) of (?P<planes>\d+) planes\n'
                     rb'  Series Instance UID: (?P<uid>[0-9.]+)\n'
                     rb'(  preview: (?P<preview>[^\n]*)\n)?'
                     rb'(  clamped voxels: (?P<clamped>\d+)\n)?'
                     rb'(  voxels written as 0 \(not finite\): (?P<nan>\d+)\n)?\Z')


def run_text(stdout):
    """Standard output between the identification line and the closing
    summary (both must be there)."""
    m = ID_LINE.match(stdout)
    assert m, stdout
    s = SUMMARY.search(stdout)
    assert s, stdout
    return stdout[m.end():s.start()]

# ---------------------------------------------------------------------------
# Checking the output with independent readers

UID_TEXT = re.compile(r'^(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))*$')

# Attributes that the command changes on every file.
ALWAYS_CHANGED = {'SeriesInstanceUID', 'SOPInstanceUID', 'PixelData'}
# Attributes that describe the written pixels when the reference has them.
PIXEL_RANGE = {'SmallestImagePixelValue', 'LargestImagePixelValue'}
# Attributes that derived images (the default, --derived) set (or, the
# explanation, remove).
DERIVED = {'ImageType', 'DerivationDescription', 'SourceImageSequence', 'WindowCenter',
           'WindowWidth', 'WindowCenterWidthExplanation', 'SeriesDescription'}




def verify_output(tc, out_dir, series, volumes, smax=None, flips=(False, False, False),
                  overrides=None, known_files=(), derived=False):
    """Checks every output file in out_dir against the reference series and
    the volumes (one [z, y, x] array per frame, as stored in the input
    file).  `overrides` maps attribute keywords to the values the -p, -d and
    -n options must have set.  Files named in `known_files` (already in the
    folder before the run) are left out.  With `derived` the attributes
    that --derived sets are left to the caller.  Returns {frame: clamped voxels}.
    """
    overrides = overrides or {}
    files = [f for f in read_output(out_dir) if f[2] not in known_files]
    frames = series.frames()
    want = sum(min(v.shape[0], len(frames[f])) for f, v in enumerate(volumes))
    tc.assertEqual(len(files), want, f'number of files written in {out_dir}')
    tc.assertEqual(len(os.listdir(out_dir)), want + len(known_files),
                   'the output folder holds only the written files')

    by_instance = series.by_instance()
    ref_sops = {s.sop_uid for s in series.slices}
    new_series = {ds.SeriesInstanceUID for _, _, _, ds in files}
    tc.assertEqual(len(new_series), 1, 'one Series Instance UID for the whole run')
    new_uid = new_series.pop()
    tc.assertNotEqual(new_uid, series.series_uid)
    tc.assertRegex(new_uid, UID_TEXT)
    tc.assertLessEqual(len(new_uid), 64)
    sops = [ds.SOPInstanceUID for _, _, _, ds in files]
    tc.assertEqual(len(set(sops)), len(sops), 'SOP Instance UIDs are distinct')
    tc.assertFalse(set(sops) & ref_sops, 'SOP Instance UIDs are new')
    tc.assertNotIn(new_uid, sops)

    clamped = {}
    seen = set()
    for index, name_uid, path, ds in files:
        with tc.subTest(file=os.path.basename(path)):
            tc.assertEqual(ds.SOPInstanceUID, name_uid)
            tc.assertRegex(name_uid, UID_TEXT)
            tc.assertLessEqual(len(name_uid), 64)
            tc.assertEqual(ds.file_meta.MediaStorageSOPInstanceUID, name_uid)
            tc.assertEqual(ds.file_meta.MediaStorageSOPClassUID, ds.SOPClassUID)
            ref_slice = by_instance[int(ds.InstanceNumber)]
            tc.assertNotIn(ref_slice.instance, seen, 'each reference slice written once')
            seen.add(ref_slice.instance)
            tc.assertEqual(index, ref_slice.plane, 'file index is the plane index')
            ref = pydicom.dcmread(ref_slice.path)
            tc.assertEqual(ds.file_meta.TransferSyntaxUID, ref.file_meta.TransferSyntaxUID)
            tc.assertEqual(ds.SOPClassUID, ref.SOPClassUID)

            # Every other attribute as in the reference slice.
            skip = ALWAYS_CHANGED | PIXEL_RANGE | set(overrides) | (DERIVED if derived else set())
            ref_keys = {e.tag for e in ref if e.tag.element != 0 and e.keyword not in skip}
            out_keys = {e.tag for e in ds if e.tag.element != 0 and e.keyword not in skip}
            tc.assertEqual(out_keys, ref_keys, 'same attributes as the reference')
            for tag in ref_keys:
                tc.assertEqual(ds[tag].value, ref[tag].value, f'attribute {ref[tag].name}')
            for key, value in overrides.items():
                tc.assertEqual(str(ds.data_element(key).value), value, key)

            # Pixels: the plane of the flipped volume through the mapping.
            volume = volumes[ref_slice.frame]
            slope, intercept = mapping(volume, smax)
            plane = flip(volume, *flips)[ref_slice.plane]
            signed = ref.PixelRepresentation == 1
            want_px, n = expected_pixels(plane, slope, intercept, signed,
                                         scaled=smax is not None and smax >= 1)
            clamped[ref_slice.frame] = clamped.get(ref_slice.frame, 0) + n
            tc.assertEqual(len(ds.PixelData), len(ref.PixelData))
            got = ds.pixel_array
            tc.assertEqual(got.shape, want_px.shape)
            for key in PIXEL_RANGE:
                tc.assertEqual(key in ds, key in ref, key)
            if 'SmallestImagePixelValue' in ref:
                tc.assertEqual(ds.SmallestImagePixelValue, int(want_px.min()))
                tc.assertEqual(ds.LargestImagePixelValue, int(want_px.max()))
            if not np.array_equal(got, want_px):
                bad = np.argwhere(got != want_px)[0]
                tc.fail(f'pixel (row {bad[0]}, column {bad[1]}) is {got[tuple(bad)]}, '
                        f'expected {want_px[tuple(bad)]} from voxel {plane[tuple(bad)]!r}')
    # The written files are the first planes of every frame.
    for f, v in enumerate(volumes):
        planes = sorted(s.plane for s in frames[f] if s.instance in seen)
        tc.assertEqual(planes, list(range(min(v.shape[0], len(frames[f])))), f'frame {f}')
    return clamped


def dcm2niix_volumes(tc, dicom_dir, tmp):
    """Converts dicom_dir with dcm2niix; returns the NIfTI volumes (3-D
    arrays [x, y, z], rescale applied) in no particular order."""
    out = os.path.join(tmp, 'nifti')
    os.makedirs(out, exist_ok=True)
    p = subprocess.run(['dcm2niix', '-z', 'n', '-o', out, '-f', 'out', dicom_dir],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    tc.assertNotRegex(p.stdout, r'(?m)^Error', p.stdout)
    vols = []
    for name in sorted(os.listdir(out)):
        if name.endswith('.nii'):
            data = nibabel.load(os.path.join(out, name)).get_fdata()
            if data.ndim == 3:
                vols.append(data)
            else:
                vols.extend(data[..., t] for t in range(data.shape[3]))
    return vols


def written_frames(out_dir, series):
    """The written pixels per frame, after the reference's rescale, as
    arrays [x, y, z] with z in ascending Slice Location."""
    by_instance = series.by_instance()
    planes = {}
    for _, _, _, ds in read_output(out_dir):
        s = by_instance[int(ds.InstanceNumber)]
        px = ds.pixel_array.astype(np.float64)
        px = px * float(ds.get('RescaleSlope', 1)) + float(ds.get('RescaleIntercept', 0))
        planes.setdefault(s.frame, {})[s.plane] = px
    return [np.stack([planes[f][z] for z in sorted(planes[f])]).transpose(2, 1, 0)
            for f in sorted(planes)]


def same_up_to_flips(a, b):
    if a.shape != b.shape:
        return False
    for fx in (False, True):
        for fy in (False, True):
            for fz in (False, True):
                c = a[::-1 if fx else 1, ::-1 if fy else 1, ::-1 if fz else 1]
                if np.allclose(c, b, rtol=0, atol=1e-3):
                    return True
    return False


def verify_dcm2niix(tc, out_dir, series, tmp):
    """dcm2niix converts the output series, and each of its volumes equals
    one written frame, up to its reorientation (axis flips)."""
    want = written_frames(out_dir, series)
    got = dcm2niix_volumes(tc, out_dir, tmp)
    tc.assertEqual(len(got), len(want), 'dcm2niix volumes')
    unmatched = list(range(len(got)))
    for f, w in enumerate(want):
        match = next((i for i in unmatched if same_up_to_flips(got[i], w)), None)
        tc.assertIsNotNone(match, f'no dcm2niix volume equals written frame {f}')
        unmatched.remove(match)


def dciodvfy_errors(path):
    p = subprocess.run(['dciodvfy', path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, errors='replace', timeout=120)
    return {line.strip() for line in p.stdout.splitlines() if line.startswith('Error')}


def verify_dciodvfy(tc, out_dir, series, limit=3):
    """dciodvfy finds no error in an output file that it does not also find
    in its reference slice."""
    by_instance = series.by_instance()
    for _, _, path, ds in read_output(out_dir)[:limit]:
        ref = by_instance[int(ds.InstanceNumber)].path
        new = dciodvfy_errors(path) - dciodvfy_errors(ref)
        tc.assertFalse(new, f'dciodvfy errors in {os.path.basename(path)} only')


# ---------------------------------------------------------------------------
# Test case base

import shutil  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402


class Case(unittest.TestCase):
    """Gives every test a fresh temporary folder and a runner whose working
    folder is that temporary folder."""

    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='sg-e2e-')
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def run_ok(self, args, marked=False):
        """Runs the command in the temporary folder and expects success."""
        p = run(args, cwd=self.tmp, marked=marked)
        self.assertEqual(p.returncode, 0, self.describe(p))
        self.assertRegex(p.stdout, ID_LINE)
        self.assertRegex(p.stdout, SUMMARY)
        self.assertNotIn(b'Error', p.stderr, self.describe(p))
        return p

    def run_fail(self, args, status=1):
        p = run(args, cwd=self.tmp)
        self.assertEqual(p.returncode, status, self.describe(p))
        return p

    @staticmethod
    def describe(p):
        return (f'\nexit status {p.returncode}\nstdout: {p.stdout.decode(errors="replace")!r}'
                f'\nstderr: {p.stderr.decode(errors="replace")!r}')
