"""The volume read a frame or a plane at a time as it is written (planes
of 128 x 128, which are read alone from an uncompressed file): a NIfTI
volume whose planes are reversed or are not the reference's planes still
lands on the reference's pixels, from a .nii read by plane as from a
.nii.gz read by frame; flips apply to planes read alone; a compressed 4-D
volume cut short stops the run at the frame it ends in, naming the file
and the frame, with the earlier frames' files written."""

import os
import re
import shutil
import unittest

import nibabel
import numpy as np
import pydicom

import fixtures as F
from test_nifti import assert_same_pixels, dcm2niix


def reordered(img, perm, reverse):
    """The NIfTI image with its voxel axes permuted (new axis d is old axis
    perm[d]) and then reversed along the new axes in `reverse`, its mapping
    changed to match: every voxel keeps its patient position.  The voxels
    are the real-world values, as floats."""
    data = img.get_fdata(dtype=np.float32)
    affine = img.affine.copy()
    data = np.transpose(data, list(perm) + list(range(3, data.ndim)))
    affine[:, :3] = affine[:, list(perm)]
    for d in reverse:
        data = np.flip(data, axis=d)
        affine[:3, 3] += affine[:3, d] * (data.shape[d] - 1)
        affine[:3, d] = -affine[:3, d]
    return nibabel.Nifti1Image(np.ascontiguousarray(data), affine)


class NiftiPlacement(F.Case):

    def test_reordered_volumes_land_on_the_reference_pixels(self):
        # (orientation, frames, axis permutation, axes reversed): planes that
        # stay planes are read one by one from a .nii; the others, and every
        # .nii.gz, a frame at a time.
        cases = [
            ('axial', 1, (0, 1, 2), (2,)),
            ('coronal', 2, (0, 1, 2), (0, 1)),
            ('sagittal', 1, (1, 0, 2), (1, 2)),
            ('axial', 2, (2, 1, 0), ()),
            ('coronal', 1, (0, 2, 1), (2,)),
        ]
        for orientation, frames, perm, reverse in cases:
            for ext in ('.nii', '.nii.gz'):
                with self.subTest(orientation=orientation, frames=frames, perm=perm,
                                  reverse=reverse, ext=ext):
                    self.setUp()
                    ref = F.make_oriented_series(self.path('ref'), 5, orientation,
                                                 frames=frames, source='CT_small.dcm')
                    vol = dcm2niix(self, self.path('ref'), self.path('nifti'), False)
                    name = self.path('moved' + ext)
                    reordered(nibabel.load(vol), perm, reverse).to_filename(name)
                    p = self.run_ok(['-o', 'out', 'ref', name])
                    self.assertEqual(len(re.findall(rb'Frame \d placed by the NIfTI', p.stderr)),
                                     frames)
                    assert_same_pixels(self, self.path('out'), ref)


class DerivedByPlane(F.Case):

    def test_window_spans_every_plane_read_alone(self):
        # Derived images (the default) read plane by plane from a .nii and a
        # frame at a time from a .nii.gz: the same pixels, and one window over
        # the whole frame's written pixels, whichever plane holds its ends.
        ref = F.make_oriented_series(self.path('ref'), 5, 'axial', source='CT_small.dcm')
        vol = nibabel.load(dcm2niix(self, self.path('ref'), self.path('nifti'), False))
        data = vol.get_fdata(dtype=np.float32)
        data[3, 4, 1] = data.max() + 500
        data[7, 2, 3] = data.min() - 200
        windows = {}
        for ext in ('.nii', '.nii.gz'):
            name = self.path('hot' + ext)
            nibabel.Nifti1Image(data, vol.affine).to_filename(name)
            out = 'out' + ext.replace('.', '_')
            self.run_ok(['-q', '-o', out, 'ref', name], marked=True)
            files = F.read_output(self.path(out))
            self.assertEqual(len(files), len(ref.slices))
            stored = np.concatenate([ds.pixel_array.ravel() for *_, ds in files])
            lo, hi = int(stored.min()), int(stored.max())
            for *_, ds in files:
                rs, ri = float(ds.RescaleSlope), float(ds.RescaleIntercept)
                self.assertEqual(list(ds.ImageType)[:2], ['DERIVED', 'SECONDARY'])
                self.assertAlmostEqual(float(ds.WindowCenter), (lo + hi) / 2 * rs + ri)
                self.assertAlmostEqual(float(ds.WindowWidth), (hi - lo + 1) * abs(rs))
            windows[ext] = sorted((int(ds.InstanceNumber), ds.pixel_array.tobytes())
                                  for *_, ds in files)
        self.assertEqual(windows['.nii'], windows['.nii.gz'])


class FlipsByPlane(F.Case):

    def test_flips_of_planes_read_alone(self):
        # A 4-D ANALYZE volume (read by plane) and its .nii.gz twin without
        # geometry (read by frame) give the flipped planes; both hold the
        # CT's stored values.
        ref = F.make_series(self.path('ref'), 4, frames=2, source='CT_small.dcm')
        ds = pydicom.dcmread(ref.slices[0].path)
        vols = [F.phantom(4, ds.Rows, ds.Columns, seed=f, lo=0, hi=3000) for f in range(2)]
        F.write_analyze(self.path('vol'), vols, big_endian=True)
        data = np.stack([v.transpose(2, 1, 0) for v in vols], axis=-1)
        nibabel.Nifti1Image(data, np.eye(4)).to_filename(self.path('vol.nii.gz'))
        for flips in ((True, False, False), (False, True, True), (True, True, True)):
            args = [o for o, on in zip(('-x', '-y', '-z'), flips) if on]
            for vol, extra in (('vol.hdr', []),
                               ('vol.nii.gz', ['--no-geometry', '--no-rescale'])):
                with self.subTest(flips=flips, vol=vol):
                    shutil.rmtree(self.path('out'), ignore_errors=True)
                    self.run_ok(args + extra + ['-o', 'out', 'ref', vol])
                    F.verify_output(self, self.path('out'), ref, vols, flips=flips)


class CompressedCutShort(F.Case):

    def test_later_frame_cut_short_names_the_file_and_frame(self):
        ref = F.make_series(self.path('ref'), 4, frames=3)
        ds = pydicom.dcmread(ref.slices[0].path)
        rng = np.random.default_rng(7)
        # Noise, so that the compressed bytes spread evenly over the frames.
        vols = [rng.integers(0, 3000, (4, ds.Rows, ds.Columns)).astype(np.float32)
                for _ in range(3)]
        data = np.stack([v.transpose(2, 1, 0) for v in vols], axis=-1)
        name = self.path('v.nii.gz')
        nibabel.Nifti1Image(data, np.eye(4)).to_filename(name)
        os.truncate(name, os.path.getsize(name) * 4 // 5)
        p = self.run_fail(['--no-geometry', '-o', 'out', 'ref', 'v.nii.gz'])
        m = re.search(rb'Error: v\.nii\.gz: frame (\d) of 3: the compressed data are damaged',
                      p.stderr)
        self.assertIsNotNone(m, self.describe(p))
        frame = int(m.group(1))
        self.assertGreaterEqual(frame, 2)
        self.assertNotIn(b'Done:', p.stdout)
        # The frames before it were written, and are whole.
        files = F.read_output(self.path('out'))
        self.assertEqual(len(files), 4 * (frame - 1))
        by_instance = ref.by_instance()
        self.assertEqual({by_instance[int(f[3].InstanceNumber)].frame for f in files},
                         set(range(frame - 1)))


if __name__ == '__main__':
    unittest.main()
