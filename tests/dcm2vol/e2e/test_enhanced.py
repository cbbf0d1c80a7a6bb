"""Enhanced multi-frame objects (one file for a whole series) made from
classic series: dcm2niix reads both forms to the same volumes, and dcm2vol
reads the enhanced one to the volume and NIfTI geometry it gives for the
classic one and that dcm2niix gives.  Objects whose frames do not match
their pixels or lack a position are refused, naming the file."""

import os
import sys
import unittest

import nibabel
import numpy as np
import pydicom

import d2v as F

sys.path.insert(0, os.path.join(F.HERE, '..', '..', '..', 'python'))
import enhanced_data as E  # noqa: E402
import slicegraft_data as D  # noqa: E402


# (name, builder of the classic series in a folder, SOP Class of the object)
CASES = E.SERIES + [
    ('legacy converted', lambda d: D.make_oriented_series(d, 5, 'oblique'),
     E.LEGACY_ENHANCED_MR),
]


def canonical(path):
    img = nibabel.as_closest_canonical(nibabel.load(path))
    return img.affine, np.asarray(img.get_fdata())


def volumes(path):
    """The 3-D volumes of a NIfTI file in canonical (RAS) orientation, and
    its canonical affine."""
    affine, data = canonical(path)
    return ([data] if data.ndim == 3 else [data[..., t] for t in range(data.shape[3])]), affine


def niix_volumes(tc, folder, tmp):
    """dcm2niix's 3-D volumes of a folder (real-world values, canonical
    orientation), sorted so that two conversions of one acquisition list
    them alike, and the canonical affine of its first file."""
    out = os.path.join(tmp, 'nifti-' + os.path.basename(folder))
    os.makedirs(out, exist_ok=True)
    p = F.subprocess.run(['dcm2niix', '-z', 'n', '-o', out, '-f', 'out%e', folder],
                         stdout=F.subprocess.PIPE, stderr=F.subprocess.STDOUT, text=True,
                         timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    vols, affine = [], None
    for name in sorted(n for n in os.listdir(out) if n.endswith('.nii')):
        parts, a = volumes(os.path.join(out, name))
        vols.extend(parts)
        affine = a if affine is None else affine
    return sorted(vols, key=lambda v: v.tobytes()), affine


class EnhancedReading(F.Case):

    def test_enhanced_objects_read_as_their_classic_series(self):
        for name, build, sop_class in CASES:
            with self.subTest(case=name):
                self.setUp()
                series = build(self.path('classic'))
                E.make_enhanced(series, self.path('enh', 'obj.dcm'), sop_class)

                # The objects are sound: dcm2niix reads them as the series.
                want, want_affine = niix_volumes(self, self.path('classic'), self.tmp)
                got, got_affine = niix_volumes(self, self.path('enh'), self.tmp)
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    np.testing.assert_array_equal(g, w)
                np.testing.assert_allclose(got_affine, want_affine, atol=1e-4)

                # dcm2vol gives the same volume and geometry from both.
                self.dcm2vol(['classic', 'classic.nii'])
                p = self.dcm2vol(['enh', 'enh.nii'])
                self.assertNotIn(b'Warning', p.stderr, F.describe(p))
                a = nibabel.load(self.path('classic.nii'))
                b = nibabel.load(self.path('enh.nii'))
                self.assertEqual(b.shape, a.shape)
                np.testing.assert_array_equal(b.get_fdata(), a.get_fdata())
                np.testing.assert_allclose(b.affine, a.affine, atol=1e-6)
                self.assertEqual((b.dataobj.slope, b.dataobj.inter),
                                 (a.dataobj.slope, a.dataobj.inter))

                # ... and that of dcm2niix, voxel for voxel at the same
                # patient positions.
                frames, affine = volumes(self.path('enh.nii'))
                np.testing.assert_allclose(affine, got_affine, atol=1e-4)
                frames = sorted(frames, key=lambda v: v.tobytes())
                self.assertEqual(len(frames), len(got))
                for g, w in zip(frames, got):
                    np.testing.assert_array_equal(g, w)

    def test_objects_that_lie_about_their_frames_are_refused(self):
        series = D.make_acquisition(self.path('classic'), slices=5)

        for edit, problem in E.LYING_OBJECTS:
            with self.subTest(problem=problem):
                folder = self.path(edit.__name__)
                E.make_enhanced(series, os.path.join(folder, 'obj.dcm'), edit=edit)
                p = self.dcm2vol([edit.__name__, 'vol.nii'], status=1)
                self.assertIn(f'\nError: {edit.__name__}/obj.dcm: {problem}\n'.encode(),
                              p.stderr, F.describe(p))
                self.assertFalse(os.path.exists(self.path('vol.nii')))

    def test_compressed_objects_read_as_their_classic_series(self):
        # An archive may keep the object compressed: its frames are decoded
        # by the toolkit's codecs to the pixels of the uncompressed object.
        series = D.make_acquisition(self.path('classic'), slices=4, times=2,
                                    manufacturer='Philips')
        E.make_enhanced(series, self.path('enh', 'obj.dcm'))
        self.dcm2vol(['enh', 'enh.nii'])
        want = nibabel.load(self.path('enh.nii')).get_fdata()
        for tool, args in [('dcmcjpls', []), ('dcmcjpeg', ['+e1']), ('dcmcrle', []),
                           ('dcmconv', ['+td'])]:
            with self.subTest(tool=tool):
                folder = self.path(tool)
                os.makedirs(folder, exist_ok=True)
                F.subprocess.run([tool, *args, self.path('enh', 'obj.dcm'),
                                  os.path.join(folder, 'obj.dcm')], check=True, timeout=60)
                self.dcm2vol([tool, tool + '.nii'])
                np.testing.assert_array_equal(
                    nibabel.load(self.path(tool + '.nii')).get_fdata(), want)

    def test_frames_placed_by_position_not_by_their_order(self):
        # An object whose frames are stored in shuffled order (as some
        # scanners store interleaved acquisitions) reads as the series.
        series = D.make_acquisition(self.path('classic'), slices=6, times=2,
                                    manufacturer='Philips')
        order = [3, 0, 5, 1, 4, 2, 9, 6, 11, 7, 10, 8]

        def shuffle(ds):
            frames = ds.pixel_array
            groups = list(ds.PerFrameFunctionalGroupsSequence)
            ds.PerFrameFunctionalGroupsSequence = pydicom.Sequence([groups[k] for k in order])
            ds.PixelData = np.ascontiguousarray(frames[order]).astype(
                frames.dtype.newbyteorder('<')).tobytes()
        E.make_enhanced(series, self.path('enh', 'obj.dcm'), edit=shuffle)
        self.dcm2vol(['classic', 'classic.nii'])
        self.dcm2vol(['enh', 'enh.nii'])
        np.testing.assert_array_equal(nibabel.load(self.path('enh.nii')).get_fdata(),
                                      nibabel.load(self.path('classic.nii')).get_fdata())


if __name__ == '__main__':
    unittest.main()
