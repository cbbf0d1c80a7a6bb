"""The reference folder policy, the same in dcm2vol, slicegraft and gfc
--dicom: each folder of the table is given to the three commands, and each
gives the same verdict (exit status, the line counting what was passed
over, the warnings and the error)."""

import copy
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import pydicom
from pydicom.uid import generate_uid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'python'))

import brain_data as B  # noqa: E402
import slicegraft_data as F  # noqa: E402

COMMANDS = {
    'dcm2vol': (os.environ.get('DCM2VOL', ''), '-u', lambda: ['ref', 'vol']),
    'slicegraft': (os.environ.get('SLICEGRAFT', ''), '-u',
                   lambda: ['-o', 'out', 'ref', 'brain.hdr']),
    'gfc': (os.environ.get('GFC', ''), '--dicom-series',
            lambda: ['-t', '--dicom', 'ref', 'brain.hdr']),
}

SLICES = 4
DICOMDIR = os.path.join(F.SAMPLES, 'dicomdirtests', 'DICOMDIR')
SEG_CLASS = '1.2.840.10008.5.1.4.1.1.66.4'
SR_CLASS = '1.2.840.10008.5.1.4.1.1.88.11'

# The preamble, "DICM" and one meta element, and nothing after them.
META_ONLY = (bytes(128) + b'DICM' + struct.pack('<HH2sH', 2, 0x10, b'UI', 20) +
             b'1.2.840.10008.1.2.1\0')


def brain(shape_zyx):
    """ch2bet at every third voxel, cut to the shape: a volume gfc corrects."""
    whole = B.template('ch2bet')[::3, ::3, ::3]
    nz, ny, nx = shape_zyx
    z0 = whole.shape[0] // 2 - nz // 2
    out = np.zeros(shape_zyx, np.float32)
    part = whole[z0:z0 + nz, :ny, :nx]
    out[:, :part.shape[1], :part.shape[2]] = part
    return out


def csa_header(tags):
    """A Siemens CSA image header ("SV10") holding `tags`, name -> values."""
    out = b'SV10\x04\x03\x02\x01' + struct.pack('<II', len(tags), 77)
    for name, values in tags.items():
        out += name.encode().ljust(64, b'\0')
        out += struct.pack('<i', 1) + b'IS\0\0' + struct.pack('<iii', 6, len(values), 77)
        for value in values:
            text = value.encode() + b'\0'
            out += struct.pack('<4i', len(text), len(text), 77, len(text))
            out += text + b'\0' * (-len(text) % 4)
    return out


def truncate(path, cut):
    with open(path, 'r+b') as f:
        f.truncate(os.path.getsize(path) - cut)


class FolderPolicy(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='folder-e2e-')
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def other_object(self, ref, name, sop_class, pixels):
        """An object of the reference's study in a series of its own."""
        ds = pydicom.dcmread(ref.slices[0].path)
        ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID = sop_class
        ds.SeriesInstanceUID = generate_uid()
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        if not pixels:
            for keyword in ('PixelData', 'Rows', 'Columns', 'BitsAllocated',
                            'BitsStored', 'HighBit', 'PixelRepresentation',
                            'SamplesPerPixel', 'PhotometricInterpretation'):
                if keyword in ds:
                    delattr(ds, keyword)
        ds.save_as(self.path('ref', name), write_like_original=True)

    def test_one_folder_one_verdict(self):
        def series(folder='ref', **kw):
            return F.make_series(self.path(folder), SLICES, **kw)

        def named(ref, instance):
            return next(s.path for s in ref.slices if s.instance == instance)

        def stray_files():
            ref = series()
            with open(self.path('ref', 'README.txt'), 'w') as f:
                f.write('Exported by the archive\n')
            open(self.path('ref', 'empty'), 'wb').close()
            os.mkfifo(self.path('ref', 'pipe.dcm'))
            os.symlink('.', self.path('ref', 'loop'))  # not followed
            return ref, {}

        def dicomdir():
            shutil.copy(DICOMDIR, self.path('ref', 'DICOMDIR'))
            return None, {}

        def seg_and_sr():
            ref = series()
            self.other_object(ref, 'seg.dcm', SEG_CLASS, pixels=True)
            self.other_object(ref, 'sr.dcm', SR_CLASS, pixels=False)
            return ref, {}

        def truncated_other_series():
            ref = series()
            other = F.make_series(self.path('other'), 1, prefix='zz')
            path = self.path('ref', 'zz.dcm')
            shutil.move(other.slices[0].path, path)
            truncate(path, 2000)
            return ref, {'file': 'ref/zz.dcm', 'uid': other.series_uid}

        def truncated_chosen_series():
            ref = series()
            truncate(named(ref, 3), 2000)
            return ref, {'file': os.path.relpath(named(ref, 3), self.tmp)}

        def no_data_set():
            ref = series()
            with open(self.path('ref', 'zz.dcm'), 'wb') as f:
                f.write(META_ONLY)
                f.truncate(3 << 30)  # sparse: passed over without being read
            return ref, {}

        def one_series_in_sub_folders():
            ref = series('ref/a')
            for s in ref.slices[SLICES // 2:]:
                os.makedirs(self.path('ref', 'b'), exist_ok=True)
                shutil.move(s.path, self.path('ref', 'b', os.path.basename(s.path)))
            return ref, {}

        def two_series_in_sub_folders():
            ref = series('ref/a')
            other = series('ref/b')
            return ref, {'other': other.series_uid}

        def mosaic_by_image_type():
            def edit(ds, s):
                ds.ImageType = ['ORIGINAL', 'PRIMARY', 'M', 'NORM', 'MOSAIC']
            return series(edit=edit), {}

        def mosaic_by_csa_header():
            def edit(ds, s):
                block = ds.private_block(0x0029, 'SIEMENS CSA HEADER', create=True)
                block.add_new(0x10, 'OB', csa_header({'EchoLinePosition': ['32'],
                                                     'NumberOfImagesInMosaic': ['4']}))
            return series(edit=edit), {}

        slice_file = r'ref/(?:a/)?im[0-9]+\.dcm'
        # (name, make, exit status, the passed-over line or None, warnings
        #  (patterns; {option} the command's), error pattern or None)
        cases = [
            ('files that are not DICOM', stray_files, 0,
             '4 files passed over: 2 not DICOM, 2 not regular files', [], None),
            ('a DICOMDIR and no image', dicomdir, 1,
             '1 file passed over: 1 DICOMDIR', [],
             r'ref: no DICOM image files \(1 file passed over: 1 DICOMDIR\)'),
            ('a SEG and an SR of the study', seg_and_sr, 0,
             '2 files passed over: 1 SEG, 1 SR', [], None),
            ('a truncated file of another series', truncated_other_series, 0,
             '1 file passed over: 1 unreadable of another series',
             [r'{file}: not a readable DICOM file \([^\n]*\); passed over, as it is of '
              r'series {uid}, not the one taken'], None),
            ('a truncated file of the chosen series', truncated_chosen_series, 1,
             None, [], r'{file}: not a readable DICOM file \('),
            ('a DICOM header with no data set', no_data_set, 0,
             '1 file passed over: 1 with no data set',
             [r'ref/zz\.dcm: a DICOM file header with no data set after it; passed over'],
             None),
            ('one series in two sub-folders', one_series_in_sub_folders, 0, None, [], None),
            ('two series in sub-folders', two_series_in_sub_folders, 0, None,
             [r'The DICOM folder ref holds 2 series; converting [0-9.]+ \(4 files\), the '
              r'series of its first file\.  To convert another, give {option} with its '
              r'Series Instance UID:\n  {other} \(4 files\)'], None),
            ('a mosaic by Image Type', mosaic_by_image_type, 1, None, [],
             slice_file + r': a Siemens mosaic \(its images tiled in one\), which cannot '
             r'be unpacked yet'),
            ('a mosaic by CSA header', mosaic_by_csa_header, 1, None, [],
             slice_file + r': a Siemens mosaic of 4 images \(CSA header '
             r'NumberOfImagesInMosaic\), which cannot be unpacked yet'),
        ]
        for name, make, status, note, warnings, error in cases:
            for command, (program, option, args) in COMMANDS.items():
                with self.subTest(case=name, command=command):
                    self.setUp()
                    os.makedirs(self.path('ref'), exist_ok=True)
                    _, words = make()
                    words = {k: re.escape(v) for k, v in words.items()}
                    words['option'] = re.escape(option)
                    F.write_analyze(self.path('brain'), brain((SLICES, 64, 64)))
                    p = subprocess.run([program] + args(), cwd=self.tmp, timeout=120,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
                    out, err = p.stdout.decode(), p.stderr.decode()
                    what = f'\nexit status {p.returncode}\nstdout: {out!r}\nstderr: {err!r}'
                    self.assertEqual(p.returncode, status, what)
                    lines = (out + '\n' + err).splitlines()
                    passed = [line for line in lines if 'passed over:' in line and
                              not line.startswith(('Error', 'Warning'))]
                    self.assertEqual(passed, [note] if note else [], what)
                    self.assertEqual(err.count('Warning: '), len(warnings), what)
                    for warning in warnings:
                        self.assertRegex(err, 'Warning: ' + warning.format(**words), what)
                    if error:
                        self.assertRegex(err, '\nError: ' + error.format(**words), what)
                    else:
                        self.assertNotIn('Error', err, what)


if __name__ == '__main__':
    unittest.main()
