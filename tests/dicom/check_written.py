"""Independent check of written DICOM files with pydicom.

Usage: check_written.py <written> <reference>
Prints one "key=value" line per fact that the C++ test compares.
"""
import sys

import pydicom

written = pydicom.dcmread(sys.argv[1])
reference = pydicom.dcmread(sys.argv[2], force=True)
meta = written.file_meta
print("series=%s" % written.SeriesInstanceUID)
print("sop=%s" % written.SOPInstanceUID)
print("media_sop=%s" % meta.MediaStorageSOPInstanceUID)
print("sop_class=%s" % written.SOPClassUID)
print("media_class=%s" % meta.MediaStorageSOPClassUID)
print("syntax=%s" % meta.TransferSyntaxUID)
print("pixels_equal=%s" % (written.PixelData == reference.PixelData))
print("patient_equal=%s" % (written.PatientName == reference.PatientName))
