"""--frame N: a volume written into frame N (and on) of a reference of
several frames (one echo, one time point); only those frames' slices are
written, with the volume's pixels; a frame out of range, or a volume with
more frames than are left from N, is refused; without --frame a volume of
fewer frames than the series is refused and the refusal names --frame."""

import os
import subprocess
import unittest

import numpy as np
import pydicom

import fixtures as F


class Frame(F.Case):

    def test_volume_into_its_frame(self):
        # (reference, volume frames, --frame N)
        cases = [
            ('2 echoes', dict(echoes=2), 1, 2),
            ('2 echoes', dict(echoes=2), 1, 1),
            ('3 passes', dict(frames=3), 1, 3),
            ('3 passes', dict(frames=3), 2, 2),
        ]
        for name, kind, count, n in cases:
            with self.subTest(reference=name, frames=count, frame=n):
                self.setUp()
                ref = F.make_series(self.path('ref'), 4, seed=n, **kind)
                total = len(ref.frames())
                vols = [F.phantom(4, 64, 64, seed=30 + f) for f in range(count)]
                F.write_analyze(self.path('vol'), vols)
                p = self.run_ok(['--frame', str(n), '-o', 'out', 'ref', 'vol.hdr'])
                empty = np.zeros((0, 64, 64), np.float32)
                # Frames before N and after the volume's write nothing.
                want = [empty] * (n - 1) + vols + [empty] * (total - n + 1 - count)
                F.verify_output(self, self.path('out'), ref, want)
                self.assertIn(b'\nWriting frame %d of %d\n' % (n, total), p.stderr)

    def test_echo_from_dcm2niix_goes_back_into_its_frame(self):
        # dcm2niix writes one NIfTI file per echo (_e2: the second); placed by
        # its sform into frame 2, it writes that echo's slices exactly.
        ref = F.make_acquisition(self.path('ref'), slices=5, echoes=2)
        nifti = self.path('nifti')
        os.makedirs(nifti)
        p = subprocess.run(['dcm2niix', '-z', 'y', '-o', nifti, '-f', 'vol', self.path('ref')],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout)
        echo2 = [n for n in os.listdir(nifti) if n.endswith('_e2.nii.gz')]
        self.assertEqual(len(echo2), 1, os.listdir(nifti))
        p = self.run_ok(['--frame', '2', '-o', 'out', 'ref', os.path.join(nifti, echo2[0])])
        self.assertIn(b'Frame 2 placed by the NIfTI sform', p.stderr)
        self.assertIn(b"--frame 2: frame 2 of the series' 2 is written, the others are not",
                      p.stderr)
        files = F.read_output(self.path('out'))
        frame2 = ref.frames()[1]
        self.assertEqual(sorted(int(ds.InstanceNumber) for *_, ds in files),
                         sorted(s.instance for s in frame2))
        for *_, ds in files:
            want = pydicom.dcmread(ref.by_instance()[int(ds.InstanceNumber)].path)
            np.testing.assert_array_equal(ds.pixel_array, want.pixel_array)

    def test_refusals(self):
        ref = F.make_series(self.path('ref'), 4, frames=3)
        F.write_analyze(self.path('one'), [F.phantom(4, 64, 64, seed=1)])
        F.write_analyze(self.path('two'), [F.phantom(4, 64, 64, seed=f) for f in (1, 2)])
        cases = [
            (['--frame', '4'], 'one.hdr', 1,
             b'Error: --frame 4: the DICOM series has 3 frames\n'),
            (['--frame', '3'], 'two.hdr', 1,
             b'Error: two.hdr holds 2 frames, the DICOM series 1 from frame 3 on\n'),
            (['--frame', '0'], 'one.hdr', 2, b'--frame takes a whole number from 1 to 65535'),
            ([], 'two.hdr', 1,
             b'Error: two.hdr holds 2 frames, the DICOM series 3.  --frame N writes it '
             b'into the frames from N on\n'),
        ]
        for args, volume, status, err in cases:
            with self.subTest(args=args, volume=volume):
                p = self.run_fail(['-q', *args, '-o', 'out', 'ref', volume], status=status)
                self.assertIn(err, p.stderr)
                self.assertFalse(os.path.exists(self.path('out')))


if __name__ == '__main__':
    unittest.main()
