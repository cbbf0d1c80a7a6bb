"""Independent ANALYZE 7.5 reader/writer for the volume tests, on nibabel.

  make ROOT DTYPE ENDIAN NX NY NZ NT
      writes ROOT.hdr/ROOT.img with nibabel (ENDIAN '<' or '>') holding a
      deterministic pattern of DTYPE values, and ROOT.expect with the same
      values as little-endian float64 in file order (x fastest).

  verify ROOT ENDIAN DTYPE NX NY NZ NT DX DY DZ
      loads ROOT.hdr/ROOT.img with nibabel and checks its byte order, header
      fields and every voxel against ROOT.expect.  Exit status 0 when all match.
"""
import sys

import nibabel as nib
import numpy as np


def pattern(dtype, n):
    i = np.arange(n, dtype=np.float64)
    if dtype == "uint8":
        return (np.arange(n) * 37 + 11) % 256
    if dtype == "int16":
        return (np.arange(n) * 7919) % 65536 - 32768
    if dtype == "int32":
        return np.arange(n) * 100003 - 5
    if dtype == "float32":
        return (i * 0.37 - 100.0).astype(np.float32)
    if dtype == "float64":
        return i * 0.37 - 100.0 + i * 1e-9
    raise SystemExit("unknown dtype " + dtype)


def make(root, dtype, endian, nx, ny, nz, nt):
    shape = (nx, ny, nz) if nt <= 1 else (nx, ny, nz, nt)
    n = nx * ny * nz * max(nt, 1)
    values = pattern(dtype, n).astype(dtype)
    data = values.reshape(shape, order="F")
    hdr = nib.AnalyzeHeader(endianness=endian)
    hdr.set_data_dtype(np.dtype(dtype))
    hdr.set_data_shape(shape)
    img = nib.AnalyzeImage(data, None, header=hdr)
    nib.save(img, root + ".img")
    values.astype("<f8").tofile(root + ".expect")


def fail(msg):
    print("verify: " + msg)
    sys.exit(1)


def verify(root, endian, dtype, nx, ny, nz, nt, dx, dy, dz):
    img = nib.load(root + ".hdr")
    # Header fields as stored, without nibabel's repairs (e.g. of zero pixdim).
    with open(root + ".hdr", "rb") as f:
        h = nib.AnalyzeHeader.from_fileobj(f, check=False)
    if h.endianness != endian:
        fail("byte order %s, expected %s" % (h.endianness, endian))
    dim = [int(v) for v in h["dim"]]
    if dim[:5] != [4, nx, ny, nz, nt]:
        fail("dim %s" % dim)
    codes = {"uint8": (2, 8), "int16": (4, 16), "float32": (16, 32), "float64": (64, 64)}
    if (int(h["datatype"]), int(h["bitpix"])) != codes[dtype]:
        fail("datatype %d bitpix %d" % (h["datatype"], h["bitpix"]))
    if int(h["sizeof_hdr"]) != 348 or int(h["extents"]) != 16384 or h["regular"] != b"r":
        fail("sizeof_hdr/extents/regular %s %s %s" % (h["sizeof_hdr"], h["extents"], h["regular"]))
    pix = [float(v) for v in h["pixdim"][1:4]]
    if pix != [float(np.float32(v)) for v in (dx, dy, dz)]:
        fail("pixdim %s" % pix)
    got = np.asarray(img.dataobj)
    if got.dtype.str[1:] != np.dtype(dtype).str[1:]:
        fail("data dtype %s" % got.dtype)
    expect = np.fromfile(root + ".expect", dtype="<f8")
    flat = got.ravel(order="F").astype(np.float64)
    if flat.shape != expect.shape or not np.array_equal(flat, expect):
        fail("voxel values differ")
    print("verify: ok")


def main(argv):
    if argv[1] == "make":
        make(argv[2], argv[3], argv[4], *[int(v) for v in argv[5:9]])
    elif argv[1] == "verify":
        verify(argv[2], argv[3], argv[4], *[int(v) for v in argv[5:9]],
               *[float(v) for v in argv[9:12]])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
