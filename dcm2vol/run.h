// The run of dcm2vol: a DICOM series into an ANALYZE 7.5 or 4dfp volume.
#pragma once

// Runs one conversion; returns the process exit status (cli::kExitOk,
// kExitFailure or kExitUsage).
int RunDcm2Vol(int argc, char** argv);
