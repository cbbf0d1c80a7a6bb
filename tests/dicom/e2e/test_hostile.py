"""Hostile inputs through each command: files made to crash the toolkit,
to lie about their lengths, to inflate without end or to be read wrong.
Each case of the table runs under a time limit (and, outside the
sanitizer build, a memory limit) and must end in the sound verdict: exit 1
with an error naming the file and the problem, or the file passed over
with a warning naming it; never a signal, no partial file, and every
input byte-identical afterwards."""

import hashlib
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'python'))

import enhanced_data as E  # noqa: E402
import slicegraft_data as F  # noqa: E402
from test_folders import brain  # noqa: E402

DCM2VOL = os.environ.get('DCM2VOL', '')
SLICEGRAFT = os.environ.get('SLICEGRAFT', '')
GFC = os.environ.get('GFC', '')
# The sanitizers reserve terabytes of address space: no memory limit there.
SANITIZED = os.environ.get('SANITIZED', 'OFF').upper() in ('ON', '1', 'TRUE')
MEMORY_LIMIT = 1 << 30
TIME_LIMIT = 60

SLICES = 4
DICOMDIR = os.path.join(F.SAMPLES, 'dicomdirtests', 'DICOMDIR')


def limits():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def first_slice(ref):
    return sorted(s.path for s in ref.slices)[0]


def edit_bytes(path, change):
    data = bytearray(open(path, 'rb').read())
    change(data)
    with open(path, 'wb') as f:
        f.write(data)


def pixel_header(data):
    """Offset of the top-level Pixel Data element (explicit VR little)."""
    at = data.rfind(b'\xe0\x7f\x10\x00OB') if b'\xe0\x7f\x10\x00OB' in data else \
        data.rfind(b'\xe0\x7f\x10\x00OW')
    assert at > 0
    return at


# --- The hostile references (each returns the file that must be named) ---

def deep_nesting(ref, _tmp, depth=7000):
    """Content Sequences nested `depth` deep before the Pixel Data, written
    with undefined lengths as bytes (pydicom takes minutes to write them)."""
    path = first_slice(ref)
    assert pydicom.dcmread(path).file_meta.TransferSyntaxUID == \
        pydicom.uid.ExplicitVRLittleEndian
    opening = b'\x40\x00\x30\xa7SQ\x00\x00\xff\xff\xff\xff' + b'\xfe\xff\x00\xe0\xff\xff\xff\xff'
    closing = b'\xfe\xff\x0d\xe0\x00\x00\x00\x00' + b'\xfe\xff\xdd\xe0\x00\x00\x00\x00'

    def nest(data):
        at = pixel_header(data)
        data[at:at] = opening * depth + closing * depth
    edit_bytes(path, nest)
    return path


def dicomdir_record(ref, _tmp):
    """The sample DICOMDIR with the length of its first Directory Record
    Type running into the next elements: the toolkit's reader of directory
    records throws on it.  A DICOMDIR is passed over unparsed."""
    path = os.path.join(ref.folder, 'DICOMDIR')
    shutil.copy(DICOMDIR, path)

    def lie(data):
        at = data.index(b'\x04\x00\x30\x14CS\x06\x00IMAGE ')
        data[at + 6] = 228
    edit_bytes(path, lie)
    return path


def lying_group_length(ref, _tmp):
    path = first_slice(ref)

    def lie(data):
        assert data[132:140] == b'\x02\x00\x00\x00UL\x04\x00'
        data[140:144] = struct.pack('<I', 0x00FFFFFF)
    edit_bytes(path, lie)
    return path


def rle_offset_in_header(ref, tmp):
    F.compress_series(ref, os.path.join(tmp, 'rle'), 'rle')
    shutil.rmtree(ref.folder)
    shutil.move(os.path.join(tmp, 'rle'), ref.folder)
    path = os.path.join(ref.folder, sorted(os.listdir(ref.folder))[0])

    def lie(data):
        at = pixel_header(data) + 12           # the offset table item
        assert data[at:at + 4] == b'\xfe\xff\x00\xe0'
        table = struct.unpack('<I', data[at + 4:at + 8])[0]
        frame = at + 8 + table                  # the first frame's fragment
        assert data[frame:frame + 4] == b'\xfe\xff\x00\xe0'
        data[frame + 12:frame + 16] = struct.pack('<I', 8)
    edit_bytes(path, lie)
    return path


def frame_of_another_plane(ref, _tmp):
    path = os.path.join(ref.folder, 'enhanced.dcm')

    def frame3(ds):
        item = Dataset()
        item.ImageOrientationPatient = [0, 1, 0, 0, 0, -1]
        ds.PerFrameFunctionalGroupsSequence[2].PlaneOrientationSequence = Sequence([item])
    E.make_enhanced(ref, path, edit=frame3)
    for s in ref.slices:
        os.remove(s.path)
    return path


def deflate_bomb(ref, _tmp):
    """A slice whose deflated Pixel Data inflates to 256 MiB for an image
    of 8 KiB."""
    path = first_slice(ref)
    ds = pydicom.dcmread(path)
    ds.PixelData = bytes(256 << 20)
    ds.file_meta.TransferSyntaxUID = pydicom.uid.DeflatedExplicitVRLittleEndian
    ds.save_as(path, write_like_original=False)
    return path


def length_past_the_end(ref, _tmp):
    path = first_slice(ref)

    def lie(data):
        at = pixel_header(data)
        data[at + 8:at + 12] = struct.pack('<I', 0xF0000000)
    edit_bytes(path, lie)
    return path


# --- The hostile volumes (the reference is good) ---

def middle_endian_4dfp(tmp, volume):
    root = os.path.join(tmp, 'brain')
    F.write_4dfp(root, volume)
    text = open(root + '.4dfp.ifh').read().replace('bigendian', 'middleendian')
    with open(root + '.4dfp.ifh', 'w') as f:
        f.write(text)
    return root + '.4dfp.ifh', root + '.4dfp.ifh'


def nifti_gz_bomb(tmp, volume):
    """The voxels, then 64 MiB of zeros in the same gzip stream."""
    import nibabel
    raw_path = os.path.join(tmp, 'raw.nii')
    nibabel.save(nibabel.Nifti1Image(volume.transpose(2, 1, 0), np.diag([1, 1, 5, 1])),
                 raw_path)
    raw = open(raw_path, 'rb').read()
    os.remove(raw_path)
    path = os.path.join(tmp, 'brain.nii.gz')
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    with open(path, 'wb') as f:
        f.write(packer.compress(raw))
        zeros = bytes(1 << 20)
        for _ in range(64):
            f.write(packer.compress(zeros))
        f.write(packer.flush())
    return path, path


class HostileInputs(unittest.TestCase):

    maxDiff = None

    # (name, make, exit status, error pattern or None, warning pattern or
    #  None); {file} is the file the maker returned.  An error pattern
    # matches all of standard error, a warning pattern one warning.
    REFERENCES = [
        ('sequences nested 7,000 deep', deep_nesting, 1,
         r'Error: {file}: not a readable DICOM file \(sequences nested too deep to be read', None),
        ('sequences nested 32 deep', lambda ref, tmp: deep_nesting(ref, tmp, 32), 0,
         None, None),
        ('a DICOMDIR record the toolkit throws on', dicomdir_record, 0, None, None),
        ('a meta group length of 0x00FFFFFF', lying_group_length, 0, None, None),
        ('an RLE segment inside the RLE header', rle_offset_in_header, 1,
         r'Error: {file}: the RLE Lossless Pixel Data cannot be decoded: frame 1: RLE segment 1 '
         r'starts at byte 8, inside the 64-byte RLE header', None),
        ('an enhanced frame of another plane', frame_of_another_plane, 1,
         r'Error: {file} \(frame 3\): Image Orientation \(Patient\) [^\n]* differs from that of '
         r'{file} \(frame 1\) [^\n]*: a slice of another plane', None),
        ('a deflated slice inflating to 256 MiB', deflate_bomb, 1,
         r'Error: {file}: not a readable DICOM file \(its deflated data set inflates to more '
         r'than the [0-9]+ bytes its image needs', None),
        ('a Pixel Data length past the end of the file', length_past_the_end, 1,
         r'Error: {file}: not a readable DICOM file \(element \(7FE0,0010\) claims 4026531840 '
         r'bytes, more than the [0-9]+ bytes of the whole file\)', None),
    ]

    VOLUMES = [
        ('a 4dfp byte order of middleendian', middle_endian_4dfp,
         r'{file}: imagedata byte order "middleendian" is neither bigendian nor '
         r'littleendian\n(?:.*\n)*Error: {file}: '),
        ('a .nii.gz with 64 MiB of zeros after its voxels', nifti_gz_bomb,
         r'Error: {file}: the compressed data go on for more than 1024 KiB past the voxels'),
    ]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='hostile-e2e-')
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def fresh(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)

    def listing(self):
        found = {}
        for folder, _, names in os.walk(self.tmp):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, 'rb') as f:
                    found[os.path.relpath(path, self.tmp)] = hashlib.sha1(f.read()).hexdigest()
        return found

    def volume(self):
        return brain((SLICES, 64, 64))

    def run_command(self, argv, status, error, warning, file):
        before = self.listing()
        p = subprocess.run(argv, cwd=self.tmp, timeout=TIME_LIMIT, preexec_fn=limits,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
        out, err = p.stdout.decode(), p.stderr.decode()
        what = f'\n{argv}\nexit status {p.returncode}\nstdout: {out!r}\nstderr: {err!r}'
        self.assertEqual(p.returncode, status, what)
        name = re.escape(os.path.relpath(file, self.tmp)) if file else ''

        if error:
            self.assertRegex(err, error.format(file=name), what)
        else:
            self.assertNotIn('Error', err, what)
        if warning:
            self.assertRegex(err, 'Warning: ' + warning.format(file=name), what)
        else:
            self.assertNotIn('Warning', err, what)
        after = self.listing()
        # Every input as it was.  After a refusal no partial file: nothing
        # new but whole output files (slicegraft keeps the slices it wrote
        # before the slice it refuses), no temporary name left.
        self.assertEqual({k: after.get(k) for k in before}, before, what)
        if status != 0:
            for new in set(after) - set(before):
                self.assertTrue(new.startswith('out/') and
                                not os.path.basename(new).startswith('.'), what)
                pydicom.dcmread(os.path.join(self.tmp, new))
        return after

    # Where a command's sound verdict differs: gfc --dicom reads no pixels
    # of its reference, and takes no enhanced object.
    VERDICTS = {
        ('gfc', 'an RLE segment inside the RLE header'): (0, None),
        ('gfc', 'an enhanced frame of another plane'):
            (1, r'Error: {file} is an enhanced multi-frame image: --dicom takes a '
                r'reference series of single images'),
    }

    def references(self, command, argv):
        for name, make, status, error, warning in self.REFERENCES:
            status, error = self.VERDICTS.get((command, name), (status, error))
            with self.subTest(case=name):
                self.fresh()
                ref = F.make_series(os.path.join(self.tmp, 'ref'), SLICES)
                file = make(ref, self.tmp)
                F.write_analyze(os.path.join(self.tmp, 'brain'), self.volume())
                self.run_command(argv, status, error, warning, file)

    def volumes(self, argv_of):
        for name, make, error in self.VOLUMES:
            with self.subTest(case=name):
                self.fresh()
                F.make_series(os.path.join(self.tmp, 'ref'), SLICES)
                given, named = make(self.tmp, self.volume())
                self.run_command(argv_of(os.path.basename(given)), 1, error, None, named)

    def test_dcm2vol(self):
        self.references('dcm2vol', [DCM2VOL, '-q', 'ref', 'vol'])

    def test_dcm2vol_reads_a_lying_group_length_right(self):
        ref = F.make_series(os.path.join(self.tmp, 'ref'), SLICES)
        lying_group_length(ref, self.tmp)
        self.run_command([DCM2VOL, '-q', 'ref', 'vol'], 0, None, None, '')
        import nibabel
        self.assertEqual(nibabel.load(os.path.join(self.tmp, 'vol.nii.gz')).shape[2], SLICES)

    def test_slicegraft(self):
        self.references('slicegraft', [SLICEGRAFT, '-q', '-o', 'out', 'ref', 'brain.hdr'])
        self.volumes(lambda volume: [SLICEGRAFT, '-q', '-o', 'out', '--no-geometry',
                                     'ref', volume])

    def test_gfc(self):
        self.references('gfc', [GFC, '-q', '-t', '--dicom', 'ref', 'brain.hdr'])
        self.volumes(lambda volume: [GFC, '-q', '-t', volume])


if __name__ == '__main__':
    unittest.main()
