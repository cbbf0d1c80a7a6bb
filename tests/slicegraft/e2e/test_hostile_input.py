"""Hostile input, second round: DICOM-looking giants in the reference
folder, NIfTI files whose voxels or headers lie, slices whose positions are
no numbers, a Rescale Slope of 0 deep in the series and a reference that
stores fewer than 16 bits.  Every run ends promptly with its exit status and
message, writes nothing when it fails, and leaves the reference as it was."""

import gzip
import os
import re
import struct
import subprocess

import nibabel
import numpy as np
import pydicom

import fixtures as F

PROMPT = 60


def nifti1(path, data, offset=None, dims=None, datatype=None, scaling=None):
    """A NIfTI-1 file of data (x fastest) with header fields overwritten."""
    img = nibabel.Nifti1Image(data, np.eye(4), dtype=data.dtype)
    nibabel.save(img, path)
    opener = gzip.open if path.endswith('.gz') else open
    with opener(path, 'rb') as f:
        raw = bytearray(f.read())
    if offset is not None:
        raw[108:112] = struct.pack('<f', offset)
    if dims is not None:
        raw[40:56] = struct.pack('<8h', *(list(dims) + [1] * (8 - len(dims))))
    if datatype is not None:
        raw[70:72] = struct.pack('<h', datatype)
    if scaling is not None:
        raw[112:120] = struct.pack('<2f', *scaling)
    with opener(path, 'wb') as f:
        f.write(bytes(raw))


def volume(nx=64, ny=64, nz=3, value=100.0):
    return np.full((nx, ny, nz), value, np.float32)


class HostileInput(F.Case):

    def run_prompt(self, args):
        return F.run(args, cwd=self.tmp, timeout=PROMPT)

    def test_refused_inputs(self):
        """Each case fails with exit 1, its message naming the file and the
        problem, before any file is written."""

        def nan_offset():
            nifti1(self.path('v.nii'), volume(), offset=float('nan'))
            return 'v.nii', r'v\.nii: its vox_offset \(nan\) is not a byte offset'

        def negative_offset():
            nifti1(self.path('v.nii'), volume(), offset=-352.0)
            return 'v.nii', r'v\.nii: its vox_offset \(-352\)'

        def huge_offset():
            nifti1(self.path('v.nii'), volume(), offset=3e38)
            return 'v.nii', r'v\.nii: its vox_offset \(3\.\d+e\+38\)'

        def nifti2_offset():
            img = nibabel.Nifti2Image(volume(), np.eye(4))
            nibabel.save(img, self.path('v.nii'))
            with open(self.path('v.nii'), 'r+b') as f:
                f.seek(168)
                f.write(struct.pack('<q', -(1 << 62)))
            return 'v.nii', r'v\.nii: its vox_offset \(-4\.6\d+e\+18\)'

        def damaged_gzip():
            nifti1(self.path('v.nii.gz'),
                   F.phantom(3, 64, 64).transpose(2, 1, 0).copy())
            with open(self.path('v.nii.gz'), 'r+b') as f:
                size = os.fstat(f.fileno()).st_size
                f.seek(size // 2)
                byte = f.read(1)
                f.seek(size // 2)
                f.write(bytes([byte[0] ^ 0x10]))
            return 'v.nii.gz', r'v\.nii\.gz: the compressed data are damaged'

        def million_frames():
            # 20 M one-voxel frames (NIfTI-2) compress to some 20 KB.
            img = nibabel.Nifti2Image(np.zeros((1, 1, 1, 20_000_000), np.uint8),
                                      np.eye(4))
            nibabel.save(img, self.path('v.nii.gz'))
            return 'v.nii.gz', r'v\.nii\.gz: it holds 20000000 frames; at most 65535'

        def header_case(dims=None, datatype=None):
            def make():
                nifti1(self.path('v.nii'), volume(), dims=dims, datatype=datatype)
                return 'v.nii'
            return make

        def dim_count(n):
            def make():
                return header_case(dims=[n, 64, 64, 3])(), \
                    rf'v\.nii: its dimension count \(dim\[0\]\) is {n}, not 1 to 7'
            return make

        def negative_dim():
            return header_case(dims=[3, 64, -64, 3])(), \
                r'v\.nii: its size along dimension 2 \(dim\[2\]\) is -64'

        def datatype(code, name):
            def make():
                return header_case(datatype=code)(), \
                    rf'v\.nii: voxel type {code} \({name}\) is not supported'
            return make

        def infinite_intercept():
            nifti1(self.path('v.nii'), volume(), scaling=(2.0, float('-inf')))
            return 'v.nii', r'v\.nii: its scl_slope and scl_inter \(2, -inf\) are not finite'

        def empty_file():
            open(self.path('v.nii'), 'wb').close()
            return 'v.nii', r'v\.nii: the file is empty'

        def header_only():
            nifti1(self.path('v.nii'), volume())
            with open(self.path('v.nii'), 'r+b') as f:
                f.truncate(352)
            return 'v.nii', r'v\.nii: the image file is shorter than its header says'

        def cut_header():
            nifti1(self.path('v.nii'), volume())
            with open(self.path('v.nii'), 'r+b') as f:
                f.truncate(200)
            return 'v.nii', r'v\.nii: the header is cut short: 200 of 348 bytes'

        def link_loop():
            os.symlink('v.nii', self.path('v.nii'))
            # Named as missing by the command's own check of the volume name,
            # or by the reader.
            return 'v.nii', (r'v\.nii: (no such file|(cannot be opened: )?Too many levels '
                             r'of symbolic links)')

        def folder():
            os.mkdir(self.path('v.nii'))
            return 'v.nii', r'v\.nii: a folder, not a file'

        cases = [nan_offset, negative_offset, huge_offset, nifti2_offset,
                 damaged_gzip, million_frames, dim_count(0), dim_count(8),
                 negative_dim, datatype(1, 'BINARY'), datatype(999, 'unknown type'),
                 infinite_intercept, empty_file, header_only, cut_header, link_loop, folder]
        for make in cases:
            with self.subTest(case=make.__name__):
                self.setUp()
                ref = F.make_series(self.path('ref'), 3)
                hashes = ref.hashes()
                name, message = make()
                before = sorted(os.listdir(self.tmp))
                p = self.run_prompt(['--no-geometry', '-o', 'out', 'ref', name])
                self.assertEqual(p.returncode, 1, self.describe(p))
                self.assertRegex(p.stderr.decode(), '(^|\n)Error: ' + message,
                                 self.describe(p))
                self.assertEqual(sorted(os.listdir(self.tmp)), before, 'nothing written')
                self.assertEqual(ref.hashes(), hashes)

    def test_refused_series(self):
        """Slices whose Slice Location is no number, a slice cut short, a
        DICOM-looking giant of zeros after a valid start, and a Rescale
        Slope of 0 on the last slice with --rescale: refused before writing,
        naming the file."""

        def edit_slice(instance, **attrs):
            def edit(ds, s):
                if s.instance == instance:
                    for key, value in attrs.items():
                        setattr(ds, key, value)
            return edit

        def slice_file(ref, instance):
            return next(s.path for s in ref.slices if s.instance == instance)

        def text_location(ref):
            # pydicom writes no text as a DS: the NaN is made text in the file.
            path = slice_file(ref, 2)
            with open(path, 'rb') as f:
                raw = f.read()
            self.assertEqual(raw.count(b'NaN '), 1)
            with open(path, 'wb') as f:
                f.write(raw.replace(b'NaN ', b'abc '))

        def cut_short(ref):
            path = slice_file(ref, 3)
            with open(path, 'r+b') as f:
                f.truncate(os.path.getsize(path) - 5000)

        def zeros_after_a_valid_start(ref):
            # The meta header and a first element that a data set can begin
            # with, then 3 GB of zeros (sparse: nothing on disk).
            meta = struct.pack('<HH2sH', 2, 0x10, b'UI', 20) + b'1.2.840.10008.1.2.1\0'
            first = struct.pack('<HH2sH', 8, 5, b'CS', 10) + b'ISO_IR 100'
            with open(self.path('ref', 'giant.dcm'), 'wb') as f:
                f.write(bytes(128) + b'DICM' + meta + first)
                f.truncate(3 << 30)

        def nothing(ref):
            pass

        unreadable = r'{}: not a readable DICOM file \({}'
        cases = [
            ('NaN Slice Location', edit_slice(2, SliceLocation='NaN'), nothing, [],
             r'ref/im\d+\.dcm: Slice Location "NaN" is not a list of finite numbers'),
            ('text Slice Location', edit_slice(2, SliceLocation='NaN'), text_location, [],
             r'ref/im\d+\.dcm: Slice Location "abc" is not a list of finite numbers'),
            ('slice cut short', None, cut_short, [], unreadable.format(r'ref/im\d+\.dcm', '')),
            ('zeros after a valid start', None, zeros_after_a_valid_start, [],
             unreadable.format(r'ref/giant\.dcm',
                               'a run of zero bytes where data elements should be')),
            ('Rescale Slope 0', edit_slice(3, RescaleSlope='0'), nothing, ['--rescale'],
             r'Frame 1, slice \d \(ref/im\d+\.dcm\): Rescale Slope is 0, which maps every '
             r'stored value onto the intercept\n'),
        ]
        for name, edit, damage, args, message in cases:
            with self.subTest(case=name):
                self.setUp()
                ref = F.make_series(self.path('ref'), 3, source='CT_small.dcm', edit=edit)
                damage(ref)
                hashes = ref.hashes()
                F.write_analyze(self.path('vol'), F.phantom(3, 128, 128))
                before = sorted(os.listdir(self.tmp))
                p = self.run_prompt(args + ['-o', 'out', 'ref', 'vol.hdr'])
                self.assertEqual(p.returncode, 1, self.describe(p))
                self.assertRegex(p.stderr.decode(), '(^|\n)Error: ' + message,
                                 self.describe(p))
                self.assertEqual(sorted(os.listdir(self.tmp)), before, 'nothing written')
                self.assertEqual(ref.hashes(), hashes)

    def test_permissions(self):
        """A slice the user may not read and an output folder it may not
        write (the command runs as nobody when the tests run as root): each
        fails naming the file and the reason, and leaves nothing."""

        def unreadable_slice():
            path = next(s.path for s in ref.slices if s.instance == 2)
            os.chmod(path, 0)
            name = os.path.relpath(path, self.tmp)
            return rf'\nError: {re.escape(name)}: cannot be read: Permission denied\n'

        def read_only_output_folder():
            os.mkdir(self.path('out'), 0o555)
            return r'\nError: [^\n]*out/000_[0-9.]+\.dcm[^\n]*Permission denied[^\n]*\n$'

        for make in (unreadable_slice, read_only_output_folder):
            with self.subTest(case=make.__name__):
                self.setUp()
                prefix = F.unprivileged(self, self.tmp)
                ref = F.make_series(self.path('ref'), 3)
                F.write_analyze(self.path('vol'), F.phantom(3, 64, 64))
                hashes = ref.hashes()
                message = make()
                before = sorted(os.listdir(self.tmp))
                p = subprocess.run(prefix + [F.SLICEGRAFT, '-o', 'out', 'ref', 'vol.hdr'],
                                   cwd=self.tmp, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=PROMPT)
                self.assertEqual(p.returncode, 1, self.describe(p))
                self.assertRegex(p.stderr.decode(), message, self.describe(p))
                self.assertEqual(sorted(os.listdir(self.tmp)), before, 'nothing written')
                if os.path.isdir(self.path('out')):
                    self.assertEqual(os.listdir(self.path('out')), [], 'no partial file')
                for s in ref.slices:
                    os.chmod(s.path, 0o644)
                self.assertEqual(ref.hashes(), hashes)

    def test_dicom_looking_giants(self):
        """Sparse files of 3 GB with the preamble, "DICM" and one meta
        element, followed by zeros or by nothing else, are no slices: the
        run drops them at once and converts the series."""
        ref = F.make_series(self.path('ref'), 3)
        meta = struct.pack('<HH2sH', 2, 0x10, b'UI', 20) + b'1.2.840.10008.1.2.1\0'
        with open(self.path('ref', 'giant.dcm'), 'wb') as f:
            f.write(bytes(128) + b'DICM' + meta)
            f.truncate(3 << 30)
        with open(self.path('ref', 'meta_only.dcm'), 'wb') as f:
            f.write(bytes(128) + b'DICM' + meta)
        hashes = ref.hashes()
        vol = F.phantom(3, 64, 64)
        F.write_analyze(self.path('vol'), vol)
        p = self.run_prompt(['-o', 'out', 'ref', 'vol.hdr'])
        self.assertEqual(p.returncode, 0, self.describe(p))
        F.verify_output(self, self.path('out'), ref, [vol])
        self.assertEqual(ref.hashes(), hashes)

    def test_values_that_need_a_count(self):
        """NaN and infinite NIfTI voxels are counted and written as for
        ANALYZE (NaN as 0, infinities clamped); values beyond a 12-bit Bits
        Stored are clamped to it and counted, and Largest Image Pixel Value
        tells the written maximum."""
        ref = F.make_series(self.path('ref'), 3)
        data = volume(value=100.0)
        data[0, 0, 0] = np.nan
        data[1, 0, 0] = np.inf
        data[2, 0, 0] = -np.inf
        data[3, 0, 0] = np.nan
        nifti1(self.path('v.nii'), data)
        p = self.run_prompt(['--no-geometry', '-o', 'out', 'ref', 'v.nii'])
        self.assertEqual(p.returncode, 0, self.describe(p))
        self.assertIn(b'Warning: Frame 1: 2 voxels are not finite numbers and were '
                      b'written as 0', p.stderr)
        self.assertIn(b'Warning: Frame 1: 2 voxels mapped outside the pixel range '
                      b'were clamped', p.stderr)
        first = [ds for _, _, _, ds in F.read_output(self.path('out'))
                 if ds.InstanceNumber == next(s.instance for s in ref.slices
                                               if s.plane == 0)][0]
        px = first.pixel_array
        self.assertEqual([int(px[0, 0]), int(px[0, 1]), int(px[0, 2]), int(px[0, 3])],
                         [0, 32767, -32768, 0])

        def twelve_bits(ds, s):
            F.make_unsigned(ds, s)
            ds.BitsStored = 12
            ds.HighBit = 11
            arr = np.frombuffer(ds.PixelData, '<u2') & 0x0FFF
            ds.PixelData = arr.astype('<u2').tobytes()
            ds.SmallestImagePixelValue = 0
            ds.LargestImagePixelValue = int(arr.max())
            ds['SmallestImagePixelValue'].VR = 'US'
            ds['LargestImagePixelValue'].VR = 'US'
        self.setUp()
        ref = F.make_series(self.path('ref'), 3, edit=twelve_bits)
        hashes = ref.hashes()
        vol = F.phantom(3, 64, 64, lo=0.0, hi=5000.0)
        F.write_analyze(self.path('vol'), vol)
        p = self.run_prompt(['-o', 'out', 'ref', 'vol.hdr'])
        self.assertEqual(p.returncode, 0, self.describe(p))
        over = int(np.sum(np.floor(vol.astype(np.float64) + 0.5) > 4095))
        self.assertGreater(over, 0)
        self.assertIn(f'Warning: Frame 1: {over} voxels mapped outside the pixel range '
                      'were clamped'.encode(), p.stderr)
        for _, _, _, ds in F.read_output(self.path('out')):
            s = next(s for s in ref.slices if s.instance == ds.InstanceNumber)
            expect = np.clip(np.floor(vol[s.plane].astype(np.float64) + 0.5), 0, 4095)
            words = np.frombuffer(ds.PixelData, '<u2').reshape(64, 64)
            np.testing.assert_array_equal(words, expect)
            self.assertEqual(ds.LargestImagePixelValue, int(expect.max()))
            self.assertEqual(ds.SmallestImagePixelValue, int(expect.min()))
        self.assertEqual(ref.hashes(), hashes)


if __name__ == '__main__':
    F.unittest.main()
