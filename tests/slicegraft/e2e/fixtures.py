"""Fixtures for running slicegraft end to end.

Reference series are made from the real sample files shipped with pydicom,
volumes are written with nibabel (ANALYZE 7.5) or by hand (4dfp), and the
output is read back with pydicom.  The expected pixel of every output file
is computed here from the volume, independently of the command's code.

Used by the end-to-end tests, the benchmark scripts and the bundled example.
"""

import copy
import hashlib
import os
import random
import re
import subprocess
from dataclasses import dataclass, field

import nibabel
import numpy as np
import pydicom
from pydicom.uid import generate_uid

SAMPLES = '/usr/lib/python3/dist-packages/pydicom/data/test_files'

# Path of the command under test, handed in by CMake (or by the caller).
SLICEGRAFT = os.environ.get('SLICEGRAFT', '')


def sample(name):
    return os.path.join(SAMPLES, name)


# ---------------------------------------------------------------------------
# Reference series


@dataclass
class Slice:
    """One file of a reference series and where it belongs."""
    path: str
    instance: int
    location: float
    echo: int
    series_uid: str
    sop_uid: str
    frame: int = -1  # frame index the command should put it in
    plane: int = -1  # index within the frame after sorting by location


@dataclass
class Series:
    folder: str
    series_uid: str
    slices: list = field(default_factory=list)

    def frames(self):
        """Slices grouped by frame, each sorted by plane."""
        out = {}
        for s in self.slices:
            out.setdefault(s.frame, []).append(s)
        return [sorted(out[f], key=lambda s: s.plane) for f in sorted(out)]

    def by_instance(self):
        return {s.instance: s for s in self.slices}

    def hashes(self):
        return hash_files([s.path for s in self.slices])


def hash_files(paths):
    out = {}
    for p in paths:
        with open(p, 'rb') as f:
            out[p] = hashlib.sha256(f.read()).hexdigest()
    return out


def locations(n, descending=False, start=-20.0, step=5.0):
    """Slice locations of one pass; negative ones included on purpose, so
    that a text sort of the values would give another order."""
    locs = [start + step * k for k in range(n)]
    return locs[::-1] if descending else locs


def make_series(folder, slices, frames=1, echoes=1, source='MR_small.dcm',
                series_uid=None, descending=False, first_instance=1,
                prefix='im', seed=0, edit=None):
    """Writes a reference series of `frames` x `echoes` passes of `slices`
    slices each into `folder`, copied from the sample file `source`.

    Dynamic series (frames > 1): instance numbers run pass after pass, the
    locations repeat in every pass.  Multi-echo series (echoes > 1): the
    echoes are interleaved in instance order, so only the Echo Numbers tell
    them apart.  File names are shuffled, so listing order tells nothing.
    `edit(ds, slice)` may change each data set before it is saved.
    Returns a Series whose slices know their expected frame and plane.
    """
    assert frames == 1 or echoes == 1
    os.makedirs(folder, exist_ok=True)
    template = pydicom.dcmread(source if os.sep in source else sample(source))
    series_uid = series_uid or generate_uid()
    locs = locations(slices, descending)
    # Plane index = rank of the location within its frame (ascending).
    rank = {loc: i for i, loc in enumerate(sorted(locs))}
    total = slices * frames * echoes
    rng = random.Random(seed)
    names = list(range(total))
    rng.shuffle(names)
    width = max(4, len(str(total)))
    result = Series(folder, series_uid)
    i = 0
    for f in range(frames):
        for k in range(slices):
            for e in range(echoes):
                instance = first_instance + (f * slices + k) * echoes + e
                ds = copy.deepcopy(template)
                ds.InstanceNumber = instance
                ds.SliceLocation = f'{locs[k]:.4f}'
                pos = list(template.ImagePositionPatient) if 'ImagePositionPatient' in template else [0, 0, 0]
                ds.ImagePositionPatient = [pos[0], pos[1], f'{locs[k]:.4f}']
                ds.SeriesInstanceUID = series_uid
                sop = generate_uid()
                ds.SOPInstanceUID = sop
                ds.file_meta.MediaStorageSOPInstanceUID = sop
                if echoes > 1:
                    ds.EchoNumbers = e + 1
                    ds.EchoTime = 10.0 * (e + 1)
                if frames > 1:
                    ds.AcquisitionNumber = f + 1
                    ds.TemporalPositionIdentifier = f + 1
                    ds.NumberOfTemporalPositions = frames
                s = Slice(path=os.path.join(folder, f'{prefix}{names[i]:0{width}d}.dcm'),
                          instance=instance, location=locs[k],
                          echo=e + 1 if echoes > 1 else 0, series_uid=series_uid,
                          sop_uid=sop, frame=f if echoes == 1 else e, plane=rank[locs[k]])
                if edit:
                    edit(ds, s)
                ds.save_as(s.path, write_like_original=True)
                result.slices.append(s)
                i += 1
    return result


def make_8bit(ds, _slice=None):
    """Turns a 16-bit grey data set into an 8-bit one (real pixels kept,
    scaled into a byte)."""
    arr = ds.pixel_array.astype(np.int32)
    arr = ((arr - arr.min()) * 255 // max(1, int(arr.max() - arr.min()))).astype(np.uint8)
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue'):
        if tag in ds:
            del ds[tag]
    ds.PixelData = arr.tobytes()
    ds['PixelData'].VR = 'OB'


def make_unsigned(ds, _slice=None):
    """Same pixels, declared unsigned (Pixel Representation 0)."""
    arr = np.clip(ds.pixel_array.astype(np.int32), 0, 65535).astype('<u2')
    ds.PixelRepresentation = 0
    for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue'):
        if tag in ds:
            del ds[tag]
    if ds.file_meta.TransferSyntaxUID.is_little_endian:
        ds.PixelData = arr.tobytes()
    else:
        ds.PixelData = arr.astype('>u2').tobytes()


# ---------------------------------------------------------------------------
# Volumes.  Arrays are indexed [z, y, x] (x fastest in memory), the storage
# order of the volume files and of DICOM pixels.


def phantom(nz, ny, nx, seed=0, lo=-1000.0, hi=3000.0, dtype=np.float32):
    """Asymmetric random volume with fractional values, so that any flip,
    transposition or plane mix-up shows."""
    rng = np.random.default_rng(seed)
    v = rng.uniform(lo, hi, size=(nz, ny, nx))
    if np.issubdtype(dtype, np.integer):
        v = np.round(v)
    return v.astype(dtype)


def sphere(nz, ny, nx, value=1000.0):
    """A smooth sphere on a gradient background, for previews."""
    z, y, x = np.mgrid[0:nz, 0:ny, 0:nx].astype(np.float64)
    cz, cy, cx = (nz - 1) / 2, (ny - 1) / 2, (nx - 1) / 2
    r = np.sqrt(((z - cz) / (nz / 2)) ** 2 + ((y - cy) / (ny / 2)) ** 2 + ((x - cx) / (nx / 2)) ** 2)
    v = np.where(r < 0.7, value * (1.0 - r), 0.0) + 4.0 * x
    return v.astype(np.float32)


def write_analyze(name, volume, big_endian=False):
    """Writes an ANALYZE 7.5 pair name.hdr / name.img with nibabel.  `volume`
    is one [z, y, x] array (3-D) or a list of them (4-D, one per frame); the
    voxel type is the array's dtype."""
    frames = volume if isinstance(volume, (list, tuple)) else [volume]
    data = np.stack([np.asarray(v).transpose(2, 1, 0) for v in frames], axis=-1)
    if not isinstance(volume, (list, tuple)):
        data = data[..., 0]
    hdr = nibabel.AnalyzeHeader(endianness='>' if big_endian else '<')
    hdr.set_data_dtype(data.dtype)
    img = nibabel.AnalyzeImage(data, np.eye(4), header=hdr)
    img.to_filename(name + '.hdr')
    return name + '.hdr'


def write_4dfp(root, volume, big_endian=True, byte_order_line=True, analyze_header=False):
    """Writes root.4dfp.ifh (interfile text) and root.4dfp.img (raw 32-bit
    floats) by hand; with analyze_header also root.4dfp.hdr, the ANALYZE
    header that describes the same image file."""
    nz, ny, nx = volume.shape
    order = '>' if big_endian else '<'
    lines = ['INTERFILE\t:=',
             'version of keys\t:= 3.3',
             'number format\t\t:= float',
             'conversion program\t:= e2e fixtures',
             f'name of data file\t:= {os.path.basename(root)}.4dfp.img',
             'number of bytes per pixel\t:= 4']
    if byte_order_line:
        lines.append('imagedata byte order\t:= ' + ('bigendian' if big_endian else 'littleendian'))
    lines += ['orientation\t\t:= 2',
              'number of dimensions\t:= 4',
              f'matrix size [1]\t:= {nx}',
              f'matrix size [2]\t:= {ny}',
              f'matrix size [3]\t:= {nz}',
              'matrix size [4]\t:= 1',
              'scaling factor (mm/pixel) [1]\t:= 1.000000',
              'scaling factor (mm/pixel) [2]\t:= 1.000000',
              'scaling factor (mm/pixel) [3]\t:= 2.000000']
    with open(root + '.4dfp.ifh', 'w') as f:
        f.write('\n'.join(lines) + '\n')
    with open(root + '.4dfp.img', 'wb') as f:
        f.write(np.ascontiguousarray(volume, dtype=order + 'f4').tobytes())
    if analyze_header:
        hdr = nibabel.AnalyzeHeader(endianness=order)
        hdr.set_data_dtype(np.float32)
        hdr.set_data_shape((nx, ny, nz))
        with open(root + '.4dfp.hdr', 'wb') as f:
            f.write(hdr.binaryblock)


# ---------------------------------------------------------------------------
# Expected output


def mapping(volume, smax):
    """Slope and intercept that the command derives for one frame."""
    if smax is None or smax < 1:
        return 1.0, 0.0
    flat = np.asarray(volume, dtype=np.float64).ravel()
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


def expected_pixels(plane, slope, intercept, signed):
    """Pixel values of one written image: v * slope + intercept + 0.5,
    truncated toward zero; NaN gives 0; clamped to the 16-bit range of the
    reference's Pixel Representation.  Also returns the clamped count."""
    r = np.trunc(np.asarray(plane, dtype=np.float64) * slope + intercept + 0.5)
    r = np.where(np.isnan(r), 0.0, r)
    lo, hi = (-32768, 32767) if signed else (0, 65535)
    clamped = int(np.count_nonzero((r < lo) | (r > hi)))
    r = np.clip(r, lo, hi)
    return r.astype(np.int16 if signed else np.uint16), clamped


# ---------------------------------------------------------------------------
# Running the command


def run(args, cwd=None, timeout=300, env=None):
    """Runs slicegraft; returns the CompletedProcess (bytes streams)."""
    assert SLICEGRAFT, 'SLICEGRAFT (path of the command) is not set'
    return subprocess.run([SLICEGRAFT] + [str(a) for a in args], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, env=env)


ID_LINE = re.compile(rb'^\$Id: slicegraft/slicegraft, [A-Z][a-z]{2} [ 123]\d \d{4}, \d\d:\d\d:\d\d\n')

OUT_NAME = re.compile(r'^(\d{3,})_([0-9.]+)\.dcm$')


def output_files(folder):
    """(index, uid, path) of every output file name in folder that has the
    form NNN_<uid>.dcm."""
    out = []
    for name in sorted(os.listdir(folder)):
        m = OUT_NAME.match(name)
        if m:
            out.append((int(m.group(1)), m.group(2), os.path.join(folder, name)))
    return out


# ---------------------------------------------------------------------------
# Checking the output with independent readers

UID_TEXT = re.compile(r'^(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))*$')

# Attributes that the command changes on every file.
ALWAYS_CHANGED = {'SeriesInstanceUID', 'SOPInstanceUID', 'PixelData'}


def read_output(folder):
    """[(index, uid, path, dataset)] of the output files in folder."""
    return [(i, u, p, pydicom.dcmread(p)) for i, u, p in output_files(folder)]


def verify_output(tc, out_dir, series, volumes, smax=None, flips=(False, False, False),
                  overrides=None, known_files=()):
    """Checks every output file in out_dir against the reference series and
    the volumes (one [z, y, x] array per frame, as stored in the input
    file).  `overrides` maps attribute keywords to the values the -p, -d and
    -n options must have set.  Files named in `known_files` (already in the
    folder before the run) are left out.  Returns {frame: clamped voxels}.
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
            skip = ALWAYS_CHANGED | set(overrides)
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
            want_px, n = expected_pixels(plane, slope, intercept, signed)
            clamped[ref_slice.frame] = clamped.get(ref_slice.frame, 0) + n
            tc.assertEqual(len(ds.PixelData), len(ref.PixelData))
            got = ds.pixel_array
            tc.assertEqual(got.shape, want_px.shape)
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

    def run_ok(self, args):
        """Runs the command in the temporary folder and expects success."""
        p = run(args, cwd=self.tmp)
        self.assertEqual(p.returncode, 0, self.describe(p))
        self.assertRegex(p.stdout, ID_LINE)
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
