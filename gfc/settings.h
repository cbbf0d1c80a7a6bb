// Command line of gfc: its option table, settings, help text and reader,
// on the command layer of options/commandline.h.
//
// The options keep the grammar of GFC::InitOptions, which sets the
// correction's class-level settings from them: one-letter flags that
// combine in one word (-est), the label volume of -u as the next word
// (-ue labels.img), and the values of -i, -d and -o joined to their letter
// (-i5; "-i 5" is taken too).  The command layer checks every word first,
// so that a long option (--version) is never read as letters and a value
// is read whole; InitOptions then gets the checked words.
#pragma once

#include <string>

#include "dicom/net/sendstep.h"

namespace cli {
struct Command;
}

struct GfcSettings {
  std::string image;        // the volume to correct, as typed
  bool analyze = false;     // -a: ANALYZE 7.5 instead of 4dfp
  bool quiet = false;       // -q, --quiet: no progress lines
  std::string dicom;        // --dicom: reference series folder; "": none
  std::string dicomSeries;  // --dicom-series: its Series Instance UID
  dcmlib::SendStep send;    // --send and its options (our AE title
                            // GFC unless --calling-aet names one)
};

// Reads the command line into settings and GFC's class-level settings.
// False when the run must not go on: after --help or --version (status 0,
// the text on standard output), or for a command line that cannot be used
// (status 2, the problem and the short usage on standard error): an
// unknown option, a missing or refused value, -e without -u, other than
// one volume.
bool ReadGfcArgs(int argc, char** argv, GfcSettings& settings, int& status);

// With -q: the correction prints its progress on standard output, which
// then goes nowhere; the summary keeps standard output and errors and
// warnings stay on standard error.
void SilenceProgress();

// The command's option table (its parsing, --help and manual page).
const cli::Command& GfcCommand();

// The full help, on standard output.
void PrintGfcHelp();
