/*
 * Gives the commands one way to answer help and version requests, refuse bad input and read
 * numbers. The options registered here must be in the parser before it parses, since
 * CheckCommandLine only asks for its results afterwards. That check prints what is needed and
 * hands back an exit status, while the number readers report failure by returning false and leave
 * the message to the caller, who can build it with BadValue.
 */
#include "options/commandline.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "options/anyoption.h"

#ifndef SLICEGRAFT_VERSION
#define SLICEGRAFT_VERSION "unknown"
#endif
#ifndef NIFTI_LIB_VERSION
#define NIFTI_LIB_VERSION "unknown"
#endif

namespace cli {

void AddCommonOptions(AnyOption& opt) {
  opt.setFlag("help", 'h');
  opt.setFlag("quiet", 'q');
  opt.setFlag("version");
}

void PrintShortUsage(const Command& command) {
  std::fprintf(stderr, "Usage: %s\nRun '%s --help' for every option.\n",
               command.synopsis, command.program);
}

void RefuseCommandLine(const Command& command, const std::string& problem) {
  // Pushes out buffered standard output first, so earlier progress text comes before the error
  // when both streams share a terminal.
  std::fflush(stdout);
  // Like every error of the commands, on a line of its own.
  std::fprintf(stderr, "\nError: %s\n", problem.c_str());
  PrintShortUsage(command);
}

const char* ProjectVersion() { return SLICEGRAFT_VERSION; }

void PrintVersion(const char* program) {
  std::printf("%s %s\nDCMTK %s\nNIfTI %s\n", program, SLICEGRAFT_VERSION,
              OFFIS_DCMTK_VERSION_STRING, NIFTI_LIB_VERSION);
}

bool CheckCommandLine(AnyOption& opt, const Command& command, int& status) {
  // Preset for the refusals below, which return without touching it. It still holds kExitUsage
  // when the result is true, so read it only after false.
  status = kExitUsage;
  // Asked before the problems are looked at, so "--help --foo" still prints the help and exits
  // with 0.
  if (opt.getFlag("help")) {
    command.printHelp();
    status = kExitOk;
    return false;
  }
  if (opt.getFlag("version")) {
    PrintVersion(command.program);
    status = kExitOk;
    return false;
  }
  if (opt.getProblemCount() > 0) {
    RefuseCommandLine(command, opt.getProblem(0));
    return false;
  }
  const int given = opt.getArgc();
  if (given < command.minArgs && command.printTooFew) {
    command.printTooFew(opt);
    return false;
  }
  // Positions count from 0, so with maxArgs 2 and three arguments given, index 2 is the first
  // surplus one.
  const std::string problem = ArgCountProblem(
      command, given,
      given > command.maxArgs ? opt.getArgv(command.maxArgs) : nullptr);
  if (!problem.empty()) {
    RefuseCommandLine(command, problem);
    return false;
  }
  return true;
}

std::string ArgCountProblem(const Command& command, int given,
                            const char* extra) {
  if (given < command.minArgs)
    return given == 0
               ? std::string("no argument given")
               : "too few arguments: " + std::to_string(given) + " given, " +
                     std::to_string(command.minArgs) + " needed";
  if (given > command.maxArgs)
    return "too many arguments: '" + std::string(extra ? extra : "") +
           "' is one more than the " + std::to_string(command.maxArgs) +
           " the command takes";
  return "";
}

bool ReadWholeNumber(const char* text, long long lo, long long hi,
                     long long& value) {
  if (text == nullptr) return false;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  // Rejects what strtoll would let through, such as leading blanks or the tail of "12abc".
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
  // number.
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || v < lo || v > hi) return false;
  value = v;
  return true;
}

bool ReadRealNumber(const char* text, double lo, double hi, double& value) {
  if (text == nullptr) return false;
  // Plain decimal numbers only, read the same in every locale: no blanks,
  // "inf", "nan" or hexadecimal numbers, which strtod would also take.
  const char* first = text[0] == '+' ? text + 1 : text;
  const char* last = first + std::strlen(first);
  if (first == last || *first == '+') return false;
  double v = 0;
  const auto result =
      std::from_chars(first, last, v, std::chars_format::general);
  // "5mm" stops short of last, and "0x10" stops at the x. The isfinite test is needed because
  // from_chars accepts "nan", which would pass both range comparisons.
  if (result.ec != std::errc() || result.ptr != last || !std::isfinite(v) ||
      v < lo || v > hi)
    return false;
  value = v;
  return true;
}

std::string BadValue(const char* option, const char* what, const char* text) {
  return std::string(option) + " takes " + what + ", not '" +
         (text ? text : "") + "'";
}

}  // namespace cli
