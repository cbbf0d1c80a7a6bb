"""Series numbered the way scanners number them (interleaved slices,
time-fastest and interleaved dynamics, echoes, random Instance Numbers,
gaps, no Image Position) come back exactly through dcm2niix and slicegraft,
and dcm2vol makes of them the volumes that dcm2niix makes."""

import os
import unittest

import nibabel
import numpy as np
import pydicom

import d2v as F
from slicegraft_data import make_acquisition, renumber_in_position_order

# (name, make_acquisition settings, options of both commands, part of the
# line saying how the frames were found, or None when the Instance Numbers
# already give the frames)
CASES = [
    ('interleaved acquisition', dict(numbering='interleaved'), [],
     'One frame found by Image Position (Patient)'),
    ('decreasing positions, passes', dict(times=2, descending=True), [], None),
    ('time-fastest dynamic', dict(times=3, numbering='time-fastest'), [],
     'ordered by Temporal Position Identifier'),
    ('time-fastest dynamic by Trigger Time',
     dict(times=2, numbering='time-fastest', temporal='trigger'), [], 'ordered by Trigger Time'),
    ('interleaved dynamic without temporal keys',
     dict(times=2, numbering='interleaved', temporal='none'), [], 'ordered by Instance Number'),
    ('interleaved dynamic by acquisition time, decreasing',
     dict(times=2, numbering='interleaved', temporal='acquisition-time', descending=True), [],
     'ordered by Acquisition Time'),
    ('random Instance Numbers', dict(times=2, numbering='random'), [],
     'ordered by Temporal Position Identifier'),
    ('multi-echo', dict(echoes=2), [], None),
    ('multi-echo, interleaved', dict(echoes=2, numbering='interleaved'), [], None),
    ('multi-echo dynamic, time-fastest', dict(echoes=2, times=2, numbering='time-fastest'), [],
     'ordered by Echo Numbers, then Temporal Position Identifier'),
    ('gaps: thickness 0.8 mm, spacing 2 mm', dict(spacing=2.0, thickness=0.8), [], None),
    ('no Image Position, interleaved', dict(numbering='interleaved', image_position=False), [],
     'One frame found by Slice Location'),
    ('no Image Position, time-fastest dynamic',
     dict(times=2, numbering='time-fastest', image_position=False), [],
     'found by Slice Location'),
    ('CT, slope 2.5 and negative stored values, interleaved',
     dict(source='CT_small.dcm', slices=5, numbering='interleaved', rescale=(2.5, -1024)),
     ['--rescale'], 'One frame found'),
    ('CT, intercept -1024, time-fastest dynamic',
     dict(source='CT_small.dcm', slices=4, times=2, numbering='time-fastest',
          rescale=(1, -1024)), ['--rescale'], 'ordered by Temporal Position Identifier'),
]


# Without Image Position dcm2niix makes one volume of all the slices of a
# dynamic, whatever their order: the DICOM pixels alone are the oracle.
NO_DCM2NIIX = {'no Image Position, time-fastest dynamic'}


def truth(series, rescale):
    """The frames of the series as pydicom reads its files: arrays [x, y, z],
    z in ascending position, real-world values when `rescale`."""
    frames = []
    for frame in series.frames():
        planes = []
        for s in frame:
            ds = pydicom.dcmread(s.path)
            px = ds.pixel_array.astype(np.float64)
            if rescale:
                px = px * float(ds.get('RescaleSlope', 1)) + float(ds.get('RescaleIntercept', 0))
            planes.append(px.T)
        frames.append(np.stack(planes, axis=-1))
    return frames


def dcm2niix_images(tc, folder, out):
    """Every volume dcm2niix makes of folder: (image, index of the volume in
    its file, its data with the rescale applied)."""
    os.makedirs(out)
    p = F.subprocess.run(['dcm2niix', '-z', 'n', '-o', out, '-f', 'out', folder],
                         stdout=F.subprocess.PIPE, stderr=F.subprocess.STDOUT, text=True,
                         timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    found = []
    for name in sorted(os.listdir(out)):
        if name.endswith('.nii'):
            img = nibabel.load(os.path.join(out, name))
            data = img.get_fdata()
            parts = [data] if data.ndim == 3 else [data[..., t] for t in range(data.shape[3])]
            found.extend((img, t, part) for t, part in enumerate(parts))
    return found


def match(frames, found):
    """For every frame the dcm2niix volume that equals it (up to its axis
    flips), or None when some frame has none."""
    picked, left = [], list(range(len(found)))
    for frame in frames:
        i = next((i for i in left if F.same_up_to_flips(found[i][2], frame)), None)
        if i is None:
            return None
        picked.append(found[i])
        left.remove(i)
    return picked if not left else None


def merged_nifti(tc, picked, path):
    """One NIfTI file of the picked dcm2niix volumes, in frame order, as
    stored values with dcm2niix's scl_slope and scl_inter."""
    first = picked[0][0]
    for img, _, _ in picked:
        np.testing.assert_allclose(img.affine, first.affine, atol=1e-6)
        tc.assertEqual((img.dataobj.slope, img.dataobj.inter),
                       (first.dataobj.slope, first.dataobj.inter))
    parts = []
    for img, t, _ in picked:
        raw = np.asarray(img.dataobj.get_unscaled())
        parts.append(raw if raw.ndim == 3 else raw[..., t])
    data = np.stack(parts, axis=-1) if len(parts) > 1 else parts[0]
    out = nibabel.Nifti1Image(data, first.affine, first.header.copy())
    out.header.set_slope_inter(first.dataobj.slope, first.dataobj.inter)
    out.to_filename(path)


class Acquisitions(F.Case):

    def assert_reference_pixels(self, out):
        ref_px = F.pixels_by_instance(self.path('ref'))
        out_px = F.pixels_by_instance(self.path(out))
        self.assertEqual(sorted(out_px), sorted(ref_px), out)
        for instance, px in ref_px.items():
            self.assertEqual(out_px[instance].dtype, px.dtype)
            np.testing.assert_array_equal(out_px[instance], px, f'{out}: instance {instance}')

    def test_every_acquisition_comes_back_exactly(self):
        for n, (name, settings, options, how) in enumerate(CASES):
            with self.subTest(case=name):
                self.setUp()
                series = make_acquisition(self.path('ref'), seed=n, **settings)
                rescale = '--rescale' in options
                frames = truth(series, rescale)

                # The oracle: dcm2niix, checked against the DICOM pixels;
                # given a copy in position order when it cannot order the
                # series itself.
                picked = None
                if name not in NO_DCM2NIIX:
                    picked = match(frames, dcm2niix_images(self, self.path('ref'),
                                                            self.path('niix')))
                    if picked is None:
                        renumber_in_position_order(series, self.path('ordered'))
                        picked = match(frames, dcm2niix_images(self, self.path('ordered'),
                                                                self.path('niix-ordered')))
                    self.assertIsNotNone(picked, 'dcm2niix, even in position order')

                # dcm2vol: the volumes are the series' frames, and the voxel
                # size is dcm2niix's.
                p = self.dcm2vol(options + ['ref', 'vol.hdr'])
                if how:
                    self.assertIn(how.encode(), p.stderr, F.describe(p))
                got, zooms = F.read_dcm2vol(self.path('vol'))
                self.assertEqual(len(got), len(frames))
                for f, (g, w) in enumerate(zip(got, frames)):
                    np.testing.assert_allclose(g, w, rtol=0, atol=1e-3, err_msg=f'frame {f}')
                    if picked:
                        self.assertTrue(F.same_up_to_flips(picked[f][2], g), f'frame {f}')
                spacing = settings.get('spacing', 3.0)
                np.testing.assert_allclose(zooms[2], spacing, rtol=1e-6)
                if picked:
                    np.testing.assert_allclose(zooms, picked[0][0].header.get_zooms()[:3],
                                               rtol=1e-5)

                # dcm2niix's NIfTI through slicegraft with no option at all
                # (its header places it; its scl_slope and scl_inter, the
                # reference's Rescale, take the values back to stored ones),
                # and dcm2vol's volume: the reference pixels, slice by slice.
                if picked and settings.get('image_position', True):
                    merged_nifti(self, picked, self.path('vol.nii'))
                    p = self.slicegraft(['-o', 'out', 'ref', 'vol.nii'])
                    if how:
                        self.assertIn(how.encode(), p.stderr, F.describe(p))
                    self.assert_reference_pixels('out')
                self.slicegraft(options + ['-o', 'back', 'ref', 'vol.hdr'])
                self.assert_reference_pixels('back')

    def test_incomplete_frame_is_refused_naming_the_position(self):
        series = make_acquisition(self.path('ref'), times=2, numbering='time-fastest')
        gone = next(s for s in series.slices if s.frame == 1 and s.plane == 2)
        os.remove(gone.path)
        want = (b'ref: 5 positions hold 2 slices and 1 holds 1: a frame is incomplete '
                b'(by Image Position (Patient): 6 mm holds 1)')
        F.SG.write_analyze(self.path('vol'), [np.zeros((6, 64, 64), np.float32)] * 2)
        p = F.run(F.SLICEGRAFT, ['-o', 'out', 'ref', 'vol.hdr'], self.tmp)
        self.assertEqual(p.returncode, 1, F.describe(p))
        self.assertIn(b'Error: ' + want, p.stderr)
        p = self.dcm2vol(['ref', 'v'], status=1)
        self.assertIn(b'Error: ' + want, p.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)), ['ref', 'vol.hdr', 'vol.img'])

    def test_unequal_gaps_are_refused_unless_accepted(self):
        series = make_acquisition(self.path('ref'), slices=4, spacing=2.0)
        # The third position moves 0.5 mm up: gaps 2, 2.5, 1.5.
        for s in series.slices:
            if s.plane == 2:
                ds = pydicom.dcmread(s.path)
                ds.ImagePositionPatient[2] = '4.5'
                ds.SliceLocation = '4.5'
                ds.save_as(s.path)
        p = self.dcm2vol(['ref', 'vol'], status=1)
        self.assertIn(b'ref: frame 1: the gaps between slice positions differ by up to '
                      b'0.5 mm from their mean 2 mm; --unequal-gaps', p.stderr)
        self.assertFalse(os.path.exists(self.path('vol.hdr')))
        p = self.dcm2vol(['--unequal-gaps', 'ref', 'vol.hdr'])
        self.assertIn(b'Voxel size: 0.3125 x 0.3125 x 2 mm', p.stdout)

    def test_folder_of_two_series_warns_and_names_them(self):
        first = make_acquisition(self.path('ref'), slices=3, prefix='a')
        other = make_acquisition(self.path('ref'), slices=2, prefix='b')
        p = self.dcm2vol(['ref', 'vol.hdr'])
        self.assertIn(f'Warning: The DICOM folder ref holds 2 series; converting '
                      f'{first.series_uid} (3 files), the series of its first file.  To '
                      f'convert another, give -u with its Series Instance UID:\n'
                      f'  {other.series_uid} (2 files)\n'.encode(), p.stderr)
        got, _ = F.read_dcm2vol(self.path('vol'))
        self.assertEqual(got[0].shape, (64, 64, 3))


if __name__ == '__main__':
    unittest.main()
