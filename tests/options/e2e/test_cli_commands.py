"""The three commands as one command layer: one table of command lines run
through slicegraft, dcm2vol and gfc, each row with the same exit status and
the same shape of messages in all three.  Every row also checks that
standard error is made of whole lines: each ends with a line end, none is
empty, and no control character but the carriage return of a progress line
reaches it."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', '..', 'python'))

import brain_data as B  # noqa: E402
import slicegraft_data as F  # noqa: E402

PROGRAMS = {name: os.environ.get(name.upper(), '') for name in ('slicegraft', 'dcm2vol', 'gfc')}
SYNOPSIS = {'slicegraft': '<DICOM_dir> <volume>', 'dcm2vol': '<DICOM_dir> <out_root>',
            'gfc': '<volume>'}
ID_LINE = rb'\$Id: slicegraft/slicegraft, [A-Z][a-z]{2} [ 123]\d \d{4}, \d\d:\d\d:\d\d\n'

# The arguments of a run that succeeds, of one whose input does not exist
# (its name holds an escape character), and one argument too many.
RUN = {'slicegraft': ['ref', 'vol.hdr'], 'dcm2vol': ['ref', 'out'], 'gfc': ['-a', '-s', 'ph.img']}
MISSING = {'slicegraft': ['ref', 'no\x1bsuch.hdr'], 'dcm2vol': ['no\x1bsuch', 'out'],
           'gfc': ['-a', 'no\x1bsuch.img']}
EXTRA = {name: args + ['extra'] for name, args in RUN.items()}


def refusal(problem):
    return lambda name: F.refusal_text(problem, name, SYNOPSIS[name])


def help_text(name):
    return re.escape(name.encode()) + rb': .*\nUsage: ' + re.escape(name.encode()) + rb' \[options\] .*'


def version(name):
    return F.version_text(name)


def missing_error(_name):
    # One error, naming the input as typed with its control character shown.
    return rb'Error: no\\x1bsuch[^\n]*\n'


class CommandLayer(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix='cli-commands-')
        d = lambda *p: os.path.join(cls.data, *p)  # noqa: E731
        F.make_series(d('ref'), 3)
        F.write_analyze(d('vol'), F.phantom(3, 64, 64, seed=1))
        F.make_series(d('multi'), 3, prefix='a', series_uid='1.2.826.0.1.1')
        F.make_series(d('multi'), 2, prefix='b', series_uid='1.2.826.0.1.2', first_instance=101)
        vol, _ = B.phantom(32, field=B.ramp((32, 32, 32), 2, 0.15))
        F.write_analyze(d('ph'), vol)
        F.write_analyze(d('ph4d'), [vol, vol])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data, ignore_errors=True)

    def run_in_copy(self, name, args):
        """Runs the command in a fresh folder that links the inputs, so that
        outputs land there."""
        work = tempfile.mkdtemp(dir=self.data)
        for entry in os.listdir(self.data):
            if not os.path.isdir(os.path.join(self.data, entry)) or entry in ('ref', 'multi'):
                os.symlink(os.path.join(self.data, entry), os.path.join(work, entry))
        return subprocess.run([PROGRAMS[name]] + args, cwd=work, capture_output=True,
                              timeout=300)

    def check_lines(self, err):
        if not err:
            return
        self.assertTrue(err.endswith(b'\n'), err)
        self.assertFalse(err.startswith(b'\n'), err)
        self.assertNotIn(b'\n\n', err)
        self.assertIsNone(re.search(rb'[\x00-\x09\x0b\x0c\x0e-\x1f\x7f]', err), err)

    def test_table(self):
        q_warning = {
            'slicegraft': (['-q', '-s', '0', 'ref', 'vol.hdr'],
                           rb'Warning: -s 0: a maximum below 1 turns the scaling off\n'),
            'dcm2vol': (['-q', 'multi', 'out'], rb'Warning: [^\n]*\n(  [^\n]*\n)*'),
            'gfc': (['-q', '-a', '-s', 'ph4d.img'],
                    rb'Warning: ph4d\.img holds 2 frames: frame 1 is corrected\n'),
        }
        bad_number = {
            'slicegraft': (['-s', '12x'] + RUN['slicegraft'],
                           "-s takes a whole number from -2147483648 to 2147483647, not '12x'"),
            'gfc': (['-i', '12x'] + RUN['gfc'],
                    "-i takes a whole number from 0 to 2147483647, not '12x'"),
        }
        none = lambda _name: rb''  # noqa: E731
        # (what, arguments of each command, status, stdout, stderr); the
        # slicegraft runs that are not answered by --help or --version also
        # print the identification line first.
        rows = [
            ('help', lambda n: ['--help'], 0, help_text, none),
            ('help wins', lambda n: ['--foo', '--help'], 0, help_text, none),
            ('help with a value', lambda n: ['--help=x'], 0, help_text, none),
            ('version', lambda n: ['--version'], 0, version, none),
            ('version beside arguments', lambda n: RUN[n] + ['--version'], 0, version, none),
            ('unknown option', lambda n: ['--foo'] + RUN[n], 2, none,
             refusal('unknown option --foo')),
            ('unknown letter', lambda n: ['-k'] + RUN[n], 2, none, refusal('unknown option -k')),
            ('flag with a value', lambda n: ['--quiet=yes'] + RUN[n], 2, none,
             refusal('--quiet takes no value')),
            ('too many arguments', lambda n: EXTRA[n], 2, none,
             lambda n: refusal("too many arguments: 'extra' is one more than the "
                               f"{1 if n == 'gfc' else 2} the command takes")(n)),
            ('no argument', lambda n: [], 2, none, refusal('no argument given')),
            ('missing input', lambda n: MISSING[n], 1, none, missing_error),
            ('-q keeps errors', lambda n: ['-q'] + MISSING[n], 1, none, missing_error),
            ('bad number', lambda n: bad_number[n][0] if n in bad_number else None, 2, none,
             lambda n: F.refusal_text(bad_number[n][1], n, SYNOPSIS[n])),
            ('-q keeps warnings and the summary', lambda n: q_warning[n][0], 0, None,
             lambda n: q_warning[n][1]),
            ('a run', lambda n: RUN[n], 0, None, None),
        ]
        for what, args_of, status, out_of, err_of in rows:
            for name in PROGRAMS:
                args = args_of(name)
                if args is None:
                    continue
                if what == 'no argument' and name == 'slicegraft':
                    continue  # its usage text of old, below
                with self.subTest(what=what, command=name):
                    p = self.run_in_copy(name, args)
                    desc = f'\nstdout: {p.stdout[-1500:]!r}\nstderr: {p.stderr[-1500:]!r}'
                    self.assertEqual(p.returncode, status, desc)
                    self.check_lines(p.stderr)
                    out = p.stdout
                    if name == 'slicegraft' and out_of not in (help_text, version):
                        m = re.match(ID_LINE, out)
                        self.assertTrue(m, desc)
                        out = out[m.end():]
                    if out_of is not None:
                        self.assertRegex(out, re.compile(rb'\A' + out_of(name) + rb'\Z', re.S))
                    elif status == 0:
                        self.assertTrue(out.endswith(b'\n'), desc)  # the summary
                    if err_of is not None:
                        self.assertRegex(p.stderr,
                                         re.compile(rb'\A' + err_of(name) + rb'\Z', re.S))

    def test_slicegraft_too_few_arguments_print_its_usage_text(self):
        p = self.run_in_copy('slicegraft', ['ref'])
        self.assertEqual(p.returncode, 2)
        self.assertRegex(p.stdout, re.compile(
            rb'\A' + ID_LINE + rb'\n4dfp -> DICOM\nUsage: slicegraft \[options\] '
            rb'<DICOM_dir> <analyze_root>\nOptions:\n(.*\n){9}\n\Z'))
        self.assertEqual(p.stderr, b'')


if __name__ == '__main__':
    unittest.main()
