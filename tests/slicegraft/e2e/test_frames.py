"""Series of several frames (dynamic passes, echoes) with 4-D ANALYZE
volumes, and the choice of a series in a folder that holds two."""

import os
import unittest

import numpy as np

import fixtures as F


def check_frame_lines(tc, p, count):
    """Every frame's progress line on standard error, in order; nothing
    but the summary after the identification line on standard output."""
    tc.assertEqual(F.run_text(p.stdout), b'')
    tc.assertRegex(p.stderr, b'.*'.join(b'\nWriting frame %d of %d\n' % (f + 1, count)
                                        for f in range(count)))


class Frames(F.Case):

    def test_dynamic_series(self):
        # (sample, frames, slices, voxel type, big endian, descending locations)
        cases = [
            ('MR_small.dcm', 3, 5, np.float32, False, False),
            ('CT_small.dcm', 2, 4, np.int16, True, True),
            ('MR_small_bigendian.dcm', 4, 3, np.float64, True, False),
        ]
        for source, frames, slices, dtype, big, desc in cases:
            with self.subTest(source=source, frames=frames):
                self.setUp()
                n = 128 if source.startswith('CT') else 64
                ref = F.make_series(self.path('ref'), slices, frames=frames, source=source,
                                    descending=desc, seed=frames)
                before = ref.hashes()
                vols = [F.phantom(slices, n, n, seed=10 + f, dtype=dtype) for f in range(frames)]
                F.write_analyze(self.path('dyn'), vols, big_endian=big)
                p = self.run_ok(['ref', 'dyn.hdr'])
                check_frame_lines(self, p, frames)
                # Progress: one line per plane, naming the slice's instance.
                self.assertIn(b'\nWriting DICOM...\n', p.stderr)
                for f, frame in enumerate(ref.frames()):
                    for s in frame:
                        self.assertIn(b'\rWriting file %d out of %d, instance %d'
                                      % (s.plane + 1, slices, s.instance), p.stderr)
                F.verify_output(self, self.path('dyn.dcm'), ref, vols)
                self.assertEqual(ref.hashes(), before)

    def test_multi_echo_series(self):
        # Echoes interleaved in instance order: frame k is echo k + 1.
        ref = F.make_series(self.path('ref'), 4, echoes=3, descending=True)
        vols = [F.phantom(4, 64, 64, seed=20 + e) for e in range(3)]
        F.write_analyze(self.path('echo'), vols)
        p = self.run_ok(['-o', 'out', 'ref', 'echo.img'])
        check_frame_lines(self, p, 3)
        F.verify_output(self, self.path('out'), ref, vols)
        for _, _, _, ds in F.read_output(self.path('out')):
            s = ref.by_instance()[ds.InstanceNumber]
            self.assertEqual(int(ds.EchoNumbers), s.frame + 1)

    def test_series_choice(self):
        # Series A (named a*, listed first) and series B in one folder.
        a = F.make_series(self.path('ref'), 6, prefix='a', seed=1)
        b = F.make_series(self.path('ref'), 4, prefix='b', seed=2, first_instance=100,
                          source='MR_small_implicit.dcm')
        hashes = {**a.hashes(), **b.hashes()}
        va = F.phantom(6, 64, 64, seed=30)
        vb = F.phantom(4, 64, 64, seed=31)
        F.write_analyze(self.path('va'), va)
        F.write_analyze(self.path('vb'), vb)
        # Without -u: the series of the first file listed.
        self.run_ok(['ref', 'va.hdr'])
        F.verify_output(self, self.path('va.dcm'), a, [va])
        # -u names the other one.
        self.run_ok(['-u', b.series_uid, 'ref', 'vb.hdr'])
        F.verify_output(self, self.path('vb.dcm'), b, [vb])
        self.assertEqual({**a.hashes(), **b.hashes()}, hashes)

    def test_unknown_series_uid(self):
        F.make_series(self.path('ref'), 3)
        F.write_analyze(self.path('vol'), F.phantom(3, 64, 64))
        p = self.run_fail(['-u', '1.2.3.4', 'ref', 'vol'])
        self.assertEqual(F.ID_LINE.sub(b'', p.stdout), b'')
        self.assertRegex(p.stderr, rb'\nError: The DICOM folder ref holds no series 1\.2\.3\.4; ')
        self.assertFalse(os.path.exists(self.path('vol.dcm')))


if __name__ == '__main__':
    unittest.main()
