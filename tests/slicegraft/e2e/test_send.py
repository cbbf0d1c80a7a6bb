"""slicegraft --send: the written series stored on a real archive (Debian's
Orthanc) and on DCMTK's storescp, with the faults a network brings: a
refused association, a closed port, a node that never answers or answers
a byte a second, a file the archive refuses, an association lost part-way
(once, for good, and with the receiver started again)."""

import io
import os
import re
import threading
import time
import unittest

import pydicom

import fixtures as F
from dicom_nodes import (LOOPBACK, DrippingNode, FlakyProxy, Orthanc, SilentListener,
                         StoreSCP, free_port)

STORED = re.compile(rb'Stored (\d+) of (\d+) files on (\S+)\n\Z')


def data_set_bytes(raw):
    """The data set of a DICOM file: what follows the file meta group, up
    to the Data Set Trailing Padding, which belongs to files only (an
    archive writes its own meta group, and a sender drops the padding)."""
    f = io.BytesIO(raw)
    pydicom.filereader.read_preamble(f, False)
    pydicom.filereader._read_file_meta_info(f)
    start = f.tell()
    ds = pydicom.dcmread(io.BytesIO(raw))
    end = len(raw)
    if (0xFFFC, 0xFFFC) in ds:
        # The padding is the data set's last element: cut at its header.
        tag = b'\xfc\xff\xfc\xff'
        end = raw.rindex(tag, start)
    return raw[start:end]


class SendCase(F.Case):
    """One Orthanc for the whole class; every test sends a series of its own."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = __import__('tempfile').mkdtemp(prefix='sg-send-')
        cls.orthanc = Orthanc(os.path.join(cls.scratch, 'orthanc'))
        cls.orthanc.start()

    @classmethod
    def tearDownClass(cls):
        cls.orthanc.stop()
        __import__('shutil').rmtree(cls.scratch, ignore_errors=True)

    def convert(self, slices, source='MR_small.dcm', edit=None, tag=''):
        """A reference series and a volume for it; returns the arguments
        of a conversion into out<tag>/."""
        F.make_series(self.path('ref' + tag), slices, source=source, edit=edit)
        signed = source.startswith('CT')
        n = 128 if signed else 64
        vol = F.phantom(slices, n, n, seed=slices, lo=-1000 if signed else 0, hi=2000)
        F.write_analyze(self.path('vol' + tag), vol)
        return ['-o', 'out' + tag, 'ref' + tag, f'vol{tag}.hdr']

    def written(self, tag=''):
        return [p for _, _, p, _ in F.read_output(self.path('out' + tag))]

    def closing(self, p):
        m = STORED.search(p.stdout)
        self.assertIsNotNone(m, self.describe(p))
        return int(m.group(1)), int(m.group(2)), m.group(3).decode()

    def in_orthanc(self, paths):
        """Which of the files' SOP Instance UIDs Orthanc holds."""
        held = self.orthanc.instances()
        uids = [pydicom.dcmread(p, stop_before_pixels=True).SOPInstanceUID for p in paths]
        return [u for u in uids if u in held]


class TestArchive(SendCase):

    def test_mr_and_ct_series_arrive_whole_and_unchanged(self):
        for source, slices in (('MR_small.dcm', 12), ('CT_small.dcm', 5)):
            with self.subTest(source=source):
                args = self.convert(slices, source, tag=source[:2])
                # The volume holds stored values (the CT's Rescale stays out).
                p = self.run_fail(['--no-rescale', '--send', self.orthanc.node] + args,
                                  status=0)
                self.assertEqual(self.closing(p), (slices, slices, self.orthanc.node))
                self.assertEqual(p.stderr.count(b'\rSending file '), slices)
                self.assertNotIn(b'Error', p.stderr)
                self.assertNotIn(b'Warning', p.stderr)
                files = self.written(source[:2])
                self.assertEqual(len(files), slices, 'the written files stay')
                held = self.orthanc.instances()
                for path in files:
                    with open(path, 'rb') as f:
                        raw = f.read()
                    uid = pydicom.dcmread(io.BytesIO(raw)).SOPInstanceUID
                    self.assertIn(uid, held)
                    stored = self.orthanc.file(held[uid])
                    self.assertEqual(data_set_bytes(stored), data_set_bytes(raw),
                                     os.path.basename(path))

    def test_result_objects_arrive_unchanged(self):
        """The one object of --seg, --pmap and --rtstruct is stored like a
        series."""
        F.make_series(self.path('ref'), 4)
        labels = (F.phantom(4, 64, 64, seed=4, lo=0, hi=3) // 1).astype('uint8')
        F.write_analyze(self.path('lab'), labels)
        F.write_analyze(self.path('map'), labels.astype('float32') / 8)
        for option, volume in (('--seg', 'lab.hdr'), ('--pmap', 'map.hdr'),
                               ('--rtstruct', 'lab.hdr')):
            with self.subTest(option=option):
                out = 'out' + option
                p = self.run_fail([option, '--send', self.orthanc.node, '-o', out,
                                   'ref', volume], status=0)
                self.assertEqual(self.closing(p), (1, 1, self.orthanc.node))
                files = [os.path.join(self.path(out), n) for n in os.listdir(self.path(out))]
                self.assertEqual(len(files), 1)
                with open(files[0], 'rb') as f:
                    raw = f.read()
                held = self.orthanc.instances()
                uid = pydicom.dcmread(io.BytesIO(raw)).SOPInstanceUID
                self.assertIn(uid, held)
                self.assertEqual(data_set_bytes(self.orthanc.file(held[uid])),
                                 data_set_bytes(raw))

    def test_quiet_send_only_removes_the_files_once_all_are_stored(self):
        args = self.convert(4)
        # The node as a dicom:// URL, as the archive would name it.
        p = self.run_fail(['-q', '--send-only', '--send', 'dicom://' + self.orthanc.node] + args,
                          status=0)
        self.assertEqual(self.closing(p)[:2], (4, 4))
        self.assertNotIn(b'Sending', p.stderr)
        self.assertIn(b'Removed the 4 stored files from out and the folder\n', p.stdout)
        self.assertFalse(os.path.exists(self.path('out')))
        uid = re.search(rb'Series Instance UID: (\S+)', p.stdout).group(1).decode()
        series = [s for s in self.orthanc.get('/series')
                  if self.orthanc.get(f'/series/{s}')['MainDicomTags']['SeriesInstanceUID'] == uid]
        self.assertEqual(len(series), 1)
        self.assertEqual(len(self.orthanc.get(f'/series/{series[0]}')['Instances']), 4)

    def test_permanent_rejection_is_shown_and_not_retried(self):
        """Orthanc rejects a called AE title that is not its own and a
        calling AE title it does not know, as permanent: the node's reason
        is shown, and no second association is tried."""
        wrong = f'WRONG@{LOOPBACK}:{self.orthanc.dicom_port}'
        cases = [(wrong, [], 'Called AE Title Not Recognized'),
                 (self.orthanc.node, ['--calling-aet', 'STRANGER'],
                  'Calling AE Title Not Recognized')]
        for node, extra, why in cases:
            with self.subTest(why=why):
                tag = why.split()[0]
                args = self.convert(3, tag=tag)
                p = self.run_fail(['--send-only', '--send', node] + extra + args)
                self.assertEqual(self.closing(p), (0, 3, node))
                err = p.stderr.decode()
                self.assertIn('Error: 3 of 3 files were not stored on ' + node +
                              ': association refused (Result: Rejected Permanent, '
                              'Source: Service User, Reason: ' + why + ')', err)
                self.assertNotIn('new association', err)
                files = self.written(tag)
                self.assertEqual(len(files), 3, 'every written file stays, also with --send-only')
                for path in files:
                    self.assertIn(path.replace(self.tmp + '/', ''), err)
                self.assertEqual(self.in_orthanc(files), [])

    def test_a_file_the_archive_refuses_is_tried_again_and_listed(self):
        # Orthanc answers "out of resources" (0xA700) for an instance
        # without a Study Instance UID; slicegraft passes the reference's
        # header through, so the third file has none.
        def drop_study(ds, s):
            if s.instance == 3:
                del ds.StudyInstanceUID
        args = self.convert(5, edit=drop_study)
        p = self.run_fail(['--send', self.orthanc.node] + args)
        self.assertEqual(self.closing(p)[:2], (4, 5))
        err = p.stderr.decode()
        self.assertIn('left 1 file not stored (1 of 5 files refused by the node)', err)
        self.assertIn('sending it again on a new association', err)
        files = self.written()
        refused = [f for f in files
                   if 'StudyInstanceUID' not in pydicom.dcmread(f, stop_before_pixels=True)]
        self.assertEqual(len(refused), 1)
        listed = err.split('not stored:')[-1].strip().splitlines()
        self.assertEqual(len(listed), 1)
        self.assertIn(os.path.basename(refused[0]) + ': refused by the node, status 0xA700 '
                      '(failure)', listed[0])
        self.assertEqual(len(self.in_orthanc(files)), 4)
        self.assertEqual(len(self.written()), 5)

    def test_association_lost_part_way_then_the_rest_goes_on_a_new_one(self):
        args = self.convert(8)
        # About three files' worth of bytes pass on the first connection.
        with FlakyProxy(self.orthanc.dicom_port, cut_after=30000) as proxy:
            p = self.run_fail(['--send', proxy.node] + args, status=0)
            self.assertEqual(proxy.accepted, 2)
        self.assertEqual(self.closing(p)[:2], (8, 8))
        err = p.stderr.decode()
        m = re.search(r'left (\d+) files? not stored \(association lost after (\d+) of 8 '
                      r'files: ', err)
        self.assertIsNotNone(m, err)
        self.assertEqual(int(m.group(1)), 8 - int(m.group(2)))
        self.assertGreater(int(m.group(1)), 0)
        self.assertEqual(len(self.in_orthanc(self.written())), 8)

    def test_answer_dripping_a_byte_a_second_is_cut_at_the_timeout(self):
        """The node's acceptance comes whole, its answer to the first file
        a byte a second: the wait ends at the timeout, and a node that had
        its time is not tried again."""
        args = self.convert(4)
        with FlakyProxy(self.orthanc.dicom_port, drip=True) as proxy:
            start = time.monotonic()
            p = self.run_fail(['--send-timeout', '2', '--send', proxy.node] + args)
            took = time.monotonic() - start
            self.assertEqual(proxy.accepted, 1)
        self.assertLess(took, 6 + 2, 'about three times the timeout at most')
        self.assertIn(b'no answer within 2 seconds', p.stderr)
        self.assertNotIn(b'new association', p.stderr)
        self.assertEqual(self.closing(p)[:2], (0, 4))


class TestOtherNodes(F.Case):

    def setUp(self):
        super().setUp()
        F.make_series(self.path('ref'), 8)
        F.write_analyze(self.path('vol'), F.phantom(8, 64, 64, seed=5))
        self.args = ['-o', 'out', 'ref', 'vol.hdr']

    def written(self):
        return [p for _, _, p, _ in F.read_output(self.path('out'))]

    def test_closed_port(self):
        node = f'ARCHIVE@{LOOPBACK}:{free_port()}'
        p = self.run_fail(['--send-only', '--send', node] + self.args)
        self.assertTrue(p.stdout.endswith(f'Stored 0 of 8 files on {node}\n'.encode()))
        err = p.stderr.decode()
        self.assertIn('Connection refused', err)
        self.assertIn('left 8 files not stored', err)
        self.assertEqual(len(self.written()), 8)

    def test_node_that_never_answers_or_drips_ends_at_the_timeout(self):
        """A node silent after the connection, and one that answers one byte
        a second: each wait ends within the timeout, and a node that had its
        time is not tried again."""
        for node_type in (SilentListener, DrippingNode):
            with self.subTest(node=node_type.__name__), node_type() as node:
                start = time.monotonic()
                p = self.run_fail(['--send-timeout', '2', '--send', node.node] + self.args)
                took = time.monotonic() - start
                self.assertEqual(node.accepted, 1)
                self.assertLess(took, 6 + 2, 'about three times the timeout at most')
                self.assertIn(b'no answer within 2 seconds', p.stderr)
                self.assertNotIn(b'new association', p.stderr)
                self.assertTrue(p.stdout.endswith(
                    f'Stored 0 of 8 files on {node.node}\n'.encode()))

    def test_receiver_started_again_gets_the_rest_after_the_pause(self):
        """storescp dies at the third file and is started again on its port
        at once: the pause before the next association lets it come up, and
        the files not answered go there."""
        restarted, done = {}, threading.Event()
        with StoreSCP(self.path('scp1'), die_after=3) as first:

            def restart():
                # The node lives in this thread until the run is over: a
                # node's process ends with the thread that started it.
                while first.alive() and not done.is_set():
                    time.sleep(0.02)
                try:
                    with StoreSCP(self.path('scp2'), port=first.port) as scp:
                        restarted['files'] = scp.files
                        done.wait(60)
                        restarted['received'] = scp.files()
                except RuntimeError as e:
                    restarted['error'] = str(e)

            watcher = threading.Thread(target=restart, daemon=True)
            watcher.start()
            try:
                p = self.run_fail(['--send', first.node] + self.args, status=0)
            finally:
                done.set()
                watcher.join(timeout=30)
        self.assertNotIn('error', restarted)
        err = p.stderr.decode()
        m = re.search(r'Association 1 with \S+ left (\d) files not stored \(association lost '
                      r'after (\d) of 8', err)
        self.assertIsNotNone(m, err)
        self.assertTrue(p.stdout.endswith(f'Stored 8 of 8 files on {first.node}\n'.encode()))
        second = {pydicom.dcmread(f, stop_before_pixels=True).SOPInstanceUID
                  for f in restarted['received']}
        self.assertEqual(len(second), int(m.group(1)))

    def test_receiver_killed_part_way_nothing_unanswered_is_claimed(self):
        with StoreSCP(self.path('scp'), die_after=3) as scp:
            p = self.run_fail(['--send', scp.node, '--calling-aet', 'MY_AET'] + self.args)
            self.assertFalse(scp.alive())
            received = {pydicom.dcmread(f, stop_before_pixels=True).SOPInstanceUID
                        for f in scp.files()}
        err = p.stderr.decode()
        m = re.search(r'association lost after (\d) of 8 files', err)
        self.assertIsNotNone(m, err)
        answered = int(m.group(1))
        # The retries find the receiver gone (refused, or aborted while it dies).
        self.assertRegex(err, r'Error: \d of 8 files were not stored on \S+: '
                              r'(TCP Initialization Error: Connection refused|Peer aborted)')
        self.assertTrue(p.stdout.endswith(
            f'Stored {answered} of 8 files on {scp.node}\n'.encode()))
        listed = err.split('not stored:')[-1].strip().splitlines()
        self.assertEqual(len(listed), 8 - answered)
        files = self.written()
        self.assertEqual(len(files), 8)
        claimed = [f for f in files if not any(os.path.basename(f) in line for line in listed)]
        self.assertEqual(len(claimed), answered)
        for f in claimed:
            self.assertIn(pydicom.dcmread(f, stop_before_pixels=True).SOPInstanceUID, received)
        # The receiver died on the third file: at most that one arrived
        # without an answer, and it is not claimed.
        self.assertIn(len(received), (answered, answered + 1))
        self.assertLessEqual(answered, 3)

    def test_converted_where_the_node_takes_only_implicit_little_endian(self):
        # A big-endian reference gives big-endian files; the node accepts
        # Implicit VR Little Endian only, the fall-back proposed for them.
        F.make_series(self.path('ref2'), 3, source='MR_small_bigendian.dcm')
        F.write_analyze(self.path('vol2'), F.phantom(3, 64, 64, seed=6))
        with StoreSCP(self.path('scp'), options=['+xi']) as scp:
            self.run_fail(['--send', scp.node, '-o', 'out2', 'ref2', 'vol2.hdr'], status=0)
            received = {}
            for f in scp.files():
                ds = pydicom.dcmread(f)
                received[ds.SOPInstanceUID] = ds
        written = [pydicom.dcmread(p) for _, _, p, _ in F.read_output(self.path('out2'))]
        self.assertEqual(len(received), 3)
        for w in written:
            self.assertEqual(w.file_meta.TransferSyntaxUID, pydicom.uid.ExplicitVRBigEndian)
            r = received[w.SOPInstanceUID]
            self.assertEqual(r.file_meta.TransferSyntaxUID, pydicom.uid.ImplicitVRLittleEndian)
            self.assertTrue((r.pixel_array == w.pixel_array).all())
            self.assertEqual(r.SeriesInstanceUID, w.SeriesInstanceUID)

    def test_refused_option_values(self):
        cases = [
            (['--send', 'ORTHANC'], '--send ORTHANC: expected AET@host:port'),
            (['--send', 'ORTHANC@localhost'], 'expected AET@host:port'),
            (['--send', 'dicoms://ORTHANC@localhost:2762'],
             'only dicom:// URLs are taken (C-STORE over plain TCP), not dicoms://'),
            (['--send', 'http://localhost:8042/dicom-web'], 'not http://'),
            (['--send', '@localhost:104'], 'an AE title has 1 to 16 characters'),
            (['--send', 'A' * 17 + '@localhost:104'], 'an AE title has 1 to 16 characters'),
            (['--send', '   @localhost:104'], 'only spaces'),
            (['--send', 'A\\B@localhost:104'], 'backslash'),
            (['--send', 'P\u00c4CS@localhost:104'], 'printable ASCII'),
            (['--send', 'O@' + 'h' * 245 + ':104'],
             'the host and port, as host:port, must be at most 63 characters (249 given)'),
            (['--send', 'O@' + 'h' * 58 + ':11112'], 'at most 63 characters (64 given)'),
            (['--send', 'ORTHANC@:104'], 'the host must be'),
            (['--send', 'ORTHANC@local host:104'], 'the host must be'),
            (['--send', 'ORTHANC@localhost:0'], 'the port must be a whole number from 1 to 65535'),
            (['--send', 'ORTHANC@localhost:65536'], 'the port must be'),
            (['--send', 'ORTHANC@localhost:+104'], 'the port must be'),
            (['--send', 'O@h:1', '--calling-aet', 'X' * 17], '--calling-aet ' + 'X' * 17),
            (['--send', 'O@h:1', '--send-timeout', '0'],
             "--send-timeout takes a whole number of seconds from 1 to 86400, not '0'"),
            (['--send', 'O@h:1', '--send-timeout', '2s'], "not '2s'"),
            (['--send-only'], '--send-only needs --send'),
            (['--send'], '--send needs a value'),
            (['--send', 'O@h:1', '--send-timeout'], '--send-timeout needs a value'),
            (['--calling-aet', 'ME'], '--calling-aet needs --send'),
            (['--send', 'O@' + 'h' * 300 + ':1'], 'The value of --send is longer than 255'),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra[:2]):
                last = extra[-1].startswith('--') and len(extra) % 2 == 1
                p = self.run_fail((self.args + extra) if last else (extra + self.args),
                                  status=2)
                self.assertIn(b'Error: ', p.stderr)
                self.assertIn(message.encode(), p.stderr)
                self.assertFalse(os.path.exists(self.path('out')), 'nothing is written')


if __name__ == '__main__':
    unittest.main()
