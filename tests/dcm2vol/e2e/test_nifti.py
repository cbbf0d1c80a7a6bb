"""dcm2vol writes NIfTI by default, placed like dcm2niix places the series;
slicegraft takes it back with no option and gives the reference pixels.
4dfp headers tell the slice orientation; writes that cannot complete leave
nothing partial."""

import os
import resource
import subprocess
import sys
import unittest

import nibabel
import numpy as np

import d2v as F

sys.path.insert(0, os.path.join(F.HERE, '..', '..', '..', 'python'))
import slicegraft_data as D  # noqa: E402


def ct_rescale(ds, _slice):
    """A CT stored with Rescale Intercept -1024, slope 1."""
    ds.RescaleSlope = '1'
    ds.RescaleIntercept = '-1024'


def canonical(path):
    img = nibabel.as_closest_canonical(nibabel.load(path))
    return img.affine, np.asarray(img.get_fdata())


def dcm2niix_file(tc, folder, tmp):
    out = os.path.join(tmp, 'niix-' + os.path.basename(folder))
    os.makedirs(out, exist_ok=True)
    p = subprocess.run(['dcm2niix', '-z', 'n', '-o', out, '-f', 'out', folder],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    names = [n for n in os.listdir(out) if n.endswith('.nii')]
    tc.assertEqual(len(names), 1, p.stdout)
    return os.path.join(out, names[0])


class NiftiRoundTrip(F.Case):

    def test_round_trip_with_no_option(self):
        # (sample, orientation, frames, edit)
        cases = [
            ('MR_small.dcm', 'axial', 1, None),
            ('CT_small.dcm', 'axial', 1, ct_rescale),
            ('MR_small.dcm', 'coronal', 2, None),
            ('CT_small.dcm', 'coronal', 1, ct_rescale),
            ('CT_small.dcm', 'sagittal', 2, ct_rescale),
            ('MR_small.dcm', 'sagittal', 1, None),
            ('MR_small.dcm', 'oblique', 2, None),
            ('CT_small.dcm', 'oblique', 1, ct_rescale),
        ]
        for source, orientation, frames, edit in cases:
            with self.subTest(source=source, orientation=orientation, frames=frames):
                self.setUp()
                D.make_oriented_series(self.path('ref'), 4, orientation, frames=frames,
                                       source=source, edit=edit, against=frames > 1)
                p = self.dcm2vol(['ref', 'vol'])
                self.assertIn(b'Wrote vol.nii.gz, vol.json\n', p.stdout)

                img = nibabel.load(self.path('vol.nii.gz'))
                hdr = img.header
                self.assertEqual(int(hdr['dim'][0]), 3 if frames == 1 else 4)
                self.assertEqual(img.shape[3:], () if frames == 1 else (frames,))
                self.assertEqual(int(hdr['sform_code']), 1)
                self.assertEqual(int(hdr['qform_code']), 1)
                # The qform's quaternion keeps its rotation to about 1e-4.
                np.testing.assert_allclose(img.get_qform()[:, :3], img.get_sform()[:, :3],
                                           atol=1e-3)
                np.testing.assert_allclose(img.get_qform()[:, 3], img.get_sform()[:, 3],
                                           atol=1e-4)
                # As stored (nibabel's header copy no longer holds it).
                scaling = (float(img.dataobj.slope), float(img.dataobj.inter))
                self.assertEqual(scaling, (1.0, -1024.0) if edit is ct_rescale else (1.0, 0.0))
                # The stored values are the reference's.
                stored = np.asarray(img.dataobj.get_unscaled(), np.float64)
                want, _ = F.series_frames(self.path('ref'))
                for f, w in enumerate(want):
                    got = stored if frames == 1 else stored[..., f]
                    np.testing.assert_array_equal(got, w, f'frame {f}')

                # dcm2niix places the voxels at the same patient positions.
                niix = dcm2niix_file(self, self.path('ref'), self.tmp)
                a_ours, d_ours = canonical(self.path('vol.nii.gz'))
                a_niix, d_niix = canonical(niix)
                np.testing.assert_allclose(a_ours, a_niix, rtol=0, atol=1e-4)
                np.testing.assert_array_equal(d_ours, d_niix)

                # slicegraft with no option gives the reference pixels back.
                p = self.slicegraft(['-o', 'out', 'ref', 'vol.nii.gz'])
                err = p.stderr.decode()
                for f in range(frames):
                    self.assertIn(f'Frame {f + 1} placed by the NIfTI sform: ', err)
                said = 'The NIfTI voxel values are real-world values: they are written as stored values'
                if edit is ct_rescale:
                    self.assertIn(said, err)
                else:
                    self.assertNotIn(said, err)
                self.assertNotIn('Warning', err)
                ref_px = F.pixels_by_instance(self.path('ref'))
                out_px = F.pixels_by_instance(self.path('out'))
                self.assertEqual(sorted(out_px), sorted(ref_px))
                for instance, px in ref_px.items():
                    np.testing.assert_array_equal(out_px[instance], px, f'instance {instance}')

    def test_rescale_choices_of_slicegraft(self):
        D.make_oriented_series(self.path('ref'), 3, source='CT_small.dcm', edit=ct_rescale)
        self.dcm2vol(['ref', 'vol.nii'])
        # --no-rescale writes the real-world values as they are: 1024 lower.
        self.slicegraft(['--no-rescale', '-o', 'plain', 'ref', 'vol.nii'])
        ref_px = F.pixels_by_instance(self.path('ref'))
        for instance, px in F.pixels_by_instance(self.path('plain')).items():
            np.testing.assert_array_equal(px.astype(int),
                                          ref_px[instance].astype(int) - 1024)
        # An ANALYZE volume of stored values under a rescaled reference:
        # written as it is, with a warning naming both options.
        self.dcm2vol(['ref', 'vol.hdr'])
        p = self.slicegraft(['-o', 'a', 'ref', 'vol.hdr'])
        self.assertIn(b'Warning: The reference has Rescale Slope 1 and Intercept '
                      b'-1024 and the voxel values were written as stored values '
                      b'as they are; give --rescale', p.stderr)
        self.assertIn(b'--no-rescale', p.stderr)
        for instance, px in F.pixels_by_instance(self.path('a')).items():
            np.testing.assert_array_equal(px, ref_px[instance])
        p = F.run(F.SLICEGRAFT, ['--rescale', '--no-rescale', 'ref', 'vol.hdr'], self.tmp)
        self.assertEqual(p.returncode, 2, F.describe(p))

    def test_slices_of_different_rescale_come_back_exactly(self):
        # Each slice its own Rescale (as PET and some CT exports have): the
        # volume holds real-world values, and slicegraft takes each back
        # through its own slice's inverse with no option.
        def varying(ds, s):
            ds.RescaleSlope = f'{0.25 * (1 + s.instance % 3):g}'
            ds.RescaleIntercept = str(-10 * s.instance)
        D.make_oriented_series(self.path('ref'), 8, 'coronal', source='CT_small.dcm',
                               edit=varying)
        p = self.dcm2vol(['ref', 'hu.nii'])
        self.assertIn(b'different Rescale Slopes or Intercepts: the volume holds '
                      b'real-world values', p.stderr)
        img = nibabel.load(self.path('hu.nii'))
        self.assertEqual((float(img.dataobj.slope), float(img.dataobj.inter)), (1.0, 0.0))
        want, _ = F.series_frames(self.path('ref'), rescale=True)
        np.testing.assert_allclose(np.asarray(img.dataobj), want[0], rtol=0, atol=1e-3)

        p = self.slicegraft(['-o', 'out', 'ref', 'hu.nii'])
        self.assertIn(b'real-world values: each is written as a stored value through the '
                      b'inverse of its own slice\'s Rescale Slope and Intercept, which differ '
                      b'between slices', p.stderr)
        self.assertNotIn(b'Warning', p.stderr)
        ref_px = F.pixels_by_instance(self.path('ref'))
        out_px = F.pixels_by_instance(self.path('out'))
        self.assertEqual(sorted(out_px), sorted(ref_px))
        for instance, px in ref_px.items():
            np.testing.assert_array_equal(out_px[instance], px, f'instance {instance}')

    def test_formats_by_option_and_extension(self):
        D.make_oriented_series(self.path('ref'), 3, 'coronal', frames=2)
        cases = [
            (['ref', 'x.nii'], ['x.nii', 'x.json']),
            (['ref', 'x.hdr'], ['x.hdr', 'x.img']),
            (['-a', 'ref', 'y'], ['y.hdr', 'y.img']),
            (['ref', 'z.4dfp.img'], ['z.4dfp.ifh', 'z.4dfp.hdr', 'z.4dfp.img']),
            (['-4', 'ref', 'w.nii.gz'], ['w.4dfp.ifh', 'w.4dfp.hdr', 'w.4dfp.img']),
        ]
        for args, files in cases:
            with self.subTest(args=args):
                p = self.dcm2vol(args)
                self.assertIn(('Wrote ' + ', '.join(files) + '\n').encode(), p.stdout)
                if files[0].endswith('.ifh'):
                    with open(self.path(files[0])) as f:
                        self.assertRegex(f.read(), r'matrix size \[4\]\s*:= 2\n')
                else:
                    self.assertEqual(nibabel.load(self.path(files[0])).shape[3], 2)
        p = F.run(F.DCM2VOL, ['-4', '-a', 'ref', 'v'], self.tmp)
        self.assertEqual(p.returncode, 2, F.describe(p))

    def test_4dfp_orientation_tells_the_truth(self):
        D.ORIENTATIONS['steep'] = ((1, 0, 0), (0, np.sqrt(0.5), -np.sqrt(0.5)))
        self.addCleanup(D.ORIENTATIONS.pop, 'steep')
        for orientation, line in (('axial', 2), ('coronal', 3), ('sagittal', 4),
                                  ('oblique', 2), ('steep', None)):
            with self.subTest(orientation=orientation):
                self.setUp()
                D.make_oriented_series(self.path('ref'), 3, orientation)
                self.dcm2vol(['-4', 'ref', 'v'])
                with open(self.path('v.4dfp.ifh')) as f:
                    ifh = f.read()
                if line is None:
                    self.assertNotIn('orientation', ifh)
                else:
                    self.assertRegex(ifh, rf'\norientation\s*:= {line}\n')
                self.assertRegex(ifh, r'matrix size \[4\]\s*:= 1\n')


class WriteFailures(F.Case):

    def limited(self, args, size):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        return subprocess.run([F.DCM2VOL] + args, cwd=self.tmp, capture_output=True,
                              timeout=300, preexec_fn=limit)

    def test_a_file_size_limit_leaves_nothing_partial_and_keeps_what_was_there(self):
        D.make_oriented_series(self.path('ref'), 4, source='CT_small.dcm')
        for out, files in (('v.nii', ['v.nii']), ('v.nii.gz', ['v.nii.gz']),
                           ('v.hdr', ['v.hdr', 'v.img']),
                           ('v.4dfp.img', ['v.4dfp.img', 'v.4dfp.ifh', 'v.4dfp.hdr'])):
            with self.subTest(out=out):
                for name in files:
                    with open(self.path(name), 'wb') as f:
                        f.write(b'earlier')
                before = sorted(os.listdir(self.tmp))
                # 128 x 128 x 4 floats need 262144 bytes.
                p = self.limited(['ref', out], 60000)
                self.assertEqual(p.returncode, 1, F.describe(p))
                self.assertIn(b'Error: ', p.stderr)
                self.assertIn(b'File too large', p.stderr)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
                for name in files:
                    with open(self.path(name), 'rb') as f:
                        self.assertEqual(f.read(), b'earlier', name)
                    os.remove(self.path(name))

    def test_a_folder_that_does_not_exist(self):
        D.make_oriented_series(self.path('ref'), 2)
        p = F.run(F.DCM2VOL, ['ref', 'nosuch/v.nii.gz'], self.tmp)
        self.assertEqual(p.returncode, 1, F.describe(p))
        self.assertIn(b'Error: nosuch/: cannot create a file there: No such file '
                      b'or directory', p.stderr)


if __name__ == '__main__':
    unittest.main()
