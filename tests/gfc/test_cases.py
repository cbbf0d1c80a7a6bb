"""Cases gfc once got wrong, each of which must now be either corrected
within bounds or refused with its reason: never written wrong with exit 0,
never an abort.

Faults: a symbolic link planted at an output's name (the per-iteration
labels among them) is replaced, never written through; a volume too large
for the memory the process may take is refused by name."""

import os
import resource
import subprocess
import unittest

import numpy as np

from fixtures import B, GFC, Scratch


def run_limited(args, cwd, memory=None):
    """Runs gfc with args; with `memory`, under that address-space limit
    (bytes)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    return subprocess.run([GFC, *[str(a) for a in args]], cwd=cwd,
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=limit if memory else None)


class Faults(unittest.TestCase):
    def setUp(self):
        self.tmp = Scratch()
        self.addCleanup(self.tmp.cleanup)

    def test_links_planted_at_output_names_are_replaced_not_followed(self):
        vol, _ = B.phantom(32)
        name = B.write(self.tmp / 'ph', vol, analyze=True)
        os.mkdir(self.tmp / 'other')
        planted = {}
        for out in ('seg_iter.hdr', 'seg_iter.img', 'gfc.img', 'seg.hdr',
                    'bias.img'):
            target = self.tmp / os.path.join('other', out)
            with open(target, 'wb') as f:
                f.write(b'keep me')
            os.symlink(target, self.tmp / ('ph_' + out))
            planted[out] = target
        p = run_limited(['-q', '-a', name], self.tmp.path)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for out, target in planted.items():
            with self.subTest(out):
                with open(target, 'rb') as f:
                    self.assertEqual(f.read(), b'keep me')
                link = self.tmp / ('ph_' + out)
                self.assertFalse(os.path.islink(link))
                self.assertGreater(os.path.getsize(link), 7)
        # The iteration labels are those of the last iteration: the final
        # labels.
        self.assertTrue(np.array_equal(B.read(self.tmp / 'ph', 'seg_iter', True),
                                       B.read(self.tmp / 'ph', 'seg', True)))

    def test_out_of_memory_is_a_refusal_naming_the_volume(self):
        # 256^3 voxels: 134 MB of doubles to read, ten times that to
        # correct.  Each limit stops the run at another step.
        vol = np.tile(B.phantom(32)[0], (8, 8, 8))
        name = B.write(self.tmp / 'big', vol, analyze=True)
        for memory, text in ((120 << 20, 'big.img: the voxels do not fit in '
                              'memory'),
                             (600 << 20, 'big.hdr: out of memory: the '
                              'correction of its 256x256x256 voxels needs '
                              'more memory than the process may take')):
            with self.subTest(memory=memory):
                p = run_limited(['-q', '-a', name], self.tmp.path, memory)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn(text, p.stderr)
                self.assertNotIn('bad_alloc', p.stderr)
                self.assertEqual(sorted(os.listdir(self.tmp.path)),
                                 ['big.hdr', 'big.img'])


if __name__ == '__main__':
    unittest.main()
