"""DICOM nodes on the loopback interface for tests: Debian's Orthanc as a
real archive, DCMTK's storescp as a receiver that can be stopped part-way,
and a listener that accepts connections and never answers.

Every node is a context manager: it starts on 127.0.0.1 on ports found free
at start, keeps its files in a folder given by the caller, and is stopped
(terminated, then killed) when the block ends, also when a test fails.
Every wait is bounded.
"""

import ctypes
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

LOOPBACK = '127.0.0.1'


def _detach_and_die_with_parent():
    """Run in the child before exec: a session of its own (so that it can be
    stopped as a group), and SIGKILL when the test process ends in any way,
    killed by a timeout included, so that no node is ever left running."""
    os.setsid()
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start_node(args, log_path, cwd=None):
    """Starts a node's process with its output appended to log_path."""
    with open(log_path, 'ab') as log:
        return subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                cwd=cwd, preexec_fn=_detach_and_die_with_parent)


def free_port():
    """A TCP port on the loopback interface that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=30.0):
    """Waits until something accepts connections on the port; False when
    the process ended first or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((LOOPBACK, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(proc, timeout=10.0):
    """Terminates the process (its whole process group), kills it when it
    does not end in time, and reaps it."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=timeout)


def node_text(aet, port):
    return f'{aet}@{LOOPBACK}:{port}'


class Orthanc:
    """Debian's Orthanc with a generated configuration.

    Its storage and index live in `folder`; it answers DICOM on a free port
    as `aet`, checks the called AE title (a wrong one is refused), and
    accepts C-STORE only from the AE titles in `peers` on 127.0.0.1.  Its
    REST API listens on another free port, for loopback clients only, without
    authentication.  `lua` is the text of a Lua script to load (Orthanc's
    ReceivedInstanceFilter, say).
    """

    def __init__(self, folder, aet='ORTHANC', peers=('SLICEGRAFT',), lua=None,
                 start_timeout=60.0, verbose=False):
        self.folder = folder
        self.aet = aet
        self.peers = list(peers)
        self.lua = lua
        self.start_timeout = start_timeout
        self.verbose = verbose
        self.proc = None
        self.dicom_port = self.http_port = None
        self.log_path = os.path.join(folder, 'orthanc.log')

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def node(self):
        return node_text(self.aet, self.dicom_port)

    def _config(self):
        modalities = {f'peer{k}': [aet, LOOPBACK, free_port()]
                      for k, aet in enumerate(self.peers)}
        config = {
            'Name': 'slicegraft-test',
            'StorageDirectory': os.path.join(self.folder, 'storage'),
            'IndexDirectory': os.path.join(self.folder, 'index'),
            'StorageCompression': False,
            'HttpServerEnabled': True,
            'HttpPort': self.http_port,
            'RemoteAccessAllowed': False,
            'AuthenticationEnabled': False,
            'SslEnabled': False,
            'DicomServerEnabled': True,
            'DicomAet': self.aet,
            'DicomPort': self.dicom_port,
            'DicomCheckCalledAet': True,
            'DicomCheckModalityHost': True,
            'DicomAlwaysAllowEcho': False,
            'DicomAlwaysAllowStore': False,
            'DicomModalities': modalities,
            'Plugins': [],
            'LuaScripts': [],
            'ConcurrentJobs': 1,
            'HttpThreadsCount': 4,
            'SaveJobs': False,
            'StableAge': 3600,
            # A test archive's files need not reach the disk before the
            # answer (Orthanc syncs each one by default).
            'SyncStorageArea': False,
        }
        if self.lua is not None:
            script = os.path.join(self.folder, 'filter.lua')
            with open(script, 'w') as f:
                f.write(self.lua)
            config['LuaScripts'] = [script]
        return config

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        # A port taken by someone else between the look-up and the start
        # makes Orthanc exit at once: then new ports are tried, a few times.
        for _ in range(3):
            self.dicom_port, self.http_port = free_port(), free_port()
            if self.dicom_port == self.http_port:
                continue
            path = os.path.join(self.folder, 'orthanc.json')
            with open(path, 'w') as f:
                json.dump(self._config(), f, indent=2)
            verbose = ['--verbose'] if self.verbose else []
            self.proc = start_node(['Orthanc'] + verbose + [path], self.log_path,
                                   cwd=self.folder)
            if self._wait_ready():
                return
            stop_process(self.proc)
        raise RuntimeError('Orthanc did not start:\n' + self.log())

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                self.get('/system')
                return wait_for_port(self.dicom_port, self.proc, timeout=5)
            except (OSError, urllib.error.URLError):
                time.sleep(0.1)
        return False

    def stop(self):
        stop_process(self.proc, timeout=20)

    def log(self):
        try:
            with open(self.log_path, errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    # REST API, on loopback only.

    def _url(self, path):
        return f'http://{LOOPBACK}:{self.http_port}{path}'

    def get_bytes(self, path):
        with urllib.request.urlopen(self._url(path), timeout=30) as r:
            return r.read()

    def get(self, path):
        return json.loads(self.get_bytes(path))

    def instances(self):
        """{SOP Instance UID: Orthanc identifier} of every stored instance."""
        out = {}
        for ident in self.get('/instances'):
            tags = self.get(f'/instances/{ident}/simplified-tags')
            out[tags['SOPInstanceUID']] = ident
        return out

    def file(self, ident):
        """The stored DICOM file of an instance, as Orthanc keeps it."""
        return self.get_bytes(f'/instances/{ident}/file')


class StoreSCP:
    """DCMTK's storescp on a free loopback port, storing into `folder`.

    With `port`, it listens on that port (a receiver started again where
    one was).  With `die_after`, storescp kills itself (SIGKILL) when the file with that
    number has arrived, before it answers that file: the sender sees the
    association lost, and the files before it were answered as stored.
    `options` are further storescp options (e.g. '+xi' to accept Implicit
    VR Little Endian only).
    """

    def __init__(self, folder, aet='STORESCP', die_after=None, options=(), port=None):
        self.folder = folder
        self.aet = aet
        self.die_after = die_after
        self.options = list(options)
        self.proc = None
        self.port = port
        self.fixed_port = port is not None
        self.log_path = folder.rstrip('/') + '.log'

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        for _ in range(3):
            if not self.fixed_port:
                self.port = free_port()
            args = ['storescp', '--aetitle', self.aet, '--output-directory', self.folder,
                    '--acse-timeout', '10', '--dimse-timeout', '10'] + self.options
            if self.die_after is not None:
                # Run at every file received, before the response is sent;
                # the shell's parent is storescp itself.
                count = (f'n=$(ls "{self.folder}" | wc -l); '
                         f'[ "$n" -ge {int(self.die_after)} ] && kill -9 $PPID; true')
                args += ['--exec-on-reception', count, '--exec-sync']
            args.append(str(self.port))
            self.proc = start_node(args, self.log_path)
            if wait_for_port(self.port, self.proc, timeout=20):
                return self
            stop_process(self.proc)
        raise RuntimeError('storescp did not start:\n' + self.log())

    def __exit__(self, *exc):
        stop_process(self.proc)
        return False

    @property
    def node(self):
        return node_text(self.aet, self.port)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def files(self):
        return sorted(os.path.join(self.folder, n) for n in os.listdir(self.folder))

    def log(self):
        try:
            with open(self.log_path, errors='replace') as f:
                return f.read()
        except OSError:
            return ''


class SilentListener:
    """Accepts TCP connections on a free loopback port and never answers:
    a DICOM node that hangs.  Counts the connections it accepted."""

    def __init__(self, aet='SILENT'):
        self.aet = aet
        self.accepted = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((LOOPBACK, 0))
        self.port = self._sock.getsockname()[1]
        self._held = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._sock.listen(8)
        self._sock.settimeout(0.1)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)
        for c in self._held:
            c.close()
        self._sock.close()
        return False

    @property
    def node(self):
        return node_text(self.aet, self.port)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            self._held.append(conn)
            self._answer(conn)

    def _answer(self, conn):
        """What the node does with a connection it accepted: nothing."""


class DrippingNode(SilentListener):
    """Accepts TCP connections and answers each with one byte a second (the
    start of an A-ASSOCIATE-AC that never ends): a node that is alive but
    never gets its answer out."""

    def _answer(self, conn):
        threading.Thread(target=self._drip, args=(conn,), daemon=True).start()

    def _drip(self, conn):
        # PDU type 2 (A-ASSOCIATE-AC), a reserved byte, then a length of
        # 1,000 and the bytes of the protocol version and so on, slowly.
        for byte in (b'\x02\x00\x00\x00\x03\xe8\x00\x01' + b'\x00' * 1000):
            if self._stop.wait(1.0):
                return
            try:
                conn.sendall(bytes([byte]))
            except OSError:
                return


class FlakyProxy:
    """Forwards loopback connections to a node on `target_port`, except the
    first: that one is cut (both sides closed) once `cut_after` bytes have
    come from the client, so that the sender loses its association part-way
    and its next association goes through.  With `drip`, the first
    connection's first piece of answer (the association's acceptance) passes
    at once and the rest one byte a second.  Counts the connections."""

    def __init__(self, target_port, cut_after=None, aet='ORTHANC', drip=False):
        self.target_port = target_port
        self.cut_after = cut_after
        self.drip = drip
        self.aet = aet
        self.accepted = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((LOOPBACK, 0))
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads = []
        self._conns = []

    def __enter__(self):
        self._sock.listen(8)
        self._sock.settimeout(0.1)
        t = threading.Thread(target=self._serve, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for c in self._conns:
            try:
                c.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=5)
        self._sock.close()
        return False

    @property
    def node(self):
        return node_text(self.aet, self.port)

    def _serve(self):
        while not self._stop.is_set():
            try:
                client, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            first = self.accepted == 1
            limit = self.cut_after if first else None
            drip = self.drip and first
            server = socket.create_connection((LOOPBACK, self.target_port), timeout=10)
            self._conns += [client, server]
            for src, dst, lim, dr in ((client, server, limit, False), (server, client, None, drip)):
                t = threading.Thread(target=self._pump, args=(src, dst, lim, dr, client, server),
                                     daemon=True)
                t.start()
                self._threads.append(t)

    def _pump(self, src, dst, limit, drip, client, server):
        passed = 0
        src.settimeout(0.2)
        while not self._stop.is_set():
            try:
                data = src.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            if limit is not None and passed + len(data) >= limit:
                break
            try:
                if drip and passed > 0:
                    for byte in data:
                        if self._stop.wait(1.0):
                            break
                        dst.sendall(bytes([byte]))
                else:
                    dst.sendall(data)
            except OSError:
                break
            passed += len(data)
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
