"""slicegraft on compressed reference series: copies of the fixture series
stored by DCMTK's own tools (dcmcjpeg, dcmcjpls, dcmcrle, dcmconv) give the
pixels of the uncompressed run, in the reference's syntax when it is
lossless and uncompressed when it is lossy; the reference files stay as
they were."""

import os
import re
import subprocess
import unittest

import numpy as np
import pydicom

import fixtures as F

EXPLICIT_LE = '1.2.840.10008.1.2.1'


def twelve_bit(ds, _slice=None):
    """MR pixels as 12-bit unsigned values (what JPEG extended can hold)."""
    arr = np.clip(ds.pixel_array.astype(np.int32), 0, 4095).astype('<u2')
    ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 12, 11, 0
    for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue'):
        if tag in ds:
            del ds[tag]
    ds.PixelData = arr.tobytes()


def signed_twelve_bit(ds, _slice=None):
    """MR pixels as 12-bit signed values, negative ones sign-extended."""
    arr = np.clip(ds.pixel_array.astype(np.int32), 0, 2047) - 1000
    ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 12, 11, 1
    for tag in ('SmallestImagePixelValue', 'LargestImagePixelValue'):
        if tag in ds:
            del ds[tag]
    ds.PixelData = arr.astype('<i2').tobytes()


def jpeg_predictor(path):
    """The selection value of the first scan header of a JPEG file's first
    frame."""
    ds = pydicom.dcmread(path)
    frame = next(pydicom.encaps.generate_pixel_data_frame(ds.PixelData))
    at = frame.index(b'\xff\xda')
    return frame[at + 5 + 2 * frame[at + 4]]


# The fixture series: (name, make_series arguments).  The volumes span
# -1000 to 3000: the 12-bit series gets its extremes, clamped.
FIXTURES = [
    ('MR', dict(slices=5)),
    ('CT', dict(slices=4, source='CT_small.dcm')),
    ('MR dynamic', dict(slices=3, frames=2)),
    ('MR 12-bit signed', dict(slices=3, edit=signed_twelve_bit)),
]


class Compressed(F.Case):

    def make(self, name, kw):
        ref = F.make_series(self.path(name), descending=True, **kw)
        frames = ref.frames()
        nz = len(frames[0])
        ds = pydicom.dcmread(ref.slices[0].path)
        volumes = [F.phantom(nz, ds.Rows, ds.Columns, seed=f) for f in range(len(frames))]
        F.write_analyze(self.path(name), volumes[0] if len(volumes) == 1 else volumes)
        return ref

    def graft(self, ref_dir, volume, out):
        p = self.run_ok(['-o', out, ref_dir, volume])
        return p, {int(ds.InstanceNumber): (path, ds)
                   for _, _, path, ds in F.read_output(self.path(out))}

    def check_against_plain(self, plain, packed, ref, syntax_uid, lossy=False):
        """Every file of the run on the compressed series `ref` (packed) is
        the plain run's file with the compressed reference's headers, in
        syntax_uid, its pixels decoded equal to the plain run's."""
        self.assertEqual(sorted(packed), sorted(plain))
        by_instance = ref.by_instance()
        scratch = self.path('decoded')
        os.makedirs(scratch, exist_ok=True)
        for instance, (path, ds) in sorted(packed.items()):
            with self.subTest(instance=instance):
                self.assertEqual(ds.file_meta.TransferSyntaxUID, syntax_uid)
                want = plain[instance][1]
                got = F.decompressed(path, scratch)
                np.testing.assert_array_equal(got.pixel_array, want.pixel_array)
                for key in F.PIXEL_RANGE:
                    if key in want:
                        self.assertEqual(ds[key].value, want[key].value, key)
                # The headers are those of the compressed reference slice.
                reference = pydicom.dcmread(by_instance[instance].path)
                skip = F.ALWAYS_CHANGED | F.PIXEL_RANGE
                if lossy:
                    self.assertEqual(ds.LossyImageCompression, '01')
                keys = {e.tag for e in reference if e.tag.element != 0 and e.keyword not in skip}
                self.assertEqual({e.tag for e in ds if e.tag.element != 0
                                  and e.keyword not in skip}, keys)
                for tag in keys:
                    self.assertEqual(ds[tag].value, reference[tag].value, reference[tag].name)

    def check_dciodvfy(self, out_dir, ref):
        """dciodvfy finds no error in the first output file that it does not
        find in its reference slice.  It reads no deflated data set: those
        two files are checked inflated (dcmconv +te)."""
        _, _, path, ds = F.read_output(out_dir)[0]
        reference = ref.by_instance()[int(ds.InstanceNumber)].path
        if ds.file_meta.TransferSyntaxUID == F.COMPRESSORS['deflate'][1]:
            inflated = []
            for k, p in enumerate((path, reference)):
                inflated.append(self.path(f'inflated{k}.dcm'))
                subprocess.run(['dcmconv', '+te', p, inflated[-1]], check=True)
            path, reference = inflated
        new = F.dciodvfy_errors(path) - F.dciodvfy_errors(reference)
        self.assertFalse(new, f'dciodvfy errors in {os.path.basename(path)} only')

    def test_lossless_references_keep_their_syntax(self):
        for name, kw in FIXTURES:
            base = self.make(name, kw)
            _, plain = self.graft(name, name + '.hdr', 'plain-' + name)
            for syntax in F.LOSSLESS:
                with self.subTest(fixture=name, syntax=syntax):
                    folder = f'{name}-{syntax}'
                    ref = F.compress_series(base, self.path(folder), syntax)
                    before = ref.hashes()
                    p, packed = self.graft(folder, name + '.hdr', 'out-' + folder)
                    self.assertNotIn(b'compressed with loss', p.stderr + p.stdout)
                    self.check_against_plain(plain, packed, ref, F.COMPRESSORS[syntax][1])
                    if syntax.startswith('jpeg-lossless'):
                        # The reference's predictor: 1 for SV1, 6 as dcmcjpeg +sv 6 chose.
                        for path, _ in packed.values():
                            self.assertEqual(jpeg_predictor(path), int(syntax[-1]))
                    self.assertEqual(ref.hashes(), before, 'the reference files are unchanged')
                    if name == 'MR':
                        self.check_dciodvfy(self.path('out-' + folder), ref)

    def test_lossy_references_give_uncompressed_files(self):
        base = self.make('MR12', dict(slices=4, edit=twelve_bit))
        _, plain = self.graft('MR12', 'MR12.hdr', 'plain')
        names = {'jpeg-extended': 'JPEG Extended', 'jpeg-ls-near': 'JPEG-LS Lossy',
                 'jpeg2000-lossy': 'JPEG 2000 (Lossless or Lossy'}
        for syntax, title in names.items():
            with self.subTest(syntax=syntax):
                ref = F.compress_series(base, self.path(syntax), syntax)
                before = ref.hashes()
                p, packed = self.graft(syntax, 'MR12.hdr', 'out-' + syntax)
                lines = re.findall(rb'[^\n]*compressed with loss[^\n]*', p.stderr)
                self.assertEqual(len(lines), 1, F.Case.describe(p))
                self.assertRegex(lines[0], rb'^' + re.escape(syntax.encode())
                                 + rb'/[^ ]+\.dcm is compressed with loss \(' + re.escape(title.encode())
                                 + rb'[^)]*(\)[^)]*)?\): the new files are written uncompressed '
                                 rb'\(Little Endian Explicit\)$')
                self.check_against_plain(plain, packed, ref, EXPLICIT_LE, lossy=True)
                self.assertEqual(ref.hashes(), before)
                self.check_dciodvfy(self.path('out-' + syntax), ref)

    def test_damaged_compressed_slice_is_named(self):
        base = self.make('MR', dict(slices=4))
        ref = F.compress_series(base, self.path('ref'), 'jpeg-ls')
        bad = ref.frames()[0][2].path
        ds = pydicom.dcmread(bad)
        frames = pydicom.encaps.decode_data_sequence(ds.PixelData)
        ds.PixelData = pydicom.encaps.encapsulate([frames[0][:len(frames[0]) // 3]])
        ds.save_as(bad)
        p = self.run_fail(['-o', 'out', 'ref', 'MR.hdr'])
        name = os.path.relpath(bad, self.tmp)
        self.assertRegex(p.stderr, rb'\nError: ' + re.escape(name.encode())
                         + rb': the JPEG-LS Lossless [^\n]*cannot be decoded')
        self.assertNotIn(b'Done', p.stdout)


if __name__ == '__main__':
    unittest.main()
