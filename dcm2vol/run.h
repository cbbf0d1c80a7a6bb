// The run of dcm2vol: a DICOM series into an ANALYZE 7.5 or 4dfp volume.
#pragma once

// Exit statuses.
enum { kDcm2VolOk = 0, kDcm2VolFailure = 1, kDcm2VolUsage = 2 };

// Runs one conversion; returns the process exit status.
int RunDcm2Vol(int argc, char** argv);
