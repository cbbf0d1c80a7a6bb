/*
 * Runs RunSliceGraft after the process set-up and exits with what cli::Finish returns.
 */
#include "options/process.h"
#include "slicegraft/run.h"

int main(int argc, char** argv) {
  cli::SetUpProcess(cli::Heap::kPerFile);
  return cli::Finish(cli::Run(RunSliceGraft, argc, argv));
}
