"""dcm2vol refuses what it cannot convert: a clear message naming the file
and the problem, a non-zero exit status and no volume written."""

import os
import re
import unittest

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


class Failures(F.Case):

    def test_failure_table(self):
        def series(**kw):
            def make():
                return F.make_series(self.path('ref'), 4, **kw)
            return make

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

        def with_fifo():
            ref = F.make_series(self.path('ref'), 3)
            os.mkfifo(self.path('ref', 'zz.pipe'))
            return ref

        def empty_folder():
            os.makedirs(self.path('ref'))

        # (name, make, extra args, exit status, error on stderr (a pattern),
        #  text on stdout)
        cases = [
            ('8-bit series', series(edit=F.make_8bit), [], 1,
             r'ref/im[0-9]+\.dcm: 8 bits allocated', b'Current BitsAllocated: 8 (supported 16) , SamplesPerPixel: 1supported 1\n'),
            ('compressed', series(source='MR_small_RLE.dcm'), [], 1,
             r'ref/im[0-9]+\.dcm: the Pixel Data is compressed \(RLE Lossless\); only uncompressed', b''),
            ('smaller slice', series(edit=smaller_third_slice), [], 1,
             r'{third}: the image is 64 x 32 pixels \(columns x rows\), expected 64 x 64', b''),
            ('short pixel data', series(edit=short_third_slice), [], 1,
             '{third}: the Pixel Data holds 7992 bytes, 8192 needed', b''),
            ('truncated file', truncated_file, [], 1,
             '{third}: not a readable DICOM file', b''),
            ('rescale slope NaN', series(source='CT_small.dcm', edit=nan_slope), ['--rescale'], 1,
             r'ref/im[0-9]+\.dcm: Rescale Slope or Intercept is not a finite number', b''),
            ('FIFO in the folder', with_fifo, [], 1,
             r'ref/zz\.pipe: not a regular file \(a FIFO', b''),
            ('frames of different sizes', uneven_frames, [], 1,
             'Frame 2 holds 2 slices and frame 1 3; the frames of a series must be of one size', b''),
            ('unknown series', series(), ['-u', '1.2.3'], 1,
             'no DICOM file of series 1.2.3 in ref', b''),
            ('empty folder', empty_folder, [], 1, 'no DICOM file found in ref', b''),
            ('missing folder', lambda: None, [], 1, 'cannot list the DICOM folder ref', b''),
            ('output folder missing', series(), [], 1,
             r'nowhere/: cannot create a file there: No such file or directory', b''),
            ('over-long -u', series(), ['-u', '1' * 65], 2,
             'The value of -u is longer than the 64 characters of a UID', b''),
        ]
        for name, make, args, status, err, out in cases:
            with self.subTest(case=name):
                self.setUp()
                ref = make()
                err = err.format(third=re.escape(third_file(ref)) if ref else '')
                root = 'nowhere/vol' if name == 'output folder missing' else 'vol'
                p = self.dcm2vol(args + ['ref', root], status=status)
                self.assertRegex(p.stderr.decode(), '\nError: ' + err, F.describe(p))
                self.assertIn(out, p.stdout)
                left = sorted(set(os.listdir(self.tmp)) - {'ref'})
                self.assertEqual(left, [], 'nothing written')

    def test_usage(self):
        p = self.dcm2vol(['ref'], status=2)
        self.assertIn(b'Usage: dcm2vol [options] <DICOM_dir> <out_root>\n', p.stdout)
        self.assertEqual(p.stderr, b'')


if __name__ == '__main__':
    unittest.main()
