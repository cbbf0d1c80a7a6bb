"""gfc on a small phantom: the command line, output names and formats, the
options, and clear failures for bad input."""

import os
import re
import resource
import signal
import subprocess
import unittest

import numpy as np

from fixtures import GFC, B, Scratch, run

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
        self.assertIn('CV change: CSF ', p.stderr)
        got = [f for f in written(self.tmp.path) if f.startswith('ph_')]
        self.assertEqual(got, sorted(['ph_bias.hdr', 'ph_bias.img',
                                      'ph_em.hdr', 'ph_em.img', 'ph_gfc.hdr',
                                      'ph_gfc.img', 'ph_seg_iter.hdr',
                                      'ph_seg_iter.img']))
        corrected = B.read(self.tmp / 'ph', 'gfc', True)
        wm = labels == 4
        self.assertLess(B.cv(corrected, wm), B.cv(vol, wm))


def refusal(problem):
    return B.F.refusal_text(problem, 'gfc', '<volume>')


class CommandLine(unittest.TestCase):
    """One table of command lines: exit status, both streams in full (as
    regexes) and the files the run wrote."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Scratch()
        vol, _ = phantom(stripped=True)
        B.write(cls.tmp / 'ph', vol, analyze=True)
        cls.inputs = sorted(os.listdir(cls.tmp.path))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_table(self):
        analyze = ['ph_gfc.hdr', 'ph_gfc.img']
        full = sorted(analyze + ['ph_bias.hdr', 'ph_bias.img', 'ph_seg.hdr',
                                 'ph_seg.img', 'ph_seg_iter.hdr', 'ph_seg_iter.img'])
        whole = "-i takes a whole number from 0 to 2147483647, not "
        unit = " takes a number from 0 to 1, not "
        help_text = (rb'gfc: gain field correction and tissue labels of a T1-weighted brain '
                     rb'volume\n\nUsage: gfc \[options\] <volume>\n.*\n  --version [^\n]*\n')
        progress = rb'.*\nIteration 3\n.*Wrote ph_gfc\.img\n.*'
        wrote = rb'Wrote ph_gfc\.hdr\nWrote ph_gfc\.img\n'
        too_many = "too many arguments: 'ph.hdr' is one more than the 1 the command takes"
        cases = [
            # (arguments, exit status, standard output, standard error, files written)
            (['--help'], 0, help_text, rb'', []),
            (['-h', '-x', 'ph.img'], 0, help_text, rb'', []),
            (['--version'], 0, B.F.version_text('gfc'), rb'', []),
            (['--version', '-a', 'ph.img'], 0, B.F.version_text('gfc'), rb'', []),
            (['-a', '-t', 'ph.img'], 0, progress, rb'', full),
            # -q keeps the summary of what was written.
            (['-q', '-a', '-t', '-s', 'ph.img'], 0, wrote, rb'', analyze),
            (['--quiet', '-ats', '-i5', '-d', '0.02', '-o0.001', 'ph.hdr'], 0, wrote, rb'',
             analyze),
            # -u anywhere in a word of flags takes the next word.
            (['-qatsu', 'none.img', 'ph.img'], 1, rb'', rb'Error: none\.img: no such file\n',
             []),
            (['-qaut', 'none.img', 'ph.img'], 1, rb'', rb'Error: none\.img: no such file\n',
             []),
            # Refused: nothing read or written, exit 2.
            ([], 2, rb'', refusal('no argument given'), []),
            (['-a', '-i4'], 2, rb'', refusal('no argument given'), []),
            (['-u', 'seg.img'], 2, rb'', refusal('no argument given'), []),
            (['-a', 'ph.img', 'ph.hdr'], 2, rb'', refusal(too_many), []),
            (['-x', '-k', 'ph.img'], 2, rb'', refusal('unknown option -x'), []),
            (['-ak', 'ph.img'], 2, rb'', refusal('unknown option -k'), []),
            (['--foo', 'ph.img'], 2, rb'', refusal('unknown option --foo'), []),
            (['--help=1', 'ph.img'], 0, help_text, rb'', []),
            (['--quiet=yes', 'ph.img'], 2, rb'', refusal('--quiet takes no value'), []),
            (['-', 'ph.img'], 2, rb'', refusal('unknown option -'), []),
            (['-a', '-e', 'ph.img'], 2, rb'',
             refusal('-e works only with -u (the expectation-maximisation correction is '
                     'the default)'), []),
            (['-a', 'ph.img', '-u'], 2, rb'', refusal('-u needs a value'), []),
            (['-a', '-u', 's' * 300, 'ph.img'], 2, rb'',
             refusal('The value of -u is longer than 255 characters'), []),
            (['-a', 'ph.img', '-i'], 2, rb'', refusal('-i needs a value'), []),
            (['-a', '-i', 'abc', 'ph.img'], 2, rb'', refusal(whole + "'abc'"), []),
            (['-a', '-i7x', 'ph.img'], 2, rb'', refusal(whole + "'7x'"), []),
            (['-a', '-i-1', 'ph.img'], 2, rb'', refusal(whole + "'-1'"), []),
            (['-a', '-d1e9', 'ph.img'], 2, rb'', refusal('-d' + unit + "'1e9'"), []),
            (['-a', '-onan', 'ph.img'], 2, rb'', refusal('-o' + unit + "'nan'"), []),
            (['-a', '-o', '0,5', 'ph.img'], 2, rb'', refusal('-o' + unit + "'0,5'"), []),
            # Errors name the file: exit 1.
            (['-a', 'none.img'], 1, rb'',
             rb'Error: none\.img: no such file\n', []),
            # Cannot write under a file-size limit (bytes, the last field)
            # below an image's 131072: the file and the reason are named and
            # nothing partial is left, whether the correction's per-iteration
            # labels or an output is cut short.
            (['-q', '-a', 'ph.img'], 1, rb'',
             rb'Error: ph_seg_iter\.img: cannot be written completely: '
             rb'File too large\n', [], 65536),
            (['-q', '-a', '-s', 'ph.img'], 1, rb'',
             rb'Error: ph_gfc\.img: cannot be written completely: File too large\n', [],
             65536),
        ]
        for args, status, out, err, files, *limit in cases:
            with self.subTest(args=args):
                for f in os.listdir(self.tmp.path):
                    if f not in self.inputs:
                        os.remove(self.tmp / f)

                def file_size_limit():
                    # The signal keeps its default action (ending the
                    # process): the command itself must turn the limit into
                    # a write error.
                    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit[0], limit[0]))
                p = subprocess.run([GFC] + args, cwd=self.tmp.path, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=300,
                                   preexec_fn=file_size_limit if limit else None)
                what = f'\nstdout: {p.stdout[-2000:]!r}\nstderr: {p.stderr!r}'
                self.assertEqual(p.returncode, status, what)
                self.assertRegex(p.stdout, re.compile(rb'\A' + out + rb'\Z', re.S))
                self.assertRegex(p.stderr, re.compile(rb'\A' + err + rb'\Z', re.S))
                made = sorted(set(os.listdir(self.tmp.path)) - set(self.inputs))
                self.assertEqual(made, files)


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
            (('-a', self.tmp / 'none.img'), ['none.img: no such file']),
            (('none.4dfp.img',), ['none.4dfp.img: no such file']),
            (('none',), ['Error: none: no such file']),
            (('-a', self.tmp / 'fifo.img'), ['fifo.img', 'not a regular file']),
            ((self.tmp / 'pipe',), ['pipe.4dfp.ifh', 'not a regular file']),
            (('-a', self.tmp / 'short.img'), ['short']),
            (('-a', self.tmp / ('x' * 300 + '.img')), ['File name too long']),
            (('-a', '-u', self.tmp / 'none.img', self.tmp / 'ok.img'),
             ['none.img: no such file']),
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
        for options in (['-s'], []):
            p = run('-a', *options, name, cwd=self.tmp.path)
            self.assertFails(p, 'class model check failed: ',
                             'nothing was written')
            # Not even the labels of the iterations stay behind.
            self.assertEqual(written(self.tmp.path),
                             ['flat.hdr', 'flat.img'], options)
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
        nan = labels.astype(np.float32)
        nan[nan == 3] = np.nan
        # Grey matter on one plane only: enough voxels, but the field's
        # terms along x cannot be told from each other there.
        plane = np.full(labels.shape, 2, np.float32)
        plane[:, :, labels.shape[2] // 2] = 3
        plane[:, :, labels.shape[2] // 2 + 1:] = 4
        cases = [('small', labels[:-1].astype(np.float32), ['voxels']),
                 ('nocsf', nocsf, ['0 voxels are labelled 2 (CSF)']),
                 ('nan', nan, ['holds a label that is not a finite number']),
                 ('plane', plane, ['correction failed: matrix is singular',
                                   'cannot be fitted to these labels'])]
        for stem, seg, texts in cases:
            with self.subTest(stem):
                B.write(self.tmp / stem, seg, True)
                p = run('-a', '-u', self.tmp / (stem + '.img'), name,
                        cwd=self.tmp.path)
                # Every refusal names the label file, and none prints the
                # matrix library's own text.
                self.assertFails(p, stem + '.img: ', *texts)
                self.assertNotIn('Newmat', p.stderr)

if __name__ == '__main__':
    unittest.main()
