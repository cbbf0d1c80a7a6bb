"""Hostile input to the readers: FIFOs where files are expected, 4dfp matrix
sizes whose product overflows, and a large file of zeros in the reference
folder.  Each ends promptly with its message and exit status, writes
nothing it should not, and leaves the reference files as they were."""

import os
import re

import fixtures as F

# A run that blocks on a FIFO, or parses gigabytes of zeros, ends here
# instead of in the test's own timeout.
PROMPT = 60


class Hostile(F.Case):

    def run_prompt(self, args):
        return F.run(args, cwd=self.tmp, timeout=PROMPT)

    def test_refused_volumes(self):
        """Volume files that cannot be read: the run fails before writing."""

        def fifo_header():
            F.write_analyze(self.path('vol'), F.phantom(3, 64, 64))
            os.remove(self.path('vol.hdr'))
            os.mkfifo(self.path('vol.hdr'))
            return ['ref', 'vol.hdr'], rb'vol\.hdr: not a regular file'

        def fifo_image():
            F.write_analyze(self.path('vol'), F.phantom(3, 64, 64))
            os.remove(self.path('vol.img'))
            os.mkfifo(self.path('vol.img'))
            return ['ref', 'vol.hdr'], rb'vol\.img: not a regular file'

        def fifo_4dfp_header():
            os.mkfifo(self.path('vol.4dfp.ifh'))
            return ['ref', 'vol'], rb'vol\.4dfp\.ifh: not a regular file'

        def fifo_4dfp_image():
            F.write_4dfp(self.path('vol'), F.phantom(3, 64, 64))
            os.remove(self.path('vol.4dfp.img'))
            os.mkfifo(self.path('vol.4dfp.img'))
            return ['ref', 'vol'], rb'vol\.4dfp\.img: cannot open image file: not a regular file'

        def overflowing_4dfp():
            # The product of these sizes wraps a 64-bit count.
            with open(self.path('vol.4dfp.ifh'), 'w') as f:
                f.write('matrix size [2]:=2147483642\nmatrix size [1]:=3\n'
                        'matrix size [3]:=2147483647\n')
            with open(self.path('vol.4dfp.img'), 'wb') as f:
                f.write(bytes(64))
            return ['ref', 'vol'], rb'vol\.4dfp\.ifh: matrix size 3 x 2147483642 x 2147483647 ' \
                                   rb'gives more than 2147483647 voxels'

        for make in (fifo_header, fifo_image, fifo_4dfp_header, fifo_4dfp_image,
                     overflowing_4dfp):
            with self.subTest(case=make.__name__):
                self.setUp()
                ref = F.make_series(self.path('ref'), 3)
                hashes = ref.hashes()
                args, message = make()
                before = sorted(os.listdir(self.tmp))
                p = self.run_prompt(args)
                self.assertEqual(p.returncode, 1, self.describe(p))
                self.assertEqual(F.ID_LINE.sub(b'', p.stdout), b'', self.describe(p))
                self.assertRegex(p.stderr, re.compile(message))
                self.assertEqual(sorted(os.listdir(self.tmp)), before, 'nothing written')
                self.assertEqual(ref.hashes(), hashes)

    def test_foreign_entries_in_the_reference_folder(self):
        """A FIFO and a large file of zeros beside the slices are passed
        over and counted in one line: the FIFO is not opened (nor counted
        in the progress), the zeros are not parsed; the slices convert as
        usual."""
        ref = F.make_series(self.path('ref'), 3)
        os.mkfifo(self.path('ref', 'p.dcm'))
        with open(self.path('ref', 'zeros.dcm'), 'wb') as f:
            f.truncate(4 << 30)  # sparse: no room taken on disk
        hashes = ref.hashes()
        vol = F.phantom(3, 64, 64)
        F.write_analyze(self.path('vol'), vol)
        p = self.run_prompt(['-o', 'out', 'ref', 'vol.hdr'])
        self.assertEqual(p.returncode, 0, self.describe(p))
        self.assertIn(b'\rReading file 4 out of 4\n', p.stderr)
        self.assertIn(b'\n2 files passed over: 1 not DICOM, 1 not a regular file\n', p.stderr)
        self.assertNotIn(b'Error', p.stderr)
        F.verify_output(self, self.path('out'), ref, [vol])
        self.assertEqual(ref.hashes(), hashes)
        self.assertEqual(sorted(os.listdir(self.path('ref'))),
                         sorted([os.path.basename(s.path) for s in ref.slices] +
                                ['p.dcm', 'zeros.dcm']))


if __name__ == '__main__':
    F.unittest.main()
