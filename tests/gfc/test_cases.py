"""Cases gfc once got wrong, each of which must now be either corrected
within bounds or refused with its reason: never written wrong with exit 0,
never an abort.

Brains (mricron-data's ch2 with its skull, and ch2bet, skull-stripped, run
with -t): each case is either corrected with grey and white matter Dice of
at least its bound against gfc's labels of the same brain without the
fault, or refused with the check it failed named:
- ch2bet normalised (values of 0 to 1.3) with one or ten voxels at 100
  times the white matter, which took the model's unit from the largest
  voxel and moved the labels (hot voxels must change nothing);
- ch2 under smooth fields of 40 and 50 % peak to peak that made the peak
  finder take grey and white matter for one mode (grey matter Dice 0.00,
  exit 0) or white matter for grey (white matter Dice 0.05, exit 0), and
  one whose first labelling had no grey matter at all, which the second
  peak search on the corrected volume now gets right.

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


def with_field(peak_to_peak, seed):
    def make(clean, brain):
        return clean * B.smooth_field(clean.shape, peak_to_peak, seed), []
    return make


# (case, template and its intensity scale, build the volume from the clean
# brain and the brain's mask: the volume and the voxels to check as
# corrected from their own values, and the grey and white matter Dice it
# must reach if it is corrected).  Hot voxels change nothing: the labels
# stay those of the clean brain (the unit taken from the largest voxel gave
# Dice 0.93 to 0.95 here).
BRAIN_CASES = (
    ('normalised, one hot voxel', ('ch2bet', 0.01),
     lambda c, b: hot_voxels(c, b, 1), 0.99),
    ('normalised, ten hot voxels', ('ch2bet', 0.01),
     lambda c, b: hot_voxels(c, b, 10), 0.99),
    ('grey and white matter as one mode', ('ch2', 1), with_field(0.4, 7), 0.8),
    ('white matter taken for grey', ('ch2', 1), with_field(0.5, 5), 0.8),
    ('no grey matter at first', ('ch2', 1), with_field(0.5, 10), 0.8),
)
OPTIONS = {'ch2': [], 'ch2bet': ['-t']}


@unittest.skipUnless(os.path.exists(os.path.join(B.TEMPLATES,
                                                 'ch2bet.nii.gz')),
                     'mricron-data is not installed (scripts/setup)')
class Brains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Scratch()
        cls.brain = B.template('ch2bet') > 0
        cls.clean, cls.reference = {}, {}
        for template, scale in {c[1] for c in BRAIN_CASES}:
            clean = B.template(template).astype(np.float64) * scale
            root = cls.tmp / f'clean_{template}_{scale:g}'
            name = B.write(root, clean.astype(np.float32), True)
            p = run_limited(['-q', '-a', *OPTIONS[template], name],
                            cls.tmp.path)
            assert p.returncode == 0, p.stderr
            cls.clean[template, scale] = clean
            cls.reference[template, scale] = B.read(root, 'seg', True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_case_is_corrected_within_bounds_or_refused_by_name(self):
        for n, (case, (template, scale), make, bound) in enumerate(
                BRAIN_CASES):
            with self.subTest(case):
                vol, kept = make(self.clean[template, scale], self.brain)
                vol = vol.astype(np.float32)
                root = self.tmp / f'case{n}'
                name = B.write(root, vol, True)
                p = run_limited(['-q', '-a', *OPTIONS[template], name],
                                self.tmp.path)
                if p.returncode != 0:
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertIn('class model check failed: ', p.stderr)
                    self.assertFalse(os.path.exists(root + '_seg.img'))
                    continue
                labels = B.read(root, 'seg', True)
                reference = self.reference[template, scale]
                for c in (3, 4):
                    self.assertGreaterEqual(
                        B.dice(labels, reference, c, self.brain), bound,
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
        vol, _ = B.phantom(32, field=B.ramp((32, 32, 32), 2, 0.15))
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
