"""The command as a user meets it: --version, -q, the closing summary, the
warnings that prevent surprises and --derived.  One table of command lines;
each row gives the exit status, standard output (after the identification
line), standard error and the output folder the run must have written, or
none."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

import fixtures as F



def summary(files, out, frames=1, planes=3, clamped=None):
    """The closing summary, as a regex."""
    text = (rb'Done: %d files written into %s\n  frames: %d of %d planes\n'
            rb'  Series Instance UID: [0-9.]+\n' % (files, re.escape(out.encode()), frames, planes))
    if clamped:
        text += rb'  clamped voxels: %d\n' % clamped
    return text


def copy_slices(folder, count):
    """A setup that copies the first `count` reference files into folder."""
    def setup(work):
        os.makedirs(os.path.join(work, folder))
        src = os.path.join(CommandLine.data, 'ref')
        for name in sorted(os.listdir(src))[:count]:
            shutil.copy(os.path.join(src, name), os.path.join(work, folder, name))
    return setup


def two_windows(ds, _slice):
    ds.WindowCenter = [40, 400]
    ds.WindowWidth = [400, 2000]
    ds.WindowCenterWidthExplanation = ['SOFT', 'BONE']


def not_dicom(folder, name):
    """A setup that puts a file that is no DICOM file into folder."""
    def setup(work):
        os.makedirs(os.path.join(work, folder))
        with open(os.path.join(work, folder, name), 'wb') as f:
            f.write(b'\0' * 128 + b'DICX' + b'\0' * 64)
    return setup


def versions(program):
    return F.version_text(program)


def refusal(problem):
    """A refused command line on standard error, as a regex."""
    return F.refusal_text(problem, 'slicegraft', '<DICOM_dir> <volume>')


def dicom_file_as_folder(work):
    src = os.path.join(CommandLine.data, 'ref')
    shutil.copy(os.path.join(src, sorted(os.listdir(src))[0]), os.path.join(work, 'one.dcm'))


class CommandLine(F.Case):

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix='sg-cli-')
        d = lambda *p: os.path.join(cls.data, *p)  # noqa: E731
        cls.ref = F.make_series(d('ref'), 3)
        cls.vol = F.phantom(3, 64, 64, seed=1)
        F.write_analyze(d('vol'), cls.vol)
        # Values beyond the signed 16-bit range of the reference's pixels.
        cls.wide = F.phantom(3, 64, 64, seed=2, lo=-40000, hi=40000)
        F.write_analyze(d('wide'), cls.wide)
        # A folder of three series; the one listed first (a*) has 3 slices.
        cls.multi_a = F.make_series(d('multi'), 3, prefix='a', series_uid='1.2.826.0.1.1')
        cls.multi_b = F.make_series(d('multi'), 2, prefix='b', series_uid='1.2.826.0.1.2',
                                    first_instance=101)
        F.make_series(d('multi'), 1, prefix='c', series_uid='1.2.826.0.1.3', first_instance=201)
        cls.vol2 = F.phantom(2, 64, 64, seed=4)
        F.write_analyze(d('vol2'), cls.vol2)
        # A CT series (Rescale Intercept -1024) with two windows and their
        # explanations, and a volume in Hounsfield units.
        cls.ct = F.make_series(d('ct'), 3, source='CT_small.dcm', edit=two_windows)
        cls.ctvol = F.phantom(3, 128, 128, seed=5, lo=-1000, hi=1500)
        F.write_analyze(d('ctvol'), cls.ctvol)
        # Two frames, the first of them the volume above, as ANALYZE and 4dfp.
        cls.second = F.phantom(3, 64, 64, seed=3)
        F.write_analyze(d('dyn'), [cls.vol, cls.second])
        F.write_4dfp(d('dyn4dfp'), cls.vol)
        with open(d('dyn4dfp.4dfp.ifh')) as f:
            ifh = f.read().replace('matrix size [4]\t:= 1', 'matrix size [4]\t:= 2')
        with open(d('dyn4dfp.4dfp.ifh'), 'w') as f:
            f.write(ifh)
        with open(d('dyn4dfp.4dfp.img'), 'ab') as f:
            f.write(np.ascontiguousarray(cls.second, dtype='>f4').tobytes())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data, ignore_errors=True)

    def check(self, args, status, out, err, written, volume='vol', series='ref', setup=None,
              derived=False, smax=None):
        """Runs one command line in an empty folder (or one that `setup`
        has filled); `out` and `err` are regexes for the whole of standard
        output (after the identification line) and standard error."""
        work = os.path.join(tempfile.mkdtemp(dir=self.tmp), 'case')
        os.makedirs(work)
        if setup:
            setup(work)
        before = {os.path.join(r, n) for r, _, names in os.walk(work) for n in names}
        args = [a.replace('{data}', self.data) for a in args]
        p = F.run(args, cwd=work, marked=derived)
        self.assertEqual(p.returncode, status, self.describe(p))
        # The identification line comes first, unless --help or --version
        # answers the command line.
        answered = any(a in ('-h', '--help', '--version') for a in args)
        m = F.ID_LINE.match(p.stdout)
        self.assertTrue(not m if answered else m, self.describe(p))
        self.assertRegex(p.stdout[m.end() if m else 0:], re.compile(rb'\A' + out + rb'\Z', re.S))
        self.assertRegex(p.stderr, re.compile(rb'\A' + err + rb'\Z', re.S))
        after = {os.path.join(r, n) for r, _, names in os.walk(work) for n in names}
        if written is None:
            self.assertEqual(after, before, 'nothing written')
        else:
            clamped = F.verify_output(self, os.path.join(work, written),
                                      getattr(self, series), [getattr(self, volume)],
                                      known_files=before, derived=derived, smax=smax)
            if derived:
                self.verify_derived(os.path.join(work, written), getattr(self, series))
            uid = F.read_output(os.path.join(work, written))[0][3].SeriesInstanceUID
            s = F.SUMMARY.search(p.stdout)
            self.assertEqual(s.group('uid').decode(), uid, 'the summary names the new series')
            self.assertEqual(int(s.group('clamped') or 0), sum(clamped.values()))
        return p

    def verify_derived(self, out_dir, series):
        """Derived images (the default, or --derived): DERIVED\\SECONDARY with
        the reference's further Image Type values, a Derivation Description
        naming the volume's file but not its folder, the reference's Series
        Description marked, a Source Image Sequence that names the reference
        slice, one window spanning the frame's written pixels (after the
        rescale); and no dciodvfy error that the reference does not have."""
        files = F.read_output(out_dir)
        stored = np.concatenate([ds.pixel_array.ravel() for _, _, _, ds in files])
        lo, hi = int(stored.min()), int(stored.max())
        by_instance = series.by_instance()
        for _, _, path, ds in files:
            with self.subTest(file=os.path.basename(path)):
                ref = F.pydicom.dcmread(by_instance[int(ds.InstanceNumber)].path)
                self.assertEqual(list(ds.ImageType), ['DERIVED', 'SECONDARY'] + list(ref.ImageType)[2:])
                self.assertRegex(ds.DerivationDescription,
                                 r'^Pixels replaced by slicegraft \d+\.\d+\.\d+ with plane \d+ of '
                                 r'frame 1 of the volume [a-z]*vol(\.hdr)?$')
                self.assertNotIn(self.data, ds.DerivationDescription)
                want = (ref.SeriesDescription + ' (slicegraft)' if ref.get('SeriesDescription')
                        else '(slicegraft)')
                self.assertEqual(ds.SeriesDescription, want)
                self.assertEqual(len(ds.SourceImageSequence), 1)
                item = ds.SourceImageSequence[0]
                self.assertEqual(item.ReferencedSOPInstanceUID, ref.SOPInstanceUID)
                self.assertEqual(item.ReferencedSOPClassUID, ref.SOPClassUID)
                rs, ri = float(ds.get('RescaleSlope', 1)), float(ds.get('RescaleIntercept', 0))
                self.assertAlmostEqual(float(ds.WindowCenter), (lo + hi) / 2 * rs + ri)
                self.assertAlmostEqual(float(ds.WindowWidth), (hi - lo + 1) * abs(rs))
                self.assertNotIn('WindowCenterWidthExplanation', ds)
        F.verify_dciodvfy(self, out_dir, series)

    def test_table(self):
        version = versions('slicegraft')
        whole = b'-s takes a whole number from -2147483648 to 2147483647, not '
        progress = (rb'Reading DICOM dir\.\.\.\n.*\nWriting DICOM\.\.\.\nWriting frame 1 of 1\n'
                    rb'.*\rWriting file 3 out of 3, instance \d+\n')
        cases = [
            # (arguments, exit status, standard output, standard error, output folder)
            (['--version'], 0, version, rb'', None),
            (['--version', '{data}/ref', '{data}/vol'], 0, version, rb'', None),
            (['-o', 'out', '{data}/ref', '{data}/vol.hdr'], 0,
             summary(3, 'out'), progress, 'out'),
            # Quiet: the summary only; a warning still shows, on its own line.
            (['-q', '-o', 'out', '{data}/ref', '{data}/vol.hdr'], 0, summary(3, 'out'), rb'', 'out'),
            (['--quiet', '-s', '0', '-o', 'out', '{data}/ref', '{data}/vol'], 0, summary(3, 'out'),
             rb'Warning: -s 0: a maximum below 1 turns the scaling off\n', 'out'),
            (['-h'], 0, rb'slicegraft: writes a volume back into DICOM .*\n  --version [^\n]*\n',
             rb'', None),
            (['--help', '--foo', '{data}/ref', '{data}/vol'], 0, rb'slicegraft: .*', rb'', None),
            # Refused command lines: nothing read or written, exit 2.
            (['--foo', '{data}/ref', '{data}/vol'], 2, rb'', refusal(b'unknown option --foo'),
             None),
            (['-k', '{data}/ref', '{data}/vol'], 2, rb'', refusal(b'unknown option -k'), None),
            (['-xk', '{data}/ref', '{data}/vol'], 2, rb'', refusal(b'unknown option -k'), None),
            (['{data}/ref', '{data}/vol', '-o'], 2, rb'', refusal(b'-o needs a value'), None),
            (['--rescale=1', '{data}/ref', '{data}/vol'], 2, rb'',
             refusal(b'--rescale takes no value'), None),
            (['-s', '1e3', '{data}/ref', '{data}/vol'], 2, rb'', refusal(whole + b"'1e3'"), None),
            (['-s', '65535x', '{data}/ref', '{data}/vol'], 2, rb'', refusal(whole + b"'65535x'"),
             None),
            (['-s', '2147483648', '{data}/ref', '{data}/vol'], 2, rb'',
             refusal(whole + b"'2147483648'"), None),
            (['-n', '1e3', '{data}/ref', '{data}/vol'], 2, rb'',
             refusal(b'-n must be a whole number from -2147483648 to 2147483647 '
                     b'(an Integer String)'), None),
            (['{data}/ref', '{data}/vol', 'extra'], 2, rb'',
             refusal(b"too many arguments: 'extra' is one more than the 2 the command takes"),
             None),
            # The specified usage text for too few arguments stays.
            (['{data}/ref'], 2, rb'\n4dfp -> DICOM\nUsage: slicegraft \[options\] <DICOM_dir> '
             rb'<analyze_root>\n.*', rb'', None),
            # Errors name the file or folder; a missing volume is found
            # before the reference is read.
            (['{data}/ref', 'nosuch.nii'], 1, rb'', rb'Error: nosuch\.nii: no such file\n',
             None),
            (['-q', '{data}/ref', '{data}/none'], 1, rb'', rb'Error: [^\n]*/none: no such file\n',
             None),
            (['-q', 'nowhere', '{data}/vol'], 1, rb'',
             rb'Error: nowhere: cannot list the DICOM folder \(No such file or directory\)\n',
             None),
            (['-q', 'one.dcm', '{data}/vol'], 1, rb'',
             rb'Error: one\.dcm: not a folder \(give the folder of the series\)\n', None,
             dict(setup=dicom_file_as_folder)),
            (['-q', '{data}/ref', 'junk.nii'], 1, rb'',
             rb'Error: junk\.nii: the file is empty\n', None,
             dict(setup=lambda w: open(os.path.join(w, 'junk.nii'), 'w').close())),
            (['-q', '-o', 'out', '{data}/ref', '{data}/wide.hdr'], 0,
             summary(3, 'out', clamped=None) + rb'  clamped voxels: [1-9]\d*\n',
             rb'Warning: Frame 1: \d+ voxels mapped outside the pixel range were clamped\n',
             'out', dict(volume='wide')),
            # A 4-D volume for a one-frame series: its first frame, with a warning.
            (['-q', '-o', 'out', '{data}/ref', '{data}/dyn.hdr'], 0, summary(3, 'out'),
             rb'Warning: [^\n]*/dyn.hdr holds 2 frames and the DICOM series one: '
             rb'frame 1 is written\n', 'out'),
            (['-q', '-o', 'out', '{data}/ref', '{data}/dyn4dfp'], 0, summary(3, 'out'),
             rb'Warning: [^\n]*/dyn4dfp holds 2 frames and the DICOM series one: '
             rb'frame 1 is written\n', 'out'),
            # Output folders that would mix the new series with others.
            (['-q', '-o', 'out', '{data}/ref', '{data}/vol'], 0, summary(3, 'out'),
             rb'Warning: The output folder out already holds 2 DICOM files: the new '
             rb'series is written beside them\n', 'out', dict(setup=copy_slices('out', 2))),
            (['-q', '-o', 'out/', '{data}/ref', '{data}/vol'], 0, summary(3, 'out/'),
             rb'', 'out', dict(setup=not_dicom('out', 'notes.dcm'))),
            (['-q', '-o', 'ref', 'ref', '{data}/vol'], 0, summary(3, 'ref'),
             rb'Warning: The output folder ref is the reference folder: the new series '
             rb'is written beside the reference series, and a later run on this folder '
             rb'may take it as its reference\n', 'ref', dict(setup=copy_slices('ref', 3))),
            (['-q', '-o', '../case/ref', 'ref', '{data}/vol'], 0, summary(3, '../case/ref'),
             rb'Warning: The output folder \.\./case/ref is the reference folder[^\n]*\n',
             'ref', dict(setup=copy_slices('ref', 3))),
            # Several series: the first file's, named, the others listed.
            (['-q', '-o', 'out', '{data}/multi', '{data}/vol'], 0, summary(3, 'out'),
             rb'Warning: The DICOM folder [^\n]*/multi holds 3 series; converting '
             rb'1\.2\.826\.0\.1\.1 \(3 files\), the series of its first file\.  To convert '
             rb'another, give -u with its Series Instance UID:\n'
             rb'  1\.2\.826\.0\.1\.2 \(2 files\)\n  1\.2\.826\.0\.1\.3 \(1 file\)\n',
             'out', dict(series='multi_a')),
            (['-q', '-u', '1.2.826.0.1.2', '-o', 'out', '{data}/multi', '{data}/vol2'], 0,
             summary(2, 'out', planes=2), rb'', 'out', dict(series='multi_b', volume='vol2')),
            (['-u', '1.2.826.0.1.9', '-o', 'out', '{data}/multi', '{data}/vol'], 1, rb'',
             rb'Reading DICOM dir\.\.\.\n.*\nError: The DICOM folder [^\n]*/multi holds '
             rb'no series 1\.2\.826\.0\.1\.9; it holds \(give one with -u\):\n'
             rb'  1\.2\.826\.0\.1\.1 \(3 files\)\n  1\.2\.826\.0\.1\.2 \(2 files\)\n'
             rb'  1\.2\.826\.0\.1\.3 \(1 file\)\n', None),
            # One series and -u matching nothing: that series is named.
            (['-q', '-u', '1.2.826.0.1.9', '{data}/ref', '{data}/vol'], 1,
             rb'', rb'Error: The DICOM folder '
             rb'[^\n]*/ref holds no series 1\.2\.826\.0\.1\.9; it holds \(give one with -u\):'
             rb'\n  [0-9.]+ \(3 files\)\n', None),
            # Marked as derived images, with a window over the written pixels:
            # by default, or with --derived; --original keeps the reference's
            # marks (every case above).
            (['-q', '-o', 'out', '{data}/ref', '{data}/vol'], 0, summary(3, 'out'),
             rb'', 'out', dict(derived=True)),
            (['-q', '--derived', '-o', 'out', '{data}/ref', '{data}/vol.hdr'], 0,
             summary(3, 'out'), rb'', 'out', dict(derived=True)),
            (['--derived', '--original', '{data}/ref', '{data}/vol'], 2, rb'',
             refusal(b"--derived marks the new series as derived images; --original keeps "
                     b"the reference's Image Type: give one of the two"), None),
            (['-q', '--derived', '--no-rescale', '-o', 'out', '{data}/ct', '{data}/ctvol'], 0,
             summary(3, 'out'),
             rb'', 'out', dict(series='ct', volume='ctvol', derived=True)),
            (['-q', '--derived', '-s', '4095', '-o', 'out', '{data}/ct', '{data}/ctvol'], 0,
             summary(3, 'out'), rb'', 'out', dict(series='ct', volume='ctvol', derived=True,
                                                 smax=4095)),
        ]
        for args, status, out, err, written, *more in cases:
            with self.subTest(args=args):
                self.check(args, status, out, err, written, **(more[0] if more else {}))


if __name__ == '__main__':
    unittest.main()
