"""dcm2vol's JSON sidecar: the keys that dcm2niix -b y also writes hold
the same values for an MR volume, an fMRI-like dynamic and a CT series;
slice times follow the slices' Acquisition Times in the volume's plane
order; a 4-D NIfTI has the Repetition Time as pixdim[4], in seconds."""

import datetime
import glob
import json
import os
import shutil
import subprocess
import unittest

import nibabel
import pydicom

import d2v as F
from enhanced_data import make_enhanced
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence
from slicegraft_data import make_acquisition

# Written by both, with values that differ by design: dcm2niix shortens
# Manufacturer to a vendor name, where BIDS takes the attribute's value.
DIFFERENT_BY_DESIGN = {'Manufacturer', 'ConversionSoftware', 'ConversionSoftwareVersion'}
# Keys both must write for every series here.
REQUIRED = {'Modality', 'Manufacturer', 'ManufacturersModelName', 'ImageType',
            'SeriesNumber', 'AcquisitionTime'}
MR_REQUIRED = {'SliceThickness', 'MagneticFieldStrength', 'RepetitionTime', 'EchoTime', 'FlipAngle'}

# The slices of a 6-slice volume in the order they are taken (interleaved).
TAKEN = [0, 2, 4, 1, 3, 5]


def seconds(clock):
    """'HH:MM:SS.ffffff' (dcm2niix may drop a leading zero) in seconds."""
    h, m, s = clock.split(':')
    return int(h) * 3600 + int(m) * 60 + float(s)


def edit_files(folder, edit):
    for path in glob.glob(os.path.join(folder, '*.dcm')):
        ds = pydicom.dcmread(path)
        edit(ds)
        ds.save_as(path)


def fmri(ds):
    """A 2-D EPI-like acquisition: TR 2 s, slices taken interleaved 0.25 s
    apart within each repetition, volumes 2 s apart."""
    t = int(ds.TemporalPositionIdentifier) - 1
    k = round(float(ds.SliceLocation) / 3.0)
    when = datetime.datetime(2024, 1, 1, 10, 5) + datetime.timedelta(
        seconds=2.0 * t + 0.25 * TAKEN.index(k))
    ds.AcquisitionDate = '20240101'
    ds.AcquisitionTime = when.strftime('%H%M%S.%f')
    ds.AcquisitionNumber = t + 1
    ds.Manufacturer = 'SIEMENS'
    ds.MRAcquisitionType = '2D'
    ds.RepetitionTime = '2000'
    ds.EchoTime = '30'
    ds.FlipAngle = '77'
    ds.MagneticFieldStrength = '3'
    ds.InPlanePhaseEncodingDirection = 'COL'
    ds.SpecificCharacterSet = 'ISO_IR 100'
    ds.InstitutionName = 'Klinik Zürich'
    ds.ProtocolName = 'rest bold'
    ds.SeriesDescription = 'rest bold 3mm'


def structural(ds):
    ds.AcquisitionDate = '20240101'
    ds.AcquisitionTime = '101502.250000'
    ds.RepetitionTime = '8.1'
    ds.EchoTime = '3.7'
    ds.InversionTime = '900'
    ds.FlipAngle = '8'
    ds.MagneticFieldStrength = '1.5'
    ds.InPlanePhaseEncodingDirection = 'ROW'
    ds.SpacingBetweenSlices = '3'


def ct(ds):
    ds.AcquisitionDate = '20240101'
    ds.AcquisitionTime = '083000.5'


class Sidecar(F.Case):

    def dcm2niix_json(self, folder):
        out = self.path('nx-' + os.path.basename(folder))
        os.makedirs(out)
        p = subprocess.run(['dcm2niix', '-b', 'y', '-z', 'y', '-o', out, '-f', 'ref', folder],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(out, 'ref.json')) as f:
            return json.load(f)

    def assert_agrees(self, ours, theirs, required):
        for key in required:
            self.assertIn(key, ours)
            self.assertIn(key, theirs)
        for key in sorted(set(ours) & set(theirs) - DIFFERENT_BY_DESIGN):
            with self.subTest(key=key):
                a, b = ours[key], theirs[key]
                if key == 'AcquisitionTime':
                    self.assertAlmostEqual(seconds(a), seconds(b), delta=1e-3)
                elif key == 'SliceTiming':
                    self.assertEqual(len(a), len(b))
                    for x, y in zip(a, b):
                        self.assertAlmostEqual(x, y, delta=1e-3)
                elif isinstance(a, float) or isinstance(b, float):
                    self.assertAlmostEqual(a, b, places=6)
                else:
                    self.assertEqual(a, b)

    def convert(self, folder, *options):
        self.dcm2vol(['-q', *options, folder, 'vol-' + os.path.basename(folder)])
        root = self.path('vol-' + os.path.basename(folder))
        with open(root + '.json') as f:
            return json.load(f), nibabel.load(root + '.nii.gz').header

    def test_agrees_with_dcm2niix(self):
        # (name, series, edit, keys both must write, keys of ours and values)
        cases = [
            ('fmri', dict(slices=6, times=3), fmri, REQUIRED | MR_REQUIRED | {'SliceTiming'},
             {'PhaseEncodingAxis': 'j', 'EchoNumber': 1, 'InstitutionName': 'Klinik Zürich',
              'SliceTiming': [0.25 * TAKEN.index(k) for k in range(6)],
              'AcquisitionTime': '10:05:00.000000', 'Manufacturer': 'SIEMENS'}),
            ('structural', dict(slices=4), structural, REQUIRED | MR_REQUIRED | {'InversionTime'},
             {'PhaseEncodingAxis': 'i', 'InversionTime': 0.9, 'RepetitionTime': 0.0081,
              'EchoTime': 0.0037, 'SpacingBetweenSlices': 3.0,
              'AcquisitionTime': '10:15:02.250000'}),
            ('ct', dict(slices=4, source='CT_small.dcm'), ct, REQUIRED,
             {'Modality': 'CT', 'AcquisitionTime': '08:30:00.500000'}),
        ]
        for name, series, edit, required, exact in cases:
            with self.subTest(series=name):
                folder = self.path(name)
                make_acquisition(folder, **series)
                edit_files(folder, edit)
                ours, header = self.convert(folder)
                self.assert_agrees(ours, self.dcm2niix_json(folder), required)
                for key, value in exact.items():
                    self.assertEqual(ours[key], value, key)
                self.assertEqual(ours['ConversionSoftware'], 'dcm2vol')
                self.assertNotIn('SliceTiming' if name != 'fmri' else 'PhaseEncodingDirection',
                                 ours)
                if name == 'fmri':
                    self.assertEqual(header['dim'][4], 3)
                    self.assertAlmostEqual(float(header['pixdim'][4]), 2.0)
                    self.assertEqual(header.get_xyzt_units(), ('mm', 'sec'))

    def test_an_enhanced_object_gives_the_classic_series_sidecar(self):
        """The same acquisition as an enhanced MR object: its parameters in
        the MR functional groups."""
        folder = self.path('classic')
        series = make_acquisition(folder, slices=4)
        edit_files(folder, structural)

        def groups(ds):
            shared = ds.SharedFunctionalGroupsSequence[0]
            timing, echo, fov = Dataset(), Dataset(), Dataset()
            timing.RepetitionTime, timing.FlipAngle = 8.1, 8
            echo.EffectiveEchoTime = 3.7
            fov.InPlanePhaseEncodingDirection = 'ROW'
            shared.MRTimingAndRelatedParametersSequence = Sequence([timing])
            shared.MREchoSequence = Sequence([echo])
            shared.MRFOVGeometrySequence = Sequence([fov])
            shared.PixelMeasuresSequence[0].SpacingBetweenSlices = 3
            for key in ('RepetitionTime', 'EchoTime', 'FlipAngle',
                        'InPlanePhaseEncodingDirection', 'SpacingBetweenSlices'):
                if key in ds:
                    delattr(ds, key)
            ds.AcquisitionDateTime = '20240101101502.25'
            for frame in ds.PerFrameFunctionalGroupsSequence:
                frame.FrameContentSequence[0].FrameAcquisitionDateTime = '20240101101502.25'

        make_enhanced(series, self.path('enhanced', 'object.dcm'), edit=groups)
        classic, _ = self.convert(folder)
        enhanced, _ = self.convert(self.path('enhanced'))
        for key in ('ImageType', 'InversionTime', 'EchoNumber'):
            classic.pop(key, None)
            enhanced.pop(key, None)
        self.assertEqual(enhanced, classic)

    def test_left_out_when_the_series_does_not_give_one_value(self):
        """A multi-echo series gives no single Echo Time; slice times
        spanning more than a repetition describe no one volume."""
        folder = self.path('echoes')
        make_acquisition(folder, slices=3, echoes=2)
        edit_files(folder, lambda ds: setattr(ds, 'RepetitionTime', '8.1'))
        p = self.dcm2vol([folder, 'echoes'])
        with open(self.path('echoes.json')) as f:
            ours = json.load(f)
        self.assertNotIn('EchoTime', ours)
        self.assertNotIn('EchoNumber', ours)
        self.assertIn('RepetitionTime', ours)
        self.assertIn(b'The slices have different Echo Times: the sidecar gives no EchoTime',
                      p.stderr)

        # 0 is what some scanners write for a time they do not give.
        folder = self.path('zero')
        make_acquisition(folder, slices=3, source='CT_small.dcm')
        edit_files(folder, lambda ds: (setattr(ds, 'RepetitionTime', '0'),
                                       setattr(ds, 'EchoTime', '0'),
                                       setattr(ds, 'SliceThickness', '0')))
        self.dcm2vol(['-q', folder, 'zero'])
        with open(self.path('zero.json')) as f:
            ours = json.load(f)
        for key in ('RepetitionTime', 'EchoTime', 'SliceThickness'):
            self.assertNotIn(key, ours)

        folder = self.path('slow')
        make_acquisition(folder, slices=4, times=2, temporal='acquisition-time')
        edit_files(folder, lambda ds: setattr(ds, 'RepetitionTime', '1200'))
        p = self.dcm2vol([folder, 'slow'])
        with open(self.path('slow.json')) as f:
            ours = json.load(f)
        self.assertNotIn('SliceTiming', ours)
        self.assertIn(b'span more than one Repetition Time', p.stderr)
        self.assertAlmostEqual(float(nibabel.load(self.path('slow.nii.gz')).header['pixdim'][4]),
                               1.2, places=6)

    def test_written_for_nifti_only_and_never_through_a_link(self):
        folder = self.path('ref')
        make_acquisition(folder, slices=3)
        victim = self.path('victim')
        with open(victim, 'w') as f:
            f.write('keep')
        os.symlink(victim, self.path('a.json'))
        self.dcm2vol(['-q', folder, 'a.nii'])
        self.assertFalse(os.path.islink(self.path('a.json')))
        with open(victim) as f:
            self.assertEqual(f.read(), 'keep')
        with open(self.path('a.json')) as f:
            self.assertEqual(json.load(f)['Modality'], 'MR')
        for args in (['--no-sidecar', folder, 'b'], ['-a', folder, 'c'], [folder, 'd.4dfp.img']):
            self.dcm2vol(['-q', *args])
        for root in 'bcd':
            self.assertFalse(os.path.exists(self.path(root + '.json')), root)
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith('.')), [])


# The BIDS validator (npm's bids-validator) where one is installed: on the
# PATH, or named by BIDS_VALIDATOR.  The suite needs no network, so it is
# not installed for it.
VALIDATOR = os.environ.get('BIDS_VALIDATOR') or shutil.which('bids-validator')


@unittest.skipUnless(VALIDATOR, 'no bids-validator installed')
class Validator(F.Case):

    def test_a_dataset_of_dcm2vol_volumes_is_valid(self):
        bids = self.path('bids')
        for name, series, edit, target in [
                ('fmri', dict(slices=6, times=3), fmri, 'func/sub-01_task-rest_bold'),
                ('t1', dict(slices=4), structural, 'anat/sub-01_T1w')]:
            folder = self.path(name)
            make_acquisition(folder, **series)
            edit_files(folder, edit)
            os.makedirs(os.path.dirname(os.path.join(bids, 'sub-01', target)), exist_ok=True)
            self.dcm2vol(['-q', folder, os.path.join(bids, 'sub-01', target)])
        with open(os.path.join(bids, 'dataset_description.json'), 'w') as f:
            json.dump({'Name': 'dcm2vol', 'BIDSVersion': '1.8.0'}, f)
        with open(os.path.join(bids, 'task-rest_bold.json'), 'w') as f:
            json.dump({'TaskName': 'rest'}, f)
        p = subprocess.run([VALIDATOR, '--json', bids], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300)
        issues = json.loads(p.stdout)['issues']
        self.assertEqual(issues['errors'], [], p.stdout[:2000])
        self.assertEqual(p.returncode, 0, p.stderr)
