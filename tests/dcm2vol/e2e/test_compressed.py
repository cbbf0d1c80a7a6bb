"""dcm2vol on compressed series: copies of the fixture series stored by
DCMTK's own tools (JPEG lossless and extended, JPEG-LS, RLE, Deflate) give
the volume, voxel size and NIfTI geometry of the uncompressed series; a
damaged compressed slice is named."""

import os
import re
import unittest

import nibabel
import numpy as np
import pydicom

import d2v as F


class Compressed(F.Case):

    def test_same_volume_as_uncompressed(self):
        # (fixture, make_series arguments)
        fixtures = [
            ('MR', dict(slices=4)),
            ('negative CT', dict(slices=3, source='CT_small.dcm', edit=F.negative_ct)),
            ('MR dynamic', dict(slices=3, frames=2)),
        ]
        for name, kw in fixtures:
            self.setUp()
            base = F.make_series(self.path('ref'), descending=True, **kw)
            self.dcm2vol(['ref', 'plain.nii.gz'])
            plain = nibabel.load(self.path('plain.nii.gz'))
            for syntax in F.SG.LOSSLESS:
                with self.subTest(fixture=name, syntax=syntax):
                    folder = 'ref-' + syntax
                    F.SG.compress_series(base, self.path(folder), syntax)
                    out = syntax + '.nii.gz'
                    self.dcm2vol([folder, out])
                    got = nibabel.load(self.path(out))
                    np.testing.assert_array_equal(got.get_fdata(), plain.get_fdata())
                    np.testing.assert_array_equal(got.affine, plain.affine)
                    self.assertEqual(got.header.get_zooms(), plain.header.get_zooms())

    def test_lossy_series_reads_as_dcmdjpeg_decodes_it(self):
        base = F.make_series(self.path('ref'), 3, edit=F.SG.make_unsigned)
        for syntax in ('jpeg-extended', 'jpeg-ls-near', 'jpeg2000-lossy'):
            with self.subTest(syntax=syntax):
                if syntax == 'jpeg-extended':
                    for s in base.slices:  # 12 bits: what JPEG extended holds
                        ds = pydicom.dcmread(s.path)
                        ds.BitsStored, ds.HighBit = 12, 11
                        ds.PixelData = np.clip(ds.pixel_array, 0, 4095).astype('<u2').tobytes()
                        ds.save_as(s.path)
                ref = F.SG.compress_series(base, self.path(syntax), syntax)
                decoded = self.path('decoded-' + syntax)
                os.makedirs(decoded)
                for s in ref.slices:
                    ds = F.SG.decompressed(s.path, self.tmp)
                    ds.save_as(os.path.join(decoded, os.path.basename(s.path)))
                self.dcm2vol([syntax, syntax + '.hdr'])
                want, _ = F.series_frames(decoded)
                got, _ = F.read_analyze(self.path(syntax))
                np.testing.assert_array_equal(got[0], want[0])

    def test_damaged_compressed_slice_is_named(self):
        base = F.make_series(self.path('ref'), 3)
        ref = F.SG.compress_series(base, self.path('rle'), 'rle')
        bad = ref.frames()[0][1].path
        ds = pydicom.dcmread(bad)
        frames = pydicom.encaps.decode_data_sequence(ds.PixelData)
        ds.PixelData = pydicom.encaps.encapsulate([frames[0][:64]])
        ds.save_as(bad)
        p = self.dcm2vol(['rle', 'vol.nii.gz'], status=1)
        self.assertRegex(p.stderr, rb'Error: ' + re.escape(os.path.relpath(bad, self.tmp).encode())
                         + rb': the RLE Lossless Pixel Data cannot be decoded')
        self.assertFalse(os.path.exists(self.path('vol.nii.gz')))


if __name__ == '__main__':
    unittest.main()
