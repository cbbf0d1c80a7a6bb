"""JPEG 2000 references made by GDCM (gdcmconv --j2k) beyond the series
every compressed syntax is tested on: 8-bit grey, code streams split over
several fragments, and streams that are damaged or describe another image
than their header, which both commands refuse naming the file, as they
refuse the High-Throughput JPEG 2000 syntaxes."""

import os
import re
import struct
import subprocess
import unittest

import numpy as np
import pydicom

import d2v as F

J2K_LOSSLESS = '1.2.840.10008.1.2.4.90'


def signed_8bit(ds, s):
    F.SG.make_8bit(ds, s)
    ds.PixelRepresentation = 1
    ds.PixelData = (np.frombuffer(ds.PixelData, np.uint8).astype(np.int16) - 128).astype(np.int8).tobytes()


def gdcm_series(base, folder, split=None):
    """Copies of the series' files made by gdcmconv --j2k, their code
    streams split into fragments of `split` bytes when given."""
    os.makedirs(folder)
    for s in base.slices:
        out = os.path.join(folder, os.path.basename(s.path))
        subprocess.run(['gdcmconv', '--j2k', s.path, out], check=True, capture_output=True)
        if split:
            subprocess.run(['gdcmconv', '--split', str(split), out, out],
                           check=True, capture_output=True)


def declare_syntax(path, uid):
    """Rewrites the Transfer Syntax UID of a file's meta header to `uid`,
    one pydicom here may not know, the lengths patched to it."""
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    at = data.index(b'\x02\x00\x10\x00UI', 132)
    old = struct.unpack_from('<H', data, at + 6)[0]
    value = uid.encode() + (b'\0' if len(uid) % 2 else b'')
    data[at + 8:at + 8 + old] = value
    struct.pack_into('<H', data, at + 6, len(value))
    group = data.index(b'\x02\x00\x00\x00UL', 132)
    struct.pack_into('<I', data, group + 8,
                     struct.unpack_from('<I', data, group + 8)[0] + len(value) - old)
    with open(path, 'wb') as f:
        f.write(data)


class Jpeg2000(F.Case):

    def test_gdcm_references_read_and_written_exactly(self):
        # (name, edit, fragment size)
        cases = [
            ('8-bit unsigned', F.SG.make_8bit, None),
            ('8-bit signed', signed_8bit, None),
            ('16-bit, fragments of 1000 bytes', None, 1000),
        ]
        for name, edit, split in cases:
            with self.subTest(case=name):
                self.setUp()
                base = F.make_series(self.path('plain'), 3, edit=edit, descending=True)
                gdcm_series(base, self.path('ref'), split)
                if split:
                    ds = pydicom.dcmread(self.path('ref', os.path.basename(base.slices[0].path)))
                    self.assertGreater(len(pydicom.encaps.decode_data_sequence(ds.PixelData)), 1)
                self.dcm2vol(['plain', 'plain.hdr'])
                self.dcm2vol(['ref', 'vol.hdr'])
                want, _ = F.read_analyze(self.path('plain'))
                got, _ = F.read_analyze(self.path('vol'))
                np.testing.assert_array_equal(got[0], want[0])
                # Written back into the JPEG 2000 reference: JPEG 2000
                # lossless files whose pixels, decoded by GDCM, are the
                # reference's.
                self.slicegraft(['-o', 'out', 'ref', 'vol.hdr'])
                ref_px = F.pixels_by_instance(self.path('plain'))
                for _, _, path in F.SG.output_files(self.path('out')):
                    ds = pydicom.dcmread(path)
                    self.assertEqual(ds.file_meta.TransferSyntaxUID, J2K_LOSSLESS)
                    raw = F.SG.decompressed(path, self.tmp)
                    self.assertEqual(raw.BitsAllocated, ds.BitsAllocated)
                    np.testing.assert_array_equal(raw.pixel_array, ref_px[int(ds.InstanceNumber)])

    def test_damaged_or_mismatched_streams_are_refused_by_name(self):
        def cut(ds):
            frame = pydicom.encaps.decode_data_sequence(ds.PixelData)[0]
            ds.PixelData = pydicom.encaps.encapsulate([frame[:len(frame) // 3]])

        def unsigned(ds):
            ds.PixelRepresentation = 0

        def fewer_bits(ds):
            ds.BitsStored, ds.HighBit = 10, 9

        # (edit of the third slice, what the error says after the file name)
        cases = [
            (cut, r'the JPEG 2000 \(Lossless only\) Pixel Data cannot be decoded: '
                  r'the JPEG 2000 code stream does not decode'),
            (unsigned, r'the JPEG 2000 \(Lossless only\) Pixel Data cannot be decoded: the JPEG '
                       r'2000 code stream holds 64 x 64, 1 component of 16 bits signed, the header '
                       r'describes 64 x 64, 1 component of 16 bits unsigned'),
            (fewer_bits, r'the JPEG 2000 \(Lossless only\) Pixel Data cannot be decoded: [0-9]+ samples of the JPEG 2000 code '
                         r'stream \(of 16 bits\) lie outside the 10 bits stored'),
        ]
        for edit, message in cases:
            with self.subTest(edit=edit.__name__):
                self.setUp()
                base = F.make_series(self.path('plain'), 4)
                gdcm_series(base, self.path('ref'))
                bad = self.path('ref', os.path.basename(base.slices[2].path))
                ds = pydicom.dcmread(bad)
                edit(ds)
                ds.save_as(bad)
                name = re.escape(os.path.relpath(bad, self.tmp))
                p = self.dcm2vol(['ref', 'vol.nii.gz'], status=1)
                self.assertRegex(p.stderr.decode(), r'\nError: ' + name + ': ' + message)
                self.assertFalse(os.path.exists(self.path('vol.nii.gz')))
                F.SG.write_analyze(self.path('v'), F.SG.phantom(4, 64, 64))
                p = F.run(F.SLICEGRAFT, ['-o', 'out', 'ref', 'v.hdr'], self.tmp)
                self.assertEqual(p.returncode, 1, F.describe(p))
                self.assertRegex(p.stderr.decode(), r'\nError: ' + name + ': ' + message)


    def test_high_throughput_syntaxes_are_refused_by_name(self):
        # The toolkit here does not know them: it would read their
        # fragments as native pixels.
        names = {'201': r'High-Throughput JPEG 2000 \(Lossless Only\)',
                 '203': r'High-Throughput JPEG 2000'}
        for number, title in names.items():
            with self.subTest(syntax=number):
                self.setUp()
                base = F.make_series(self.path('plain'), 3)
                gdcm_series(base, self.path('ref'))
                for s in base.slices:
                    declare_syntax(self.path('ref', os.path.basename(s.path)),
                                   '1.2.840.10008.1.2.4.' + number)
                message = (r': the Pixel Data is compressed in ' + title + r' \(1\.2\.840\.10008\.1\.2'
                           r'\.4\.' + number + r'\), which no codec here decodes\n')
                p = self.dcm2vol(['ref', 'vol.nii.gz'], status=1)
                self.assertRegex(p.stderr.decode(), r'\nError: ref/im[0-9]+\.dcm' + message)
                F.SG.write_analyze(self.path('v'), F.SG.phantom(3, 64, 64))
                p = F.run(F.SLICEGRAFT, ['-o', 'out', 'ref', 'v.hdr'], self.tmp)
                self.assertEqual(p.returncode, 1, F.describe(p))
                self.assertRegex(p.stderr.decode(), r'\(ref/im[0-9]+\.dcm\)' + message)
                self.assertFalse(os.path.exists(self.path('out')))


if __name__ == '__main__':
    unittest.main()
