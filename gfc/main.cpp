/*
 * Sets up the process before RunGfc runs, then returns Finish's exit status.
 */
#include "gfc/run.h"
#include "options/process.h"

int main(int argc, char** argv) {
  cli::SetUpProcess(cli::Heap::kDefault);
  return cli::Finish(cli::Run(RunGfc, argc, argv));
}
