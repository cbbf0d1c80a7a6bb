"""Options: -p -d -n, -s scaling, -x -y -z flips, and where the output goes."""

import os
import unittest

import numpy as np

import fixtures as F


class Options(F.Case):

    def test_new_series_attributes(self):
        ref = F.make_series(self.path('ref'), 3)
        vol = F.phantom(3, 64, 64, seed=1)
        F.write_analyze(self.path('vol'), vol)
        cases = [
            (['-p', 'Doe^Jane', '-d', 'grafted series', '-n', '42'],
             {'PatientName': 'Doe^Jane', 'SeriesDescription': 'grafted series', 'SeriesNumber': '42'}),
            (['-pRoe^Rick', '-n7'], {'PatientName': 'Roe^Rick', 'SeriesNumber': '7'}),
            (['-d', 'only a description'], {'SeriesDescription': 'only a description'}),
            (['-p', '%s%n^%d', '-d', '100% %s'], {'PatientName': '%s%n^%d', 'SeriesDescription': '100% %s'}),
            ([], {}),
        ]
        for i, (args, overrides) in enumerate(cases):
            with self.subTest(args=args):
                out = f'out{i}'
                self.run_ok(args + ['-o', out, 'ref', 'vol.hdr'])
                F.verify_output(self, self.path(out), ref, [vol], overrides=overrides)

    def test_scaling(self):
        ref = F.make_series(self.path('ref'), 4, source='CT_small.dcm')
        ramp = F.phantom(4, 128, 128, seed=2, lo=20, hi=520)
        ramp[0, 0, :2] = [20, 520]
        const = np.full((4, 128, 128), 7, np.float32)
        sym = F.phantom(4, 128, 128, seed=3, lo=-100, hi=100).astype(np.float64)
        sym[0, 0, :3] = [-100, 0, 100]
        # (volume, -s text, target used, first pixels of plane 0)
        cases = [
            (ramp, '1000', 1000, [0, 1000]),        # slope 2, intercept -40
            (const, '1000', 1000, [0, 0]),          # range 0 counts as 1: all 0
            (sym, '4095', 4095, [0, 2048, 4095]),
            (ramp, '0', None, [20, 520]),
            (ramp, '-3', None, [20, 520]),
        ]
        for i, (vol, text, smax, first) in enumerate(cases):
            with self.subTest(s=text, case=i):
                F.write_analyze(self.path(f'v{i}'), vol)
                p = self.run_ok(['-s', text, 'ref', f'v{i}.hdr'])
                # A maximum below 1 turns scaling off, with a warning.
                self.assertEqual(b'Warning: -s %s: a maximum below 1 turns the scaling off\n'
                                 % text.encode() in p.stderr, smax is None)
                F.verify_output(self, self.path(f'v{i}.dcm'), ref, [vol], smax=smax)
                out = {ds.InstanceNumber: ds for _, _, _, ds in F.read_output(self.path(f'v{i}.dcm'))}
                plane0 = next(s for s in ref.slices if s.plane == 0)
                self.assertEqual(out[plane0.instance].pixel_array[0, :len(first)].tolist(), first)

    def test_scaling_is_per_frame(self):
        ref = F.make_series(self.path('ref'), 3, frames=3)
        vols = [F.phantom(3, 64, 64, seed=4, lo=-100, hi=100),
                np.full((3, 64, 64), 7, np.float32),
                F.phantom(3, 64, 64, seed=5, lo=1000, hi=9000)]
        F.write_analyze(self.path('dyn'), vols)
        self.run_ok(['-s', '4095', 'ref', 'dyn.hdr'])
        F.verify_output(self, self.path('dyn.dcm'), ref, vols, smax=4095)
        for _, _, _, ds in F.read_output(self.path('dyn.dcm')):
            frame = ref.by_instance()[ds.InstanceNumber].frame
            px = ds.pixel_array
            self.assertGreaterEqual(px.min(), 0)
            self.assertLessEqual(px.max(), 0 if frame == 1 else 4095)

    def test_flips(self):
        # Two frames, so that every volume must be flipped, not only the first.
        ref = F.make_series(self.path('ref'), 5, frames=2, descending=True)
        vols = [F.phantom(5, 64, 64, seed=6 + f) for f in range(2)]
        F.write_analyze(self.path('dyn'), vols)
        cases = [(['-x'], (True, False, False)), (['-y'], (False, True, False)),
                 (['-z'], (False, False, True)), (['-xyz'], (True, True, True)),
                 (['-x', '-z', '-x'], (True, False, True)), (['-y', '-z'], (False, True, True))]
        for i, (args, flips) in enumerate(cases):
            with self.subTest(args=args):
                out = f'out{i}'
                self.run_ok(args + ['-o', out, 'ref', 'dyn.hdr'])
                F.verify_output(self, self.path(out), ref, vols, flips=flips)
        # With -x the volume's column 0 lands in the last column.
        by_inst = ref.by_instance()
        for _, _, _, ds in F.read_output(self.path('out0')):
            s = by_inst[ds.InstanceNumber]
            want = np.floor(vols[s.frame][s.plane, :, 0].astype(np.float64) + 0.5)
            self.assertEqual(ds.pixel_array[:, 63].tolist(), want.astype(int).tolist())

    def test_output_folder(self):
        ref = F.make_series(self.path('ref'), 3)
        vol = F.phantom(3, 64, 64, seed=8)
        os.makedirs(self.path('data.v2'))
        F.write_analyze(self.path('data.v2', 'vol'), vol)
        F.write_analyze(self.path('vol'), vol)
        F.write_analyze(self.path('a b%n%s'), vol)
        os.makedirs(self.path('exists'))
        long_out = 'o' * 255
        # (arguments, output folder)
        cases = [
            (['ref', 'data.v2/vol.img'], 'data.v2/vol.dcm'),  # cut only in the last component
            (['ref', './vol.hdr'], 'vol.dcm'),
            (['-o', 'exists', 'ref', 'vol'], 'exists'),       # an existing folder is fine
            (['-o=eq', 'ref', 'vol'], 'eq'),
            (['-o', long_out, 'ref', 'vol'], long_out),       # 255 characters fit
            (['ref', 'a b%n%s.img'], 'a b%n%s.dcm'),          # blanks and '%' are plain characters
            (['-o', 'o%s%n', 'ref', 'vol'], 'o%s%n'),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.run_ok(args)
                F.verify_output(self, self.path(out), ref, [vol])
                self.assertFalse(os.path.exists(self.path('data.dcm')))

    def test_output_into_reference_folder(self):
        # New files go beside the reference files, which stay as they were.
        ref = F.make_series(self.path('ref'), 4)
        before = ref.hashes()
        vol = F.phantom(4, 64, 64, seed=9)
        F.write_analyze(self.path('vol'), vol)
        self.run_ok(['-o', 'ref', '-p', 'New^Name', 'ref', 'vol.hdr'])
        F.verify_output(self, self.path('ref'), ref, [vol], overrides={'PatientName': 'New^Name'},
                        known_files=set(before))
        self.assertEqual(ref.hashes(), before)


if __name__ == '__main__':
    unittest.main()
