"""Result objects: label volumes as one DICOM Segmentation (--seg), real
values as one Parametric Map (--pmap).  Every object is checked by
dciodvfy and read back with pydicom; its frames are placed by their own
Plane Position and compared with the volume's voxels at the same patient
positions (through the NIfTI affine, with numpy), so the check does not
share the command's geometry code."""

import os
import subprocess

import nibabel
import numpy as np
import pydicom

import fixtures as F


def dcm2niix(tc, ref_dir, out_dir):
    """Converts a reference folder with dcm2niix; returns the image."""
    os.makedirs(out_dir)
    p = subprocess.run(['dcm2niix', '-z', 'n', '-o', out_dir, '-f', 'vol', ref_dir],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    tc.assertEqual(p.returncode, 0, p.stdout)
    return nibabel.load(os.path.join(out_dir, 'vol.nii'))


def slice_axis(img, ref):
    """The NIfTI axis that runs across the reference slices."""
    ds = pydicom.dcmread(ref.slices[0].path)
    o = np.array(ds.ImageOrientationPatient, float)
    n = np.cross(o[:3], o[3:]) * [-1, -1, 1]  # LPS -> RAS
    cols = img.affine[:3, :3] / np.linalg.norm(img.affine[:3, :3], axis=0)
    return int(np.argmax(np.abs(n @ cols)))


def voxels_at(img, ipp, iop, spacing, rows, cols):
    """Integer voxel indices (i, j, k arrays [rows, cols]) of the pixels of
    a plane with the given Image Position, Orientation and Pixel Spacing;
    each must lie on a voxel centre."""
    ipp = np.array(ipp, float)
    iop = np.array(iop, float)
    r, c = np.mgrid[0:rows, 0:cols]
    lps = (ipp[:, None, None] + iop[:3, None, None] * c * float(spacing[1])
           + iop[3:, None, None] * r * float(spacing[0]))
    ras = lps * np.array([-1, -1, 1])[:, None, None]
    inv = np.linalg.inv(img.affine)
    ijk = np.tensordot(inv[:3, :3], ras, axes=1) + inv[:3, 3][:, None, None]
    rounded = np.round(ijk)
    assert np.abs(ijk - rounded).max() < 0.1, 'pixel off the voxel grid'
    return tuple(rounded.astype(int))


def shared(ds, keyword):
    return getattr(ds.SharedFunctionalGroupsSequence[0], keyword)[0]


def dciodvfy_errors(path):
    p = subprocess.run(['dciodvfy', path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, errors='replace', timeout=120)
    return [line for line in p.stdout.splitlines() if line.startswith('Error')]


def one_object(tc, out_dir):
    names = os.listdir(out_dir)
    tc.assertEqual(len(names), 1, names)
    return os.path.join(out_dir, names[0])


def check_references(tc, ds, ref):
    """Patient, study, frame of reference and referenced series are the
    reference's; every frame names the slice it lies on."""
    first = pydicom.dcmread(ref.slices[0].path)
    for key in ('StudyInstanceUID', 'FrameOfReferenceUID', 'PatientID', 'PatientName'):
        tc.assertEqual(ds[key].value, first[key].value, key)
    tc.assertNotEqual(ds.SeriesInstanceUID, ref.series_uid)
    tc.assertEqual([s.SeriesInstanceUID for s in ds.ReferencedSeriesSequence], [ref.series_uid])
    referenced = {i.ReferencedSOPInstanceUID
                  for i in ds.ReferencedSeriesSequence[0].ReferencedInstanceSequence}
    by_position = {}
    for s in ref.slices:
        r = pydicom.dcmread(s.path)
        by_position[tuple(str(v) for v in r.ImagePositionPatient)] = r.SOPInstanceUID
    sources = set()
    for f in ds.PerFrameFunctionalGroupsSequence:
        ipp = tuple(str(v) for v in f.PlanePositionSequence[0].ImagePositionPatient)
        src = f.DerivationImageSequence[0].SourceImageSequence[0].ReferencedSOPInstanceUID
        tc.assertEqual(src, by_position[ipp], 'source image of the frame is its slice')
        sources.add(src)
    tc.assertEqual(referenced, sources)
    iop = [float(v) for v in shared(ds, 'PlaneOrientationSequence').ImageOrientationPatient]
    tc.assertTrue(np.allclose(iop, [float(v) for v in first.ImageOrientationPatient]))


def binary_frames(tc, ds):
    """The frames of a BINARY Segmentation decoded here: DICOM packs its
    bits on from frame to frame (a frame starts at the bit after the
    previous one's last), the first pixel in the lowest bit."""
    n, rows, cols = int(ds.NumberOfFrames), ds.Rows, ds.Columns
    raw = np.frombuffer(ds.PixelData, np.uint8)
    tc.assertEqual(len(raw), (n * rows * cols + 15) // 16 * 2, 'Pixel Data length')
    bits = np.unpackbits(raw, bitorder='little')
    tc.assertFalse(bits[n * rows * cols:].any(), 'padding bits are 0')
    return bits[:n * rows * cols].reshape(n, rows, cols)


def check_segmentation(tc, path, ref, img, labels, names):
    """Every segment's frames equal the label volume's voxels of its label
    at the frames' patient positions, and every slice that holds the label
    has its frame.  `names` maps label values to Segment Labels."""
    tc.assertEqual(dciodvfy_errors(path), [])
    ds = pydicom.dcmread(path)
    tc.assertEqual(ds.SOPClassUID, '1.2.840.10008.5.1.4.1.1.66.4')
    tc.assertEqual(ds.SegmentationType, 'BINARY')
    check_references(tc, ds, ref)
    present = sorted(int(v) for v in np.unique(labels) if v != 0)
    segments = {s.SegmentNumber: s for s in ds.SegmentSequence}
    tc.assertEqual(sorted(segments), list(range(1, len(present) + 1)))
    label_of = {n: present[n - 1] for n in segments}
    for n, s in segments.items():
        tc.assertEqual(s.SegmentLabel, names(label_of[n]))
    iop = shared(ds, 'PlaneOrientationSequence').ImageOrientationPatient
    spacing = shared(ds, 'PixelMeasuresSequence').PixelSpacing
    frames = binary_frames(tc, ds)
    tc.assertTrue(np.array_equal(ds.pixel_array.reshape(frames.shape), frames),
                  'pydicom decodes the frames as numpy does')
    seen = set()
    for f, item in zip(frames, ds.PerFrameFunctionalGroupsSequence):
        number = item.SegmentIdentificationSequence[0].ReferencedSegmentNumber
        ipp = item.PlanePositionSequence[0].ImagePositionPatient
        want = labels[voxels_at(img, ipp, iop, spacing, ds.Rows, ds.Columns)] == label_of[number]
        tc.assertTrue(np.array_equal(f.astype(bool), want),
                      f'segment {number} at {list(ipp)}')
        seen.add((number, tuple(str(v) for v in ipp)))
    # No slice that holds a label lacks its frame.
    for s in ref.slices:
        r = pydicom.dcmread(s.path)
        ijk = voxels_at(img, r.ImagePositionPatient, r.ImageOrientationPatient, r.PixelSpacing,
                        r.Rows, r.Columns)
        for n, label in label_of.items():
            has = bool(np.any(labels[ijk] == label))
            tc.assertEqual((n, tuple(str(v) for v in r.ImagePositionPatient)) in seen, has)
    return ds


def random_labels(shape, count, seed, empty_axis):
    """Labels 0 .. count (0 most often) with plane 1 along empty_axis and the
    last plane along it empty."""
    rng = np.random.default_rng(seed)
    v = rng.integers(0, count + 1, size=shape)
    v[rng.random(shape) < 0.3] = 0
    index = [slice(None)] * 3
    for plane in (1, shape[empty_axis] - 1):
        index[empty_axis] = plane
        v[tuple(index)] = 0
    return v


class ObjectCase(F.Case):

    def run_ok_object(self, args):
        p = F.run(args, cwd=self.tmp)
        self.assertEqual(p.returncode, 0, self.describe(p))
        self.assertRegex(p.stdout, F.ID_LINE)
        self.assertNotIn(b'Error', p.stderr, self.describe(p))
        return p


class Segmentations(ObjectCase):

    def test_label_volumes(self):
        # (sample, orientation, labels, voxel type, options)
        cases = [
            ('MR_small.dcm', 'axial', 1, np.uint8, []),
            ('MR_small.dcm', 'sagittal', 4, np.int16, ['--seg-gfc']),
            ('MR_small.dcm', 'oblique_exact', 255, np.uint8, []),
            ('CT_small.dcm', 'axial', 4, np.float32, ['--seg-gfc']),
            ('CT_small.dcm', 'oblique_exact', 4, np.int16, []),
            ('CT_small.dcm', 'coronal', 255, np.int16, ['-q']),
        ]
        gfc = {1: 'Background', 2: 'Cerebrospinal fluid', 3: 'Grey matter', 4: 'White matter'}
        for i, (source, orientation, count, dtype, args) in enumerate(cases):
            with self.subTest(source=source, orientation=orientation, labels=count):
                self.setUp()
                ref = F.make_oriented_series(self.path('ref'), 5, orientation, source=source)
                hashes = ref.hashes()
                img = dcm2niix(self, self.path('ref'), self.path('nifti'))
                labels = random_labels(img.shape, count, i, slice_axis(img, ref)).astype(dtype)
                nibabel.Nifti1Image(labels, img.affine).to_filename(self.path('lab.nii'))
                p = self.run_ok_object(['--seg'] + args + ['-o', 'out', 'ref', 'lab.nii'])
                path = one_object(self, self.path('out'))
                names = (lambda v: gfc[v]) if '--seg-gfc' in args else (lambda v: f'Segment {v}')
                ds = check_segmentation(self, path, ref, img, labels, names)
                self.assertIn(b'Done: Segmentation written into out/', p.stdout)
                self.assertIn(b'segments: %d in %d frames' % (len(ds.SegmentSequence),
                                                            int(ds.NumberOfFrames)), p.stdout)
                if '--seg-gfc' in args:
                    wm = ds.SegmentSequence[-1]
                    self.assertEqual(
                        (wm.SegmentedPropertyCategoryCodeSequence[0].CodeValue,
                         wm.SegmentedPropertyTypeCodeSequence[0].CodeValue,
                         wm.SegmentedPropertyTypeCodeSequence[0].CodingSchemeDesignator),
                        ('85756007', '389080008', 'SCT'))
                    self.assertEqual(len(wm.RecommendedDisplayCIELabValue), 3)
                self.assertEqual(ref.hashes(), hashes)

    def test_frame_sizes(self):
        # Planes whose pixel count is not a multiple of 8 put frame
        # boundaries inside bytes; every frame must still decode to its
        # labels at its own Plane Position.
        for rows, cols, slices in ((1, 1, 3), (3, 5, 4), (5, 7, 4), (64, 63, 3), (91, 109, 3),
                                   (181, 217, 2), (256, 256, 2)):
            with self.subTest(rows=rows, cols=cols):
                self.setUp()
                ref = F.make_sized_series(self.path('ref'), slices, rows, cols, 'oblique_exact')
                img = nibabel.Nifti1Image(np.zeros((cols, rows, slices), np.int16),
                                          F.series_affine(ref))
                rng = np.random.default_rng(rows * cols)
                labels = rng.integers(0, 4, size=img.shape).astype(np.int16)
                labels[0, 0, :] = 3  # every plane holds a label
                nibabel.Nifti1Image(labels, img.affine).to_filename(self.path('lab.nii'))
                self.run_ok_object(['--seg', '-o', 'out', 'ref', 'lab.nii'])
                check_segmentation(self, one_object(self, self.path('out')), ref, img, labels,
                                   lambda v: f'Segment {v}')

    def test_what_the_objects_keep_and_say_of_themselves(self):
        # Both objects of one reference: Series Numbers apart, Body Part
        # Examined and the laterality of the reference, this program as the
        # equipment (none of the scanner's left), a -0.0 voxel kept.
        def knee(ds, _s):
            ds.SeriesNumber = 7
            ds.BodyPartExamined = 'KNEE'
            ds.Laterality = 'L'
            ds.InstitutionName = 'Scanner Site'
            ds.StationName = 'MR1'
        ref = F.make_sized_series(self.path('ref'), 3, 8, 6, edit=knee)
        affine = F.series_affine(ref)
        values = np.zeros((6, 8, 3), np.float32)
        values[1, 2, 0] = -0.0
        values[2, 2, 1] = 1.5
        nibabel.Nifti1Image(values, affine).to_filename(self.path('map.nii'))
        nibabel.Nifti1Image((values != 0).astype(np.int16), affine).to_filename(
            self.path('lab.nii'))
        self.run_ok_object(['--seg', '-o', 'seg', 'ref', 'lab.nii'])
        self.run_ok_object(['--pmap', '-o', 'pmap', 'ref', 'map.nii'])
        seg = pydicom.dcmread(one_object(self, self.path('seg')))
        pmap = pydicom.dcmread(one_object(self, self.path('pmap')))
        for ds, number in ((seg, '1007'), (pmap, '1008')):
            self.assertEqual(dciodvfy_errors(ds.filename), [])
            self.assertEqual(str(ds.SeriesNumber), number)
            self.assertEqual(ds.BodyPartExamined, 'KNEE')
            self.assertEqual((ds.Manufacturer, ds.ManufacturerModelName, ds.DeviceSerialNumber),
                             ('slicegraft', 'slicegraft', '0'))
            self.assertRegex(ds.SoftwareVersions, r'^\d+\.\d+\.\d+$')
            self.assertNotIn('InstitutionName', ds)
            self.assertNotIn('StationName', ds)
        # The series' Laterality gives way to the image's and frames' own.
        self.assertEqual(seg.ImageLaterality, 'L')
        self.assertEqual(shared(pmap, 'FrameAnatomySequence').FrameLaterality, 'L')
        raw = np.frombuffer(pmap.FloatPixelData, '<f4').reshape(3, 8, 6)
        first = [f.PlanePositionSequence[0].ImagePositionPatient
                 for f in pmap.PerFrameFunctionalGroupsSequence].index(
            pydicom.dcmread(sorted(ref.slices, key=lambda s: s.plane)[0].path).ImagePositionPatient)
        self.assertTrue(np.signbit(raw[first, 2, 1]), '-0.0 keeps its sign')
        self.assertEqual(int(np.signbit(raw).sum()), 1)

    def test_analyze_labels_from_dcm2vol_order(self):
        # An ANALYZE volume carries no orientation: plane z lies on slice z
        # (ascending Slice Location), -y mirrors its rows as for images.
        ref = F.make_oriented_series(self.path('ref'), 4, 'axial', against=True)
        labels = np.zeros((4, 64, 64), np.int16)
        labels[0, 5:9, 10:30] = 7
        labels[2, 40:, :3] = 3
        F.write_analyze(self.path('lab'), labels)
        self.run_ok_object(['--seg', '-y', '-o', 'out', 'ref', 'lab.hdr'])
        path = one_object(self, self.path('out'))
        self.assertEqual(dciodvfy_errors(path), [])
        ds = pydicom.dcmread(path)
        check_references(self, ds, ref)
        plane_of = {s.sop_uid: s.plane for s in ref.slices}
        frames = ds.pixel_array.reshape(-1, 64, 64)
        got = []
        for f, item in zip(frames, ds.PerFrameFunctionalGroupsSequence):
            src = item.DerivationImageSequence[0].SourceImageSequence[0].ReferencedSOPInstanceUID
            number = item.SegmentIdentificationSequence[0].ReferencedSegmentNumber
            label = {1: 3, 2: 7}[number]
            z = plane_of[src]
            got.append((label, z))
            self.assertTrue(np.array_equal(f.astype(bool), labels[z, ::-1, :] == label))
        self.assertEqual(sorted(got), [(3, 2), (7, 0)])
        self.assertEqual([s.SegmentLabel for s in ds.SegmentSequence], ['Segment 3', 'Segment 7'])

    def test_segment_table(self):
        ref = F.make_oriented_series(self.path('ref'), 3, 'coronal')
        img = dcm2niix(self, self.path('ref'), self.path('nifti'))
        labels = random_labels(img.shape, 3, 5, slice_axis(img, ref)).astype(np.int16)
        nibabel.Nifti1Image(labels, img.affine).to_filename(self.path('lab.nii'))
        with open(self.path('table.tsv'), 'w') as f:
            f.write('# label\tname\tcategory\ttype\tcolour\talgorithm\n'
                    '\n'
                    '1\tLesion\t49755003^SCT^Morphologically Altered Structure\t'
                    '52988006^SCT^Lesion\t255,0,0\tMANUAL\n'
                    '3\t\t\t\t0,255,0\n'
                    '9\tNot in the volume\n')
        self.run_ok_object(['--seg-table', 'table.tsv', '-o', 'out', 'ref', 'lab.nii'])
        path = one_object(self, self.path('out'))
        ds = check_segmentation(self, path, ref, img, labels,
                                {1: 'Lesion', 2: 'Segment 2', 3: 'Segment 3'}.get)
        lesion, second, third = ds.SegmentSequence
        self.assertEqual(lesion.SegmentAlgorithmType, 'MANUAL')
        self.assertEqual(lesion.SegmentedPropertyTypeCodeSequence[0].CodeMeaning, 'Lesion')
        self.assertEqual(second.SegmentedPropertyCategoryCodeSequence[0].CodeValue, '85756007')
        self.assertNotIn('RecommendedDisplayCIELabValue', second)
        # sRGB red and green in DICOM's scaled CIELab (L* 53.2 / 87.7).
        self.assertAlmostEqual(lesion.RecommendedDisplayCIELabValue[0] / 65535 * 100, 53.24, 1)
        self.assertAlmostEqual(third.RecommendedDisplayCIELabValue[0] / 65535 * 100, 87.73, 1)

    def test_refusals(self):
        ref = F.make_oriented_series(self.path('ref'), 4, 'axial')
        hashes = ref.hashes()
        img = dcm2niix(self, self.path('ref'), self.path('nifti'))
        fraction = np.zeros(img.shape, np.float32)
        fraction[3, 4, 1] = 2.5
        nibabel.Nifti1Image(fraction, img.affine).to_filename(self.path('fraction.nii'))
        negative = np.zeros(img.shape, np.int16)
        negative[0, 0, 0] = -1
        nibabel.Nifti1Image(negative, img.affine).to_filename(self.path('negative.nii'))
        nibabel.Nifti1Image(np.zeros(img.shape, np.int16), img.affine).to_filename(
            self.path('empty.nii'))
        shifted = img.affine.copy()
        shifted[:3, 3] += shifted[:3, 0]
        nibabel.Nifti1Image(np.ones(img.shape, np.int16), shifted).to_filename(
            self.path('shifted.nii'))
        with open(self.path('bad.tsv'), 'w') as f:
            f.write('1\tfine\n2\tname\tTissue\n')
        os.mkfifo(self.path('fifo.tsv'))
        cases = [
            (['--seg', 'ref', 'fraction.nii'],
             rb'Error: The Segmentation of fraction.nii is not written: the voxel at column '
             rb'\d+, row \d+ of slice \d+ holds 2.5: a label volume holds whole numbers'),
            (['--seg', 'ref', 'negative.nii'], rb'holds -1: a label volume'),
            (['--seg', 'ref', 'empty.nii'], rb'every voxel of the volume is 0'),
            (['--seg', 'ref', 'shifted.nii'],
             rb"Error: Frame 1: the volume's grid does not coincide with the reference's"),
            (['--seg-table', 'bad.tsv', 'ref', 'fraction.nii'],
             rb'Error: bad.tsv, line 2: a code is written value\^scheme\^meaning, not "Tissue"'),
            (['--seg-table', 'fifo.tsv', 'ref', 'fraction.nii'],
             rb'Error: fifo.tsv: the segment table is not a regular file'),
            (['--seg-table', 'missing.tsv', 'ref', 'fraction.nii'],
             rb'Error: missing.tsv: the segment table cannot be read: No such file'),
        ]
        for args, what in cases:
            with self.subTest(args=args):
                p = self.run_fail(['-o', 'out'] + args)
                self.assertRegex(p.stderr, what)
                self.assertNotIn(b'Done', p.stdout)
                self.assertFalse(os.path.exists(self.path('out')), 'nothing written')
        self.assertEqual(ref.hashes(), hashes)

    def test_series_of_several_frames(self):
        # One object covers one volume: a dynamic series is refused even
        # with a volume of as many frames.
        ref = F.make_oriented_series(self.path('ref'), 3, 'axial', frames=2)
        img = dcm2niix(self, self.path('ref'), self.path('nifti'))
        self.assertEqual(len(img.shape), 4)
        nibabel.Nifti1Image(np.ones(img.shape, np.int16), img.affine).to_filename(
            self.path('lab.nii'))
        for option in ('--seg', '--pmap'):
            with self.subTest(option=option):
                p = self.run_fail([option, '-o', 'out', 'ref', 'lab.nii'])
                self.assertIn(option.encode() + b' writes one volume on a series of one frame; '
                              b'the DICOM series has 2 frames', p.stderr)
                self.assertFalse(os.path.exists(self.path('out')))

    def test_more_labels_than_a_segmentation_holds(self):
        ref = F.make_oriented_series(self.path('ref'), 16, 'axial')
        img = dcm2niix(self, self.path('ref'), self.path('nifti'))
        labels = np.arange(1, 64 * 64 * 16 + 1, dtype=np.int32).reshape(img.shape)
        nibabel.Nifti1Image(labels, img.affine).to_filename(self.path('many.nii'))
        p = self.run_fail(['--seg', '-o', 'out', 'ref', 'many.nii'])
        self.assertRegex(p.stderr, rb'more than 65535 label values, the most segments a '
                                   rb'Segmentation object can hold')
        self.assertFalse(os.path.exists(self.path('out')))


class ParametricMaps(ObjectCase):

    def map_values(self, shape, seed, dtype):
        """Negative, fractional, tiny and large values."""
        rng = np.random.default_rng(seed)
        v = rng.uniform(-1, 1, size=shape) * 10.0 ** rng.integers(-30, 31, size=shape)
        v.flat[:3] = [0.0, 1.5, -1234.5625]
        return v.astype(dtype)

    def check_map(self, path, ref, img, values, bits):
        self.assertEqual(dciodvfy_errors(path), [])
        ds = pydicom.dcmread(path)
        self.assertEqual(ds.SOPClassUID, '1.2.840.10008.5.1.4.1.1.30')
        check_references(self, ds, ref)
        raw = ds.FloatPixelData if bits == 32 else ds.DoubleFloatPixelData
        kind = '<f4' if bits == 32 else '<f8'
        frames = np.frombuffer(raw, kind).reshape(-1, ds.Rows, ds.Columns)
        self.assertEqual(len(frames), len(ref.slices))
        iop = shared(ds, 'PlaneOrientationSequence').ImageOrientationPatient
        spacing = shared(ds, 'PixelMeasuresSequence').PixelSpacing
        for f, item in zip(frames, ds.PerFrameFunctionalGroupsSequence):
            ipp = item.PlanePositionSequence[0].ImagePositionPatient
            want = values[voxels_at(img, ipp, iop, spacing, ds.Rows, ds.Columns)].astype(kind)
            self.assertTrue(np.array_equal(f.view(f'<u{bits // 8}'), want.view(f'<u{bits // 8}')),
                            f'frame at {list(ipp)} differs')
        return ds

    def test_float_maps(self):
        # (sample, orientation, voxel type, options)
        cases = [
            ('MR_small.dcm', 'axial', np.float32, [], 32),
            ('MR_small.dcm', 'oblique_exact', np.float64, ['--pmap-float64'], 64),
            ('CT_small.dcm', 'sagittal', np.float32,
             ['--pmap-units', 'mm2/s^square millimeter per second', '--pmap-label', 'ADC'], 32),
        ]
        for i, (source, orientation, dtype, args, bits) in enumerate(cases):
            with self.subTest(source=source, orientation=orientation, bits=bits):
                self.setUp()
                ref = F.make_oriented_series(self.path('ref'), 4, orientation, source=source)
                img = dcm2niix(self, self.path('ref'), self.path('nifti'))
                values = self.map_values(img.shape, i, dtype)
                nibabel.Nifti1Image(values, img.affine).to_filename(self.path('map.nii'))
                p = self.run_ok_object(['--pmap'] + args + ['-o', 'out', 'ref', 'map.nii'])
                self.assertIn(b'frames: 4 of %d-bit floats' % bits, p.stdout)
                ds = self.check_map(one_object(self, self.path('out')), ref, img, values, bits)
                rwvm = shared(ds, 'RealWorldValueMappingSequence')
                units = rwvm.MeasurementUnitsCodeSequence[0]
                if '--pmap-label' in args:
                    self.assertEqual((rwvm.LUTLabel, units.CodeValue, units.CodeMeaning),
                                     ('ADC', 'mm2/s', 'square millimeter per second'))
                else:
                    self.assertEqual((rwvm.LUTLabel, units.CodeValue, units.CodingSchemeDesignator),
                                     ('Value', '1', 'UCUM'))
                self.assertEqual(rwvm.DoubleFloatRealWorldValueFirstValueMapped,
                                 float(values.min()))
                self.assertEqual(rwvm.DoubleFloatRealWorldValueLastValueMapped,
                                 float(values.max()))

    def test_refusals_of_maps(self):
        ref = F.make_oriented_series(self.path('ref'), 3, 'axial')
        img = dcm2niix(self, self.path('ref'), self.path('nifti'))
        values = np.full(img.shape, 0.1, np.float64)
        nibabel.Nifti1Image(values, img.affine).to_filename(self.path('double.nii'))
        cases = [
            (['--pmap', 'ref', 'double.nii'], 1,
             rb'holds 0.10000000000000001, which a 32-bit float cannot hold exactly; '
             rb'--pmap-float64 writes 64-bit float pixels'),
            (['--pmap-label', 'much too long a label', 'ref', 'double.nii'], 2,
             rb'--pmap-label takes a label of 1 to 16 characters'),
            (['--seg', '--pmap', 'ref', 'double.nii'], 2, rb'give one of the two'),
            (['--pmap', '-s', '100', 'ref', 'double.nii'], 2, rb'not with -s or --rescale'),
        ]
        for args, status, what in cases:
            with self.subTest(args=args):
                p = self.run_fail(['-o', 'out'] + args, status)
                self.assertRegex(p.stderr, what)
                self.assertFalse(os.path.exists(self.path('out')))


if __name__ == '__main__':
    import unittest
    unittest.main()
