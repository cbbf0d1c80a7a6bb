"""One-frame reference series: every input format the command reads, the
rounding of voxel values, and frames that hold more slices than planes."""

import os
import unittest

import numpy as np

import fixtures as F


class SingleFrame(F.Case):

    def convert(self, source, volume_name, write_volume, volume, slices=6, args=(),
                out='vol.dcm', descending=False):
        ref = F.make_series(self.path('ref'), slices, source=source, descending=descending)
        before = ref.hashes()
        write_volume()
        p = self.run_ok(list(args) + ['ref', volume_name])
        F.verify_output(self, self.path(out), ref, [volume])
        self.assertEqual(ref.hashes(), before, 'reference files unchanged')
        return p

    def test_analyze_inputs(self):
        # (reference sample, voxel type, big endian, name given, output folder)
        cases = [
            ('MR_small.dcm', np.float32, False, 'vol.hdr', 'vol.dcm'),
            ('CT_small.dcm', np.int16, True, 'vol.img', 'vol.dcm'),
            ('MR_small_bigendian.dcm', np.uint8, False, 'vol', 'vol.dcm'),
            ('MR_small_implicit.dcm', np.float64, True, 'vol.hdr', 'vol.dcm'),
        ]
        for source, dtype, big, name, out in cases:
            with self.subTest(source=source, dtype=np.dtype(dtype).name, big_endian=big):
                self.setUp()
                n = 128 if source.startswith('CT') else 64
                lo, hi = (0, 255) if dtype == np.uint8 else (-1000, 3000)
                vol = F.phantom(6, n, n, seed=len(name), lo=lo, hi=hi, dtype=dtype)
                p = self.convert(source, name,
                                 lambda: F.write_analyze(self.path('vol'), vol, big_endian=big),
                                 vol, descending=big, out=out)
                # No 4dfp header: the 4dfp attempts are skipped silently.
                self.assertNotIn(b'Getifh', p.stderr)
                # Progress on standard error; standard output holds the
                # identification line and the summary only.
                self.assertIn(b'Writing frame 1 of 1\n', p.stderr)
                self.assertEqual(F.run_text(p.stdout), b'')

    def test_4dfp_inputs(self):
        # (big endian data, byte-order line present, name given, output folder)
        cases = [
            (True, True, 'brain', 'brain.dcm'),
            (False, True, 'brain', 'brain.dcm'),
            (True, False, 'brain', 'brain.dcm'),   # no line means big endian
            (False, True, 'brain.4dfp', 'brain.dcm'),
        ]
        for big, line, name, out in cases:
            with self.subTest(big_endian=big, byte_order_line=line):
                self.setUp()
                vol = F.phantom(5, 64, 64, seed=3)
                p = self.convert('MR_small.dcm', name,
                                 lambda: F.write_4dfp(self.path('brain'), vol, big, line),
                                 vol, slices=5, out=out)
                self.assertNotIn(b'read error', p.stderr, 'read at the first attempt')

    def test_4dfp_image_name_falls_back_to_its_analyze_header(self):
        # brain.4dfp.img has the root brain.4dfp: both 4dfp attempts look for
        # a doubled ".4dfp" and fail; the ANALYZE header of the 4dfp set
        # (brain.4dfp.hdr) then describes the same image file.
        for big in (True, False):
            with self.subTest(big_endian=big):
                self.setUp()
                vol = F.phantom(5, 64, 64, seed=4)
                self.convert('MR_small.dcm', 'brain.4dfp.img',
                             lambda: F.write_4dfp(self.path('brain'), vol, big,
                                                  analyze_header=True),
                             vol, slices=5, out='brain.dcm')

    def test_4dfp_named_by_its_files(self):
        for name in ('brain.4dfp.img', 'brain.4dfp.ifh'):
            with self.subTest(name=name):
                self.setUp()
                vol = F.phantom(5, 64, 64, seed=12)
                p = self.convert('MR_small.dcm', name, lambda: F.write_4dfp(self.path('brain'), vol),
                                 vol, slices=5, out='brain.dcm')
                self.assertNotIn(b'read error', p.stderr)

    def test_analyze_only_switch(self):
        # Both a 4dfp image and an ANALYZE pair named vol: the 4dfp image is
        # read first, unless -a asks for ANALYZE only.
        ref = F.make_series(self.path('ref'), 4)
        v4dfp = F.phantom(4, 64, 64, seed=10)
        vana = F.phantom(4, 64, 64, seed=11)
        F.write_4dfp(self.path('vol'), v4dfp)
        F.write_analyze(self.path('vol'), vana)
        # A long option holding an 'a' is no switch.
        for args, vol in ([[], v4dfp], [['-a'], vana], [['-xa'], F.flip(vana, x=True)],
                          [['--rescale'], v4dfp]):
            with self.subTest(args=args):
                p = self.run_ok(args + ['-o', 'out' + ''.join(args), 'ref', 'vol'])
                F.verify_output(self, self.path('out' + ''.join(args)), ref, [vol])
                if args and args[0].startswith('-') and not args[0].startswith('--'):
                    self.assertNotIn(b'Getifh', p.stderr, 'no 4dfp attempt with -a')

    def test_rounding_and_nan(self):
        # Without -s: the nearest integer, halves upward (floor(v + 0.5)),
        # below zero too; NaN gives 0.
        ref = F.make_series(self.path('ref'), 2)
        vol = F.phantom(2, 64, 64, seed=5).astype(np.float64)
        row = [12.6, -0.6, 123.4, 123.5, -3.2, 2.5, -1.4, -1.7, -2.5, np.nan, 0.49999, -32768.4,
               -0.5, -767.5]
        vol[0, 0, :len(row)] = row
        F.write_analyze(self.path('vol'), vol)
        self.run_ok(['ref', 'vol.hdr'])
        F.verify_output(self, self.path('vol.dcm'), ref, [vol])
        self.assertEqual(self.first_pixels(ref, 'vol.dcm', len(row)),
                         [13, -1, 123, 124, -3, 3, -1, -2, -2, 0, 0, -32768, 0, -767])

    def test_negative_integers_come_back_exactly(self):
        ref = F.make_series(self.path('ref'), 2, source='CT_small.dcm')
        vol = F.phantom(2, 128, 128, seed=9, lo=-1024, hi=2000, dtype=np.int16)
        row = [-768, -1, -1024, -32768, 0, 1, 32767]
        vol[0, 0, :len(row)] = row
        F.write_analyze(self.path('vol'), vol)
        self.run_ok(['ref', 'vol.hdr'])
        F.verify_output(self, self.path('vol.dcm'), ref, [vol])
        self.assertEqual(self.first_pixels(ref, 'vol.dcm', len(row)), row)

    def first_pixels(self, ref, out, n):
        """The first n pixels of the file written for plane 0."""
        files = {ds.InstanceNumber: ds for _, _, _, ds in F.read_output(self.path(out))}
        plane0 = next(s for s in ref.slices if s.plane == 0)
        return files[plane0.instance].pixel_array[0, :n].tolist()

    def test_frame_with_more_slices_than_planes(self):
        # The first planes (in location order) are written, with a warning.
        # Slices that are not written are not checked: here they hold 8-bit
        # pixels.
        def extra_8bit(ds, s):
            if s.plane >= 4:
                F.make_8bit(ds)
        ref = F.make_series(self.path('ref'), 7, descending=True, edit=extra_8bit)
        vol = F.phantom(4, 64, 64, seed=6)
        F.write_analyze(self.path('vol'), vol)
        p = self.run_ok(['ref', 'vol.hdr'])
        self.assertIn(b'\nWarning: Frame 1 holds 7 slices', p.stderr)
        F.verify_output(self, self.path('vol.dcm'), ref, [vol])

    def test_4d_volume_for_one_frame(self):
        # A one-frame series takes the first frame of a 4-D file.
        ref = F.make_series(self.path('ref'), 3)
        vols = [F.phantom(3, 64, 64, seed=s) for s in range(2)]
        F.write_analyze(self.path('vol'), vols)
        self.run_ok(['ref', 'vol.hdr'])
        F.verify_output(self, self.path('vol.dcm'), ref, vols[:1])

    def test_reference_folder_with_other_files(self):
        # Sub-folders and files that are not DICOM are skipped silently.
        ref = F.make_series(self.path('ref'), 3)
        os.mkdir(self.path('ref', 'sub'))
        with open(self.path('ref', 'notes.txt'), 'w') as f:
            f.write('not a DICOM file\n')
        vol = F.phantom(3, 64, 64, seed=7)
        F.write_analyze(self.path('vol'), vol)
        self.run_ok(['ref', 'vol'])
        F.verify_output(self, self.path('vol.dcm'), ref, [vol])


    def test_long_reference_paths(self):
        # Folder and file names that each fit, but whose joined path is
        # longer than 255 characters.
        folder = 'r' * 200
        ref = F.make_series(self.path(folder), 3, prefix='x' * 60)
        vol = F.phantom(3, 64, 64, seed=8)
        F.write_analyze(self.path('vol'), vol)
        self.run_ok([folder, 'vol.hdr'])
        F.verify_output(self, self.path('vol.dcm'), ref, [vol])

if __name__ == '__main__':
    unittest.main()
