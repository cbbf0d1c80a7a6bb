"""--preview draws planes of the first frame as the reference slice beside
the new image written in its place: the PNG's size, its drawn pixels (each
pair under one window of its real-world values, read back with PIL and
computed from pydicom's pixels) and its refusals."""

import glob
import os
import subprocess
import sys

import nibabel
import numpy as np
import pydicom
from PIL import Image

import fixtures as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', '..', 'python'))
import enhanced_data as E  # noqa: E402
import slicegraft_data as D  # noqa: E402

DCM2VOL = os.path.join(os.path.dirname(os.environ.get('SLICEGRAFT', '')), '..', 'dcm2vol',
                       'dcm2vol')
GAP = 2


def real_world(path):
    ds = pydicom.dcmread(path)
    return (ds.pixel_array.astype(np.float64) * float(ds.get('RescaleSlope', 1))
            + float(ds.get('RescaleIntercept', 0)))


def by_position(folder):
    paths = glob.glob(os.path.join(folder, '*'))
    return sorted(paths, key=lambda p: float(pydicom.dcmread(p).ImagePositionPatient[2]))


def expected_mosaic(reference, written, planes):
    """The picture as --preview is asked to draw it."""
    old, new = by_position(reference), by_position(written)
    rows, cols = real_world(old[0]).shape
    n = min(planes, 4)
    drawn = [(2 * i + 1) * planes // (2 * n) for i in range(n)]
    picture = np.full((n * rows + (n - 1) * GAP, 2 * cols + GAP), 255, np.uint8)
    for i, z in enumerate(drawn):
        a, b = real_world(old[z]), real_world(new[z])
        lo, hi = min(a.min(), b.min()), max(a.max(), b.max())
        scale = 255 / (hi - lo) if hi > lo else 0
        y = i * (rows + GAP)
        picture[y:y + rows, :cols] = np.floor((a - lo) * scale + 0.5)
        picture[y:y + rows, cols + GAP:] = np.floor((b - lo) * scale + 0.5)
    return picture


class Preview(F.Case):

    def volume(self, reference, name, change=lambda d: d * 0.5 + 100):
        p = subprocess.run([DCM2VOL, '-q', '--no-sidecar', reference, self.path('in')],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        img = nibabel.load(self.path('in.nii.gz'))
        data = change(np.asarray(img.get_fdata()))
        nibabel.save(nibabel.Nifti1Image(data.astype(np.float32), img.affine), self.path(name))
        return self.path(name)

    def test_draws_the_reference_beside_the_new_images(self):
        # (sample, planes, frames)
        for source, planes, frames in [('CT_small.dcm', 6, 1), ('MR_small.dcm', 3, 2),
                                       ('MR_small.dcm', 9, 1)]:
            with self.subTest(source=source, planes=planes, frames=frames):
                self.setUp()
                ref = self.path('ref')
                D.make_acquisition(ref, slices=planes, times=frames, source=source,
                                   rescale=(1, -1024) if source.startswith('CT') else None)
                vol = self.volume(ref, 'new.nii.gz')
                p = self.run_ok([ref, vol, '-q', '--preview', 'look.png'])
                self.assertIn(b'\n  preview: look.png\n', p.stdout)
                got = Image.open(self.path('look.png'))
                self.assertEqual(got.mode, 'L')
                written = self.path('new.dcm')
                if frames > 1:  # the first frame's files: those of its time point
                    first = self.path('first')
                    os.makedirs(first)
                    for f in glob.glob(os.path.join(written, '*')):
                        if int(pydicom.dcmread(f).get('TemporalPositionIdentifier', 1)) == 1:
                            os.rename(f, os.path.join(first, os.path.basename(f)))
                    for f in glob.glob(os.path.join(ref, '*')):
                        if int(pydicom.dcmread(f).get('TemporalPositionIdentifier', 1)) != 1:
                            os.remove(f)
                    written = first
                want = expected_mosaic(ref, written, planes)
                pixels = np.asarray(got)
                self.assertEqual(pixels.shape, want.shape)
                self.assertLessEqual(int(np.abs(pixels.astype(int) - want).max()), 1)
                # The new images differ from the old: each pair is drawn apart.
                cols = (want.shape[1] - GAP) // 2
                self.assertFalse(np.array_equal(pixels[:, :cols], pixels[:, cols + GAP:]))

    def test_refusals_and_what_is_never_written_through(self):
        ref = self.path('ref')
        D.make_acquisition(ref, slices=3)
        vol = self.volume(ref, 'new.nii.gz')
        p = F.run([ref, vol, '--seg', '--preview', 'x.png'], cwd=self.tmp)
        self.assertEqual(p.returncode, 2, self.describe(p))
        self.assertIn(b'--preview draws a series of new images: not with --seg', p.stderr)
        self.assertFalse(os.path.exists(self.path('x.png')))

        # A link where the picture goes is replaced, its target kept.
        with open(self.path('victim'), 'w') as f:
            f.write('keep')
        os.symlink(self.path('victim'), self.path('look.png'))
        self.run_ok([ref, vol, '-q', '--preview', 'look.png', '-o', 'a.dcm'])
        self.assertFalse(os.path.islink(self.path('look.png')))
        with open(self.path('victim')) as f:
            self.assertEqual(f.read(), 'keep')
        self.assertEqual(Image.open(self.path('look.png')).size, (2 * 64 + GAP, 3 * 64 + 2 * GAP))

        # A folder cannot take the picture: the run fails and says which.
        p = F.run([ref, vol, '-q', '--preview', 'nowhere/look.png', '-o', 'b.dcm'], cwd=self.tmp)
        self.assertEqual(p.returncode, 1, self.describe(p))
        self.assertIn(b'nowhere/look.png: cannot be written', p.stderr)
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith('.')), [])

        # An enhanced reference is one object: not drawn, and the user is told.
        series = D.make_acquisition(self.path('classic'), slices=3)
        E.make_enhanced(series, self.path('enh', 'object.dcm'))
        self.run_ok([self.path('enh'), vol, '-q', '--preview', 'e.png', '-o', 'c.dcm'])
        self.assertFalse(os.path.exists(self.path('e.png')))
