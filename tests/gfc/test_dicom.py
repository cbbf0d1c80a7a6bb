"""gfc --dicom: the labels as one DICOM Segmentation and the gain field as
one Parametric Map on a reference series, read back with pydicom and
checked by dciodvfy; --send stores both on Debian's Orthanc; a folder or a
grid that cannot take the results is refused before anything is written.

The input is a crop of mricron's ch2bet (every third voxel) on the grid of
an oblique reference series made from pydicom's MR sample.  The frames are
placed by their own Plane Position through the NIfTI affine (numpy), not
by the project's geometry code."""

import os
import re
import shutil
import subprocess
import sys
import unittest

import nibabel
import numpy as np
import pydicom

from fixtures import B, GFC, Scratch, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'python'))
from dicom_nodes import Orthanc  # noqa: E402
import enhanced_data as E  # noqa: E402

SLICES = 20
SEG_CLASS = '1.2.840.10008.5.1.4.1.1.66.4'
PMAP_CLASS = '1.2.840.10008.5.1.4.1.1.30'


def reference_affine(ref):
    """The RAS voxel-to-patient mapping of the reference's grid: i along
    its columns, j along its rows, k across its slices (from the slices'
    Image Position, Orientation and Pixel Spacing)."""
    slices = sorted((pydicom.dcmread(s.path) for s in ref.slices),
                    key=lambda d: float(d.SliceLocation))
    first, second = slices[0], slices[1]
    iop = np.array(first.ImageOrientationPatient, float)
    row_mm, col_mm = (float(v) for v in first.PixelSpacing)
    lps = np.eye(4)
    lps[:3, 0] = iop[:3] * col_mm
    lps[:3, 1] = iop[3:] * row_mm
    lps[:3, 2] = (np.array(second.ImagePositionPatient, float)
                  - np.array(first.ImagePositionPatient, float))
    lps[:3, 3] = np.array(first.ImagePositionPatient, float)
    return np.diag([-1, -1, 1, 1]) @ lps


def brain_crop(shape_zyx):
    """ch2bet at every third voxel, cut (or padded with 0) to the shape."""
    brain = B.template('ch2bet')[::3, ::3, ::3]
    nz, ny, nx = shape_zyx
    z0 = brain.shape[0] // 2 - nz // 2
    out = np.zeros(shape_zyx, np.float32)
    part = brain[z0:z0 + nz, :ny, :nx]
    out[:, :part.shape[1], :part.shape[2]] = part
    return out


def write_nifti(path, vol_zyx, affine):
    img = nibabel.Nifti1Image(vol_zyx.T.copy(), affine)
    img.set_sform(affine, code=1)
    img.set_qform(affine, code=1)
    nibabel.save(img, path)


def voxels_at(affine, ipp, iop, spacing, rows, cols):
    """The (i, j, k) voxel index arrays [rows, cols] under the pixels of a
    frame; every pixel must lie on a voxel centre."""
    ipp = np.array(ipp, float)
    iop = np.array(iop, float)
    r, c = np.mgrid[0:rows, 0:cols]
    lps = (ipp[:, None, None] + iop[:3, None, None] * c * float(spacing[1])
           + iop[3:, None, None] * r * float(spacing[0]))
    ras = lps * np.array([-1, -1, 1])[:, None, None]
    inv = np.linalg.inv(affine)
    ijk = np.tensordot(inv[:3, :3], ras, axes=1) + inv[:3, 3][:, None, None]
    rounded = np.round(ijk)
    assert np.abs(ijk - rounded).max() < 0.1, 'pixel off the voxel grid'
    return tuple(rounded.astype(int))


def dciodvfy_errors(path):
    p = subprocess.run(['dciodvfy', path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors='replace',
                       timeout=120)
    return [line for line in p.stdout.splitlines() if line.startswith('Error')]


def one_object(folder):
    names = os.listdir(folder)
    assert len(names) == 1 and re.fullmatch(r'000_[0-9.]+\.dcm', names[0]), names
    return os.path.join(folder, names[0])


def frames_by_position(ds):
    """(Image Position, frame pixels, per-frame item) for every frame."""
    pixels = ds.pixel_array.reshape(-1, ds.Rows, ds.Columns)
    return [(item.PlanePositionSequence[0].ImagePositionPatient, px, item)
            for px, item in zip(pixels, ds.PerFrameFunctionalGroupsSequence)]


class DicomOutputs(unittest.TestCase):
    """One gfc run on the brain crop, its objects checked in turn."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Scratch()
        cls.ref = B.F.make_oriented_series(cls.tmp / 'ref', SLICES, 'oblique')
        first = pydicom.dcmread(cls.ref.slices[0].path)
        cls.affine = reference_affine(cls.ref)
        cls.shape = (SLICES, int(first.Rows), int(first.Columns))
        write_nifti(cls.tmp / 'brain.nii.gz', brain_crop(cls.shape), cls.affine)
        cls.proc = run('-t', '--dicom', 'ref', 'brain.nii.gz', cwd=cls.tmp.path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)

    def check_references(self, ds):
        """Patient, study and frame of reference are the reference's, the
        series is new, and every frame's source image is the reference slice
        at its position; those slices are the Referenced Series."""
        first = pydicom.dcmread(self.ref.slices[0].path)
        for key in ('StudyInstanceUID', 'FrameOfReferenceUID', 'PatientID',
                    'PatientName'):
            self.assertEqual(ds[key].value, first[key].value, key)
        self.assertNotEqual(ds.SeriesInstanceUID, self.ref.series_uid)
        self.assertEqual([s.SeriesInstanceUID for s in ds.ReferencedSeriesSequence],
                         [self.ref.series_uid])
        by_position = {}
        for s in self.ref.slices:
            r = pydicom.dcmread(s.path)
            by_position[tuple(str(v) for v in r.ImagePositionPatient)] = r.SOPInstanceUID
        sources = set()
        for ipp, _, item in frames_by_position(ds):
            src = item.DerivationImageSequence[0].SourceImageSequence[0]
            self.assertEqual(src.ReferencedSOPInstanceUID,
                             by_position[tuple(str(v) for v in ipp)])
            sources.add(src.ReferencedSOPInstanceUID)
        referenced = {i.ReferencedSOPInstanceUID for i in
                      ds.ReferencedSeriesSequence[0].ReferencedInstanceSequence}
        self.assertEqual(referenced, sources)

    def geometry(self, ds):
        shared = ds.SharedFunctionalGroupsSequence[0]
        return (shared.PlaneOrientationSequence[0].ImageOrientationPatient,
                shared.PixelMeasuresSequence[0].PixelSpacing)

    def test_segmentation_frames_are_the_seg_labels(self):
        path = one_object(self.tmp / 'brain_seg.dcm')
        self.assertIn(f'Wrote {path[len(self.tmp.path) + 1:]} (DICOM Segmentation: 4 segments in ',
                      self.proc.stdout)
        self.assertEqual(dciodvfy_errors(path), [])
        ds = pydicom.dcmread(path)
        self.assertEqual(ds.SOPClassUID, SEG_CLASS)
        self.assertEqual(ds.SegmentationType, 'BINARY')
        self.check_references(ds)
        seg = nibabel.load(self.tmp / 'brain_seg.nii.gz')
        labels = np.asarray(seg.dataobj)
        self.assertEqual(sorted(np.unique(labels)), [1, 2, 3, 4])
        names = {s.SegmentNumber: s.SegmentLabel for s in ds.SegmentSequence}
        self.assertEqual(names, {1: 'Background', 2: 'Cerebrospinal fluid',
                                 3: 'Grey matter', 4: 'White matter'})
        self.assertEqual(ds.SegmentSequence[3].SegmentedPropertyTypeCodeSequence[0].CodeValue,
                         '389080008')
        iop, spacing = self.geometry(ds)
        seen = set()
        for ipp, px, item in frames_by_position(ds):
            number = item.SegmentIdentificationSequence[0].ReferencedSegmentNumber
            want = labels[voxels_at(seg.affine, ipp, iop, spacing, ds.Rows, ds.Columns)] == number
            self.assertTrue(np.array_equal(px.astype(bool), want), f'segment {number} at {ipp}')
            seen.add((number, tuple(str(v) for v in ipp)))
        # Every slice that holds a label has that segment's frame.
        for s in self.ref.slices:
            r = pydicom.dcmread(s.path)
            ijk = voxels_at(seg.affine, r.ImagePositionPatient, r.ImageOrientationPatient,
                            r.PixelSpacing, r.Rows, r.Columns)
            for number in range(1, 5):
                has = bool(np.any(labels[ijk] == number))
                self.assertEqual((number, tuple(str(v) for v in r.ImagePositionPatient)) in seen,
                                 has)

    def test_parametric_map_is_the_gain_field_bit_for_bit(self):
        path = one_object(self.tmp / 'brain_bias.dcm')
        self.assertIn(f'(DICOM Parametric Map: {SLICES} frames of 32-bit floats)',
                      self.proc.stdout)
        self.assertEqual(dciodvfy_errors(path), [])
        ds = pydicom.dcmread(path)
        self.assertEqual(ds.SOPClassUID, PMAP_CLASS)
        self.check_references(ds)
        bias = nibabel.load(self.tmp / 'brain_bias.nii.gz')
        gain = np.asarray(bias.dataobj)
        self.assertEqual(gain.dtype, np.float32)
        self.assertGreater(float(gain.max() - gain.min()), 0.01)
        iop, spacing = self.geometry(ds)
        frames = frames_by_position(ds)
        self.assertEqual(len(frames), SLICES)
        for ipp, px, _ in frames:
            want = gain[voxels_at(bias.affine, ipp, iop, spacing, ds.Rows, ds.Columns)]
            self.assertEqual(px.dtype, np.float32)
            self.assertTrue(np.array_equal(px.view(np.uint32), want.view(np.uint32)),
                            f'frame at {ipp}')
        mapping = ds.SharedFunctionalGroupsSequence[0].RealWorldValueMappingSequence[0]
        self.assertEqual(mapping.LUTLabel, 'Gain field')
        self.assertEqual(mapping.MeasurementUnitsCodeSequence[0].CodeValue, '1')


class PlaneByPlane(unittest.TestCase):

    def test_an_analyze_volume_goes_plane_z_on_slice_z(self):
        """Without a trustworthy orientation the planes go in Slice Location
        order, rows along the rows, columns along the columns."""
        tmp = Scratch()
        self.addCleanup(tmp.cleanup)
        ref = B.F.make_oriented_series(tmp / 'ref', 6, 'coronal', against=True)
        first = pydicom.dcmread(ref.slices[0].path)
        name = B.write(tmp / 'a', brain_crop((6, int(first.Rows), int(first.Columns))),
                       analyze=True)
        p = run('-a', '-t', '--dicom', 'ref', name, cwd=tmp.path)
        self.assertEqual(p.returncode, 0, p.stderr)
        plane_at = {}
        for s in ref.slices:
            r = pydicom.dcmread(s.path)
            plane_at[tuple(str(v) for v in r.ImagePositionPatient)] = s.plane
        gain = B.read(tmp / 'a', 'bias', True).astype(np.float32)
        labels = B.read(tmp / 'a', 'seg', True)
        ds = pydicom.dcmread(one_object(tmp / 'a_bias.dcm'))
        for ipp, px, _ in frames_by_position(ds):
            z = plane_at[tuple(str(v) for v in ipp)]
            self.assertTrue(np.array_equal(px, gain[z]), f'plane {z}')
        ds = pydicom.dcmread(one_object(tmp / 'a_seg.dcm'))
        for ipp, px, item in frames_by_position(ds):
            z = plane_at[tuple(str(v) for v in ipp)]
            number = item.SegmentIdentificationSequence[0].ReferencedSegmentNumber
            self.assertTrue(np.array_equal(px.astype(bool), labels[z] == number))


class Sending(unittest.TestCase):

    def test_both_objects_are_stored_on_an_archive(self):
        tmp = Scratch()
        self.addCleanup(tmp.cleanup)
        ref = B.F.make_oriented_series(tmp / 'ref', 8, 'axial')
        first = pydicom.dcmread(ref.slices[0].path)
        write_nifti(tmp / 'b.nii.gz', brain_crop((8, int(first.Rows), int(first.Columns))),
                    reference_affine(ref))
        with Orthanc(tmp / 'orthanc', peers=('GFCTEST',)) as orthanc:
            p = run('-t', '--dicom', 'ref', '--send', orthanc.node, '--calling-aet',
                    'GFCTEST', '--send-timeout', '20', 'b.nii.gz', cwd=tmp.path)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(p.stdout.endswith(f'Stored 2 of 2 files on {orthanc.node}\n'),
                            p.stdout[-500:])
            held = orthanc.instances()
        for folder in ('b_seg.dcm', 'b_bias.dcm'):
            uid = pydicom.dcmread(one_object(tmp / folder)).SOPInstanceUID
            self.assertIn(uid, held, folder)


class Refusals(unittest.TestCase):
    """A folder, a series or a grid that cannot take the results stops the
    run before the correction (exit 1); nothing is written.  Option
    combinations that cannot work are refused before anything is read
    (exit 2)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Scratch()
        cls.ref = B.F.make_oriented_series(cls.tmp / 'ref', 6, 'sagittal')
        first = pydicom.dcmread(cls.ref.slices[0].path)
        cls.affine = reference_affine(cls.ref)
        cls.vol = brain_crop((6, int(first.Rows), int(first.Columns)))
        B.F.make_oriented_series(cls.tmp / 'dyn', 6, 'sagittal', frames=2)
        os.makedirs(cls.tmp / 'enh')
        E.make_enhanced(cls.ref, os.path.join(cls.tmp / 'enh', 'obj.dcm'))
        os.makedirs(cls.tmp / 'empty')
        with open(os.path.join(cls.tmp / 'empty', 'notes.txt'), 'w') as f:
            f.write('no DICOM here\n')

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_refused_folders_and_grids_leave_nothing(self):
        shifted = self.affine.copy()
        shifted[:3, 3] += self.affine[:3, 0] * 0.5  # half a column off
        write_nifti(self.tmp / 'ok.nii.gz', self.vol, self.affine)
        write_nifti(self.tmp / 'shifted.nii.gz', self.vol, shifted)
        write_nifti(self.tmp / 'short.nii.gz', self.vol[:5], self.affine)
        B.F.write_analyze(self.tmp / 'narrow', self.vol[:, :, :-1])
        grid = "Frame 1: the volume's grid does not coincide with the reference's: "
        cases = [
            ('nosuch', 'ok.nii.gz', 'nosuch: cannot list the DICOM folder (No such file'),
            ('ok.nii.gz', 'ok.nii.gz', 'ok.nii.gz: not a folder'),
            ('empty', 'ok.nii.gz',
             'empty: no DICOM image files (1 file passed over: 1 not DICOM)'),
            ('dyn', 'ok.nii.gz', 'dyn: --dicom writes the labels and the gain field on a '
                                 'series of one frame; the DICOM series has 2 frames'),
            ('enh', 'ok.nii.gz', 'enh/obj.dcm is an enhanced multi-frame image: --dicom '
                                 'takes a reference series of single images'),
            ('ref', 'shifted.nii.gz', grid + 'pixel (column 0, row 0) of slice 1 lies at'),
            ('ref', 'short.nii.gz', grid + 'the volume has 5 voxels along k, the reference '
                                           '6 planes'),
            ('ref', 'narrow.hdr', 'Frame 1: the volume has 63 x 64 voxels per plane, the '
                                  'reference 64 columns x 64 rows'),
        ]
        before = set(os.listdir(self.tmp.path))
        for folder, volume, text in cases:
            with self.subTest(folder=folder, volume=volume):
                p = run('-t', '--dicom', folder, volume, cwd=self.tmp.path)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn('Error: ' + text, p.stderr)
                self.assertNotIn('Iteration', p.stdout)
                self.assertEqual(set(os.listdir(self.tmp.path)) - before, set())

    def test_a_failed_write_is_reported_and_leaves_no_object(self):
        work = self.tmp / 'write'
        os.makedirs(work)
        shutil.copytree(self.tmp / 'ref', os.path.join(work, 'ref'))
        write_nifti(os.path.join(work, 'v.nii.gz'), self.vol, self.affine)
        # A file where the Parametric Map's folder should be made.
        with open(os.path.join(work, 'v_bias.dcm'), 'w') as f:
            f.write('in the way\n')
        p = run('-t', '--dicom', 'ref', 'v.nii.gz', cwd=work)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn('Error: The Parametric Map of v_bias is not written: ', p.stderr)
        with open(os.path.join(work, 'v_bias.dcm')) as f:
            self.assertEqual(f.read(), 'in the way\n')
        self.assertEqual(len(os.listdir(os.path.join(work, 'v_seg.dcm'))), 1)

    def test_option_combinations(self):
        cases = [
            (['--send', 'A@localhost:104'], '--send needs --dicom'),
            (['--dicom-series', '1.2.3'], '--dicom-series needs --dicom'),
            (['--dicom', 'ref', '--calling-aet', 'ME'], '--calling-aet needs --send'),
            (['--dicom', 'ref', '--send', 'A@localhost:104', '--send-timeout', '0'],
             "--send-timeout takes a whole number of seconds from 1 to 86400, not '0'"),
            (['--dicom', 'ref', '--send', 'nonode'], '--send nonode: '),
            (['-s', '--dicom', 'ref'], '--dicom writes the labels and the gain field, which '
                                       '-s leaves out'),
            (['--dicom='], '--dicom needs a value'),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                p = run(*args, 'ok.nii.gz', cwd=self.tmp.path)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn('Error: ' + text, p.stderr)
        p = run('ok.nii.gz', '--dicom', cwd=self.tmp.path)
        self.assertEqual(p.returncode, 2)
        self.assertIn('Error: --dicom needs a value', p.stderr)


if __name__ == '__main__':
    unittest.main()
