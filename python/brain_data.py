"""Real and synthetic brain volumes for the gain field correction, the known
gain fields that bias them, and the measures that judge a correction.

The real volumes are the T1-weighted templates of Debian's mricron-data
(ch2: with skull, ch2bet: skull-stripped; 181 x 217 x 181, 1 mm).  Volumes
are numpy arrays indexed [z, y, x], as the project's volume files store
them; files are written with python/slicegraft_data.py.

Imported by the gfc end-to-end tests, the picture script and the benchmark.
"""

import os
import subprocess
import time

import nibabel
import numpy as np

import slicegraft_data as F

TEMPLATES = '/usr/share/mricron/templates'

# Output names of gfc after the input's root.
SUFFIX = {'corrected': 'gfc', 'labels': 'seg', 'gain': 'bias', 'em': 'em',
          'iter': 'seg_iter'}
CLASSES = {1: 'BG', 2: 'CSF', 3: 'GM', 4: 'WM'}


def template(name):
    """ch2 or ch2bet as float32 [z, y, x]."""
    img = nibabel.load(os.path.join(TEMPLATES, name + '.nii.gz'))
    return np.ascontiguousarray(np.asarray(img.dataobj, dtype=np.float32).T)


# ---------------------------------------------------------------------------
# Known gain fields, 1 meaning no change


def ramp(shape, axis, amplitude=0.2):
    """1 - amplitude ... 1 + amplitude linearly along axis (0 z, 1 y, 2 x)."""
    n = shape[axis]
    t = np.linspace(-1.0, 1.0, n)
    view = [1, 1, 1]
    view[axis] = n
    return np.broadcast_to(1.0 + amplitude * t.reshape(view), shape).astype(
        np.float32)


def smooth_field(shape, peak_to_peak=0.3, seed=3):
    """A smooth 3-D field: a few broad Gaussian bumps and dips, scaled to the
    given peak-to-peak variation around 1."""
    rng = np.random.default_rng(seed)
    z, y, x = [np.linspace(-1.0, 1.0, n) for n in shape]
    Z, Y, X = np.meshgrid(z, y, x, indexing='ij')
    f = np.zeros(shape)
    for _ in range(4):
        c = rng.uniform(-0.6, 0.6, 3)
        s = rng.uniform(0.5, 0.9)
        sign = rng.choice([-1.0, 1.0])
        f += sign * np.exp(-((Z - c[0])**2 + (Y - c[1])**2 + (X - c[2])**2)
                           / (2 * s * s))
    f = (f - f.min()) / (f.max() - f.min())
    return (1.0 + peak_to_peak * (f - 0.5)).astype(np.float32)


# ---------------------------------------------------------------------------
# Synthetic phantom


def phantom(n=48, field=None, noise=3.0, seed=1):
    """Nested ellipsoids: background 0, CSF 30, GM 70, WM 110, with Gaussian
    noise (clipped at 0) and an optional gain field.  Returns the volume and
    its true labels (1 ... 4)."""
    rng = np.random.default_rng(seed)
    shape = (n, n, n)
    z, y, x = [np.linspace(-1.0, 1.0, k) for k in shape]
    Z, Y, X = np.meshgrid(z, y, x, indexing='ij')
    r = np.sqrt((X / 0.9)**2 + (Y / 0.8)**2 + (Z / 0.7)**2)
    labels = np.ones(shape, np.int16)
    labels[r < 0.95] = 2
    labels[r < 0.8] = 3
    labels[r < 0.55] = 4
    value = np.array([0, 0, 30, 70, 110], np.float64)[labels]
    value = value + rng.normal(0, noise, shape) * (labels > 1)
    if field is not None:
        value = value * field
    return np.clip(value, 0, None).astype(np.float32), labels


# ---------------------------------------------------------------------------
# Files and running gfc


def write(root, volume, analyze):
    """root.hdr/.img (ANALYZE) or root.4dfp.ifh/.img; returns the name to
    pass to gfc."""
    if analyze:
        F.write_analyze(root, volume)
        return root + '.img'
    F.write_4dfp(root, volume)
    return root + '.4dfp.img'


def read(root, suffix, analyze):
    """An output of gfc as float64 [z, y, x]."""
    name = f'{root}_{suffix}'
    if analyze:
        img = nibabel.load(name + '.img')
        return np.asarray(img.dataobj, dtype=np.float64).reshape(img.shape[:3]).T
    with open(name + '.4dfp.ifh') as f:
        text = f.read()
    size = [int(line.split(':=')[1]) for line in text.splitlines()
            if line.startswith('matrix size [') and line[13] in '123']
    big = 'bigendian' in text
    data = np.fromfile(name + '.4dfp.img', dtype=('>' if big else '<') + 'f4')
    return data.reshape(size[2], size[1], size[0]).astype(np.float64)


def run_gfc(exe, args, cwd=None, timeout=600):
    """Runs exe with the argument list args; returns (completed process,
    wall seconds, peak resident kilobytes of the child).  The child's CPU
    seconds (user + system) are in the process's cpu_seconds."""
    t0 = time.monotonic()
    proc = subprocess.run(['/usr/bin/time', '-f', '%M %U %S', exe, *args],
                          capture_output=True, text=True, cwd=cwd,
                          timeout=timeout)
    wall = time.monotonic() - t0
    peak = None
    proc.cpu_seconds = None
    lines = proc.stderr.splitlines()
    last = lines[-1].split() if lines else []
    if len(last) == 3 and last[0].isdigit():
        lines.pop()
        peak = int(last[0])
        proc.cpu_seconds = float(last[1]) + float(last[2])
    if lines and lines[-1].startswith('Command exited with non-zero status'):
        lines.pop()
    proc.stderr = '\n'.join(lines)
    return proc, wall, peak


# ---------------------------------------------------------------------------
# Measures


def correlation(a, b, mask):
    a = np.asarray(a, np.float64)[mask]
    b = np.asarray(b, np.float64)[mask]
    a = a - a.mean()
    b = b - b.mean()
    den = np.sqrt((a * a).sum() * (b * b).sum())
    return float((a * b).sum() / den) if den > 0 else 0.0


def cv(values, mask):
    v = np.asarray(values, np.float64)[mask]
    return float(v.std() / v.mean())


def dice(a, b, label, mask):
    x = (a == label) & mask
    y = (b == label) & mask
    total = x.sum() + y.sum()
    return float(2.0 * (x & y).sum() / total) if total else 1.0
