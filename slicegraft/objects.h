// The result objects of slicegraft: a label volume written as one DICOM
// Segmentation (--seg) or one RT Structure Set (--rtstruct), a
// real-valued volume as one Parametric Map (--pmap), instead of a series
// of images.
#pragma once

#include <vector>

#include "ovrel/OvrelArray.h"

class DcmFileFormat;
class Volume;

// What a run writes: a series of images, a Segmentation (--seg), a
// Parametric Map (--pmap) or an RT Structure Set (--rtstruct).
enum class OutputKind { kImages, kSeg, kPmap, kRtstruct };

// The output kind of the run's settings.
OutputKind RunOutputKind();

// A result object is laid on a series of one frame: false, with the error
// printed, for a series of several.
bool CheckResultFrames(int frameCount);

// Writes the placed volume of a one-frame series (CheckResultFrames) as the
// object asked for into the output folder (made when the object is ready) and
// prints the closing summary.  Returns the exit status.
int WriteResultObject(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                      Volume* volumes);
