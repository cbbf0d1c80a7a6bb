// The JSON sidecar of a NIfTI volume made by dcm2vol: the acquisition as
// the series' attributes describe it, in the keys and units of the Brain
// Imaging Data Structure (times in seconds, angles in degrees, lengths in
// millimetres), for the tools that read a volume's acquisition beside it.
#pragma once

#include <string>
#include <vector>

#include "dicom/dcmlib.h"
#include "ovrel/OvrelArray.h"

struct Sidecar {
  // The JSON text, ending with a newline.
  std::string text;
  // Repetition Time in seconds when every slice gives the same one, else 0:
  // the time between the frames of a 4-D volume.
  double repetitionSeconds = 0;
  // What the sidecar leaves out although the series gives it, and why.
  std::vector<std::string> notes;
};

// The sidecar of the volume made of `frames` (each ordered along the slice
// normal, as plane k of the volume is slice k of its frame); `program` and
// `version` name the converter.  A key is written when the attributes give
// it; a value that differs between the slices or frames it describes (an
// Echo Time in a multi-echo series) is left out and named in `notes`.
Sidecar MakeSidecar(std::vector<OvrelArray<DcmFileFormat*>>& frames,
                    const std::string& program, const std::string& version);

// A DICOM time (TM: "HHMMSS.FFFFFF", or "HH:MM:SS.FFFFFF" as older files
// write it, minutes and seconds optional) as seconds since midnight; false
// for a text that is no time.
bool ParseDicomTime(const std::string& text, double& seconds);
