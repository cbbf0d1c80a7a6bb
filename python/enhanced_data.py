"""Enhanced multi-frame objects made from classic reference series.

A scanner that exports a series as one Enhanced MR Image Storage object
puts every slice in one file: the slices' pixels become the frames of one
Pixel Data, and what told the slices apart (position, time, echo) moves
into the per-frame functional groups.  `make_enhanced` does the same with
a classic series written by slicegraft_data, so that both forms of one
acquisition can be given to the commands and to dcm2niix.
"""

import copy
import os

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence
from pydicom.uid import generate_uid

import slicegraft_data as D

ENHANCED_MR = '1.2.840.10008.5.1.4.1.1.4.1'
ENHANCED_CT = '1.2.840.10008.5.1.4.1.1.2.1'
LEGACY_ENHANCED_MR = '1.2.840.10008.5.1.4.1.1.4.4'

# Attributes of one classic slice that become per-frame or shared
# functional groups, or lose their meaning in one multi-frame object.
_PER_SLICE = ('ImagePositionPatient', 'ImageOrientationPatient', 'PixelSpacing',
              'SliceThickness', 'SpacingBetweenSlices', 'SliceLocation',
              'EchoNumbers', 'EchoTime', 'TemporalPositionIdentifier',
              'NumberOfTemporalPositions', 'TriggerTime', 'AcquisitionNumber',
              'AcquisitionTime', 'WindowCenter', 'WindowWidth',
              'RescaleSlope', 'RescaleIntercept', 'RescaleType',
              'SmallestImagePixelValue', 'LargestImagePixelValue')


def _item(**values):
    ds = Dataset()
    for key, value in values.items():
        setattr(ds, key, value)
    return ds


def make_enhanced(series, path, sop_class=ENHANCED_MR, edit=None):
    """Writes the classic `series` (a slicegraft_data.Series whose slices
    know their frame and plane) as one enhanced object at `path`: frame
    after frame of the series, each in ascending plane order.  Every frame
    carries its Plane Position (Patient) and Frame Content (stack, in-stack
    position, temporal position index for dynamics) and, for several
    echoes, its MR Echo; orientation and pixel measures are shared.
    `edit(ds)` may change the data set before it is saved.  Returns the
    list of (frame, plane) of every frame of the object, in frame order."""
    ordered = sorted(series.slices, key=lambda s: (s.frame, s.plane))
    first = pydicom.dcmread(ordered[0].path)
    ds = copy.deepcopy(first)
    echoes = sorted({s.echo for s in ordered})
    per_frame = []
    pixels = []
    layout = []
    for n, s in enumerate(ordered):
        one = pydicom.dcmread(s.path)
        pixels.append(one.pixel_array)
        layout.append((s.frame, s.plane))
        group = Dataset()
        group.PlanePositionSequence = Sequence(
            [_item(ImagePositionPatient=one.ImagePositionPatient)])
        content = _item(StackID='1', InStackPositionNumber=s.plane + 1,
                        DimensionIndexValues=[1, s.plane + 1])
        temporal = getattr(one, 'TemporalPositionIdentifier', None)
        if temporal is not None:
            content.TemporalPositionIndex = int(temporal)
            content.DimensionIndexValues = [1, int(temporal), s.plane + 1]
        group.FrameContentSequence = Sequence([content])
        if len(echoes) > 1:
            group.MREchoSequence = Sequence(
                [_item(EffectiveEchoTime=float(one.EchoTime))])
            if temporal is None:
                content.DimensionIndexValues = [1, echoes.index(s.echo) + 1,
                                                s.plane + 1]
        if 'RescaleSlope' in one:
            group.PixelValueTransformationSequence = Sequence([_item(
                RescaleSlope=one.RescaleSlope,
                RescaleIntercept=one.RescaleIntercept,
                RescaleType='US')])
        per_frame.append(group)
    shared = Dataset()
    measures = _item(PixelSpacing=first.PixelSpacing,
                     SliceThickness=first.SliceThickness)
    shared.PixelMeasuresSequence = Sequence([measures])
    shared.PlaneOrientationSequence = Sequence(
        [_item(ImageOrientationPatient=first.ImageOrientationPatient)])
    for key in _PER_SLICE:
        if key in ds:
            delattr(ds, key)
    sop = generate_uid()
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = sop
    ds.file_meta.MediaStorageSOPClassUID = sop_class
    ds.file_meta.MediaStorageSOPInstanceUID = sop
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.InstanceNumber = 1
    ds.ImageType = ['ORIGINAL', 'PRIMARY', 'M' if sop_class != ENHANCED_CT else 'AXIAL',
                    'NONE']
    ds.NumberOfFrames = len(ordered)
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    ds.PerFrameFunctionalGroupsSequence = Sequence(per_frame)
    dims = [_item(DimensionIndexPointer=0x00209056,
                  FunctionalGroupPointer=0x00209111)]
    if any('TemporalPositionIndex' in g.FrameContentSequence[0] for g in per_frame):
        dims.append(_item(DimensionIndexPointer=0x00209128,
                          FunctionalGroupPointer=0x00209111))
    elif len(echoes) > 1:
        dims.append(_item(DimensionIndexPointer=0x00189082,
                          FunctionalGroupPointer=0x00189114))
    dims.append(_item(DimensionIndexPointer=0x00209057,
                      FunctionalGroupPointer=0x00209111))
    ds.DimensionIndexSequence = Sequence(dims)
    stack = np.stack(pixels)
    dtype = np.int16 if ds.PixelRepresentation == 1 else np.uint16
    ds.PixelData = stack.astype(np.dtype(dtype).newbyteorder('<')).tobytes()
    if edit:
        edit(ds)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)
    return layout


# Edits that make the object of a five-slice, 64 x 64 acquisition lie about
# its frames, each with the problem a reader names.
def more_frames(ds):
    ds.NumberOfFrames = 6


def short_pixels(ds):
    ds.PixelData = ds.PixelData[: len(ds.PixelData) * 4 // 5]


def no_position(ds):
    del ds.PerFrameFunctionalGroupsSequence[2].PlanePositionSequence


LYING_OBJECTS = [
    (more_frames, 'Number of Frames is 6, but the per-frame functional groups '
                  'describe 5 frames'),
    (short_pixels, 'Number of Frames 5 of 64 x 64 pixels needs 40960 bytes of '
                   'Pixel Data, the file holds 32768'),
    (no_position, 'frame 3 has no Image Position (Patient) in a Plane Position '
                  '(Patient) functional group, so it cannot be placed'),
]


def philips(ds, _slice=None):
    # dcm2niix splits the frames of an enhanced object into time points
    # by the vendor's conventions; the classic series says the same.
    ds.Manufacturer = 'Philips'


def ct_rescale(ds, _slice=None):
    ds.RescaleSlope = '1'
    ds.RescaleIntercept = '-1024'


# Classic series that both commands read and write in enhanced form:
# (name, builder of the classic series in a folder, SOP Class of the object)
SERIES = [
    ('single axial', lambda d: D.make_acquisition(d, slices=5), ENHANCED_MR),
    ('dynamic', lambda d: D.make_acquisition(d, slices=4, times=3, manufacturer='Philips'),
     ENHANCED_MR),
    ('multi-echo', lambda d: D.make_acquisition(d, slices=4, echoes=2, manufacturer='Philips'),
     ENHANCED_MR),
    ('sagittal dynamic', lambda d: D.make_oriented_series(d, 4, 'sagittal', frames=2,
                                                          edit=philips), ENHANCED_MR),
    ('coronal CT', lambda d: D.make_oriented_series(d, 4, 'coronal', source='CT_small.dcm',
                                                    edit=ct_rescale), ENHANCED_CT),
]
