"""RT Structure Sets (--rtstruct): label volumes as ROIs of closed planar
contours.  Each object is checked by dciodvfy, read by dicompyler-core,
and its contours are rasterised back here (matplotlib's even-odd point
test at the pixel centres of the slice each contour names) and compared
with the labels; the geometry is computed from the reference files alone."""

import os
import subprocess

import nibabel
import numpy as np
import pydicom
from dicompylercore import dicomparser
from matplotlib.path import Path

import fixtures as F


def dciodvfy_errors(path):
    p = subprocess.run(['dciodvfy', path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, errors='replace', timeout=120)
    return [line for line in p.stdout.splitlines() if line.startswith('Error')]


def ring_labels(cols, rows, slices):
    """Label 1 a ring (a hole in it) on every slice, label 2 two blobs, one
    touching the edge of the plane and one inside the ring's hole, label 3
    on one slice only, and a few diagonal-only neighbours of label 2."""
    v = np.zeros((cols, rows, slices), np.int16)
    x, y = np.mgrid[0:cols, 0:rows]
    for z in range(slices):
        r = np.hypot(x - cols / 2, y - rows / 2)
        v[:, :, z][(r >= 6 + z) & (r < 14 + z)] = 1
        v[:, :, z][r < 2.5] = 2                     # an island in the hole
        v[:4 + z, :7, z] = 2                        # on the plane's edge
        v[cols - 3, rows - 3, z] = v[cols - 2, rows - 2, z] = 2  # corners touching only
    v[40:50, 3:9, slices // 2] = 3
    return v


class RtStructureSets(F.Case):

    def check(self, path, ref, labels, names):
        self.assertEqual(dciodvfy_errors(path), [])
        ds = pydicom.dcmread(path)
        self.assertEqual(ds.SOPClassUID, '1.2.840.10008.5.1.4.1.1.481.3')
        slices = {}
        for s in ref.slices:
            r = pydicom.dcmread(s.path)
            slices[r.SOPInstanceUID] = (r, s.plane)
        first = next(iter(slices.values()))[0]
        frame_uid = first.FrameOfReferenceUID
        self.assertEqual((ds.StudyInstanceUID, ds.PatientID, ds.FrameOfReferenceUID),
                         (first.StudyInstanceUID, first.PatientID, frame_uid))
        referenced = ds.ReferencedFrameOfReferenceSequence[0]
        self.assertEqual(referenced.FrameOfReferenceUID, frame_uid)
        study = referenced.RTReferencedStudySequence[0]
        self.assertEqual(study.ReferencedSOPInstanceUID, first.StudyInstanceUID)
        series = study.RTReferencedSeriesSequence[0]
        self.assertEqual(series.SeriesInstanceUID, ref.series_uid)
        self.assertEqual({i.ReferencedSOPInstanceUID for i in series.ContourImageSequence},
                         set(slices))
        present = sorted(int(v) for v in np.unique(labels) if v)
        rois = {r.ROINumber: r for r in ds.StructureSetROISequence}
        self.assertEqual(sorted(rois), list(range(1, len(present) + 1)))
        for n, roi in rois.items():
            self.assertEqual(roi.ROIName, names(present[n - 1]))
            self.assertEqual(roi.ReferencedFrameOfReferenceUID, frame_uid)
        # An independent reader takes the structures and their planes.
        parsed = dicomparser.DicomParser(path)
        structures = parsed.GetStructures()
        self.assertEqual(sorted(structures), sorted(rois))
        for n in rois:
            self.assertEqual(structures[n]['name'], rois[n].ROIName)
            self.assertTrue(parsed.GetStructureCoordinates(n))
        # Rasterised back, every ROI gives its label's pixels on every slice.
        for item in ds.ROIContourSequence:
            label = present[item.ReferencedROINumber - 1]
            filled = {uid: np.zeros((r.Rows, r.Columns), bool) for uid, (r, _) in slices.items()}
            for c in item.ContourSequence:
                self.assertEqual(c.ContourGeometricType, 'CLOSED_PLANAR')
                uid = c.ContourImageSequence[0].ReferencedSOPInstanceUID
                r, _ = slices[uid]
                points = np.array(c.ContourData, float).reshape(-1, 3)
                self.assertEqual(len(points), c.NumberOfContourPoints)
                ipp = np.array(r.ImagePositionPatient, float)
                iop = np.array(r.ImageOrientationPatient, float)
                spacing = np.array(r.PixelSpacing, float)
                normal = np.cross(iop[:3], iop[3:])
                self.assertLess(np.abs((points - ipp) @ normal).max(), 0.01,
                                'contour points lie on their slice')
                col = (points - ipp) @ iop[:3] / spacing[1]
                row = (points - ipp) @ iop[3:] / spacing[0]
                rr, cc = np.mgrid[0:r.Rows, 0:r.Columns]
                inside = Path(np.c_[col, row]).contains_points(np.c_[cc.ravel(), rr.ravel()])
                filled[uid] ^= inside.reshape(r.Rows, r.Columns)  # even-odd
            for uid, (r, plane) in slices.items():
                want = labels[:, :, plane].T == label
                got = filled[uid]
                total = got.sum() + want.sum()
                dice = 2 * (got & want).sum() / total if total else 1.0
                self.assertGreaterEqual(dice, 0.95, f'label {label} on plane {plane}')
                self.assertTrue(np.array_equal(got, want), f'label {label} on plane {plane}')
        return ds

    def test_labels_as_contours(self):
        for orientation in ('axial', 'oblique'):
            with self.subTest(orientation=orientation):
                self.setUp()
                ref = F.make_oriented_series(self.path('ref'), 4, orientation)
                labels = ring_labels(64, 64, 4)
                nibabel.Nifti1Image(labels, F.series_affine(ref)).to_filename(
                    self.path('lab.nii'))
                with open(self.path('table.tsv'), 'w') as f:
                    f.write('1\tRing\t\t\t255,0,0\tMANUAL\n3\tSpot\n')
                p = F.run(['--rtstruct', '--seg-table', 'table.tsv', '-o', 'out', 'ref',
                           'lab.nii'], cwd=self.tmp)
                self.assertEqual(p.returncode, 0, self.describe(p))
                self.assertNotIn(b'Error', p.stderr, self.describe(p))
                names = os.listdir(self.path('out'))
                self.assertEqual(len(names), 1)
                self.assertIn(b'Done: RT Structure Set written into out/', p.stdout)
                ds = self.check(os.path.join(self.path('out'), names[0]), ref, labels,
                                {1: 'Ring', 2: 'Segment 2', 3: 'Spot'}.get)
                ring = ds.ROIContourSequence[0]
                self.assertEqual([int(v) for v in ring.ROIDisplayColor], [255, 0, 0])
                self.assertEqual(ds.StructureSetROISequence[0].ROIGenerationAlgorithm, 'MANUAL')
                spot = ds.ROIContourSequence[2]
                self.assertEqual(len(spot.ContourSequence), 1, 'label 3 on one slice')
                self.assertEqual((ds.Manufacturer, str(ds.SeriesNumber)),
                                 ('slicegraft', str(int(pydicom.dcmread(ref.slices[0].path)
                                                        .SeriesNumber) + 1002)))

    def test_refusals(self):
        ref = F.make_oriented_series(self.path('ref'), 2, 'axial')
        affine = F.series_affine(ref)
        nibabel.Nifti1Image(np.zeros((64, 64, 2), np.int16), affine).to_filename(
            self.path('empty.nii'))
        cases = [
            (['--rtstruct', 'ref', 'empty.nii'], 1,
             rb'Error: The RT Structure Set of empty.nii is not written: every voxel'),
            (['--rtstruct', '--seg', 'ref', 'empty.nii'], 2,
             rb'--rtstruct writes one RT Structure Set, --seg a Segmentation: give one'),
            (['--rtstruct', '--pmap', 'ref', 'empty.nii'], 2, rb'--pmap a Parametric Map'),
            (['--rtstruct', '-s', '100', 'ref', 'empty.nii'], 2, rb'not with -s or --rescale'),
        ]
        for args, status, what in cases:
            with self.subTest(args=args):
                p = self.run_fail(['-o', 'out'] + args, status)
                self.assertRegex(p.stderr, what)
                self.assertFalse(os.path.exists(self.path('out')))


if __name__ == '__main__':
    import unittest
    unittest.main()
