/*
 * Finds a command's option table by its name and replaces what lies between the two markers of a
 * manual page with that table's rendering.
 */
#include "tests/options/manpages.h"

#include "dcm2vol/settings.h"
#include "gfc/settings.h"
#include "options/commandline.h"
#include "slicegraft/settings.h"

namespace manpages {

const cli::Command* CommandNamed(const std::string& name) {
  if (name == "slicegraft") return &SliceGraftCommand();
  if (name == "dcm2vol") return &Dcm2VolCommand();
  if (name == "gfc") return &GfcCommand();
  return nullptr;
}

bool WithOptions(const cli::Command& command, std::string& page) {
  const size_t begin = page.find(kBegin);
  const size_t end = page.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    return false;
  // Starting behind the begin marker keeps both markers, so the page can be rendered again.
  const size_t from = begin + std::string(kBegin).size();
  page.replace(from, end - from, "\n" + cli::OptionsMarkdown(command));
  return true;
}

}  // namespace manpages
