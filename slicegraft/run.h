// The conversion run of slicegraft, from command line to output files.
#pragma once

#include "options/commandline.h"
#include "ovrel/OvrelArray.h"

class DcmFileFormat;

// Exit statuses of the run: those of every command.
using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

// Runs one conversion; returns the process exit status.
int RunSliceGraft(int argc, char** argv);

// Deletes every loaded DICOM object of the series; the array keeps its
// (now dangling) pointers and is only destroyed afterwards.
void ReleaseMemory(OvrelArray<DcmFileFormat*>& series);
