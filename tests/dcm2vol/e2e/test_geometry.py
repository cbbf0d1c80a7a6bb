"""A slice whose plane geometry cannot be trusted refuses the run of every
command (dcm2vol, slicegraft, gfc --dicom), on the first slice or on
another, naming the file and the attribute, before anything is written; a
series with no plane geometry at all still converts."""

import os
import subprocess
import unittest

import nibabel
import numpy as np
import pydicom

import d2v as F
from slicegraft_data import make_oriented_series, write_analyze

GFC = os.environ.get('GFC', '')

# (name, attribute values put on the broken slice (None removes one), part
# of the refusal after the file's name).  A slice in another plane is
# named as the second slice when it is the first.
BROKEN = [
    ('orientation of zeros', {'ImageOrientationPatient': ['0'] * 6},
     'Image Orientation (Patient) "0\\0\\0\\0\\0\\0" does not hold two unit vectors'),
    ('parallel vectors', {'ImageOrientationPatient': ['1', '0', '0', '1', '0', '0']},
     'Image Orientation (Patient) "1\\0\\0\\1\\0\\0": the row and column directions are '
     'not orthogonal'),
    ('orientation not of unit length', {'ImageOrientationPatient': ['2', '0', '0', '0', '1', '0']},
     'does not hold two unit vectors (lengths 2 and 1)'),
    ('Pixel Spacing 0', {'PixelSpacing': ['0', '0']},
     'Pixel Spacing "0\\0" is not two positive finite numbers'),
    ('negative Pixel Spacing', {'PixelSpacing': ['-0.3125', '0.3125']},
     'Pixel Spacing "-0.3125\\0.3125" is not two positive finite numbers'),
    ('Image Position of two values', {'ImagePositionPatient': ['1', '2']},
     'Image Position (Patient) "1\\2" is not three finite numbers'),
    ('no Image Position beside the orientation', {'ImagePositionPatient': None},
     'Image Position (Patient) is absent, but Image Orientation (Patient) is given'),
    ('a slice in another plane',
     {'ImageOrientationPatient': ['0', '1', '0', '0', '0', '-1']},
     'differs from that of'),
]


class GeometryRefusals(F.Case):

    def commands(self):
        """(name, arguments) of the three commands on the folder 'ref'."""
        return [('dcm2vol', F.DCM2VOL, ['ref', 'vol']),
                ('slicegraft', F.SLICEGRAFT, ['-o', 'out', 'ref', 'in.hdr']),
                ('gfc', GFC, ['--dicom', 'ref', 'in.nii'])]

    def inputs(self):
        write_analyze(self.path('in'), np.zeros((4, 64, 64), np.int16))
        # gfc takes a volume with background at 0 before its reference.
        brain = np.zeros((64, 64, 4), np.float32)
        brain[16:48, 16:48, :] = np.random.default_rng(0).integers(50, 150, (32, 32, 4))
        nibabel.Nifti1Image(brain, np.eye(4)).to_filename(self.path('in.nii'))

    def test_broken_slice_geometry_is_refused_by_every_command(self):
        for name, values, problem in BROKEN:
            for where in ('first', 'another'):
                with self.subTest(case=name, slice=where):
                    self.setUp()
                    series = make_oriented_series(self.path('ref'), 4)
                    files = sorted(s.path for s in series.slices)  # listing order
                    broken = files[0 if where == 'first' else 2]
                    ds = pydicom.dcmread(broken)
                    for key, value in values.items():
                        if value is None:
                            delattr(ds, key)
                        else:
                            setattr(ds, key, value)
                    ds.save_as(broken)
                    named = files[1] if broken == files[0] and 'another plane' in name else broken
                    want = ('Error: ref/' + os.path.basename(named) + ': ').encode()
                    self.inputs()
                    before = sorted(os.listdir(self.tmp))
                    for command, program, args in self.commands():
                        p = F.run(program, args, self.tmp)
                        self.assertEqual(p.returncode, 1, command + F.describe(p))
                        err = p.stderr.decode()
                        line = next((l for l in err.splitlines() if l.startswith('Error')), '')
                        self.assertTrue(line.startswith(want.decode()), command + F.describe(p))
                        self.assertIn(problem, line, command)
                        self.assertNotIn('grid', line, command)
                        self.assertEqual(sorted(os.listdir(self.tmp)), before, command)

    def test_series_without_plane_geometry_still_converts(self):
        def unplaced(ds, _slice):
            for key in ('ImagePositionPatient', 'ImageOrientationPatient'):
                delattr(ds, key)
        make_oriented_series(self.path('ref'), 4, edit=unplaced)
        self.inputs()
        p = self.dcm2vol(['ref', 'vol.nii'])
        self.assertIn(b'Warning: the slices have no Image Position and Orientation (Patient): '
                      b'the NIfTI file has no sform or qform', p.stderr)
        img = nibabel.load(self.path('vol.nii'))
        self.assertEqual((int(img.header['sform_code']), int(img.header['qform_code'])), (0, 0))
        self.slicegraft(['-o', 'out', 'ref', 'in.hdr'])
        self.assertEqual(len(os.listdir(self.path('out'))), 4)
        # A NIfTI with a mapping cannot be placed on it: the reference is
        # named as the reason, not the volume's grid.
        p = F.run(F.SLICEGRAFT, ['-o', 'placed', 'ref', 'in.nii'], self.tmp)
        self.assertEqual(p.returncode, 1, F.describe(p))
        self.assertRegex(p.stderr.decode(), r'Error: Frame 1: ref/im\d+\.dcm: Image Position, '
                         r'Image Orientation or Pixel Spacing is missing')


    def test_unevenly_spaced_reference_is_named_not_the_volume(self):
        series = make_oriented_series(self.path('ref'), 5)
        moved = next(s for s in series.slices if s.plane == 2)
        ds = pydicom.dcmread(moved.path)
        ds.ImagePositionPatient[2] = float(ds.ImagePositionPatient[2]) + 1.5
        ds.SliceLocation = float(ds.SliceLocation) + 1.5
        ds.save_as(moved.path)
        first = pydicom.dcmread(next(s.path for s in series.slices if s.plane == 0))
        affine = np.diag([-0.3125, -0.3125, 3.0, 1.0])
        affine[:3, 3] = np.array(first.ImagePositionPatient, float) * [-1, -1, 1]
        brain = np.zeros((64, 64, 5), np.float32)
        brain[16:48, 16:48, :] = np.random.default_rng(0).integers(50, 150, (32, 32, 5))
        img = nibabel.Nifti1Image(brain, affine)
        img.set_sform(affine, code=1)
        img.to_filename(self.path('in.nii'))
        want = ('Error: Frame 1: the reference\'s slices are not evenly spaced, so no '
                'volume\'s grid can cover them: slice 3 (ref/' + os.path.basename(moved.path)
                + ') lies 1.5 mm off the line of equal steps of 3 mm')
        for command, program, args in (
                ('slicegraft', F.SLICEGRAFT, ['-o', 'out', 'ref', 'in.nii']),
                ('gfc', GFC, ['--dicom', 'ref', 'in.nii'])):
            p = F.run(program, args, self.tmp)
            self.assertEqual(p.returncode, 1, command + F.describe(p))
            self.assertIn(want, p.stderr.decode(), command)
            self.assertFalse(os.path.exists(self.path('out')), command)


if __name__ == '__main__':
    unittest.main()
