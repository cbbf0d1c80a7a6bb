"""Fixtures for running gfc end to end: the brain and phantom volumes of
python/brain_data.py and the command under test."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'python'))

import brain_data as B  # noqa: E402,F401

# Path of the command under test, handed in by CMake (or by the caller).
GFC = os.environ.get('GFC', '')


def run(*args, cwd, timeout=300):
    """Runs gfc with args in cwd; returns the completed process."""
    proc, _, _ = B.run_gfc(GFC, [str(a) for a in args], cwd=cwd,
                           timeout=timeout)
    return proc


class Scratch:
    """A temporary folder for one test class."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix='gfc-e2e-')
        self.path = self._dir.name

    def __truediv__(self, name):
        return os.path.join(self.path, name)

    def cleanup(self):
        self._dir.cleanup()
