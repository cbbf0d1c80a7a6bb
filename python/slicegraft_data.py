"""Reference DICOM series and volumes for slicegraft, and its output read back.

Reference series are made from the real sample files shipped with pydicom,
volumes are written with nibabel (ANALYZE 7.5) or by hand (4dfp), and output
folders are listed and read with pydicom.

Imported by the end-to-end tests, the benchmarks and the bundled example.
"""


import copy
import hashlib
import os
import random
import re
from dataclasses import dataclass, field

import nibabel
import numpy as np
import pydicom
from pydicom.uid import generate_uid

SAMPLES = '/usr/lib/python3/dist-packages/pydicom/data/test_files'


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


def as_jpeg2000(ds, _slice=None):
    """Gives a data set encapsulated pixel data under the JPEG 2000 Part 2
    multi-component syntax (1.2.840.10008.1.2.4.93), for which no codec is
    at hand (the frames are MR_small's RLE ones, of the same size as its
    native pixels)."""
    rle = pydicom.dcmread(sample('MR_small_RLE.dcm'))
    ds.file_meta.TransferSyntaxUID = pydicom.uid.JPEG2000MC
    ds.PixelData = rle.PixelData
    ds['PixelData'].VR = 'OB'
    ds['PixelData'].is_undefined_length = True
    ds.is_implicit_VR, ds.is_little_endian = False, True


# The tools that store a file in a compressed transfer syntax (DCMTK's own,
# GDCM's gdcmconv for JPEG 2000), by the name the tests give the syntax:
# (command and options, transfer syntax UID).
COMPRESSORS = {
    'jpeg-lossless-sv1': (['dcmcjpeg', '+e1'], '1.2.840.10008.1.2.4.70'),
    'jpeg-lossless-sv6': (['dcmcjpeg', '+el', '+sv', '6'], '1.2.840.10008.1.2.4.57'),
    'jpeg-ls': (['dcmcjpls'], '1.2.840.10008.1.2.4.80'),
    'rle': (['dcmcrle'], '1.2.840.10008.1.2.5'),
    'deflate': (['dcmconv', '+td'], '1.2.840.10008.1.2.1.99'),
    'jpeg2000': (['gdcmconv', '--j2k'], '1.2.840.10008.1.2.4.90'),
    # Lossy: JPEG extended (12 bits), near-lossless JPEG-LS and JPEG 2000
    # (irreversible 9/7 at quality 30).
    'jpeg-extended': (['dcmcjpeg', '+ee'], '1.2.840.10008.1.2.4.51'),
    'jpeg-ls-near': (['dcmcjpls', '+en', '+md', '2'], '1.2.840.10008.1.2.4.81'),
    'jpeg2000-lossy': (['gdcmconv', '--j2k', '--lossy', '-q', '30'], '1.2.840.10008.1.2.4.91'),
}
LOSSLESS = ('jpeg-lossless-sv1', 'jpeg-lossless-sv6', 'jpeg-ls', 'rle', 'deflate', 'jpeg2000')

# The DCMTK tools that store a compressed file uncompressed (Explicit VR
# Little Endian), by transfer syntax UID.
DECOMPRESSORS = {
    '1.2.840.10008.1.2.4.70': ['dcmdjpeg'],
    '1.2.840.10008.1.2.4.57': ['dcmdjpeg'],
    '1.2.840.10008.1.2.4.51': ['dcmdjpeg'],
    '1.2.840.10008.1.2.4.80': ['dcmdjpls'],
    '1.2.840.10008.1.2.4.81': ['dcmdjpls'],
    '1.2.840.10008.1.2.5': ['dcmdrle'],
    '1.2.840.10008.1.2.1.99': ['dcmconv', '+te'],
    '1.2.840.10008.1.2.4.90': ['gdcmconv', '--raw'],
    '1.2.840.10008.1.2.4.91': ['gdcmconv', '--raw'],
}


def compress_series(series, folder, syntax):
    """Copies a reference series into `folder`, every file stored in
    `syntax` (a key of COMPRESSORS) by DCMTK's own tool, under the same
    file names.  Returns a Series of the copies (same frames and planes)."""
    import subprocess
    os.makedirs(folder, exist_ok=True)
    command, uid = COMPRESSORS[syntax]
    out = Series(folder, series.series_uid)
    for s in series.slices:
        path = os.path.join(folder, os.path.basename(s.path))
        subprocess.run(command + [s.path, path], check=True, capture_output=True)
        ds = pydicom.dcmread(path, stop_before_pixels=True)
        assert ds.file_meta.TransferSyntaxUID == uid, (path, ds.file_meta.TransferSyntaxUID)
        out.slices.append(Slice(path=path, instance=s.instance, location=s.location,
                                echo=s.echo, series_uid=s.series_uid, sop_uid=ds.SOPInstanceUID,
                                frame=s.frame, plane=s.plane))
    return out


def decompressed(path, scratch):
    """The data set of a DICOM file read with pydicom, its pixels decoded
    first by DCMTK's tool for its transfer syntax when pydicom here has no
    decoder for it (JPEG lossless and JPEG-LS)."""
    import subprocess
    ds = pydicom.dcmread(path)
    command = DECOMPRESSORS.get(ds.file_meta.TransferSyntaxUID)
    if command is None or ds.file_meta.TransferSyntaxUID in (
            '1.2.840.10008.1.2.5', '1.2.840.10008.1.2.1.99'):
        return ds  # native, RLE and deflate: pydicom decodes them itself
    out = os.path.join(scratch, 'decoded-' + os.path.basename(path))
    subprocess.run(command + [path, out], check=True, capture_output=True)
    return pydicom.dcmread(out)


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
# Output folders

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


def read_output(folder):
    """[(index, uid, path, dataset)] of the output files in folder."""
    return [(i, u, p, pydicom.dcmread(p)) for i, u, p in output_files(folder)]


# ---------------------------------------------------------------------------
# Oriented series, for volumes that carry their own geometry (NIfTI)

# (row direction, column direction) of Image Orientation (Patient), in LPS.
ORIENTATIONS = {
    'axial': ((1, 0, 0), (0, 1, 0)),
    'coronal': ((1, 0, 0), (0, 0, -1)),
    'sagittal': ((0, 1, 0), (0, 0, -1)),
    # Rows turned 20 degrees about z, columns tilted 0.3 rad out of the
    # transverse plane: an oblique, mostly transverse series.
    'oblique': ((np.cos(0.349066), np.sin(0.349066), 0),
                (-np.sin(0.349066) * np.cos(0.3), np.cos(0.349066) * np.cos(0.3),
                 np.sin(0.3))),
    # Tilted by about 37 degrees about the x axis (a 3-4-5 triangle, so
    # that the direction cosines are exact decimals).
    'oblique_exact': ((1, 0, 0), (0, 0.8, -0.6)),
}


def make_oriented_series(folder, slices, orientation='axial', frames=1,
                         source='MR_small.dcm', against=False, step=3.0,
                         seed=0, edit=None):
    """Writes a reference series whose slices are stacked along the normal
    of `orientation`, with Image Position, Image Orientation and Pixel
    Spacing consistent with each other.  Slice Location runs with the
    position along the normal, or against it (`against`).  Every slice of
    every frame holds different pixels (the sample's, shifted and offset),
    so that a misplaced plane, row or column shows.  Dynamic series
    (frames > 1) repeat the positions pass after pass.  `edit(ds, slice)`
    may change each data set before it is saved.  Returns a Series."""
    os.makedirs(folder, exist_ok=True)
    template = pydicom.dcmread(sample(source))
    row, col = (np.array(v, dtype=float) for v in ORIENTATIONS[orientation])
    normal = np.cross(row, col)
    origin = np.array([-40.5, 17.25, 12.0])
    base = template.pixel_array.astype(np.int32)
    signed = template.PixelRepresentation == 1
    series_uid = generate_uid()
    result = Series(folder, series_uid)
    order = np.argsort([(-k if against else k) for k in range(slices)])
    rank = {int(k): i for i, k in enumerate(order)}
    rng = random.Random(seed)
    names = list(range(slices * frames))
    rng.shuffle(names)
    for f in range(frames):
        for k in range(slices):
            instance = 1 + f * slices + k
            ds = copy.deepcopy(template)
            pos = origin + k * step * normal
            loc = float(np.dot(pos, normal)) * (-1 if against else 1)
            ds.ImagePositionPatient = [f'{v:.4f}' for v in pos]
            ds.ImageOrientationPatient = [f'{v:g}' for v in list(row) + list(col)]
            ds.SliceLocation = f'{loc:.4f}'
            ds.SliceThickness = step
            ds.SpacingBetweenSlices = step
            ds.InstanceNumber = instance
            ds.SeriesInstanceUID = series_uid
            sop = generate_uid()
            ds.SOPInstanceUID = sop
            ds.file_meta.MediaStorageSOPInstanceUID = sop
            if frames > 1:
                ds.AcquisitionNumber = f + 1
                ds.TemporalPositionIdentifier = f + 1
                ds.NumberOfTemporalPositions = frames
            px = np.roll(base, 3 * k + f, axis=0) + 11 * k - 5 * f
            px[0, : k + 1] += 100  # marks the first row
            px = np.clip(px, -32768 if signed else 0, 32767 if signed else 65535)
            px = px.astype(np.int16 if signed else np.uint16)
            for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue'):
                if tag in ds:
                    del ds[tag]
            big = not ds.file_meta.TransferSyntaxUID.is_little_endian
            ds.PixelData = px.astype(px.dtype.newbyteorder('>' if big else '<')).tobytes()
            s = Slice(path=os.path.join(folder, f'im{names[instance - 1]:04d}.dcm'),
                      instance=instance, location=loc, echo=0,
                      series_uid=series_uid, sop_uid=sop, frame=f, plane=rank[k])
            if edit:
                edit(ds, s)
            ds.save_as(s.path, write_like_original=True)
            result.slices.append(s)
    return result


def make_sized_series(folder, slices, rows, cols, orientation='axial', edit=None):
    """make_oriented_series with planes of `rows` x `cols` pixels (all 0)."""
    def sized(ds, s):
        ds.Rows, ds.Columns = rows, cols
        signed = ds.PixelRepresentation == 1
        ds.PixelData = np.zeros((rows, cols), '<i2' if signed else '<u2').tobytes()
        if edit:
            edit(ds, s)
    return make_oriented_series(folder, slices, orientation, edit=sized)


def series_affine(series):
    """The NIfTI (RAS) affine of a series' grid in plane order, from its
    first slice's geometry and the step to the next (the normal times
    Slice Thickness for a series of one slice), computed here apart from
    the commands."""
    planes = sorted(series.slices, key=lambda s: s.plane)
    a = pydicom.dcmread(planes[0].path)
    iop = np.array(a.ImageOrientationPatient, float)
    spacing = np.array(a.PixelSpacing, float)
    if len(planes) > 1:
        b = pydicom.dcmread(planes[1].path)
        step = np.array(b.ImagePositionPatient, float) - np.array(a.ImagePositionPatient, float)
    else:
        step = np.cross(iop[:3], iop[3:]) * float(a.SliceThickness)
    m = np.eye(4)
    m[:3, 0] = iop[:3] * spacing[1]
    m[:3, 1] = iop[3:] * spacing[0]
    m[:3, 2] = step
    m[:3, 3] = np.array(a.ImagePositionPatient, float)
    return np.diag([-1.0, -1.0, 1.0, 1.0]) @ m


# ---------------------------------------------------------------------------
# The command-line convention of the three commands, as regexes over
# their output


def _package_version(package):
    import subprocess
    p = subprocess.run(['dpkg-query', '-W', '-f=${Version}', package],
                       stdout=subprocess.PIPE, text=True, timeout=60)
    return p.stdout.rsplit('-', 1)[0]


def version_text(program):
    """What `program --version` prints: the project's version, then the
    DCMTK and NIfTI libraries' (those of their Debian packages)."""
    import subprocess
    p = subprocess.run(['dcmdump', '--version'], stdout=subprocess.PIPE, text=True,
                       timeout=60)
    dcmtk = re.search(r'v(\d+\.\d+\.\d+)', p.stdout).group(1)
    return (program.encode() + rb' \d+\.\d+\.\d+\nDCMTK ' + re.escape(dcmtk.encode())
            + rb'\nNIfTI ' + re.escape(_package_version('libnifti2-dev').encode()) + rb'\n')


def refusal_text(problem, program, synopsis):
    """A refused command line on standard error: the problem, then the
    short usage."""
    p = program.encode()
    if isinstance(problem, str):
        problem = problem.encode()
    return (rb'Error: ' + re.escape(problem) + rb'\nUsage: ' + p + rb' \[options\] '
            + re.escape(synopsis.encode()) + rb"\nRun '" + p
            + rb" --help' for every option\.\n")
# Series numbered the way scanners number them

# How Instance Numbers run through an acquisition of T time points, E echoes
# and N slice positions:
#   'passes'        time point after time point, each in position order
#                   (the echoes of one position next to each other)
#   'interleaved'   as 'passes', but each pass takes the positions 1, 3, 5,
#                   ... then 2, 4, 6, ... (interleaved slice acquisition)
#   'time-fastest'  every time point and echo of position 1, then of 2, ...
#   'random'        any order
NUMBERINGS = ('passes', 'interleaved', 'time-fastest', 'random')

# Keys that tell the time points apart: a list of the attributes written.
TEMPORAL_KEYS = {
    'tpi': ('TemporalPositionIdentifier',),
    'trigger': ('TriggerTime',),
    'acquisition-time': ('AcquisitionTime',),
    'none': (),
}


def make_acquisition(folder, slices=6, times=1, echoes=1, numbering='passes',
                     temporal='tpi', source='MR_small.dcm', descending=False,
                     spacing=3.0, thickness=None, image_position=True,
                     rescale=None, seed=0, prefix='im', manufacturer=None):
    """Writes one series of `times` time points x `echoes` echoes of
    `slices` axial positions into `folder`, from the sample file `source`,
    with new UIDs and shuffled file names, numbered as `numbering` says.

    Positions lie `spacing` mm apart (Image Position (Patient) along the
    normal and Slice Location; `descending` numbers them from the top);
    `thickness` sets Slice Thickness (default: the spacing).  Without
    `image_position` the slices carry no Image Position or Orientation.
    `temporal` picks the attribute that tells the time points apart (see
    TEMPORAL_KEYS; 'none' leaves only the numbering).  `rescale` (slope,
    intercept) sets Rescale Slope and Intercept and stores values that
    reach below 0.  Every slice holds its own pixels, so that a misplaced
    plane, row or column shows.

    Returns a Series whose slices know their frame (echo-major, then time
    point) and plane (rank in ascending position)."""
    assert numbering in NUMBERINGS and temporal in TEMPORAL_KEYS
    os.makedirs(folder, exist_ok=True)
    template = pydicom.dcmread(sample(source))
    base = template.pixel_array.astype(np.int32)
    signed = template.PixelRepresentation == 1
    series_uid = generate_uid()
    rng = random.Random(seed)
    origin = [float(v) for v in template.get('ImagePositionPatient', [0, 0, 0])]

    # (time, echo, position) in acquisition order, then Instance Numbers.
    order = list(range(slices))
    if numbering == 'interleaved':
        order = order[0::2] + order[1::2]
    if descending:
        order = order[::-1]
    if numbering == 'time-fastest':
        keys = [(t, e, k) for k in order for t in range(times) for e in range(echoes)]
    else:
        keys = [(t, e, k) for t in range(times) for k in order for e in range(echoes)]
    if numbering == 'random':
        rng.shuffle(keys)
    names = list(range(len(keys)))
    rng.shuffle(names)
    width = max(4, len(str(len(keys))))
    result = Series(folder, series_uid)
    for i, (t, e, k) in enumerate(keys):
        instance = i + 1
        location = k * spacing
        ds = copy.deepcopy(template)
        ds.InstanceNumber = instance
        ds.SliceLocation = f'{location:.4f}'
        if image_position:
            ds.ImagePositionPatient = [f'{origin[0]:.4f}', f'{origin[1]:.4f}',
                                       f'{location:.4f}']
            ds.ImageOrientationPatient = ['1', '0', '0', '0', '1', '0']
        else:
            for tag in ('ImagePositionPatient', 'ImageOrientationPatient'):
                if tag in ds:
                    del ds[tag]
        ds.SliceThickness = f'{thickness if thickness is not None else spacing:g}'
        if 'SpacingBetweenSlices' in ds:
            del ds.SpacingBetweenSlices
        if manufacturer is not None:
            ds.Manufacturer = manufacturer
        ds.SeriesInstanceUID = series_uid
        sop = generate_uid()
        ds.SOPInstanceUID = sop
        ds.file_meta.MediaStorageSOPInstanceUID = sop
        if echoes > 1:
            ds.EchoNumbers = e + 1
            ds.EchoTime = 10.0 * (e + 1)
        if times > 1:
            ds.NumberOfTemporalPositions = times
            for key in TEMPORAL_KEYS[temporal]:
                if key == 'TemporalPositionIdentifier':
                    ds.TemporalPositionIdentifier = t + 1
                elif key == 'TriggerTime':
                    ds.TriggerTime = f'{40.0 * t:g}'
                else:
                    # Each slice its own time, time points 30 s apart.
                    sec = 30 * t + 0.5 * order.index(k) + 0.1 * e
                    ds.AcquisitionTime = f'10{int(sec) // 60:02d}{sec % 60:09.6f}'
        px = np.roll(base, 3 * k + 5 * t, axis=0) + 11 * k - 7 * t + 3 * e
        px[0, : k + 1] += 100  # marks the first row
        if rescale is not None:
            ds.RescaleSlope = f'{rescale[0]:g}'
            ds.RescaleIntercept = f'{rescale[1]:g}'
            px = px - 600  # stored values below 0 as well
        px = np.clip(px, -32768 if signed else 0, 32767 if signed else 65535)
        px = px.astype(np.int16 if signed else np.uint16)
        for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue',
                    'WindowCenter', 'WindowWidth'):
            if tag in ds:
                del ds[tag]
        big = not ds.file_meta.TransferSyntaxUID.is_little_endian
        ds.PixelData = px.astype(px.dtype.newbyteorder('>' if big else '<')).tobytes()
        s = Slice(path=os.path.join(folder, f'{prefix}{names[i]:0{width}d}.dcm'),
                  instance=instance, location=location,
                  echo=e + 1 if echoes > 1 else 0, series_uid=series_uid,
                  sop_uid=sop, frame=e * times + t, plane=k)
        ds.save_as(s.path, write_like_original=True)
        result.slices.append(s)
    return result


def renumber_in_position_order(series, folder):
    """A copy of `series` in `folder` whose Instance Numbers run frame after
    frame, each in ascending position: the order every reader takes."""
    os.makedirs(folder, exist_ok=True)
    ordered = sorted(series.slices, key=lambda s: (s.frame, s.plane))
    for n, s in enumerate(ordered):
        ds = pydicom.dcmread(s.path)
        ds.InstanceNumber = n + 1
        ds.save_as(os.path.join(folder, f'{n + 1:05d}.dcm'), write_like_original=True)
