"""dcm2vol then slicegraft with no flip option gives back the reference
pixels exactly; dcm2vol's volumes equal the series as pydicom and dcm2niix
read it."""

import os
import unittest

import numpy as np

import d2v as F


class RoundTrip(F.Case):

    def test_round_trip_is_exact(self):
        # (name, sample, slices, frames, echoes, descending, edit)
        cases = [
            ('one frame', 'MR_small.dcm', 6, 1, 1, False, None),
            ('negative CT, descending', 'CT_small.dcm', 5, 1, 1, True, F.negative_ct),
            ('dynamic', 'MR_small.dcm', 4, 3, 1, True, None),
            ('multi-echo negative CT', 'CT_small.dcm', 3, 1, 2, False, F.negative_ct),
            ('big endian dynamic', 'MR_small_bigendian.dcm', 3, 2, 1, False, None),
        ]
        for name, source, slices, frames, echoes, desc, edit in cases:
            with self.subTest(case=name):
                self.setUp()
                F.make_series(self.path('ref'), slices, frames=frames, echoes=echoes,
                              source=source, descending=desc, edit=edit, seed=slices)
                p = self.dcm2vol(['ref', 'vol'])
                self.assertIn(b'Dimensions: ', p.stdout)

                # The volumes are the series as pydicom reads it.
                want, headers = F.series_frames(self.path('ref'))
                got, zooms = F.read_analyze(self.path('vol'))
                self.assertEqual(len(got), frames * echoes)
                for f, (g, w) in enumerate(zip(got, want)):
                    np.testing.assert_array_equal(g, w, f'frame {f}')
                first = headers[0][0]
                # Along the normal: the distance between positions (5 mm),
                # not the Slice Thickness (0.8 mm for MR_small).
                np.testing.assert_allclose(zooms, (float(first.PixelSpacing[1]),
                                                   float(first.PixelSpacing[0]), 5.0), rtol=1e-7)
                if edit is F.negative_ct:
                    self.assertLess(min(g.min() for g in got), -900)

                # Grafted back without flips: the reference pixels, slice by slice.
                self.slicegraft(['-o', 'out', 'ref', 'vol.hdr'])
                ref_px = F.pixels_by_instance(self.path('ref'))
                out_px = F.pixels_by_instance(self.path('out'))
                self.assertEqual(sorted(out_px), sorted(ref_px))
                for instance, px in ref_px.items():
                    self.assertEqual(out_px[instance].dtype, px.dtype)
                    np.testing.assert_array_equal(out_px[instance], px, f'instance {instance}')

                # dcm2niix reads the source and the new series alike, and
                # its volumes are dcm2vol's up to its reorientation.
                src, src_zooms = F.dcm2niix_volumes(self, self.path('ref'), self.tmp, False)
                new, _ = F.dcm2niix_volumes(self, self.path('out'), self.tmp, False)
                F.match_volumes(self, new, src, 'dcm2niix of the new series')
                F.match_volumes(self, src, got, 'dcm2niix of the source series')
                for z in src_zooms:
                    np.testing.assert_allclose(z, zooms, rtol=1e-5)

    def test_4dfp_round_trip(self):
        F.make_series(self.path('ref'), 5, source='CT_small.dcm', edit=F.negative_ct)
        p = self.dcm2vol(['-4dfp', 'ref', 'v'])
        self.assertIn(b'Wrote v.4dfp.ifh, v.4dfp.hdr, v.4dfp.img\n', p.stdout)
        with open(self.path('v.4dfp.ifh')) as f:
            ifh = f.read()
        self.assertRegex(ifh, r'matrix size \[3\]\s*:= 5\n')
        self.assertRegex(ifh, r'scaling factor \(mm/pixel\) \[3\]\s*:= 5\.0+\n')
        self.slicegraft(['-o', 'out', 'ref', 'v'])
        ref_px = F.pixels_by_instance(self.path('ref'))
        out_px = F.pixels_by_instance(self.path('out'))
        for instance, px in ref_px.items():
            np.testing.assert_array_equal(out_px[instance], px)

    def test_rescale_gives_real_world_values(self):
        def slope(ds, s):
            F.negative_ct(ds)
            ds.RescaleSlope = '0.5'
            ds.RescaleIntercept = str(-10 * s.instance)
        F.make_series(self.path('ref'), 4, source='CT_small.dcm', edit=slope)
        self.dcm2vol(['--rescale', 'ref', 'hu'])
        got, _ = F.read_analyze(self.path('hu'))
        want, _ = F.series_frames(self.path('ref'), rescale=True)
        np.testing.assert_allclose(got[0], want[0], rtol=0, atol=1e-3)
        scaled, _ = F.dcm2niix_volumes(self, self.path('ref'), self.tmp, True)
        F.match_volumes(self, scaled, got, 'dcm2niix with its rescale')
        # slicegraft --rescale maps the real-world values back exactly.
        self.slicegraft(['--rescale', '-o', 'out', 'ref', 'hu.hdr'])
        ref_px = F.pixels_by_instance(self.path('ref'))
        out_px = F.pixels_by_instance(self.path('out'))
        for instance, px in ref_px.items():
            np.testing.assert_array_equal(out_px[instance], px, f'instance {instance}')

    def test_non_square_pixels(self):
        # Pixel Spacing is row spacing, then column spacing: x is the second.
        def spacing(ds, _s):
            ds.PixelSpacing = ['0.5', '0.7']
        F.make_series(self.path('ref'), 4, edit=spacing)
        p = self.dcm2vol(['ref', 'vol'])
        self.assertIn(b'Voxel size: 0.7 x 0.5 x 5 mm\n', p.stdout)
        _, zooms = F.read_analyze(self.path('vol'))
        _, niix = F.dcm2niix_volumes(self, self.path('ref'), self.tmp, False)
        self.assertAlmostEqual(niix[0][0], zooms[0], places=5)
        self.assertAlmostEqual(niix[0][1], zooms[1], places=5)


class Geometry(F.Case):

    def test_geometry_matches_numpy(self):
        # An oblique series: rows along a rotated x, columns along a tilted y.
        a = np.deg2rad(20)
        row = np.array([np.cos(a), np.sin(a), 0.0])
        col = np.array([-np.sin(a) * np.cos(0.3), np.cos(a) * np.cos(0.3), np.sin(0.3)])

        def oblique(ds, s):
            ds.ImageOrientationPatient = [f'{v:.8f}' for v in list(row) + list(col)]
            # Positions repeat in every pass, as in a real dynamic.
            ds.ImagePositionPatient = ['-12.5', f'{3.0 * s.plane:.4f}', f'{s.location:.4f}']
        for desc in (False, True):
            with self.subTest(descending=desc):
                self.setUp()
                F.make_series(self.path('ref'), 6, frames=2, descending=desc, edit=oblique)
                p = self.dcm2vol(['ref', 'vol'])
                printed = dict(line.split(': ', 1) for line in
                               p.stdout.decode().splitlines() if ': ' in line)

                # numpy, from the first frame in ascending Slice Location.
                _, headers = F.series_frames(self.path('ref'))
                frame = headers[0]
                n = len(frame)
                middle = frame[(n - 1) // 2 if n % 2 else n // 2 - 1]
                iop = np.array([float(v) for v in middle.ImageOrientationPatient])
                normal = np.cross(iop[:3], iop[3:])
                locs = [float(d.SliceLocation) for d in frame]
                normal[2] *= 1 if locs[0] < locs[-1] else -1
                origin = np.array([float(v) for v in middle.ImagePositionPatient])

                def numbers(key):
                    return np.array([float(v) for v in printed[key].split()])
                np.testing.assert_allclose(numbers('Orientation'), iop, atol=1e-8)
                np.testing.assert_allclose(numbers('Normal'), normal, atol=1e-8)
                np.testing.assert_allclose(numbers('Origin'), origin, atol=1e-8)
                self.assertEqual(float(printed['First slice location']), locs[0])


if __name__ == '__main__':
    unittest.main()
