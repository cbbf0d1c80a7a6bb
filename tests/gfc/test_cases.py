"""Cases gfc once got wrong, each of which must now be either corrected
within bounds or refused with its reason: never written wrong with exit 0,
never an abort.

Brains (mricron-data's ch2bet, skull-stripped, run with -t): each case is
either corrected with grey and white matter Dice of at least 0.8 against
gfc's labels of the same brain without the fault, or refused with the
check it failed named:
- a normalised brain (values of 0 to 1.3) with one or ten voxels at 100
  times the white matter, which took the model's unit from the largest
  voxel and put the brain on a few histogram rows.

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


def hot_voxels(clean, brain, count):
    """The clean volume with `count` brain voxels at 100 times its 99th
    percentile."""
    v = clean.copy()
    rng = np.random.default_rng(7)
    where = np.flatnonzero(brain)[rng.choice(brain.sum(), count, False)]
    v.flat[where] = 100 * np.percentile(clean[brain], 99)
    return v, where


# (case, build the volume from the clean normalised brain and its mask:
# volume and the voxels to check as corrected from their own values, and
# the grey and white matter Dice it must reach if it is corrected).  Hot
# voxels change nothing: the labels stay those of the clean brain (the
# unit taken from the largest voxel gave Dice 0.93 to 0.95 here).
BRAIN_CASES = (
    ('normalised, one hot voxel', lambda c, b: hot_voxels(c, b, 1), 0.99),
    ('normalised, ten hot voxels', lambda c, b: hot_voxels(c, b, 10), 0.99),
)


@unittest.skipUnless(os.path.exists(os.path.join(B.TEMPLATES,
                                                 'ch2bet.nii.gz')),
                     'mricron-data is not installed (scripts/setup)')
class Brains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Scratch()
        cls.clean = B.template('ch2bet').astype(np.float64) / 100
        cls.brain = cls.clean > 0
        name = B.write(cls.tmp / 'clean', cls.clean.astype(np.float32), True)
        p = run_limited(['-q', '-a', '-t', name], cls.tmp.path)
        assert p.returncode == 0, p.stderr
        cls.reference = B.read(cls.tmp / 'clean', 'seg', True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_case_is_corrected_within_bounds_or_refused_by_name(self):
        for case, make, bound in BRAIN_CASES:
            with self.subTest(case):
                vol, kept = make(self.clean, self.brain)
                vol = vol.astype(np.float32)
                root = self.tmp / 'case'
                name = B.write(root, vol, True)
                p = run_limited(['-q', '-a', '-t', name], self.tmp.path)
                if p.returncode != 0:
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertIn('class model check failed: ', p.stderr)
                    continue
                labels = B.read(root, 'seg', True)
                for c in (3, 4):
                    self.assertGreaterEqual(
                        B.dice(labels, self.reference, c, self.brain), bound,
                        B.CLASSES[c])
                # Voxels the model took at its top are written from their
                # own values: divided by the gain like every other voxel.
                corrected = B.read(root, 'gfc', True)
                gain = B.read(root, 'bias', True)
                np.testing.assert_allclose(corrected.flat[kept],
                                           vol.flat[kept] / gain.flat[kept],
                                           rtol=1e-3)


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
