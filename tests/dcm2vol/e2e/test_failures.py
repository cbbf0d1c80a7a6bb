"""dcm2vol refuses what it cannot convert: a clear message naming the file
and the problem, a non-zero exit status and no volume written."""

import os
import re
import shutil
import struct
import subprocess
import unittest

import numpy as np

import d2v as F


def smaller_third_slice(ds, s):
    if s.instance == 3:
        ds.Rows = 32
        ds.PixelData = ds.pixel_array[:32].astype('<i2').tobytes()


def short_third_slice(ds, s):
    if s.instance == 3:
        ds.PixelData = ds.PixelData[:-200]


def nan_slope(ds, s):
    if s.instance == 2:
        ds.RescaleSlope = 'NaN'


def edit_second(**attrs):
    def edit(ds, s):
        if s.instance == 2:
            for key, value in attrs.items():
                setattr(ds, key, value)
    return edit


def make_32bit(ds, _slice=None):
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 32, 32, 31


def no_rows(ds, s):
    if s.instance == 2:
        ds.Rows = 0
        ds.PixelData = b''


class Failures(F.Case):

    def test_failure_table(self):
        def series(**kw):
            def make():
                return F.make_series(self.path('ref'), 4, **kw)
            return make

        def second_file(ref):
            path = next(s.path for s in ref.slices if s.instance == 2)
            return os.path.relpath(path, self.tmp)

        def third_file(ref):
            path = next(s.path for s in ref.slices if s.instance == 3)
            return os.path.relpath(path, self.tmp)

        def uneven_frames():
            ref = F.make_series(self.path('ref'), 3, frames=2)
            os.remove(next(s.path for s in ref.slices if s.instance == 5))
            return ref

        def truncated_file():
            ref = F.make_series(self.path('ref'), 4, source='CT_small.dcm')
            path = self.path(third_file(ref))
            with open(path, 'r+b') as f:
                f.truncate(os.path.getsize(path) - 5000)
            return ref

        def dicom_file_as_folder():
            shutil.copy(F.sample('MR_small.dcm'), self.path('ref'))

        def empty_folder():
            os.makedirs(self.path('ref'))

        def with_file(name, data, size=None):
            # A slice next to which a file lies that is no readable slice:
            # it may be a slice lost, so the run stops and names it.
            def make():
                ref = F.make_series(self.path('ref'), 3)
                with open(self.path('ref', name), 'wb') as f:
                    f.write(data)
                    if size:
                        f.truncate(size)
                return ref
            return make

        # The preamble, "DICM" and one meta element; a sparse giant of zeros
        # after them is refused without being read.
        meta = (bytes(128) + b'DICM' + struct.pack('<HH2sH', 2, 0x10, b'UI', 20) +
                b'1.2.840.10008.1.2.1\0')

        # A first element that a data set can begin with: the file is
        # parsed, and the zeros after it are refused as soon as they are met.
        first_element = struct.pack('<HH2sH', 8, 5, b'CS', 10) + b'ISO_IR 100'

        # (name, make, extra args, exit status, error on stderr (a pattern),
        #  text on stdout)
        cases = [
            ('32-bit series', series(edit=make_32bit), [], 1,
             r'ref/im[0-9]+\.dcm: 32 bits allocated', b''),
            ('compressed without codec', series(edit=F.SG.as_jpeg2000), [], 1,
             r'ref/im[0-9]+\.dcm: the Pixel Data is compressed in JPEG 2000 [^\n]*4\.93\), which no codec', b''),
            ('smaller slice', series(edit=smaller_third_slice), [], 1,
             r'{third}: the image is 64 x 32 pixels \(columns x rows\), expected 64 x 64', b''),
            ('short pixel data', series(edit=short_third_slice), [], 1,
             '{third}: the Pixel Data holds 7992 bytes, 8192 needed', b''),
            ('truncated file', truncated_file, [], 1,
             '{third}: not a readable DICOM file', b''),
            ('rescale slope NaN', series(source='CT_small.dcm', edit=nan_slope), ['--rescale'], 1,
             r'ref/im[0-9]+\.dcm: Rescale Slope is not a finite number', b''),
            ('frames of different sizes', uneven_frames, [], 1,
             r'ref: 2 positions hold 2 slices and 1 holds 1: a frame is incomplete '
             r'\(by Image Position \(Patient\): -15 mm holds 1\)', b''),
            ('sparse 3 GB of zeros after a valid start',
             with_file('zz.dcm', meta + first_element, 3 << 30), [], 1,
             r'ref/zz\.dcm: not a readable DICOM file \(a run of zero bytes where data '
             r'elements should be', b''),
            ('Rows 0', series(edit=no_rows), [], 1,
             r'{second}: the image has no pixels \(Rows 0, Columns 64\)', b''),
            ('NaN Image Position', series(edit=edit_second(ImagePositionPatient=['NaN'] * 3)),
             [], 1, r'{second}: Image Position \(Patient\) "NaN\\NaN\\NaN" is not a list '
             'of finite numbers', b''),
            ('NaN Slice Location', series(edit=edit_second(SliceLocation='NaN')), [], 1,
             r'{second}: Slice Location "NaN" is not a list of finite numbers', b''),
            ('unknown series', series(), ['-u', '1.2.3'], 1,
             r'The DICOM folder ref holds no series 1\.2\.3; it holds \(give one with -u\):'
             r'\n  [0-9.]+ \(4 files\)\n', b''),
            ('empty folder', empty_folder, [], 1, r'ref: no DICOM files \(0 other files\)', b''),
            ('DICOM file as folder', dicom_file_as_folder, [], 1,
             r'ref: not a folder \(give the folder of the series\)', b''),
            ('missing folder', lambda: None, [], 1, r'ref: cannot list the DICOM folder \(No such file or directory\)', b''),
            ('output folder missing', series(), [], 1,
             r'nowhere/: cannot create a file there: No such file or directory', b''),
            ('over-long -u', series(), ['-u', '1' * 65], 2,
             'The value of -u is longer than 64 characters', b''),
        ]
        for name, make, args, status, err, out in cases:
            with self.subTest(case=name):
                self.setUp()
                ref = make()
                err = err.format(third=re.escape(third_file(ref)) if ref else '',
                                 second=re.escape(second_file(ref)) if ref else '')
                root = 'nowhere/vol' if name == 'output folder missing' else 'vol'
                p = self.dcm2vol(args + ['ref', root], status=status)
                self.assertRegex(p.stderr.decode(), '(^|\n)Error: ' + err, F.describe(p))
                self.assertIn(out, p.stdout)
                left = sorted(set(os.listdir(self.tmp)) - {'ref'})
                self.assertEqual(left, [], 'nothing written')

    def test_permissions(self):
        """A slice the user may not read and an output folder it may not
        write (dcm2vol runs as nobody when the tests run as root): each
        fails naming the file and the reason, and writes nothing."""
        for case in ('unreadable slice', 'read-only output folder'):
            with self.subTest(case=case):
                self.setUp()
                prefix = F.SG.unprivileged(self, self.tmp)
                ref = F.make_series(self.path('ref'), 3)
                hashes = ref.hashes()
                if case == 'unreadable slice':
                    path = next(s.path for s in ref.slices if s.instance == 2)
                    os.chmod(path, 0)
                    err = re.escape(os.path.relpath(path, self.tmp)) + \
                        ': cannot be read: Permission denied'
                else:
                    os.mkdir(self.path('out'), 0o555)
                    err = 'out/: cannot create a file there: Permission denied'
                p = subprocess.run(prefix + [F.DCM2VOL, 'ref', 'out/vol'], cwd=self.tmp,
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 1, F.describe(p))
                self.assertRegex(p.stderr.decode(), '(^|\n)Error: ' + err, F.describe(p))
                left = sorted(set(os.listdir(self.tmp)) - {'ref'})
                self.assertIn(left, ([], ['out']), 'nothing written')
                if left:
                    self.assertEqual(os.listdir(self.path('out')), [], 'no partial file')
                for s in ref.slices:
                    os.chmod(s.path, 0o644)
                self.assertEqual(ref.hashes(), hashes)

    def test_stored_bits(self):
        """Words of 12 stored bits: signed values are sign-extended (-1000
        stays -1000), unsigned ones masked (bits above High Bit dropped)."""
        values = np.arange(64 * 64).reshape(64, 64) % 4000 - 2000

        def signed12(ds, s):
            ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 12, 11, 1
            for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue'):
                if tag in ds:
                    del ds[tag]
            ds.PixelData = (values.astype('<i4') & 0x0FFF).astype('<u2').tobytes()

        def unsigned12(ds, s):
            signed12(ds, s)
            ds.PixelRepresentation = 0
            words = (values + 2000).astype('<u2') | 0xF000  # noise above High Bit
            ds.PixelData = words.tobytes()

        for edit, want in ((signed12, values), (unsigned12, values + 2000)):
            with self.subTest(case=edit.__name__):
                self.setUp()
                F.make_series(self.path('ref'), 3, edit=edit)
                self.dcm2vol(['-a', 'ref', 'vol'])
                frames, _ = F.read_analyze(self.path('vol'))
                for z in range(3):
                    np.testing.assert_array_equal(frames[0][:, :, z].T, want)

    def test_command_lines(self):
        """Every option and every refusal: exit status, both streams in
        full (as regexes), the files written."""
        F.make_series(self.path('ref'), 3)

        def refusal(problem):
            return F.SG.refusal_text(problem, 'dcm2vol', '<DICOM_dir> <out_root>')

        report = rb'Series [0-9.]+: 3 slices\nWrote vol\.hdr, vol\.img\n.*'
        nifti = rb'Series [0-9.]+: 3 slices\nWrote vol\.nii\.gz, vol\.json\n.*'
        progress = rb'Reading DICOM dir\.\.\.\n.*\nExtracting pixels from DICOM\.\.\.\n'
        pair = ['vol.hdr', 'vol.img']
        cases = [
            # (arguments, exit status, standard output, standard error, files written)
            (['--help'], 0, rb'dcm2vol: reads a DICOM series .*\n  --version [^\n]*\n', rb'', []),
            (['-h', '--foo', 'ref', 'vol'], 0, rb'dcm2vol: .*', rb'', []),
            (['--version'], 0, F.SG.version_text('dcm2vol'), rb'', []),
            (['ref', 'vol'], 0, nifti, progress,
             ['vol.json', 'vol.nii.gz']),
            (['-q', '--no-sidecar', 'ref', 'vol'], 0,
             rb'Series [0-9.]+: 3 slices\nWrote vol\.nii\.gz\n.*', rb'', ['vol.nii.gz']),
            (['-q', 'ref', 'vol.hdr'], 0, report, rb'', pair),
            (['--quiet', '-r', '-a', 'ref', 'vol'], 0, report, rb'', pair),
            (['-q4', 'ref', 'vol'], 0,
             rb'Series [0-9.]+: 3 slices\nWrote vol\.4dfp\.ifh, vol\.4dfp\.hdr, vol\.4dfp\.img\n.*',
             rb'', ['vol.4dfp.hdr', 'vol.4dfp.ifh', 'vol.4dfp.img']),
            # Refused: nothing read or written, exit 2.
            ([], 2, rb'', refusal('no argument given'), []),
            (['ref'], 2, rb'', refusal('too few arguments: 1 given, 2 needed'), []),
            (['ref', 'vol', 'x'], 2, rb'',
             refusal("too many arguments: 'x' is one more than the 2 the command takes"), []),
            (['--foo', 'ref', 'vol'], 2, rb'', refusal('unknown option --foo'), []),
            (['-k', 'ref', 'vol'], 2, rb'', refusal('unknown option -k'), []),
            (['-4x', 'ref', 'vol'], 2, rb'', refusal('unknown option -x'), []),
            (['ref', 'vol', '-u'], 2, rb'', refusal('-u needs a value'), []),
            (['--4dfp=no', 'ref', 'vol'], 2, rb'', refusal('--4dfp takes no value'), []),
            (['-u', '1' * 65, 'ref', 'vol'], 2, rb'',
             refusal('The value of -u is longer than 64 characters'), []),
        ]
        for args, status, out, err, files in cases:
            with self.subTest(args=args):
                for f in os.listdir(self.tmp):
                    if f != 'ref':
                        os.remove(self.path(f))
                p = self.dcm2vol(args, status=status)
                self.assertRegex(p.stdout, re.compile(rb'\A' + out + rb'\Z', re.S))
                self.assertRegex(p.stderr, re.compile(rb'\A' + err + rb'\Z', re.S))
                self.assertEqual(sorted(set(os.listdir(self.tmp)) - {'ref'}), files)


if __name__ == '__main__':
    unittest.main()
