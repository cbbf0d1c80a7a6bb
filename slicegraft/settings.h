// Process-wide run settings of slicegraft, the command-line reader that
// fills them, and the message printer.
#pragma once

#include <cstdint>

#include "dicom/net/sendstep.h"
#include "ovrel/resample.h"

namespace cli {
struct Command;
}

// Every text setting holds at most kSettingLen - 1 characters.
constexpr int kSettingLen = 256;
constexpr int kMsgBufLen = 1024;

extern char g_DCMSrc[kSettingLen];      // reference DICOM folder
extern char g_anSrc[kSettingLen];       // volume name as typed
extern char g_OutRoot[kSettingLen];     // output folder (-o)
extern char g_SerInstUID[kSettingLen];  // reference series UID (-u)
extern char g_PN[kSettingLen];          // new Patient's Name (-p)
extern char g_SerDescr[kSettingLen];    // new Series Description (-d)
extern char g_SerNum[kSettingLen];      // new Series Number (-n)
extern int32_t g_Max;                   // scaling target (-s); below 1: none
extern bool g_xFlip, g_yFlip, g_zFlip;  // mirror axes (-x -y -z)
extern bool g_Rescale;     // --rescale: ANALYZE and 4dfp voxels are
                           // real-world values, written through the inverse
                           // of each slice's Rescale (as NIfTI's always are)
extern bool g_NoRescale;   // --no-rescale: NIfTI voxels are stored values,
                           // written as they are
extern bool g_NoGeometry;  // --no-geometry: a NIfTI volume is placed like
                           // ANALYZE (plane order, -x -y -z)
extern bool g_Resample;    // --resample: a NIfTI volume off the reference's
                           // grid is sampled at the reference's pixels
extern Interpolation g_ResampleMethod;  // how (--resample <method>)
extern int g_Frame;  // --frame N: the volume goes into the reference's frames
                     // from N (1-based) on; 0: into every frame
extern bool g_Derived;  // mark the output as derived images (the
                        // default, --derived); false with --original
extern bool g_Quiet;    // -q, --quiet: no progress lines; errors, warnings
                        // and the closing summary are still printed
extern char g_SendTo[kSettingLen];      // --send AET@host:port; "": no sending
extern char g_CallingAET[kSettingLen];  // --calling-aet (default SLICEGRAFT)
extern int g_SendTimeout;  // --send-timeout: seconds for each network step
extern bool g_SendOnly;    // --send-only: the written files are removed once
                           // every one was stored
// Result objects instead of images: --seg (a label volume as a
// Segmentation; --seg-table names its segment table, --seg-gfc takes gfc's
// labels) and --pmap (real values as a Parametric Map, described by
// --pmap-units and --pmap-label, 64-bit with --pmap-float64).
extern bool g_Seg, g_SegGfc, g_Pmap, g_PmapFloat64;
// --rtstruct: the labels as one RT Structure Set (described by the same
// table as a Segmentation).
extern bool g_Rtstruct;
extern char g_SegTable[kSettingLen];
extern char g_PmapUnits[kSettingLen];
extern char g_PmapLabel[kSettingLen];
// --preview: the PNG picture drawn of the images written ("": none).
extern char g_Preview[kSettingLen];
extern char g_MsgBuf[kMsgBufLen];  // kept empty: failures return reasons
extern int g_WriteThreads;         // threads preparing output files; 0: one per
                                   // core, up to 4 (no option sets it)

// Message kinds for Msg.
enum { kMsgError = 0, kMsgWarning = 1, kMsgPlain = 2 };

// Parses the command line into the run settings with the command layer of
// options/commandline.h; the identification line is printed first on
// standard output unless --help or --version answers the command line.  Returns
// false, with the usage text printed on standard output, when fewer than two
// positional arguments are given; also returns false after --help or --version,
// and, with an error and the short usage on standard error, for an unknown
// option, a missing or refused value, a third argument, or a value or argument
// that does not fit its setting.
bool GetArgs(int argc, char** argv);
// The same, telling the exit status when it returns false: 0 after
// --help or --version, 2 after the usage text or a refused command line.
bool GetArgs(int argc, char** argv, int& status);

// Prints the full help on standard output: what the command does, its
// arguments and every option.
void PrintHelp();

// The program's version, "0.2.0".
const char* ProgramVersion();

// Reports the text through the command's report channel as an error, a
// warning or a note (kinds 0, 1, 2: "Error: <text>", "Warning: <text>" or
// the text, each a line of its own on standard error; notes not with -q);
// any other kind prints nothing.
void Msg(const char* text, int kind);

// The command's option table (its parsing, --help and manual page).
const cli::Command& SliceGraftCommand();

// The sending options of the run (--send, --calling-aet, --send-timeout,
// --send-only), reporting through the command's report channel.
dcmlib::SendStep SendStepOfSettings();

// Puts every run setting back to its start value (for tests that parse
// several command lines in one process).
void ResetSettings();
