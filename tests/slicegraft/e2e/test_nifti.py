"""NIfTI volumes: series converted by dcm2niix come back exactly with no
flip option, placed by the NIfTI header; grids that do not coincide are
refused; nibabel-written files in every voxel type, 3-D and 4-D, scaled
or not."""

import os
import re
import subprocess
import unittest

import nibabel
import numpy as np
import pydicom

import fixtures as F


def dcm2niix(tc, ref_dir, out_dir, gz):
    """Converts a reference folder with dcm2niix; returns the NIfTI path."""
    os.makedirs(out_dir)
    p = subprocess.run(['dcm2niix', '-z', 'y' if gz else 'n', '-o', out_dir, '-f', 'vol', ref_dir],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    name = os.path.join(out_dir, 'vol.nii.gz' if gz else 'vol.nii')
    tc.assertTrue(os.path.exists(name), p.stdout)
    return name


def assert_same_pixels(tc, out_dir, series):
    """Every reference slice was written once, with its own stored pixels."""
    files = F.read_output(out_dir)
    tc.assertEqual(len(files), len(series.slices))
    by_instance = series.by_instance()
    for _, _, path, ds in files:
        ref = pydicom.dcmread(by_instance[int(ds.InstanceNumber)].path)
        tc.assertEqual(ds.SeriesInstanceUID == ref.SeriesInstanceUID, False)
        got, want = ds.pixel_array, ref.pixel_array
        if not np.array_equal(got, want):
            bad = tuple(np.argwhere(got != want)[0])
            tc.fail(f'{os.path.basename(path)} (instance {ds.InstanceNumber}): pixel {bad} is '
                    f'{got[bad]}, the reference has {want[bad]}')


class Dcm2niixRoundTrip(F.Case):

    def test_round_trips(self):
        # (sample, orientation, Slice Location against the position,
        #  frames, compressed, options)
        cases = [
            ('MR_small.dcm', 'axial', False, 1, False, []),
            ('MR_small.dcm', 'axial', True, 1, True, []),
            ('MR_small.dcm', 'coronal', False, 1, True, []),
            ('MR_small.dcm', 'coronal', True, 1, False, []),
            ('MR_small.dcm', 'sagittal', False, 1, False, []),
            ('MR_small.dcm', 'sagittal', True, 1, True, []),
            ('CT_small.dcm', 'axial', True, 1, True, []),
            ('CT_small.dcm', 'coronal', False, 1, False, []),
            ('CT_small.dcm', 'sagittal', True, 1, False, []),
            ('MR_small.dcm', 'coronal', True, 3, True, []),
            ('CT_small.dcm', 'sagittal', False, 2, False, []),
        ]
        for source, orientation, against, frames, gz, args in cases:
            with self.subTest(source=source, orientation=orientation, against=against,
                              frames=frames, gz=gz):
                self.setUp()
                ref = F.make_oriented_series(self.path('ref'), 5, orientation, frames=frames,
                                             source=source, against=against)
                hashes = ref.hashes()
                vol = dcm2niix(self, self.path('ref'), self.path('nifti'), gz)
                p = self.run_ok(args + ['-o', 'out', 'ref', vol])
                self.assertRegex(p.stderr, rb'\nFrame 1 placed by the NIfTI [sq]form: columns = '
                                           rb'[-+][ijk], rows = [-+][ijk], planes = [-+][ijk]')
                self.assertEqual(F.run_text(p.stdout), b'')
                for f in range(frames):
                    self.assertIn(b'\nWriting frame %d of %d\n' % (f + 1, frames), p.stderr)
                assert_same_pixels(self, self.path('out'), ref)
                self.assertEqual(ref.hashes(), hashes)

    def test_sizes_past_the_dimension_count_are_not_read(self):
        # dim[0] = 3 with dim[4] = 0, as dcm2niix writes some 3-D files.
        ref = F.make_oriented_series(self.path('ref'), 3, 'coronal')
        vol = dcm2niix(self, self.path('ref'), self.path('nifti'), False)
        with open(vol, 'rb') as f:
            header = bytearray(f.read())
        self.assertEqual(header[40:42], b'\x03\x00')
        header[48:50] = b'\0\0'
        with open(self.path('zero.nii'), 'wb') as f:
            f.write(header)
        self.run_ok(['-o', 'out', 'ref', 'zero.nii'])
        assert_same_pixels(self, self.path('out'), ref)

    def test_grids_that_do_not_coincide(self):
        # (name, edit of the dcm2niix image)
        def shifted(img):
            a = img.affine.copy()
            a[:3, 3] += a[:3, 0]  # one voxel along i
            return nibabel.Nifti1Image(np.asarray(img.dataobj), a, img.header)

        def resampled(img):
            data = np.asarray(img.dataobj)[::2, ::2, :]
            a = img.affine.copy()
            a[:3, :2] *= 2
            return nibabel.Nifti1Image(data, a, img.header)

        def fewer_planes(img):
            return nibabel.Nifti1Image(np.asarray(img.dataobj)[:, :, :-1], img.affine, img.header)

        def rotated(img):
            a = img.affine.copy()
            a[:3, :2] = a[:3, 1::-1]  # i and j swapped: transposed planes
            return nibabel.Nifti1Image(np.asarray(img.dataobj), a, img.header)

        for edit, what in ((shifted, rb'pixel \(column 0, row 0\) of slice 1 lies at voxel'),
                           (resampled, rb'one step along the reference\'s columns'),
                           (fewer_planes, rb'the volume has \d+ voxels along [ijk], the reference \d+ '),
                           (rotated, rb'')):
            with self.subTest(edit=edit.__name__):
                self.setUp()
                ref = F.make_oriented_series(self.path('ref'), 5, 'coronal')
                hashes = ref.hashes()
                vol = dcm2niix(self, self.path('ref'), self.path('nifti'), False)
                edit(nibabel.load(vol)).to_filename(self.path('bad.nii'))
                p = self.run_fail(['-o', 'out', 'ref', 'bad.nii'])
                self.assertEqual(F.ID_LINE.sub(b'', p.stdout), b'')
                self.assertRegex(p.stderr, rb'\nError: Frame 1: the volume\'s grid does not '
                                           rb'coincide with the reference\'s: [^\n]*' + what)
                self.assertIn(b'--no-geometry', p.stderr)
                self.assertFalse(os.path.exists(self.path('out')), 'nothing written')
                self.assertEqual(ref.hashes(), hashes)

    def test_wrong_header_geometry_with_no_geometry(self):
        # An axial volume whose header is one voxel off: refused, unless
        # --no-geometry writes its planes in file order (and flips them as
        # asked).
        ref = F.make_oriented_series(self.path('ref'), 4, 'axial')
        vol = dcm2niix(self, self.path('ref'), self.path('nifti'), False)
        img = nibabel.load(vol)
        a = img.affine.copy()
        a[:3, 3] += a[:3, 2]
        data = np.asarray(img.dataobj)
        nibabel.Nifti1Image(data, a, img.header).to_filename(self.path('bad.nii'))
        self.run_fail(['-o', 'out', 'ref', 'bad.nii'])
        self.run_ok(['--no-geometry', '-y', '-o', 'out', 'ref', 'bad.nii'])
        planes = [np.asarray(data[:, :, z], np.float64).T for z in range(data.shape[2])]
        F.verify_output(self, self.path('out'), ref, [np.stack(planes)], flips=(False, True, False))


def rescaled(slope, intercept):
    def edit(ds, _slice):
        ds.RescaleSlope = f'{slope:g}'
        ds.RescaleIntercept = f'{intercept:g}'
    return edit


class RealWorldValues(F.Case):
    """NIfTI voxel values are real-world values: each goes back through the
    inverse of its own slice's Rescale with no option, also when a
    processed copy of the volume has lost the scaling that dcm2niix wrote."""

    NOTE = b'The NIfTI voxel values are real-world values'

    def processed(self, vol, dtype):
        """What a pipeline saves of dcm2niix's volume (nibabel, no change):
        the real-world values in `dtype`, without scl_slope and scl_inter."""
        img = nibabel.load(vol)
        name = self.path('processed.nii.gz')
        data = img.get_fdata()
        out = nibabel.Nifti1Image(data.astype(dtype), img.affine)
        out.header.set_slope_inter(None, None)
        nibabel.save(out, name)
        saved = nibabel.load(name)
        self.assertTrue(np.isnan(saved.header['scl_inter']) or saved.header['scl_inter'] == 0)
        np.testing.assert_array_equal(np.asarray(saved.dataobj), data.astype(dtype))
        return name

    def test_processed_volumes_come_back_exactly_with_no_option(self):
        # (sample, Rescale Slope and Intercept or None, voxel type saved)
        cases = [
            ('CT_small.dcm', (1, -1024), np.float32),
            ('CT_small.dcm', (1, -1024), np.float64),
            ('CT_small.dcm', (1, -1024), np.int16),
            ('CT_small.dcm', (0.5, -1024), np.float32),
            ('CT_small.dcm', (0.5, -1024), np.float64),
            ('MR_small.dcm', None, np.float32),
        ]
        for source, rescale, dtype in cases:
            with self.subTest(source=source, rescale=rescale, dtype=np.dtype(dtype).name):
                self.setUp()
                ref = F.make_oriented_series(self.path('ref'), 3, 'coronal', source=source,
                                             edit=rescaled(*rescale) if rescale else None)
                hashes = ref.hashes()
                vol = dcm2niix(self, self.path('ref'), self.path('nifti'), False)
                name = self.processed(vol, dtype)
                p = self.run_ok(['-o', 'out', 'ref', name])
                self.assertNotIn(b'Warning', p.stderr)
                if rescale:
                    self.assertIn(self.NOTE + b': they are written as stored values through '
                                  b'the inverse of the reference\'s Rescale Slope %g and '
                                  b'Intercept -1024 (--no-rescale' % rescale[0], p.stderr)
                else:
                    self.assertNotIn(self.NOTE, p.stderr)
                assert_same_pixels(self, self.path('out'), ref)
                self.assertEqual(ref.hashes(), hashes)

    def test_no_rescale_writes_the_values_as_stored_values(self):
        ref = F.make_oriented_series(self.path('ref'), 3, source='CT_small.dcm',
                                     edit=rescaled(0.5, -1024))
        vol = dcm2niix(self, self.path('ref'), self.path('nifti'), False)
        p = self.run_ok(['--no-rescale', '-o', 'plain', 'ref', self.processed(vol, np.float32)])
        self.assertNotIn(self.NOTE, p.stderr)
        for _, _, _, ds in F.read_output(self.path('plain')):
            want = pydicom.dcmread(ref.by_instance()[int(ds.InstanceNumber)].path).pixel_array
            hu = np.floor(want.astype(float) * 0.5 - 1024 + 0.5)
            np.testing.assert_array_equal(ds.pixel_array, hu)

    def test_a_rescale_that_cannot_be_inverted_is_refused(self):
        # A Rescale Slope of 0 on one slice: refused before anything is
        # written, naming the slice and the way out.
        def zero_on_second(ds, s):
            rescaled(0 if s.instance == 2 else 1, -1024)(ds, s)
        F.make_oriented_series(self.path('ref'), 3, source='CT_small.dcm', edit=zero_on_second)
        F.make_oriented_series(self.path('good'), 3, source='CT_small.dcm')
        vol = dcm2niix(self, self.path('good'), self.path('nifti'), False)
        p = self.run_fail(['-o', 'out', 'ref', vol])
        self.assertRegex(p.stderr, rb'\nError: Frame 1, slice 2 \(ref/[^)]*\): Rescale Slope is '
                                   rb'0, [^\n]* \(--no-rescale writes the voxel values as they '
                                   rb'are\)\n$')
        self.assertFalse(os.path.exists(self.path('out')))
        self.run_ok(['--no-rescale', '-o', 'out', 'ref', vol])


class NibabelVolumes(F.Case):

    TYPES = [np.uint8, np.int8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
             np.uint64, np.float32, np.float64]

    def volume(self, dtype, frames, seed):
        """[z, y, x] arrays of the voxel type, within its range."""
        if np.issubdtype(dtype, np.integer):
            info = np.iinfo(dtype)
            lo, hi = max(info.min, -1000), min(info.max, 3000)
        else:
            lo, hi = -1000.0, 3000.0
        return [F.phantom(3, 64, 64, seed=seed + f, lo=lo, hi=hi, dtype=dtype)
                for f in range(frames)]

    def write(self, name, vols, kind, slope=None, inter=None):
        data = np.stack([v.transpose(2, 1, 0) for v in vols], axis=-1)
        if len(vols) == 1:
            data = data[..., 0]
        cls = {'nii': nibabel.Nifti1Image, 'nii.gz': nibabel.Nifti1Image,
               'nii2': nibabel.Nifti2Image, 'pair': nibabel.Nifti1Pair}[kind]
        img = cls(data, np.eye(4), dtype=data.dtype)
        if slope is not None:
            img.header.set_slope_inter(slope, inter)
        path = self.path(name + {'nii': '.nii', 'nii.gz': '.nii.gz', 'nii2': '.nii',
                                 'pair': '.hdr'}[kind])
        # The stored values are the raw data; the header's scaling applies
        # on reading.
        nibabel.save(img, path)
        return path

    def test_voxel_types(self):
        for i, dtype in enumerate(self.TYPES):
            for frames in (1, 2):
                with self.subTest(dtype=np.dtype(dtype).name, frames=frames):
                    self.setUp()
                    ref = F.make_series(self.path('ref'), 3, frames=frames)
                    vols = self.volume(dtype, frames, seed=i)
                    kind = ['nii', 'nii.gz', 'nii2', 'pair'][(i + frames) % 4]
                    path = self.write('vol', vols, kind)
                    self.run_ok(['--no-geometry', '-o', 'out', 'ref', os.path.basename(path)])
                    F.verify_output(self, self.path('out'), ref,
                                    [v.astype(np.float64) for v in vols])

    def test_scaling_in_the_header(self):
        ref = F.make_series(self.path('ref'), 3)
        raw = self.volume(np.int16, 1, seed=3)
        for slope, inter in ((2.5, -100.0), (0.5, 7.25)):
            with self.subTest(slope=slope, inter=inter):
                out = f'out{slope}'
                path = self.write(f'vol{slope}', raw, 'nii', slope, inter)
                self.run_ok(['--no-geometry', '-o', out, 'ref', os.path.basename(path)])
                F.verify_output(self, self.path(out), ref,
                                [raw[0].astype(np.float64) * slope + inter])

    def test_refused_volumes(self):
        ref = F.make_series(self.path('ref'), 3)
        hashes = ref.hashes()
        cases = []
        cplx = np.zeros((64, 64, 3), np.complex64)
        nibabel.Nifti1Image(cplx, np.eye(4)).to_filename(self.path('complex.nii'))
        cases.append(('complex.nii', rb'complex.nii: voxel type [^\n]*not supported'))
        rgb = np.zeros((64, 64, 3), [('R', 'u1'), ('G', 'u1'), ('B', 'u1')])
        nibabel.Nifti1Image(rgb, np.eye(4)).to_filename(self.path('rgb.nii'))
        cases.append(('rgb.nii', rb'rgb.nii: voxel type [^\n]*not supported'))
        nibabel.Nifti1Image(np.zeros((64, 64, 3), np.float32), np.eye(4)).to_filename(
            self.path('short.nii'))
        with open(self.path('short.nii'), 'r+b') as f:
            f.truncate(352 + 64 * 64 * 3 * 4 - 1)
        cases.append(('short.nii', rb'short.nii: the image file is shorter'))
        nibabel.Nifti1Image(np.zeros((64, 64, 3, 2, 2), np.float32), np.eye(4)).to_filename(
            self.path('five.nii'))
        cases.append(('five.nii', rb'more than 4 dimensions'))
        # A FIFO named as the volume is never opened (an open would block).
        os.mkfifo(self.path('fifo.nii'))
        cases.append(('fifo.nii', rb'fifo.nii: not a regular file\n$'))
        for name, what in cases:
            with self.subTest(volume=name):
                p = self.run_fail(['--no-geometry', 'ref', name])
                self.assertEqual(F.ID_LINE.sub(b'', p.stdout), b'')
                self.assertRegex(p.stderr, rb'\nError: [^\n]*' + what)
                self.assertFalse(os.path.exists(self.path(name.split('.')[0] + '.dcm')))
        self.assertEqual(ref.hashes(), hashes)


if __name__ == '__main__':
    unittest.main()
