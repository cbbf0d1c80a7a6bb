// Rewrites the options section of a command's manual page from its option
// table: render_options <command> <page.md>.  Without a page, prints the
// rendering.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "options/commandline.h"
#include "tests/options/manpages.h"

int main(int argc, char** argv) {
  // The command name is looked up before any file is touched; an unknown one gives the usage and
  // status 2.
  const cli::Command* command =
      argc > 1 ? manpages::CommandNamed(argv[1]) : nullptr;
  if (command == nullptr || argc > 3) {
    std::fprintf(stderr,
                 "Usage: render_options slicegraft|dcm2vol|gfc [page.md]\n");
    return 2;
  }
  if (argc == 2) {
    std::fputs(cli::OptionsMarkdown(*command).c_str(), stdout);
    return 0;
  }
  // Binary mode on both streams keeps the page's line ends as they are.
  std::ifstream in(argv[2], std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // A file that did not open has its fail bit set, so it is neither good nor at its end.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "Error: %s cannot be read\n", argv[2]);
    return 1;
  }
  if (!manpages::WithOptions(*command, page)) {
    std::fprintf(stderr, "Error: %s has no %s ... %s section\n", argv[2],
                 manpages::kBegin, manpages::kEnd);
    return 1;
  }
  // The file is truncated after the new page stands complete in memory, so missing markers leave
  // it untouched.
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page;
  return out.good() ? 0 : 1;
}
