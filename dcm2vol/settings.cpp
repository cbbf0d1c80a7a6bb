/*
 * Describes the command once, as a table of options and arguments, and turns argv into a
 * Dcm2VolSettings. Parsing, help and refusals all use that one table. The reader parses first,
 * then checks what it tests itself: an empty output root and two formats asked for at once. The
 * settings are written only after both checks, so a refused command line leaves them as they were.
 */
#include "dcm2vol/settings.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "dicom/report.h"
#include "options/commandline.h"
#include "options/report.h"

namespace {

cli::Command MakeCommand() {
  using cli::Flag;
  using cli::Text;
  cli::Command c;
  c.program = "dcm2vol";
  c.synopsis = "dcm2vol [options] <DICOM_dir> <out_root>";
  c.about =
      "dcm2vol: reads a DICOM series into a volume, plane z of frame f being "
      "slice z (in order along the slice normal) of frame f, as slicegraft "
      "writes volumes back";
  c.arguments = {
      {"<DICOM_dir>", "the series: a folder of DICOM files"},
      {"<out_root>",
       "the output name: <out_root>.nii.gz (NIfTI, 3-D for one frame, 4-D "
       "for several); a name ending in .nii, .hdr/.img (ANALYZE 7.5) or "
       ".4dfp.img/.4dfp.ifh (4dfp) picks that format"}};
  // The reader looks options up by these names, so a rename here needs the same change there; -u
  // has no long name and is looked up as "u".
  c.groups = {
      {"Series and output",
       {Text(nullptr, 'u', "<SerInstUID>",
             "series to read (default: the series of the first DICOM file)")
            .MaxLength(64),
        Flag("4dfp", '4',
             "write a 4dfp image (<out_root>.4dfp.ifh/.hdr/.img); -4dfp is "
             "taken too"),
        Flag("analyze", 'a', "write an ANALYZE 7.5 pair (<out_root>.hdr/.img)"),
        Flag("rescale", 'r',
             "real-world values (each slice's Rescale Slope and Intercept) "
             "instead of the stored values"),
        Flag("no-sidecar", 0,
             "no <out_root>.json beside a NIfTI volume (the acquisition's "
             "parameters in BIDS keys: times in seconds)"),
        Flag("unequal-gaps", 0,
             "accept slices whose gaps differ; the voxel size along the "
             "slice normal is then the mean gap")}}};
  // The reader indexes arguments 0 and 1 without a check of its own, so it relies on this minimum.
  c.minArgs = 2;
  c.maxArgs = 2;
  return c;
}

}  // namespace

const cli::Command& Dcm2VolCommand() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const cli::Command command = MakeCommand();
  return command;
}

void PrintDcm2VolHelp() { cli::PrintHelp(Dcm2VolCommand()); }

bool ReadDcm2VolArgs(int argc, char** argv, Dcm2VolSettings& settings,
                     int& status) {
  // "-4dfp" is taken as --4dfp; as letters it would be -4 followed by
  // letters that are no options.
  std::vector<char*> words(argv, argv + argc);
  // Static and writable because the words are char* and may be used after this function returns;
  // argv itself is not changed.
  static char longForm[] = "--4dfp";
  for (char*& w : words)
    if (std::strcmp(w, "-4dfp") == 0) w = longForm;
  // Ends the list with a null pointer as argv does; argc does not count it.
  words.push_back(nullptr);

  const cli::Command& command = Dcm2VolCommand();
  cli::CommandLine line;
  if (!cli::ReadCommandLine(command, argc, words.data(), line, status))
    return false;
  dcmlib::SetReport(cli::Report);
  // Set ahead for both refusals below; only the end of the function changes it to kExitOk.
  status = cli::kExitUsage;
  const std::string name = line.Arguments()[1];
  const std::string root = StripVolumeExtension(name);
  if (root.empty()) {
    cli::RefuseCommandLine(command, "The output root is empty");
    return false;
  }
  if (line.Flag("4dfp") && line.Flag("analyze")) {
    cli::RefuseCommandLine(
        command,
        "-4 writes a 4dfp image and -a an ANALYZE pair: give one of the two");
    return false;
  }
  settings.dicomDir = line.Arguments()[0];
  settings.outRoot = root;
  const char* uid = line.Text("u");
  settings.seriesUID = uid != nullptr ? uid : "";
  settings.fourdfp = line.Flag("4dfp");
  settings.analyze = line.Flag("analyze");
  const VolumeFormat named = FormatOfName(name);
  // An option outranks the name: -a with scan.nii gives kAnalyze.
  settings.format = settings.fourdfp               ? VolumeFormat::kFourdfp
                    : settings.analyze             ? VolumeFormat::kAnalyze
                    : named != VolumeFormat::kNone ? named
                                                   : VolumeFormat::kNiftiGz;
  settings.rescale = line.Flag("rescale");
  settings.unequalGaps = line.Flag("unequal-gaps");
  settings.sidecar = !line.Flag("no-sidecar");
  settings.quiet = line.Flag("quiet");
  status = cli::kExitOk;
  return true;
}
