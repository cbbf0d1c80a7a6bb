"""gfc on a small phantom: usage, output names and formats, the options,
and clear failures for bad input."""

import os
import unittest

import numpy as np

from fixtures import B, Scratch, run

N = 32


def phantom(stripped=False):
    vol, labels = B.phantom(N, field=B.ramp((N, N, N), 2, 0.15))
    if stripped:
        vol[labels == 1] = 0
    return vol, labels


def written(folder):
    return sorted(os.listdir(folder))


class Outputs(unittest.TestCase):
    def setUp(self):
        self.tmp = Scratch()
        self.addCleanup(self.tmp.cleanup)

    def test_4dfp_by_default_writes_corrected_labels_gain_and_iteration_labels(self):
        vol, _ = phantom()
        name = B.write(self.tmp / 'ph', vol, analyze=False)
        p = run(name, cwd=self.tmp.path)
        self.assertEqual(p.returncode, 0, p.stderr)
        files = written(self.tmp.path)
        for suffix in ('gfc', 'seg', 'bias'):
            for ext in ('.4dfp.img', '.4dfp.ifh'):
                self.assertIn(f'ph_{suffix}{ext}', files)
        self.assertIn('ph_seg_iter.img', files)  # ANALYZE, beside the outputs
        self.assertFalse(os.path.exists(self.tmp / 'D:'))
        root = self.tmp / 'ph'
        corrected = B.read(root, 'gfc', False)
        labels = B.read(root, 'seg', False)
        gain = B.read(root, 'bias', False)
        self.assertEqual(corrected.shape, vol.shape)
        self.assertTrue(set(np.unique(labels)) <= {1, 2, 3, 4})
        # corrected = (img + 1) / gain - 1, within float32 rounding.
        np.testing.assert_allclose(corrected, (vol + 1.0) / gain - 1.0,
                                   rtol=1e-5, atol=1e-3)
        # The final labels are the last iteration's.
        it = np.asarray(B.nibabel.load(root + '_seg_iter.img').dataobj)
        np.testing.assert_array_equal(it.reshape(it.shape[:3]).T, labels)
        self.assertIn('\nIteration 3\n', p.stdout)
        self.assertIn('Wrote ' + root + '_gfc.4dfp.img', p.stdout)

    def test_analyze_with_a_stripped_and_suppressed(self):
        vol, _ = phantom(stripped=True)
        name = B.write(self.tmp / 'ph', vol, analyze=True)
        cases = [((), ['ph_bias', 'ph_gfc', 'ph_seg', 'ph_seg_iter']),
                 (('-s',), ['ph_gfc'])]
        for options, roots in cases:
            with self.subTest(options=options):
                for f in written(self.tmp.path):
                    if f.startswith('ph_'):
                        os.remove(self.tmp / f)
                p = run(name, '-a', '-t', *options, cwd=self.tmp.path)
                self.assertEqual(p.returncode, 0, p.stderr)
                expect = sorted(r + e for r in roots for e in ('.hdr', '.img'))
                got = [f for f in written(self.tmp.path) if f.startswith('ph_')]
                self.assertEqual(got, expect)
                hdr = B.nibabel.load(self.tmp / 'ph_gfc.hdr').header
                self.assertEqual(tuple(hdr['dim'][1:4]), (N, N, N))

    def test_polynomial_correction_with_a_segmentation(self):
        vol, labels = phantom()
        name = B.write(self.tmp / 'ph', vol, analyze=True)
        B.write(self.tmp / 'truth', labels.astype(np.float32), analyze=True)
        p = run(name, '-a', '-ue', self.tmp / 'truth.img', cwd=self.tmp.path)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('ymin=', p.stdout)
        self.assertIn('CV change: CSF ', p.stdout)
        got = [f for f in written(self.tmp.path) if f.startswith('ph_')]
        self.assertEqual(got, sorted(['ph_bias.hdr', 'ph_bias.img',
                                      'ph_em.hdr', 'ph_em.img', 'ph_gfc.hdr',
                                      'ph_gfc.img', 'ph_seg_iter.hdr',
                                      'ph_seg_iter.img']))
        corrected = B.read(self.tmp / 'ph', 'gfc', True)
        wm = labels == 4
        self.assertLess(B.cv(corrected, wm), B.cv(vol, wm))


class Failures(unittest.TestCase):
    """Every failure: status 1, an error naming the file or the reason on
    standard error, and no output file."""

    def setUp(self):
        self.tmp = Scratch()
        self.addCleanup(self.tmp.cleanup)

    def assertFails(self, p, *texts):
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        for t in texts:
            self.assertIn(t, p.stderr)
        self.assertEqual([f for f in written(self.tmp.path)
                          if '_gfc' in f or '_seg' in f or '_bias' in f], [])

    def test_usage_without_a_volume(self):
        for options in ((), ('-a', '-i4'), ('-u', 'seg.img')):
            with self.subTest(options=options):
                p = run(*options, '-t', cwd=self.tmp.path)
                self.assertEqual(p.returncode, 2)
                self.assertTrue(p.stderr.startswith(
                    'Multi-scale gain field correction for MPR brain volumes.\n'
                    'Usage:\tgfc [options] <imgroot>\n'))

    def test_missing_unreadable_and_special_inputs(self):
        vol, _ = phantom()
        B.write(self.tmp / 'ok', vol, analyze=True)
        os.mkfifo(self.tmp / 'fifo.img')
        with open(self.tmp / 'ok.hdr', 'rb') as f:
            header = f.read()
        with open(self.tmp / 'fifo.hdr', 'wb') as f:
            f.write(header)
        os.mkfifo(self.tmp / 'pipe.4dfp.ifh')
        open(self.tmp / 'pipe.4dfp.img', 'wb').close()
        # A header that promises more voxels than the image file holds.
        with open(self.tmp / 'short.hdr', 'wb') as f:
            f.write(header)
        with open(self.tmp / 'short.img', 'wb') as f:
            f.write(b'\0' * 100)
        cases = [
            (('-a', self.tmp / 'none.img'), ['none.hdr', 'No such file']),
            (('none.4dfp.img',), ['none.4dfp.ifh', 'No such file']),
            (('-a', self.tmp / 'fifo.img'), ['fifo.img', 'not a regular file']),
            ((self.tmp / 'pipe',), ['pipe.4dfp.ifh', 'not a regular file']),
            (('-a', self.tmp / 'short.img'), ['short']),
            (('-a', self.tmp / ('x' * 300 + '.img')), ['File name too long']),
            (('-a', '-u', self.tmp / 'none.img', self.tmp / 'ok.img'),
             ['none.hdr']),
            (('-a', self.tmp / 'ok.img', '-u'), ['option -u needs']),
            (('-a', '-u', 's' * 300, self.tmp / 'ok.img'),
             ['longer than 255 characters']),
        ]
        for args, texts in cases:
            with self.subTest(args=str(args)[:80]):
                p = run(*args, cwd=self.tmp.path, timeout=30)
                self.assertFails(p, *texts)

    def test_intensities_the_model_cannot_take(self):
        vol, _ = phantom()
        nan = vol.copy()
        nan[5, 6, 7] = np.nan
        cases = [
            ('nan', nan, 'not a finite number'),
            ('negative', vol - 50, 'the smallest intensity is'),
            ('offset', vol + 20, 'the smallest intensity is'),
            ('constant', np.zeros_like(vol), 'every voxel is 0'),
            ('huge', vol * 1e6, 'the largest intensity is'),
        ]
        for stem, data, text in cases:
            with self.subTest(stem=stem):
                name = B.write(self.tmp / stem, data.astype(np.float32), True)
                self.assertFails(run('-a', name, cwd=self.tmp.path),
                                 os.path.basename(name), text)

    def test_a_class_model_that_is_no_brain_is_refused_unless_forced(self):
        # Grey and white matter at one intensity: three tissue peaks where
        # the model needs four ordered classes.
        vol, labels = phantom()
        vol[labels == 4] *= 70.0 / 110.0
        name = B.write(self.tmp / 'flat', vol, analyze=True)
        p = run('-a', '-s', name, cwd=self.tmp.path)
        self.assertFails(p, 'class model check failed: ',
                         'nothing was written')
        p = run('-a', '-s', '-f', name, cwd=self.tmp.path)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('Warning: class model check failed: ', p.stderr)
        self.assertTrue(os.path.exists(self.tmp / 'flat_gfc.img'))

    def test_segmentation_that_does_not_fit_or_lacks_a_class(self):
        vol, labels = phantom()
        name = B.write(self.tmp / 'ph', vol, analyze=True)
        B.write(self.tmp / 'small', labels[:-1].astype(np.float32), True)
        nocsf = labels.astype(np.float32)
        nocsf[nocsf == 2] = 1
        B.write(self.tmp / 'nocsf', nocsf, True)
        self.assertFails(run('-a', '-u', self.tmp / 'small.img', name,
                             cwd=self.tmp.path), 'small', 'voxels')
        # No CSF voxel makes the polynomial fit singular.
        self.assertFails(run('-a', '-u', self.tmp / 'nocsf.img', name,
                             cwd=self.tmp.path), 'correction failed')


if __name__ == '__main__':
    unittest.main()
