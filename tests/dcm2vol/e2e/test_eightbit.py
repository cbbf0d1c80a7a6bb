"""8-bit grey references (Bits Allocated 8, one sample): dcm2vol reads
their stored values, signed or not, and slicegraft writes a volume back
into them exactly, clamping and counting what falls outside the stored
range."""

import os
import shutil
import unittest

import numpy as np
import pydicom

import d2v as F


def signed_8bit(stored):
    """An edit giving a data set signed bytes of `stored` bits, spanning
    their whole range."""
    def edit(ds, s):
        F.SG.make_8bit(ds, s)
        lo, hi = -(1 << (stored - 1)), (1 << (stored - 1)) - 1
        arr = ds.pixel_array.astype(np.int32)
        arr = lo + arr * (hi - lo) // 255 + s.plane % 3 - 1
        ds.BitsStored, ds.HighBit, ds.PixelRepresentation = stored, stored - 1, 1
        ds.PixelData = np.clip(arr, lo, hi).astype(np.int8).tobytes()
    return edit


def by_instance(folder):
    # The pydicom sample has an empty Instance Number: 0.
    return {int(d.InstanceNumber or 0): d.pixel_array
            for d in (pydicom.dcmread(os.path.join(folder, n)) for n in os.listdir(folder))}


class EightBit(F.Case):

    def check_round_trip(self, want):
        # want: the volume [x, y, z] the series holds.
        self.dcm2vol(['ref', 'vol.hdr'])
        got, _ = F.read_dcm2vol(self.path('vol'))
        np.testing.assert_array_equal(got[0], want)
        self.slicegraft(['-o', 'out', 'ref', 'vol.hdr'])
        ref_px = by_instance(self.path('ref'))
        out_px = by_instance(self.path('out'))
        self.assertEqual(sorted(out_px), sorted(ref_px))
        for instance, px in ref_px.items():
            self.assertEqual(out_px[instance].dtype, px.dtype)
            np.testing.assert_array_equal(out_px[instance], px, f'instance {instance}')

    def test_round_trip_is_exact(self):
        # (name, source, edit)
        cases = [
            ('unsigned', 'MR_small.dcm', F.SG.make_8bit),
            ('unsigned, implicit VR', 'MR_small_implicit.dcm', F.SG.make_8bit),
            ('signed', 'MR_small.dcm', signed_8bit(8)),
            ('signed, 6 bits stored', 'CT_small.dcm', signed_8bit(6)),
        ]
        for name, source, edit in cases:
            with self.subTest(case=name):
                self.setUp()
                F.make_series(self.path('ref'), 4, source=source, edit=edit, descending=True)
                self.check_round_trip(F.series_frames(self.path('ref'))[0][0])
                for _, _, p in F.SG.output_files(self.path('out')):
                    self.assertEqual(pydicom.dcmread(p).BitsAllocated, 8)

    def test_pydicom_sample(self):
        # A deflated 8-bit secondary capture, one slice without geometry.
        os.makedirs(self.path('ref'))
        shutil.copy(F.sample('image_dfl.dcm'), self.path('ref'))
        px = pydicom.dcmread(F.sample('image_dfl.dcm')).pixel_array
        self.check_round_trip(px.T[:, :, np.newaxis])

    def test_values_beyond_the_stored_range_are_clamped_and_counted(self):
        for stored, signed in ((8, False), (6, True)):
            with self.subTest(stored=stored, signed=signed):
                self.setUp()
                edit = signed_8bit(stored) if signed else F.SG.make_8bit
                F.make_series(self.path('ref'), 3, edit=edit)
                lo, hi = (-(1 << (stored - 1)), (1 << (stored - 1)) - 1) if signed else (0, 255)
                vol = F.SG.phantom(3, 64, 64, lo=lo - 50, hi=hi + 50)
                F.SG.write_analyze(self.path('vol'), vol)
                p = self.slicegraft(['-o', 'out', 'ref', 'vol.hdr'])
                rounded = np.floor(vol.astype(np.float64) + 0.5)
                outside = int(((rounded < lo) | (rounded > hi)).sum())
                self.assertRegex(p.stdout, rb'clamped voxels: %d\n' % outside)
                px = np.stack(list(by_instance(self.path('out')).values()))
                self.assertEqual((px.min(), px.max()), (lo, hi))
                self.assertEqual(np.sort(px.ravel()).tolist(),
                                 np.sort(np.clip(rounded, lo, hi).ravel()).astype(int).tolist())


if __name__ == '__main__':
    unittest.main()
