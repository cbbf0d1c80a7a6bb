"""An enhanced multi-frame reference (one Enhanced MR or CT object made
from a classic series) gives one new enhanced object: its frames replaced
from the volume as the classic series' slices would be, read back by
dcm2niix as the volume, under a new Series and SOP Instance UID with
everything else kept; Smallest/Largest and --derived as for classic
series; no error that dciodvfy does not find in the reference."""

import os
import subprocess
import sys
import unittest

import nibabel
import numpy as np
import pydicom

import fixtures as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', '..', 'python'))
import enhanced_data as E  # noqa: E402
import slicegraft_data as D  # noqa: E402

DCM2VOL = os.path.join(os.path.dirname(os.environ.get('SLICEGRAFT', '')), '..', 'dcm2vol',
                       'dcm2vol')


# (name, builder of the classic series, SOP Class of the object); the NIfTI
# volumes hold real-world values, which need no option for the CT either.
CASES = E.SERIES

# What a new object may change of its reference.
CHANGED = {'SeriesInstanceUID', 'SOPInstanceUID', 'PixelData', 'SmallestImagePixelValue',
           'LargestImagePixelValue'}


def changed_volume(path_in, path_out):
    """A changed copy of a NIfTI volume: other values at every voxel
    (integers, within the reference's range), same grid and scaling."""
    img = nibabel.load(path_in)
    data = img.get_fdata()
    rng = np.random.default_rng(7)
    new = np.round(data * 0.75 + rng.integers(0, 50, data.shape))
    out = nibabel.Nifti1Image(new.astype(np.float32), img.affine)
    out.header.set_qform(img.affine, 1)
    out.header.set_sform(img.affine, 1)
    nibabel.save(out, path_out)
    return new


def niix_volumes(tc, folder, tmp):
    """dcm2niix's 3-D volumes of a folder, real-world values."""
    out = os.path.join(tmp, 'nifti-' + os.path.basename(folder))
    os.makedirs(out, exist_ok=True)
    p = subprocess.run(['dcm2niix', '-z', 'n', '-o', out, '-f', 'out%e', folder],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    vols = []
    for name in sorted(n for n in os.listdir(out) if n.endswith('.nii')):
        data = nibabel.load(os.path.join(out, name)).get_fdata()
        vols.extend([data] if data.ndim == 3 else [data[..., t] for t in range(data.shape[3])])
    return vols


class EnhancedReference(F.Case):

    def run_tool(self, args, status=0):
        p = F.run(args, cwd=self.tmp)
        self.assertEqual(p.returncode, status, self.describe(p))
        return p

    def make(self, build, sop_class, edit=None):
        series = build(self.path('classic'))
        layout = E.make_enhanced(series, self.path('enh', 'obj.dcm'), sop_class, edit=edit)
        p = subprocess.run([DCM2VOL, '-q', 'classic', 'classic.nii'], cwd=self.tmp,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(p.returncode, 0, self.describe(p))
        return series, layout

    def test_frames_replaced_from_the_volume(self):
        for name, build, sop_class in CASES:
            with self.subTest(case=name):
                self.setUp()
                series, layout = self.make(build, sop_class)
                ref_path = self.path('enh', 'obj.dcm')
                before = D.hash_files([ref_path])
                volume = changed_volume(self.path('classic.nii'), self.path('changed.nii'))
                self.run_ok(['-o', 'out_classic', 'classic', 'changed.nii'])
                p = self.run_ok(['-o', 'out', 'enh', 'changed.nii'])
                self.assertRegex(p.stdout, rb'Done: 1 files written into out\n')

                names = os.listdir(self.path('out'))
                self.assertEqual(len(names), 1, names)
                out_path = self.path('out', names[0])
                ref = pydicom.dcmread(ref_path)
                out = pydicom.dcmread(out_path)

                # A new series and instance of the same class; all else kept.
                self.assertEqual(out.SOPClassUID, sop_class)
                self.assertNotEqual(out.SeriesInstanceUID, ref.SeriesInstanceUID)
                self.assertNotEqual(out.SOPInstanceUID, ref.SOPInstanceUID)
                self.assertEqual(out.file_meta.MediaStorageSOPInstanceUID, out.SOPInstanceUID)
                self.assertEqual(out.file_meta.TransferSyntaxUID,
                                 ref.file_meta.TransferSyntaxUID)
                self.assertEqual(names[0], f'000_{out.SOPInstanceUID}.dcm')
                kept = {e.tag for e in ref if e.keyword not in CHANGED}
                self.assertEqual({e.tag for e in out if e.keyword not in CHANGED}, kept)
                for tag in kept:
                    self.assertEqual(out[tag], ref[tag], str(tag))
                self.assertEqual(D.hash_files([ref_path]), before)

                # Each frame holds what the classic run wrote into the
                # slice it came from.
                classic = {}
                by_instance = series.by_instance()
                for _, _, _, ds in D.read_output(self.path('out_classic')):
                    s = by_instance[int(ds.InstanceNumber)]
                    classic[(s.frame, s.plane)] = ds.pixel_array
                frames = out.pixel_array
                self.assertEqual(len(frames), len(layout))
                for k, where in enumerate(layout):
                    np.testing.assert_array_equal(frames[k], classic[where], f'frame {k}')

                # dcm2niix reads the object back as the changed volume.
                got = niix_volumes(self, self.path('out'), self.tmp)
                want = [volume] if volume.ndim == 3 else [volume[..., t]
                                                          for t in range(volume.shape[3])]
                self.assertEqual(len(got), len(want))
                unmatched = list(range(len(got)))
                for t, w in enumerate(want):
                    i = next((i for i in unmatched if F.same_up_to_flips(got[i], w)), None)
                    self.assertIsNotNone(i, f'no dcm2niix volume equals frame {t}')
                    unmatched.remove(i)

                new = F.dciodvfy_errors(out_path) - F.dciodvfy_errors(ref_path)
                self.assertFalse(new, 'dciodvfy errors in the new object only')

    def test_frames_past_the_volume_keep_the_reference_pixels(self):
        # One object holds every frame: a volume one plane short, written
        # in file order, leaves the last frame as it was, and the warning
        # says so.
        self.make(CASES[0][1], E.ENHANCED_MR)
        img = nibabel.load(self.path('classic.nii'))
        short = changed_volume(self.path('classic.nii'), self.path('changed.nii'))[..., :4]
        out = nibabel.Nifti1Image(short.astype(np.float32), img.affine)
        out.header.set_qform(img.affine, 1)
        out.header.set_sform(img.affine, 1)
        nibabel.save(out, self.path('short.nii'))
        p = self.run_ok(['--no-geometry', '-o', 'out', 'enh', 'short.nii'])
        self.assertIn(b"Frame 1 holds 5 slices and the volume 4 planes: slices 5 to 5 "
                      b"keep the reference's pixels", p.stderr + p.stdout)
        ref = pydicom.dcmread(self.path('enh', 'obj.dcm')).pixel_array
        names = os.listdir(self.path('out'))
        got = pydicom.dcmread(self.path('out', names[0])).pixel_array
        kept = [k for k in range(len(ref)) if np.array_equal(got[k], ref[k])]
        self.assertEqual(len(kept), 1, kept)

    def test_pixel_range_and_derived(self):
        def with_range(ds):
            vr = 'SS' if ds.PixelRepresentation == 1 else 'US'
            ds.add_new('SmallestImagePixelValue', vr, 0)
            ds.add_new('LargestImagePixelValue', vr, 4095)
        series, layout = self.make(lambda d: D.make_acquisition(d, slices=4, times=2,
                                                                manufacturer='Philips'),
                                   E.ENHANCED_MR, edit=with_range)
        volume = changed_volume(self.path('classic.nii'), self.path('changed.nii'))
        ref_path = self.path('enh', 'obj.dcm')
        for derived in (False, True):
            with self.subTest(derived=derived):
                out_dir = 'derived' if derived else 'plain'
                self.run_ok((['--derived'] if derived else []) +
                            ['-d', 'Processed', '-o', out_dir, 'enh', 'changed.nii'])
                name, = os.listdir(self.path(out_dir))
                out = pydicom.dcmread(self.path(out_dir, name))
                ref = pydicom.dcmread(ref_path)
                px = out.pixel_array
                self.assertEqual(out.SmallestImagePixelValue, int(px.min()))
                self.assertEqual(out.LargestImagePixelValue, int(px.max()))
                self.assertEqual(out.SeriesDescription, 'Processed')
                new = F.dciodvfy_errors(self.path(out_dir, name)) - F.dciodvfy_errors(ref_path)
                self.assertFalse(new, 'dciodvfy errors in the new object only')
                if not derived:
                    self.assertEqual(list(out.ImageType), list(ref.ImageType))
                    self.assertNotIn('DerivationImageSequence',
                                     out.SharedFunctionalGroupsSequence[0])
                    continue
                self.assertEqual(list(out.ImageType), ['DERIVED', 'PRIMARY', 'M', 'NONE'])
                derivation = out.SharedFunctionalGroupsSequence[0].DerivationImageSequence[0]
                self.assertIn('changed.nii', derivation.DerivationDescription)
                source = derivation.SourceImageSequence[0]
                self.assertEqual(source.ReferencedSOPInstanceUID, ref.SOPInstanceUID)
                self.assertEqual(source.ReferencedSOPClassUID, ref.SOPClassUID)
                # Each frame's window spans its time point's written range.
                for k, (f, _) in enumerate(layout):
                    written = px[[i for i, (g, _) in enumerate(layout) if g == f]]
                    voi = out.PerFrameFunctionalGroupsSequence[k].FrameVOILUTSequence[0]
                    lo, hi = int(written.min()), int(written.max())
                    self.assertAlmostEqual(float(voi.WindowCenter), (lo + hi) / 2)
                    self.assertAlmostEqual(float(voi.WindowWidth), hi - lo + 1)

    def test_refusals_name_the_object_and_write_nothing(self):
        series, _ = self.make(lambda d: D.make_acquisition(d, slices=5), E.ENHANCED_MR)
        changed_volume(self.path('classic.nii'), self.path('changed.nii'))

        for edit, problem in E.LYING_OBJECTS:
            with self.subTest(problem=problem):
                folder = edit.__name__
                E.make_enhanced(series, self.path(folder, 'obj.dcm'), edit=edit)
                p = self.run_tool([folder, 'changed.nii'], status=1)
                self.assertIn(f'\nError: {folder}/obj.dcm: {problem}'.encode(), p.stderr,
                              self.describe(p))
                self.assertFalse(os.path.exists(self.path('changed.dcm')))

        # The result objects refer to single images only.
        E.make_enhanced(series, self.path('enh', 'obj.dcm'))
        for option in ('--seg', '--pmap'):
            with self.subTest(option=option):
                p = self.run_tool([option, 'enh', 'changed.nii'], status=1)
                self.assertIn(f'\nError: enh/obj.dcm is an enhanced multi-frame image: {option} '
                              'takes a reference series of single images'.encode(), p.stderr,
                              self.describe(p))
                self.assertFalse(os.path.exists(self.path('changed.dcm')))


    def test_a_series_of_two_objects_is_refused_before_writing(self):
        # A dynamic series exported as one object per time point: read,
        # but not written back as two objects.
        series = D.make_acquisition(self.path('classic'), slices=4, times=2)
        for t in range(2):
            part = D.Series(series.folder, series.series_uid,
                            [s for s in series.slices if s.frame == t])
            E.make_enhanced(part, self.path('two', f'obj{t}.dcm'))
        for folder in ('two', 'classic'):
            p = subprocess.run([DCM2VOL, '-q', folder, folder + '.nii'], cwd=self.tmp,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
            self.assertEqual(p.returncode, 0, self.describe(p))
        np.testing.assert_array_equal(nibabel.load(self.path('two.nii')).get_fdata(),
                                      nibabel.load(self.path('classic.nii')).get_fdata())
        p = self.run_tool(['-o', 'out', 'two', 'two.nii'], status=1)
        self.assertRegex(p.stderr, rb'\nError: the reference series is held by two enhanced '
                                   rb'objects, two/obj[01].dcm and two/obj[01].dcm: only a '
                                   rb'series of one enhanced object, or of single images, '
                                   rb'is written\n')
        self.assertFalse(os.path.exists(self.path('out')))


if __name__ == '__main__':
    unittest.main()
