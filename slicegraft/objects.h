// The result objects of slicegraft: a label volume written as one DICOM
// Segmentation (--seg), a real-valued volume as one Parametric Map
// (--pmap), instead of a series of images.
#pragma once

#include <vector>

#include "ovrel/OvrelArray.h"

class DcmFileFormat;
class Volume;

// Writes the placed volume of a one-frame series as the object asked for
// into the output folder (made when the object is ready) and prints the
// closing summary.  Returns the exit status.
int WriteResultObject(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                      Volume* volumes, int frameCount);
