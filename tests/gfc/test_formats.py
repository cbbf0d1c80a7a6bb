"""gfc reads NIfTI, ANALYZE and 4dfp volumes alike and writes its outputs in
the input's format and geometry; a write that cannot complete leaves
nothing partial and keeps what was there."""

import os
import resource
import shutil
import subprocess
import unittest

import nibabel
import numpy as np

from fixtures import B, GFC, Scratch, run

N = 32

# An oblique placement with a non-trivial origin, as a scanner writes it.
_a = np.deg2rad(12)
AFFINE = np.array([[np.cos(_a) * 1.5, -np.sin(_a) * 1.2, 0, -20.5],
                   [np.sin(_a) * 1.5, np.cos(_a) * 1.2, 0, 31.25],
                   [0, 0, 1.3, -7.0],
                   [0, 0, 0, 1]])


def phantom():
    vol, _ = B.phantom(N, field=B.ramp((N, N, N), 2, 0.15))
    return vol


def write_nifti(path, vol_zyx, frames=1):
    data = vol_zyx.T if frames == 1 else np.stack([vol_zyx.T] * frames, -1)
    img = nibabel.Nifti1Image(data.astype(np.float32), AFFINE)
    img.set_qform(AFFINE, code=1)
    img.set_sform(AFFINE, code=2)
    nibabel.save(img, path)
    return path


def outputs(folder):
    return sorted(f for f in os.listdir(folder)
                  if '_gfc' in f or '_seg' in f or '_bias' in f)


def limited(args, cwd, size):
    """Runs gfc with a file-size limit of `size` bytes."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return subprocess.run([GFC, *[str(a) for a in args]], cwd=cwd,
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=limit)


class Formats(unittest.TestCase):
    def setUp(self):
        self.tmp = Scratch()
        self.addCleanup(self.tmp.cleanup)

    def test_same_gain_field_in_every_format_and_nifti_outputs_overlay_the_input(self):
        vol = phantom()
        names = {
            'nifti': write_nifti(self.tmp / 'n.nii.gz', vol),
            'analyze': B.write(self.tmp / 'a', vol, analyze=True),
            '4dfp': B.write(self.tmp / 'f', vol, analyze=False),
        }
        gains = {}
        for kind, name in names.items():
            with self.subTest(kind=kind):
                # No option: the format is found from the file.
                p = run(name, cwd=self.tmp.path)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotIn('Warning', p.stderr)
        gains['nifti'] = np.asarray(
            nibabel.load(self.tmp / 'n_bias.nii.gz').get_fdata()).T
        gains['analyze'] = B.read(self.tmp / 'a', 'bias', analyze=True)
        gains['4dfp'] = B.read(self.tmp / 'f', 'bias', analyze=False)
        for kind in ('analyze', '4dfp'):
            np.testing.assert_array_equal(gains[kind], gains['nifti'], kind)
        self.assertGreater(gains['nifti'].max() - gains['nifti'].min(), 0.1)

        self.assertEqual(
            [f for f in outputs(self.tmp.path) if f.startswith('n_')],
            ['n_bias.nii.gz', 'n_gfc.nii.gz', 'n_seg.nii.gz',
             'n_seg_iter.hdr', 'n_seg_iter.img'])
        for suffix in ('gfc', 'seg', 'bias'):
            img = nibabel.load(self.tmp / f'n_{suffix}.nii.gz')
            self.assertEqual(img.shape, (N, N, N))
            np.testing.assert_allclose(img.affine, AFFINE, atol=1e-5)
            self.assertEqual(int(img.header['sform_code']), 2)
            self.assertEqual(int(img.header['qform_code']), 1)
            np.testing.assert_allclose(img.get_qform(), AFFINE, atol=1e-5)
        # The 4dfp outputs keep the input's orientation and voxel size.
        keys = ('orientation', 'scaling')
        with open(self.tmp / 'f.4dfp.ifh') as f:
            src = [l for l in f if l.startswith(keys)]
        with open(self.tmp / 'f_bias.4dfp.ifh') as f:
            out = [l for l in f if l.startswith(keys)]
        self.assertEqual(len(src), 4)
        self.assertEqual(out, src)

    def test_a_4d_input_is_corrected_from_its_first_frame_with_a_warning(self):
        name = write_nifti(self.tmp / 'd.nii', phantom(), frames=2)
        p = run('-s', name, cwd=self.tmp.path)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('Warning: ' + name + ' holds 2 frames: frame 1 is '
                      'corrected', p.stderr)
        self.assertEqual(nibabel.load(self.tmp / 'd_gfc.nii').shape, (N, N, N))

    def test_sizes_past_the_dimension_count_are_not_read(self):
        # dim[0] = 3 with dim[4] = 0, as dcm2niix writes some 3-D files: a
        # 3-D volume, corrected as the same volume with dim[4] = 1 is.
        vol = phantom()
        write_nifti(self.tmp / 'one.nii', vol)
        with open(self.tmp / 'one.nii', 'rb') as f:
            header = bytearray(f.read())
        self.assertEqual(header[40:50], np.array([3, N, N, N, 1], '<i2').tobytes())
        header[48:50] = b'\0\0'
        with open(self.tmp / 'zero.nii', 'wb') as f:
            f.write(header)
        for name in ('one.nii', 'zero.nii'):
            p = run('-s', name, cwd=self.tmp.path)
            self.assertEqual(p.returncode, 0, p.stderr)
        one = nibabel.load(self.tmp / 'one_gfc.nii')
        zero = nibabel.load(self.tmp / 'zero_gfc.nii')
        self.assertEqual(zero.shape, (N, N, N))
        np.testing.assert_array_equal(zero.get_fdata(), one.get_fdata())


class WriteFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = Scratch()
        self.addCleanup(self.tmp.cleanup)

    def test_a_file_size_limit_is_an_error_and_leaves_nothing_partial(self):
        vol = phantom()
        for kind, name in (('nifti', write_nifti(self.tmp / 'n.nii', vol)),
                           ('analyze', B.write(self.tmp / 'a', vol, True)),
                           ('4dfp', B.write(self.tmp / 'f', vol, False))):
            with self.subTest(kind=kind):
                root = os.path.basename(name).split('.')[0]
                # An earlier output stays as it was.
                gfc_out = {'nifti': 'n_gfc.nii', 'analyze': 'a_gfc.img',
                           '4dfp': 'f_gfc.4dfp.img'}[kind]
                with open(self.tmp / gfc_out, 'wb') as f:
                    f.write(b'earlier')
                before = set(os.listdir(self.tmp.path))
                # The volume needs 131072 bytes.
                p = limited(['-s', name], self.tmp.path, 40000)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn('Error: ', p.stderr)
                self.assertIn(root + '_gfc', p.stderr)
                self.assertIn('File too large', p.stderr)
                self.assertEqual(set(os.listdir(self.tmp.path)), before)
                with open(self.tmp / gfc_out, 'rb') as f:
                    self.assertEqual(f.read(), b'earlier')
        # Without -s the correction writes its iteration labels itself: a
        # short pair is removed too.
        before = set(os.listdir(self.tmp.path))
        p = limited([self.tmp / 'n.nii'], self.tmp.path, 40000)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn('n_seg_iter.img: cannot be written completely', p.stderr)
        self.assertEqual(set(os.listdir(self.tmp.path)), before)

    def test_an_output_folder_that_takes_no_file(self):
        name = write_nifti(self.tmp / 'n.nii.gz', phantom())
        folder = self.tmp / 'ro'
        os.mkdir(folder)
        shutil.copy(name, folder)
        os.chmod(folder, 0o555)
        self.addCleanup(os.chmod, folder, 0o755)
        if os.access(folder, os.W_OK):
            self.skipTest('the folder stays writable for this user')
        p = run('-s', os.path.join(folder, 'n.nii.gz'), cwd=self.tmp.path)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn('cannot create a file there', p.stderr)
        self.assertEqual(os.listdir(folder), ['n.nii.gz'])


if __name__ == '__main__':
    unittest.main()
