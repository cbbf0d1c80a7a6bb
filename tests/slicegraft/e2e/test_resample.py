"""--resample: a NIfTI volume on another grid than the reference's is
sampled at the patient position of every reference pixel centre.  The
written pixels are checked against scipy.ndimage.map_coordinates (order 0,
1 and 3, mirror boundary, at the same positions computed here from each
slice's own Image Position, Orientation and Pixel Spacing) on axial and
double-oblique references of 1 to 12 slices: a volume on nibabel's
conformed grid (LIA, 1 mm), a 1.5 mm resampling, a rotated label volume, a
cropped volume (its outside pixels counted), and one that overlaps nothing
(refused)."""

import math
import os
import re
import unittest

import nibabel
import nibabel.processing
import numpy as np
import pydicom
from scipy import ndimage

import fixtures as F

ORDER = {'nearest': 0, 'linear': 1, 'cubic': 3}
INSIDE = 1e-3  # voxels beyond the voxel centres that still count as inside


def reference_image(series):
    """The reference series as a NIfTI image on its own grid, real-world
    values (the stored pixels through the Rescale)."""
    planes = sorted(series.frames()[0], key=lambda s: s.plane)
    stack = []
    for s in planes:
        ds = pydicom.dcmread(s.path)
        rs, ri = float(ds.get('RescaleSlope', 1)), float(ds.get('RescaleIntercept', 0))
        stack.append(ds.pixel_array.astype(np.float64) * rs + ri)
    data = np.stack(stack, axis=-1).transpose(1, 0, 2)  # [column, row, plane]
    return nibabel.Nifti1Image(data.astype(np.float32), F.series_affine(series))


def pixel_voxels(ds, affine):
    """Voxel coordinates (3 x rows x columns) of the slice's pixel centres."""
    ipp = np.array(ds.ImagePositionPatient, float)
    iop = np.array(ds.ImageOrientationPatient, float)
    ps = np.array(ds.PixelSpacing, float)
    r, c = np.mgrid[0:ds.Rows, 0:ds.Columns].astype(float)
    lps = (ipp[:, None, None] + c * ps[1] * iop[:3, None, None] +
           r * ps[0] * iop[3:, None, None])
    ras = lps * np.array([-1.0, -1.0, 1.0])[:, None, None]
    inv = np.linalg.inv(affine)
    return np.einsum('ij,jrc->irc', inv[:3, :3], ras) + inv[:3, 3][:, None, None]


def check_against_oracle(tc, out_dir, series, img, method):
    """Every written pixel against map_coordinates; returns the pixels
    outside the volume."""
    data = np.asanyarray(img.get_fdata(dtype=np.float64))
    shape = np.array(data.shape[:3], float)
    files = F.read_output(out_dir)
    tc.assertEqual(len(files), len(series.frames()[0]))
    by_instance = series.by_instance()
    outside = 0
    for _, _, path, ds in files:
        ref = pydicom.dcmread(by_instance[int(ds.InstanceNumber)].path)
        ijk = pixel_voxels(ref, img.affine)
        inside = np.all((ijk >= -INSIDE) & (ijk <= shape[:, None, None] - 1 + INSIDE), axis=0)
        held = np.clip(ijk, 0, shape[:, None, None] - 1)
        want = ndimage.map_coordinates(data, held, order=ORDER[method], mode='mirror')
        want[~inside] = 0
        outside += int((~inside).sum())
        rs, ri = float(ref.get('RescaleSlope', 1)), float(ref.get('RescaleIntercept', 0))
        stored = np.clip(np.floor((want - ri) / rs + 0.5), -32768, 32767)
        got = ds.pixel_array.astype(np.float64)
        if method == 'nearest':
            # A tie between two voxels may go either way.
            frac = np.abs(held - np.floor(held) - 0.5)
            sure = np.all(frac > 1e-6, axis=0)
            bad = np.argwhere((got != stored) & sure)
        else:
            bad = np.argwhere(np.abs(got - stored) > 1)
        if len(bad):
            r, c = bad[0]
            tc.fail(f'{os.path.basename(path)}: pixel (row {r}, column {c}) is {got[r, c]}, '
                    f'the oracle {stored[r, c]} ({len(bad)} pixels off)')
    return outside


def rotation(ax, ay, az):
    """A rotation about x, then y, then z (radians), as a 4 x 4 matrix."""
    cx, sx, cy, sy, cz, sz = (math.cos(ax), math.sin(ax), math.cos(ay), math.sin(ay),
                              math.cos(az), math.sin(az))
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    m = np.eye(4)
    m[:3, :3] = rz @ ry @ rx
    return m


class Resample(F.Case):

    def reference(self, orientation, slices):
        return F.make_oriented_series(self.path('ref'), slices, orientation,
                                      source='CT_small.dcm', step=2.5)

    def resample(self, img, method, extra=()):
        name = self.path('vol.nii.gz')
        img.to_filename(name)
        return self.run_ok(['--resample', method, *extra, '-o', 'out', 'ref', name])

    def test_volumes_on_other_grids_match_the_oracle(self):
        # (orientation, slices, how the volume is made, methods)
        conformed = lambda img: nibabel.processing.conform(
            img, out_shape=(96, 96, 48), voxel_size=(1, 1, 1), orientation='LIA')
        coarse = lambda img: nibabel.processing.resample_to_output(img, (1.5, 1.5, 1.5))
        cases = [
            ('axial', 12, conformed, ('nearest', 'linear', 'cubic')),
            ('oblique', 5, conformed, ('linear', 'cubic')),
            ('oblique', 1, coarse, ('nearest', 'cubic')),
            ('axial', 4, coarse, ('linear',)),
        ]
        for orientation, slices, make, methods in cases:
            self.setUp()
            series = self.reference(orientation, slices)
            img = make(reference_image(series))
            for method in methods:
                with self.subTest(orientation=orientation, slices=slices, method=method):
                    out = self.path('out')
                    if os.path.exists(out):
                        F.shutil.rmtree(out)
                    p = self.resample(img, method)
                    self.assertRegex(p.stderr, rb'Frame 1 resampled from the NIfTI sform \(' +
                                     method.encode() + rb'\) onto its \d+ slices of 128 x 128')
                    outside = check_against_oracle(self, out, series, img, method)
                    told = re.search(rb'Frame 1: (\d+) of \d+ pixels lie outside', p.stderr)
                    self.assertEqual(int(told.group(1)) if told else 0, outside)

    def test_cropped_volume_counts_the_pixels_outside(self):
        series = self.reference('axial', 6)
        img = reference_image(series)
        cropped = img.slicer[20:100, 30:90, 1:5]
        p = self.resample(cropped, 'linear')
        outside = check_against_oracle(self, self.path('out'), series, cropped, 'linear')
        self.assertGreater(outside, 0)
        self.assertIn(f'Warning: Frame 1: {outside} of {6 * 128 * 128} pixels lie outside '
                      'the volume and are written as 0'.encode(), p.stderr)

    def test_rotated_labels_come_back_by_nearest_neighbour(self):
        series = self.reference('oblique', 4)
        rng = np.random.default_rng(3)
        labels = rng.integers(0, 6, size=(30, 28, 20)).astype(np.float32)
        affine = rotation(0.4, -0.2, 0.7) @ np.diag([3.0, 3.0, 2.0, 1.0])
        # Centred on the reference's grid.
        centre = F.series_affine(series) @ np.array([64, 64, 1.5, 1])
        affine[:3, 3] = centre[:3] - affine[:3, :3] @ np.array([15, 14, 10])
        img = nibabel.Nifti1Image(labels, affine)
        self.resample(img, 'nearest')
        check_against_oracle(self, self.path('out'), series, img, 'nearest')
        # A Segmentation takes the labels by nearest neighbour only.
        img.to_filename(self.path('labels.nii.gz'))
        p = F.run(['--seg', '--resample', 'nearest', '-o', 'seg', 'ref', 'labels.nii.gz'],
                  cwd=self.tmp)
        self.assertEqual(p.returncode, 0, self.describe(p))
        self.assertIn(b'Done: Segmentation written into seg/', p.stdout)
        for kind in ('--seg', '--rtstruct'):
            p = self.run_fail([kind, '--resample', 'cubic', 'ref', 'labels.nii.gz'], status=2)
            self.assertIn(kind.encode() + b' writes labels, which are resampled by nearest '
                          b'neighbour only: not --resample cubic', p.stderr)

    def test_refusals(self):
        series = self.reference('axial', 3)
        img = reference_image(series)
        coarse = nibabel.processing.resample_to_output(img, (1.5, 1.5, 1.5))
        coarse.to_filename(self.path('coarse.nii.gz'))
        far = nibabel.Nifti1Image(np.asanyarray(coarse.dataobj),
                                  coarse.affine @ np.diag([1, 1, 1, 1.0]))
        far.affine[:3, 3] += 500
        far.to_filename(self.path('far.nii.gz'))
        cases = [
            # Off the grid without --resample: refused, and the option named.
            ([], 'coarse.nii.gz', 1,
             rb'Error: Frame 1: the volume\'s grid does not coincide with the reference\'s: '
             rb'[^\n]*\.  --resample nearest, linear or cubic samples the volume at the '
             rb'reference\'s pixels instead\.  --no-geometry writes its planes in file order '
             rb'instead\n'),
            (['--resample', 'linear'], 'far.nii.gz', 1,
             rb'Error: Frame 1: the volume overlaps no pixel of the reference: every pixel '
             rb'centre of its 3 slices lies outside the volume\'s voxels in patient space\n'),
            (['--resample', 'spline'], 'coarse.nii.gz', 2,
             rb"--resample takes nearest, linear or cubic, not 'spline'"),
            (['--resample', 'linear', '--no-geometry'], 'coarse.nii.gz', 2,
             rb'--resample samples the volume where its sform or qform places it; '
             rb'--no-geometry ignores them: give one of the two'),
        ]
        for args, volume, status, err in cases:
            with self.subTest(args=args, volume=volume):
                p = self.run_fail(['-q', *args, '-o', 'out', 'ref', volume], status=status)
                self.assertRegex(p.stderr, re.compile(err))
                self.assertFalse(os.path.exists(self.path('out')))

    def test_on_grid_volume_is_placed_not_resampled(self):
        # The matching grid takes no interpolation: the stored pixels exactly.
        series = self.reference('oblique', 3)
        p = self.resample(reference_image(series), 'cubic')
        self.assertIn(b'Frame 1 placed by the NIfTI sform', p.stderr)
        from test_nifti import assert_same_pixels
        assert_same_pixels(self, self.path('out'), series)


if __name__ == '__main__':
    unittest.main()
