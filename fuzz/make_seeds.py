#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

The seeds are small versions of the fixtures the tests use: ANALYZE pairs
and 4dfp images written by the shared helpers, and single DICOM slices made
from pydicom's sample files with their images cut to 4 x 4.  Inputs that
found faults are kept beside them under names beginning with "fault-" and
are never rewritten here.

Usage: fuzz/make_seeds.py
"""

import io
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'python'))

import numpy as np  # noqa: E402
import pydicom  # noqa: E402
from pydicom.filewriter import write_dataset  # noqa: E402

import slicegraft_data as F  # noqa: E402


def put(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def analyze_seeds(tmp):
    cases = {
        'float-3d': (F.phantom(2, 3, 4, seed=1), False),
        'short-big-endian': (F.phantom(2, 2, 3, seed=2, dtype=np.int16), True),
        'uchar-3d': (F.phantom(1, 2, 2, seed=3, lo=0, hi=255, dtype=np.uint8), False),
        'double-3d': (F.phantom(1, 2, 3, seed=4, dtype=np.float64), False),
        'short-4d': ([F.phantom(2, 2, 2, seed=s, dtype=np.int16) for s in range(3)], False),
    }
    for name, (volume, big) in cases.items():
        root = os.path.join(tmp, name)
        F.write_analyze(root, volume, big_endian=big)
        with open(root + '.hdr', 'rb') as h, open(root + '.img', 'rb') as i:
            put('analyze', name, h.read() + i.read())


def fourdfp_seeds(tmp):
    for name, big, line in (('big-endian', True, True), ('little-endian', False, True),
                            ('no-order-line', True, False)):
        root = os.path.join(tmp, name)
        F.write_4dfp(root, F.phantom(2, 2, 3, seed=5), big_endian=big, byte_order_line=line)
        with open(root + '.4dfp.ifh', 'rb') as h, open(root + '.4dfp.img', 'rb') as i:
            put('fourdfp', name, h.read() + b'\0' + i.read())


def small_slice(sample, size=4):
    ds = pydicom.dcmread(F.sample(sample))
    px = ds.pixel_array[:size, :size]
    ds.Rows = ds.Columns = size
    dtype = px.dtype.newbyteorder('>' if not ds.is_little_endian else '<')
    ds.PixelData = np.ascontiguousarray(px).astype(dtype).tobytes()
    return ds


def dicom_seeds():
    for sample in ('MR_small.dcm', 'CT_small.dcm', 'MR_small_implicit.dcm',
                   'MR_small_bigendian.dcm'):
        out = io.BytesIO()
        small_slice(sample).save_as(out, write_like_original=True)
        put('dicom_series', sample.replace('.dcm', ''), out.getvalue())
    # A data set without preamble and file meta information.
    ds = small_slice('MR_small_implicit.dcm')
    out = io.BytesIO()
    write_dataset(pydicom.filebase.DicomFileLike(out), ds)
    put('dicom_series', 'bare-implicit', out.getvalue())


SLICE_CUT = b'\n--slice--\n'


def series_seeds(tmp):
    """Folders of several small slices, one input: three slices of one
    series (in and out of position order), two slices at one position,
    and an enhanced object of three frames."""
    import enhanced_data as E
    folder = os.path.join(tmp, 'series')
    ref = F.make_series(folder, 3)

    def small(path):
        ds = pydicom.dcmread(path)
        px = ds.pixel_array[:4, :4]
        ds.Rows = ds.Columns = 4
        ds.PixelData = np.ascontiguousarray(px).astype('<u2').tobytes()
        out = io.BytesIO()
        ds.save_as(out, write_like_original=True)
        return out.getvalue()
    slices = [small(s.path) for s in sorted(ref.slices, key=lambda s: s.instance)]
    put('series', 'three-slices', SLICE_CUT.join(slices))
    put('series', 'three-slices-reversed', SLICE_CUT.join(reversed(slices)))
    put('series', 'two-at-one-position', SLICE_CUT.join([slices[0], slices[0]]))
    for s, data in zip(sorted(ref.slices, key=lambda s: s.instance), slices):
        with open(s.path, 'wb') as f:
            f.write(data)
    path = os.path.join(tmp, 'enhanced.dcm')
    E.make_enhanced(ref, path)
    with open(path, 'rb') as f:
        put('series', 'enhanced-three-frames', f.read())


def nifti_seeds(tmp):
    import nibabel
    affine = np.array([[-2.0, 0, 0, 10], [0, 2.0, 0, -20], [0, 0, 3.0, 5], [0, 0, 0, 1]])
    cases = {
        'nifti1-3d-sform.nii': (nibabel.Nifti1Image, F.phantom(2, 3, 4, seed=6).T, True),
        'nifti1-4d-short.nii': (nibabel.Nifti1Image,
                                F.phantom(2, 2, 3, seed=7, dtype=np.int16).T[..., None]
                                .repeat(2, axis=3), False),
        'nifti2-3d.nii': (nibabel.Nifti2Image, F.phantom(1, 2, 2, seed=8).T, True),
        'nifti1-3d.nii.gz': (nibabel.Nifti1Image, F.phantom(1, 2, 3, seed=9).T, True),
    }
    for name, (cls, data, sform) in cases.items():
        img = cls(np.ascontiguousarray(data), affine)
        if not sform:
            img.set_sform(None, code=0)
            img.set_qform(affine, code=1)
        else:
            img.header['scl_slope'] = 2.0
            img.header['scl_inter'] = -1.0
        path = os.path.join(tmp, name)
        img.to_filename(path)
        with open(path, 'rb') as f:
            put('nifti', name.replace('.', '-'), f.read())


def main():
    tmp = tempfile.mkdtemp()
    try:
        analyze_seeds(tmp)
        fourdfp_seeds(tmp)
        dicom_seeds()
        nifti_seeds(tmp)
        series_seeds(tmp)
    finally:
        shutil.rmtree(tmp)


if __name__ == '__main__':
    main()
