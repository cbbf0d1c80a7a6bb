"""gfc on real brains: the mricron-data templates ch2 (with skull, as
ANALYZE 7.5) and ch2bet (skull-stripped, run with -t, as 4dfp), and ch2bet
divided by 256 as in a pipeline's normalised volume (values of 0 to about
0.5), each clean and multiplied by two known smooth gain fields (a
front-to-back ramp of +-20 % and a 3-D field of 30 % peak to peak).  Inside
the brain (ch2bet > 0) the estimated field must follow the true one, the white
matter must be as uniform as in the clean volume, and the labels must
agree with those of the clean volume."""

import os
import unittest

from fixtures import B, GFC, Scratch

FIELDS = ('ramp_y', 'smooth')
# (case, template, ANALYZE rather than 4dfp, options, intensity scale)
CASES = (('ch2', 'ch2', True, (), 1), ('ch2bet', 'ch2bet', False, ('-t',), 1),
         ('ch2bet/256', 'ch2bet', False, ('-t',), 1 / 256))


def field(kind, shape):
    return B.ramp(shape, 1) if kind == 'ramp_y' else B.smooth_field(shape)


@unittest.skipUnless(os.path.exists(os.path.join(B.TEMPLATES, 'ch2.nii.gz')),
                     'mricron-data is not installed (scripts/setup)')
class RealBrains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Scratch()
        brain = B.template('ch2bet') > 0
        cls.brain = brain
        cls.results = {}
        cls.peak_kb = {}
        for name, template, analyze, options, scale in CASES:
            clean = B.template(template) * scale
            for kind in ('clean',) + FIELDS:
                f = None if kind == 'clean' else field(kind, clean.shape)
                vol = clean if f is None else clean * f
                root = cls.tmp / f"{name.replace('/', '_')}_{kind}"
                file = B.write(root, vol, analyze)
                proc, _, peak = B.run_gfc(
                    GFC,
                    (['-a'] if analyze else []) + list(options) + [file],
                    cwd=cls.tmp.path, timeout=300)
                if proc.returncode != 0:
                    raise AssertionError(f'gfc failed on {file}: '
                                         f'{proc.stderr}')
                cls.peak_kb[name, kind] = peak
                cls.results[name, kind] = dict(
                    volume=vol, field=f,
                    gain=B.read(root, 'bias', analyze),
                    labels=B.read(root, 'seg', analyze),
                    corrected=B.read(root, 'gfc', analyze))

        cls.measured = {}
        for name, *_ in CASES:
            for kind in FIELDS:
                cls.measured[name, kind] = cls.measure(name, kind)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def measure(cls, name, kind):
        r = cls.results[name, kind]
        ref = cls.results[name, 'clean']
        wm = (ref['labels'] == 4) & cls.brain
        m = dict(
            corr=B.correlation(r['gain'], r['field'], cls.brain),
            cv_clean=B.cv(ref['volume'], wm),
            cv_biased=B.cv(r['volume'], wm),
            cv_corrected=B.cv(r['corrected'], wm),
            dice={c: B.dice(r['labels'], ref['labels'], c, cls.brain)
                  for c in (2, 3, 4)})
        print(f"\n{name} {kind}: field r={m['corr']:.3f} WM CV clean "
              f"{m['cv_clean']:.4f} biased {m['cv_biased']:.4f} corrected "
              f"{m['cv_corrected']:.4f} Dice CSF {m['dice'][2]:.3f} GM "
              f"{m['dice'][3]:.3f} WM {m['dice'][4]:.3f}")
        return m

    def measures(self, name, kind):
        return self.measured[name, kind]

    def test_field_is_recovered(self):
        for name, *_ in CASES:
            for kind in FIELDS:
                with self.subTest(volume=name, field=kind):
                    self.assertGreaterEqual(self.measures(name, kind)['corr'],
                                            0.8)

    def test_white_matter_is_uniform_again(self):
        for name, *_ in CASES:
            for kind in FIELDS:
                with self.subTest(volume=name, field=kind):
                    m = self.measures(name, kind)
                    self.assertLess(m['cv_corrected'], 0.75 * m['cv_biased'])
                    self.assertLess(m['cv_corrected'], 1.1 * m['cv_clean'])

    def test_labels_are_stable(self):
        for name, *_ in CASES:
            for kind in FIELDS:
                with self.subTest(volume=name, field=kind):
                    d = self.measures(name, kind)['dice']
                    self.assertGreaterEqual(d[2], 0.65)  # CSF: thin, partial
                    self.assertGreaterEqual(d[3], 0.8)
                    self.assertGreaterEqual(d[4], 0.8)

    def test_peak_memory_is_at_most_13_volumes_of_doubles(self):
        volume_kb = self.brain.size * 8 / 1024
        for key, peak in self.peak_kb.items():
            with self.subTest(case=key):
                self.assertIsNotNone(peak)
                self.assertLessEqual(peak, 13 * volume_kb)

    def test_outputs_are_finite_and_labels_in_range(self):
        import numpy as np
        for (name, kind), r in self.results.items():
            with self.subTest(volume=name, field=kind):
                self.assertTrue(np.isfinite(r['corrected']).all())
                self.assertTrue(np.isfinite(r['gain']).all())
                self.assertTrue(set(np.unique(r['labels'])) <= {1, 2, 3, 4})


if __name__ == '__main__':
    unittest.main()
