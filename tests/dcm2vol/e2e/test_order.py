"""Series whose Slice Location tells nothing (absent, 0, or one value on
every slice) and whose Instance Numbers do not follow the positions
(interleaved, random, all equal) are read in position order by every
command: dcm2vol's NIfTI is dcm2niix's and the true volume, and slicegraft
writes the true volume back into every slice exactly."""

import os
import random
import subprocess
import unittest

import nibabel
import numpy as np
import pydicom

import d2v as F
from slicegraft_data import make_oriented_series, renumber_in_position_order

NOTE = b'Slices ordered by Image Position (Patient) along the slice normal: '


def unusable(location, numbering, slices, seed):
    """An edit for make_oriented_series: the Slice Location made useless,
    the Instance Numbers out of position order."""
    order = list(range(slices))
    if numbering == 'interleaved':
        order = order[0::2] + order[1::2]
    elif numbering == 'random':
        random.Random(seed).shuffle(order)
        if order == sorted(order):
            order.reverse()

    def edit(ds, s):
        k = s.instance - 1  # make_oriented_series numbers in position order
        ds.InstanceNumber = 1 if numbering == 'equal' else order.index(k) + 1
        if location == 'absent':
            del ds.SliceLocation
        else:
            ds.SliceLocation = '0' if location == 'zero' else '12.5'
    return edit


def true_volume(series):
    """(data [x, y, z], RAS affine) of a one-frame series, made from its
    files in ascending position along the normal: column i, row j of
    plane k."""
    slices = [pydicom.dcmread(s.path) for s in sorted(series.slices, key=lambda s: s.plane)]
    first = slices[0]
    iop = np.array(first.ImageOrientationPatient, float)
    row_mm, col_mm = (float(v) for v in first.PixelSpacing)
    p0 = np.array(first.ImagePositionPatient, float)
    p1 = np.array(slices[1].ImagePositionPatient, float)
    lps = np.eye(4)
    lps[:3, 0] = iop[:3] * col_mm
    lps[:3, 1] = iop[3:] * row_mm
    lps[:3, 2] = p1 - p0
    lps[:3, 3] = p0
    data = np.stack([d.pixel_array.T.astype(np.float64) for d in slices], axis=-1)
    return data, np.diag([-1, -1, 1, 1]) @ lps


def canonical(img):
    img = nibabel.as_closest_canonical(img)
    return img.affine, np.asarray(img.get_fdata())


def pixels_by_position(folder):
    """Pixels of every DICOM file in folder, keyed by Image Position."""
    out = {}
    for name in os.listdir(folder):
        ds = pydicom.dcmread(os.path.join(folder, name))
        out[tuple(float(v) for v in ds.ImagePositionPatient)] = ds.pixel_array
    return out


class PositionOrder(F.Case):

    def dcm2niix(self, folder, name):
        """The canonical affine and voxels of dcm2niix's volume of folder."""
        p = subprocess.run(['dcm2niix', '-z', 'n', '-o', self.tmp, '-f', name, folder],
                           cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout)
        return canonical(nibabel.load(self.path(name + '.nii')))

    def test_unusable_slice_locations_and_instance_numbers(self):
        cases = [(location, numbering)
                 for numbering in ('interleaved', 'random', 'equal')
                 for location in ('absent', 'zero', 'equal')]
        for n, (location, numbering) in enumerate(cases):
            orientation = ('axial', 'oblique')[n % 2]
            with self.subTest(location=location, numbering=numbering,
                              orientation=orientation):
                self.setUp()
                series = make_oriented_series(
                    self.path('ref'), 6, orientation, step=0.8, seed=n,
                    edit=unusable(location, numbering, 6, n))
                data, affine = true_volume(series)

                p = self.dcm2vol(['ref', 'vol.nii'])
                self.assertIn(NOTE, p.stderr, F.describe(p))
                img = nibabel.load(self.path('vol.nii'))
                self.assertEqual(int(img.header['sform_code']), 1)
                np.testing.assert_allclose(img.affine, affine, rtol=0, atol=1e-4)
                np.testing.assert_array_equal(np.asarray(img.get_fdata()), data)
                np.testing.assert_allclose(img.header.get_zooms()[2], 0.8, rtol=0, atol=1e-4)

                # dcm2niix places the same voxels at the same positions; it
                # is given a copy in position order when it cannot order the
                # series itself (equal Instance Numbers can defeat it).
                a_ours, d_ours = canonical(img)
                a_niix, d_niix = self.dcm2niix('ref', 'niix')
                a_true, d_true = canonical(nibabel.Nifti1Image(data, affine))
                if not (np.allclose(a_niix, a_true, rtol=0, atol=1e-4)
                        and np.array_equal(d_niix, d_true)):
                    renumber_in_position_order(series, self.path('ordered'))
                    a_niix, d_niix = self.dcm2niix('ordered', 'niix-ordered')
                np.testing.assert_allclose(a_ours, a_niix, rtol=0, atol=1e-4)
                np.testing.assert_array_equal(d_ours, d_niix)

                # The true volume, placed by its header, writes every
                # reference slice back exactly.
                nifti = nibabel.Nifti1Image(data.astype(np.int16), affine)
                nifti.set_sform(affine, code=1)
                nifti.set_qform(affine, code=1)
                nifti.to_filename(self.path('true.nii'))
                # Planes in file order (--no-geometry) land on the slices in
                # position order too.
                ref_px = pixels_by_position(self.path('ref'))
                for out, options in (('out', []), ('plain', ['--no-geometry'])):
                    p = self.slicegraft(options + ['-o', out, 'ref', 'true.nii'])
                    self.assertIn(NOTE, p.stderr, F.describe(p))
                    out_px = pixels_by_position(self.path(out))
                    self.assertEqual(sorted(out_px), sorted(ref_px), out)
                    for at, px in ref_px.items():
                        np.testing.assert_array_equal(out_px[at], px, f'{out}: slice at {at}')


if __name__ == '__main__':
    unittest.main()
