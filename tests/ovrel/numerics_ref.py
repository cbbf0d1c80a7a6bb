"""Reference results from numpy/scipy for the volume statistics and toolkit
tests.

  numerics_ref.py DIR OP ARGS...

reads its inputs from DIR/in0.f64, DIR/in1.f64, ... (little-endian float64;
volumes in storage order, x fastest) and writes the result to DIR/out.f64.
Volume shapes are given as NX NY NZ.
"""
import sys

import numpy as np


def load(d, k):
    return np.fromfile("%s/in%d.f64" % (d, k), dtype="<f8")


def volume(d, k, nx, ny, nz):
    # Storage order x fastest is C order of shape (nz, ny, nx).
    return load(d, k).reshape(nz, ny, nx)


def bin_edges(v, bins):
    # Bin 1 centred on the minimum, the last on the maximum.
    lo, hi = v.min(), v.max()
    if hi == lo or bins == 1:
        return lo - 1.0 + 2.0 * np.arange(bins + 1)
    w = (hi - lo) / (bins - 1)
    return lo - 0.5 * w + w * np.arange(bins + 1)


def hist(v, bins):
    return np.histogram(v, bins=bin_edges(v, bins))[0].astype(float)


def joint(a, b, bins):
    return np.histogram2d(a, b, bins=[bin_edges(a, bins),
                                      bin_edges(b, bins)])[0]


def entropy(h):
    p = h / h.sum()
    return -(p * np.log(p + 1e-14)).sum()


def windowed_mean(line, r):
    n = len(line)
    return np.array([line[max(0, i - r):min(n, i + r + 1)].mean()
                     for i in range(n)])


# The integrands of the quadrature test, by name.
FUNCS = {
    "cube": lambda x: x ** 3,
    "gauss": lambda x: np.exp(-x * x),
    "sin": np.sin,
    "sqrt": np.sqrt,
}


def scipy(name):
    # scipy is imported only by the operations that need it: its start-up
    # time is most of a call.
    import importlib
    return importlib.import_module("scipy." + name)


def main():
    d, op, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    ints = [int(a) for a in args if a.lstrip("-").isdigit()]
    if op == "corrcoef":
        out = [np.corrcoef(load(d, 0), load(d, 1))[0, 1]]
    elif op == "hist":
        out = hist(load(d, 0), ints[0])
    elif op == "jointhist":
        out = joint(load(d, 0), load(d, 1), ints[0]).ravel()
    elif op == "nmi":
        a, b, bins = load(d, 0), load(d, 1), ints[0]
        out = [(entropy(hist(a, bins)) + entropy(hist(b, bins))) /
               entropy(joint(a, b, bins))]
    elif op == "maskstats":
        v, mask, w = load(d, 0), load(d, 1), load(d, 2)
        labels = load(d, 3)
        rows = [[], [], []]
        for lab in labels:
            sel = mask == lab
            ws, vs = w[sel], v[sel]
            mean = (ws * vs).sum() / ws.sum()
            q = (ws * vs * vs).sum()
            rows[0].append(mean)
            rows[1].append(np.sqrt((q - ws.sum() * mean * mean) /
                                   (ws.sum() - 1)))
            rows[2].append(ws.sum())
        total = sum(rows[2])
        rows[2] = [x / total for x in rows[2]]
        out = np.array(rows).ravel()
    elif op == "rangestats":
        v, bounds = load(d, 0), load(d, 1).reshape(-1, 2)
        taken = np.zeros(len(v), dtype=bool)
        rows = [[], [], []]
        for lo, hi in bounds:
            sel = (v > lo) & (v <= hi) & ~taken
            taken |= sel
            rows[0].append(v[sel].mean())
            rows[1].append(v[sel].var(ddof=1))
            rows[2].append(sel.sum())
        total = sum(rows[2])
        rows[2] = [x / total for x in rows[2]]
        out = np.array(rows).ravel()
    elif op == "fftn":
        f = np.fft.fftn(volume(d, 0, *ints[:3]))
        out = np.concatenate([f.real.ravel(), f.imag.ravel()])
    elif op == "correlate3":
        v, k = volume(d, 0, *ints[:3]), load(d, 1)
        for axis in (2, 1, 0):
            v = scipy("ndimage").correlate1d(v, k, axis=axis,
                                             mode="nearest")
        out = v.ravel()
    elif op == "correlate1":
        out = scipy("ndimage").correlate1d(load(d, 0), load(d, 1),
                                           mode="nearest")
    elif op == "box":
        v, r = volume(d, 0, *ints[:3]), ints[3]
        for axis in (2, 1, 0):
            v = np.apply_along_axis(windowed_mean, axis, v, r)
        out = v.ravel()
    elif op == "gradient":
        v = volume(d, 0, *ints[:3])
        g = np.zeros_like(v)
        for axis in range(3):
            p = np.pad(v, [(1, 1) if a == axis else (0, 0) for a in range(3)],
                       mode="edge")
            ahead = np.take(p, range(2, p.shape[axis]), axis=axis)
            behind = np.take(p, range(0, p.shape[axis] - 2), axis=axis)
            g += (0.5 * (ahead - behind)) ** 2
        out = np.sqrt(g).ravel()
    elif op == "dt":
        f = load(d, 0)
        q = np.arange(len(f))
        out = ((q[:, None] - q[None, :]) ** 2 + f[None, :]).min(axis=1)
    elif op == "polyfit":
        out = np.polyfit(load(d, 0), load(d, 1), ints[0])[::-1]
    elif op == "cspline":
        y = load(d, 0)
        x0, x1, m = float(args[0]), float(args[1]), int(args[2])
        x = np.linspace(x0, x1, len(y))
        if x1 < x0:  # scipy wants increasing abscissae
            x, y = x[::-1], y[::-1]
        s = scipy("interpolate").CubicSpline(x, y, bc_type="natural")
        out = s(np.linspace(x0, x1, m))
    elif op == "quad":
        f = FUNCS[args[0]]
        out = [scipy("integrate").quad(f, float(args[1]), float(args[2]),
                              epsabs=1e-13, epsrel=1e-13)[0]]
    elif op == "jv":
        out = scipy("special").jv(int(args[0]), load(d, 0))
    else:
        sys.exit("unknown operation " + op)
    np.asarray(out, dtype="<f8").tofile(d + "/out.f64")


if __name__ == "__main__":
    main()
