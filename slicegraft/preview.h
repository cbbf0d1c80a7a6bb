// The --preview picture of a run that wrote images: a few planes of the
// first frame, each as the reference slice beside the new image written
// in its place, so that a result can be looked at before it is sent.
#pragma once

#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "ovrel/OvrelArray.h"

// Planes drawn: at most this many, spread evenly over the frame.
constexpr int kPreviewPlanes = 4;
// White lines this wide part the pictures.
constexpr int kPreviewGap = 2;

// The planes drawn of a frame of `planes` planes: the middles of
// kPreviewPlanes equal parts (every plane of a shorter frame).
std::vector<int> PreviewPlanes(int planes);

// Writes the PNG `path`: for each plane z of PreviewPlanes, a row of the
// reference slice frame[z] (left) and the new file written[z] (right),
// both in real-world values (after the Modality LUT) under one window,
// their joint smallest to largest value, as 8-bit grey.  False, with the
// reason naming the file, when a slice cannot be drawn (not monochrome,
// not decoded) or the picture cannot be written.
bool WritePreview(const std::string& path, OvrelArray<DcmFileFormat*>& frame,
                  const std::vector<std::string>& written, std::string& reason);
