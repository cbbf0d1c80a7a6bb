"""Usage text, the failures of a run, the checks made before anything is
written, pixel clamping and write failures: exact texts, streams and exit
statuses."""

import os
import re
import resource
import signal
import subprocess
import unittest

import numpy as np
import pydicom

import fixtures as F

USAGE = [
    '4dfp -> DICOM',
    'Usage: slicegraft [options] <DICOM_dir> <analyze_root>',
    'Options:',
    ' \t\t\t-o <dir>\t output root',
    ' \t\t\t-u <SerInstUID>\t DICOM Series Instance UID',
    ' \t\t\t-p <PatName>\t Set Patient Name',
    ' \t\t\t-d <Description>\t Set series description',
    ' \t\t\t-n <int>\t Set series number',
    ' \t\t\t-s <int>\t scale to maximum value',
    ' \t\t\t-x \t\t flip x axis',
    ' \t\t\t-y \t\t flip y axis',
    ' \t\t\t-z \t\t flip z axis',
]
USAGE_TEXT = ('\n' + ''.join(line + '\n' for line in USAGE) + '\n').encode()


def after_id(stdout):
    """Standard output without its identification line (which must be there)."""
    m = F.ID_LINE.match(stdout)
    assert m, stdout
    return stdout[m.end():]


class Usage(F.Case):

    def test_usage(self):
        for args in ([], ['ref'], ['-o', 'ref', 'vol'], ['-x', '-s', '5', 'ref']):
            with self.subTest(args=args):
                p = self.run_fail(args, status=2)
                self.assertRegex(p.stdout, F.ID_LINE)
                self.assertEqual(after_id(p.stdout), USAGE_TEXT)
                self.assertEqual(p.stderr, b'')
                self.assertEqual(os.listdir(self.tmp), [])

    def test_help(self):
        # What the command does and every option; exit 0, nothing read, no
        # identification line.
        for args in (['--help'], ['-h'], ['-h', 'ref', 'vol']):
            with self.subTest(args=args):
                p = self.run_fail(args, status=0)
                text = p.stdout
                self.assertTrue(text.startswith(b'slicegraft: '), text[:80])
                self.assertIn(b'\nUsage: slicegraft [options] <DICOM_dir> <volume>\n', text)
                for option in (b'-o <dir>', b'-u <SerInstUID>', b'-p <PatName>',
                               b'-d <Description>', b'-n <int>', b'-s <int>', b'  -x ', b'  -y ', b'  -z ',
                               b'--help', b'--rescale', b'--no-geometry', b'-q, --quiet',
                               b'--version', b'--derived', b'-a ', b'NIfTI'):
                    self.assertIn(option, text)
                self.assertNotIn(b'analyze_root', text)
                self.assertEqual(p.stderr, b'')
                self.assertEqual(os.listdir(self.tmp), [])

    def test_refused_values(self):
        # Values that would make the output invalid DICOM, and --rescale
        # with -s: refused before anything is read, exit 2.
        # (arguments, what the error says)
        cases = [
            (['--rescale', '-s', '4095'], rb'--rescale [^\n]*-s'),
            (['-n', 'abc'], rb'-n must be a whole number'),
            (['-n', '12.5'], rb'-n must be a whole number'),
            (['-n', '2147483648'], rb'-n must be a whole number'),
            (['-p', 'A' * 65], rb'-p must have at most 64 characters per name group'),
            (['-p', 'Doe\\Jane'], rb'-p must not hold a backslash'),
            (['-d', 'x' * 65], rb'-d must have at most 64 characters'),
            (['-d', 'two\nlines'], rb'-d must not hold a backslash or control'),
        ]
        for args, what in cases:
            with self.subTest(args=args):
                p = self.run_fail(args + ['ref', 'vol'], status=2)
                self.assertEqual(after_id(p.stdout), b'')
                self.assertRegex(p.stderr, rb'^Error: ' + what + rb'[^\n]*\n'
                                 rb'Usage: slicegraft \[options\] <DICOM_dir> <volume>\n'
                                 rb"Run 'slicegraft --help' for every option\.\n$")
                self.assertEqual(os.listdir(self.tmp), [])

    def test_over_long_arguments(self):
        F.make_series(self.path('ref'), 2)
        F.write_analyze(self.path('vol'), F.phantom(2, 64, 64))
        long = 'x' * 256
        # (arguments, what the error names)
        cases = [
            (['ref', long], rb'volume name'),
            ([long, 'vol'], rb'DICOM folder'),
            (['-o', long, 'ref', 'vol'], rb'-o'),
            (['-u', long, 'ref', 'vol'], rb'-u'),
            (['-p', long, 'ref', 'vol'], rb'-p'),
            (['-d' + long, 'ref', 'vol'], rb'-d'),
            (['-n', long, 'ref', 'vol'], rb'-n'),
        ]
        for args, what in cases:
            with self.subTest(what=what):
                p = self.run_fail(args, status=2)
                self.assertEqual(after_id(p.stdout), b'')
                self.assertRegex(p.stderr, rb'^Error: [^\n]*' + what + rb'[^\n]*255')
                self.assertEqual(sorted(os.listdir(self.tmp)), ['ref', 'vol.hdr', 'vol.img'])


class RunFailures(F.Case):

    def test_failure_table(self):
        cases = []

        def missing_folder():
            F.write_analyze(self.path('vol'), F.phantom(2, 64, 64))
            return (['nowhere', 'vol'], b'',
                    rb'^Error: nowhere: cannot list the DICOM folder \(No such file or directory\)\n$')
        cases.append(missing_folder)

        def empty_folder():
            os.mkdir(self.path('ref'))
            F.write_analyze(self.path('vol'), F.phantom(2, 64, 64))
            return (['ref', 'vol'], b'',
                    rb'^Reading DICOM dir\.\.\.\n(.*\n)?Error: ref: no DICOM files \(0 other files\)\n$')
        cases.append(empty_folder)

        def no_dicom_file():
            os.mkdir(self.path('ref'))
            os.mkdir(self.path('ref', 'sub'))
            with open(self.path('ref', 'notes.txt'), 'w') as f:
                f.write('not a DICOM file\n')
            F.write_analyze(self.path('vol'), F.phantom(2, 64, 64))
            return (['ref', 'vol'], b'',
                    rb'Reading file \d+ out of \d+.*\n1 file passed over: 1 not DICOM\n'
                    rb'Error: ref: no DICOM image files \(1 file passed over: 1 not DICOM\)\n$')
        cases.append(no_dicom_file)

        def no_volume():
            F.make_series(self.path('ref.d'), 3)
            return (['ref.d', 'vol.hdr'], b'', rb'^Error: vol\.hdr: no such file\n$')
        cases.append(no_volume)

        def truncated_volume():
            F.make_series(self.path('ref'), 3)
            F.write_analyze(self.path('vol'), F.phantom(3, 64, 64))
            with open(self.path('vol.img'), 'r+b') as f:
                f.truncate(64 * 64 * 3 * 4 - 4)
            return (['ref', 'vol.hdr'], b'',
                    rb'\nError: vol\.hdr: cannot be read as a 4dfp or ANALYZE 7\.5 volume\n$')
        cases.append(truncated_volume)

        def no_4d_volume():
            F.make_series(self.path('ref'), 3, frames=2)
            return ['ref', 'vol.hdr'], b'', rb'^Error: vol\.hdr: no such file\n$'
        cases.append(no_4d_volume)

        def fewer_frames():
            F.make_series(self.path('ref'), 3, frames=3)
            F.write_analyze(self.path('vol'), [F.phantom(3, 64, 64, seed=s) for s in range(2)])
            return ['ref', 'vol.hdr'], b'', rb'\nError: vol\.hdr holds 2 frames, the DICOM series 3\.  --frame N writes it into the frames from N on\n$'
        cases.append(fewer_frames)

        def more_frames():
            F.make_series(self.path('ref'), 3, echoes=2)
            F.write_analyze(self.path('vol'), [F.phantom(3, 64, 64, seed=s) for s in range(3)])
            return ['ref', 'vol.hdr'], b'', rb'\nError: vol\.hdr holds 3 frames, the DICOM series 2\n$'
        cases.append(more_frames)

        def three_d_for_two_frames():
            F.make_series(self.path('ref'), 3, frames=2)
            F.write_analyze(self.path('vol'), F.phantom(3, 64, 64))
            return ['ref', 'vol.hdr'], b'', rb'\nError: vol\.hdr holds 1 frames, the DICOM series 2\.  --frame N writes it into the frames from N on\n$'
        cases.append(three_d_for_two_frames)

        def truncated_4d():
            F.make_series(self.path('ref'), 3, frames=3)
            F.write_analyze(self.path('vol'), [F.phantom(3, 64, 64, seed=s) for s in range(3)])
            with open(self.path('vol.img'), 'r+b') as f:
                f.truncate(64 * 64 * 3 * 4 * 2)
            return ['ref', 'vol.hdr'], b'', rb'\nError: vol\.hdr: cannot be read as a 4-D ANALYZE 7\.5 volume'
        cases.append(truncated_4d)

        # Headers that lie about the sizes: refused, no crash, no huge
        # allocation.
        def lying_analyze(dim, value, frames=1):
            def make():
                F.make_series(self.path('ref'), 3, frames=frames)
                vol = F.phantom(3, 64, 64)
                F.write_analyze(self.path('vol'), [vol] * frames if frames > 1 else vol)
                with open(self.path('vol.hdr'), 'r+b') as f:
                    f.seek(40 + 2 * dim)
                    f.write(int(value).to_bytes(2, 'little', signed=True))
                return ['ref', 'vol.hdr'], b'', rb'\nError: vol\.hdr[^\n]*\n$'
            make.__name__ = f'analyze_dim{dim}_{value}_frames{frames}'
            return make
        cases += [lying_analyze(3, 30000), lying_analyze(1, -64), lying_analyze(2, 0),
                  lying_analyze(4, 30000, frames=2), lying_analyze(3, 32767, frames=2)]

        def lying_4dfp(sizes):
            def make():
                F.make_series(self.path('ref'), 3)
                F.write_4dfp(self.path('vol'), F.phantom(3, 64, 64))
                with open(self.path('vol.4dfp.ifh')) as f:
                    text = f.read()
                for i, n in enumerate(sizes):
                    text = re.sub(r'matrix size \[%d\]\t:= \d+' % (i + 1),
                                  'matrix size [%d]\t:= %s' % (i + 1, n), text)
                with open(self.path('vol.4dfp.ifh'), 'w') as f:
                    f.write(text)
                return (['ref', 'vol'], b'',
                        rb'\nError: vol: cannot be read as a 4dfp or ANALYZE 7\.5 volume\n$')
            make.__name__ = 'ifh_' + '_'.join(map(str, sizes))
            return make
        cases += [lying_4dfp((100000, 100000, 100000)), lying_4dfp((64, 64, -3)),
                  lying_4dfp((2147483647, 2, 1)), lying_4dfp((64, 64, 4))]

        for make in cases:
            with self.subTest(case=make.__name__):
                self.setUp()
                args, stdout, stderr = make()
                before = sorted(os.listdir(self.tmp))
                p = self.run_fail(args)
                self.assertEqual(after_id(p.stdout), stdout)
                self.assertRegex(p.stderr, re.compile(stderr, re.S))
                self.assertEqual(sorted(os.listdir(self.tmp)), before, 'nothing written')

    def check_refused(self, series, volumes, pattern, args=()):
        """The run stops before writing anything, with the error on stderr."""
        hashes = series.hashes()
        F.write_analyze(self.path('vol'), volumes if len(volumes) > 1 else volumes[0])
        before = sorted(os.listdir(self.tmp))
        p = self.run_fail(list(args) + ['ref', 'vol.hdr'])
        self.assertEqual(after_id(p.stdout), b'')
        self.assertRegex(p.stderr, pattern)
        self.assertEqual(sorted(os.listdir(self.tmp)), before, 'no output folder')
        self.assertEqual(series.hashes(), hashes)
        self.assertEqual(sorted(os.listdir(self.path('ref'))),
                         sorted(os.path.basename(s.path) for s in series.slices))

    def slice_at(self, series, frame, plane):
        s = next(s for s in series.slices if s.frame == frame and s.plane == plane)
        return re.escape(os.path.basename(s.path).encode())

    def test_plane_size_mismatch(self):
        # (volume nz, ny, nx): image is 64 x 64
        for shape in ((3, 64, 32), (3, 32, 64), (3, 128, 128), (3, 64, 65)):
            with self.subTest(shape=shape):
                self.setUp()
                ref = F.make_series(self.path('ref'), 3)
                nz, ny, nx = shape
                self.check_refused(ref, [F.phantom(*shape)],
                                   rb'\nError: Frame 1, slice 1 \([^\n]*' + self.slice_at(ref, 0, 0)
                                   + rb'\): [^\n]*%d x %d[^\n]*64 x 64' % (nx, ny))

    def test_too_few_slices(self):
        ref = F.make_series(self.path('ref'), 4)
        self.check_refused(ref, [F.phantom(5, 64, 64)], rb'\nError: Frame 1 [^\n]*4 slices[^\n]*5 planes')
        # Second frame short: its frame is incomplete, and nothing of frame
        # 1 is written either.
        self.setUp()
        ref = F.make_series(self.path('ref'), 3, echoes=2)
        os.remove(next(s.path for s in ref.slices if s.frame == 1 and s.plane == 2))
        ref.slices = [s for s in ref.slices if os.path.exists(s.path)]
        self.check_refused(ref, [F.phantom(3, 64, 64, seed=s) for s in range(2)],
                           rb'\nError: ref: 2 positions hold 2 slices and 1 holds 1: a frame '
                           rb'is incomplete \(by Image Position \(Patient\): -10 mm holds 1\)')

    def test_refused_pixel_formats(self):
        def make_32bit(ds, s):
            ds.BitsAllocated, ds.BitsStored, ds.HighBit = 32, 32, 31

        def truncate_pixels(ds, s):
            ds.PixelData = ds.PixelData[:len(ds.PixelData) // 2]

        def jpeg2000(ds, s):
            F.as_jpeg2000(ds, s)

        # (edit, frames, bad frame, bad plane, what the message says)
        cases = [
            (make_32bit, 1, None, 0, rb'8 or 16 bits[^\n]*found 32'),
            (make_32bit, 1, 0, 2, rb'8 or 16 bits[^\n]*found 32'),
            (jpeg2000, 1, None, 0, rb'compressed in JPEG 2000 [^\n]*1\.2\.840\.10008\.1\.2\.4\.93[^\n]*no codec'),
            (jpeg2000, 2, 1, 1, rb'compressed in JPEG 2000 [^\n]*no codec'),
            (truncate_pixels, 1, 0, 1, rb'4096 words|8192 bytes|64 x 64'),
        ]
        for edit, frames, bad_frame, bad_plane, what in cases:
            with self.subTest(edit=edit.__name__, frame=bad_frame, plane=bad_plane):
                self.setUp()

                def apply(ds, s):
                    if bad_frame is None or (s.frame, s.plane) == (bad_frame, bad_plane):
                        edit(ds, s)
                ref = F.make_series(self.path('ref'), 4, frames=frames, edit=apply, descending=True)
                f = bad_frame or 0
                self.check_refused(
                    ref, [F.phantom(4, 64, 64, seed=s) for s in range(frames)],
                    rb'\nError: Frame %d, slice %d \([^\n]*' % (f + 1, bad_plane + 1)
                    + self.slice_at(ref, f, bad_plane) + rb'\): [^\n]*' + what)


class PixelRange(F.Case):

    def test_clamping(self):
        # (reference unsigned, voxel values, pixels expected, voxels clamped)
        cases = [
            (True, [70000, -5, 65535.4, 65535.5, 12.5], [65535, 0, 65535, 65535, 13], 3),
            (False, [40000, -40000, 32767.4, -32768.4, -32768.5, -32769],
             [32767, -32768, 32767, -32768, -32768, -32768], 3),
        ]
        for unsigned, values, pixels, n in cases:
            with self.subTest(unsigned=unsigned):
                self.setUp()
                ref = F.make_series(self.path('ref'), 3, frames=2,
                                    edit=F.make_unsigned if unsigned else None)
                vols = [F.phantom(3, 64, 64, seed=1, lo=0, hi=30000).astype(np.float64),
                        F.phantom(3, 64, 64, seed=2, lo=0, hi=30000).astype(np.float64)]
                vols[1][1, 5, :len(values)] = values
                F.write_analyze(self.path('vol'), vols)
                p = F.run(['ref', 'vol.hdr'], cwd=self.tmp)
                self.assertEqual(p.returncode, 0, self.describe(p))
                clamped = F.verify_output(self, self.path('vol.dcm'), ref, vols)
                self.assertEqual(clamped, {0: 0, 1: n})
                # One warning, for the frame that had clamped voxels.
                warnings = re.findall(rb'\nWarning: ([^\n]*clamp[^\n]*)', p.stderr)
                self.assertEqual(len(warnings), 1, p.stderr)
                self.assertRegex(warnings[0], rb'Frame 2\b[^\n]*\b%d\b' % n)
                out = {ds.InstanceNumber: ds for _, _, _, ds in F.read_output(self.path('vol.dcm'))}
                s = next(s for s in ref.slices if s.frame == 1 and s.plane == 1)
                self.assertEqual(out[s.instance].pixel_array[5, :len(values)].tolist(), pixels)


    def test_non_finite_voxels(self):
        # Frame 2 starts with NaN and holds both infinities.  With -s the
        # range is that of the finite voxels and every non-finite voxel is
        # written as 0; without it the infinities are clamped.
        # (options, -s target, pixels expected, written as 0, clamped)
        inf = float('inf')
        values = [float('nan'), inf, -inf, 20, 520]
        cases = [
            (['-s', '1000'], 1000, [0, 0, 0, 0, 1000], 3, 0),
            ([], None, [0, 32767, -32768, 20, 520], 1, 2),
        ]
        for args, smax, pixels, zeros, clamped in cases:
            with self.subTest(args=args):
                self.setUp()
                ref = F.make_series(self.path('ref'), 2, frames=2)
                vols = [F.phantom(2, 64, 64, seed=s, lo=20, hi=520).astype(np.float64)
                        for s in range(2)]
                vols[1][0, 0, :len(values)] = values
                F.write_analyze(self.path('vol'), vols)
                p = self.run_ok(args + ['ref', 'vol.hdr'])
                self.assertEqual(F.verify_output(self, self.path('vol.dcm'), ref, vols, smax=smax),
                                 {0: 0, 1: clamped})
                warnings = re.findall(rb'\nWarning: ([^\n]*)', p.stderr)
                want = [b'Frame 2: %d voxels are not finite numbers and were written as 0' % zeros]
                if clamped:
                    want.append(b'Frame 2: %d voxels mapped outside the pixel range were clamped'
                                % clamped)
                self.assertEqual(warnings, want)
                out = {ds.InstanceNumber: ds for _, _, _, ds in F.read_output(self.path('vol.dcm'))}
                s = next(s for s in ref.slices if s.frame == 1 and s.plane == 0)
                self.assertEqual(out[s.instance].pixel_array[0, :len(values)].tolist(), pixels)


class WriteFailures(F.Case):

    def test_unwritable_output_folder(self):
        ref = F.make_series(self.path('ref'), 3)
        hashes = ref.hashes()
        F.write_analyze(self.path('vol'), F.phantom(3, 64, 64))
        with open(self.path('afile'), 'w') as f:
            f.write('in the way\n')
        for out in ('missing/out', 'afile'):
            with self.subTest(out=out):
                p = self.run_fail(['-o', out, 'ref', 'vol.hdr'])
                self.assertEqual(after_id(p.stdout), b'')
                self.assertRegex(p.stderr, rb'\nWriting frame 1 of 1\n.*\nError: [^\n]*'
                                 + re.escape(out.encode()) + rb'/000_[0-9.]+\.dcm[^\n]*\S\n$')
                self.assertEqual(sorted(os.listdir(self.tmp)), ['afile', 'ref', 'vol.hdr', 'vol.img'])
                self.assertEqual(ref.hashes(), hashes)

    def test_failure_part_way(self):
        # One reference slice (frame 2, plane 1) carries a large private
        # attribute; a file size limit (ulimit -f) lets every other file be
        # written and makes that one fail.  The files written before it stay, the failed
        # one does not, and nothing after it is written.
        def big(ds, s):
            if (s.frame, s.plane) == (1, 1):
                ds.add_new(0x00090010, 'LO', 'E2E FIXTURES')
                ds.add_new(0x00091010, 'OB', b'\0' * 200000)
        ref = F.make_series(self.path('ref'), 3, frames=2, edit=big)
        hashes = ref.hashes()
        vols = [F.phantom(3, 64, 64, seed=s) for s in range(2)]
        F.write_analyze(self.path('vol'), vols)

        # The signal keeps its default action (ending the process): the
        # command itself must turn the limit into a write error.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        p = subprocess.run([F.SLICEGRAFT, '-o', 'out', 'ref', 'vol.hdr'], cwd=self.tmp,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
        self.assertEqual(p.returncode, 1, self.describe(p))
        self.assertEqual(after_id(p.stdout), b'')
        self.assertRegex(p.stderr, rb'\nWriting frame 2 of 2\n.*'
                                   rb'\nError: [^\n]*out/001_[0-9.]+\.dcm[^\n]*\S\n$')
        written = {(ref.by_instance()[ds.InstanceNumber].frame, i)
                   for i, _, _, ds in F.read_output(self.path('out'))}
        self.assertEqual(written, {(0, 0), (0, 1), (0, 2), (1, 0)})
        self.assertEqual(len(os.listdir(self.path('out'))), 4, 'no partial file left')
        self.assertEqual(ref.hashes(), hashes)

    def test_derived_output_name_too_long(self):
        # d/vvv...v (253 characters) would give d/vvv...v.dcm (257).
        F.make_series(self.path('ref'), 2)
        os.mkdir(self.path('d'))
        name = 'd/' + 'v' * 251
        F.write_analyze(self.path(name), F.phantom(2, 64, 64))
        p = self.run_fail(['ref', name])
        self.assertRegex(p.stderr, rb'^Error: [^\n]*255')
        self.assertEqual(sorted(os.listdir(self.path('d'))), ['v' * 251 + '.hdr', 'v' * 251 + '.img'])


if __name__ == '__main__':
    unittest.main()
