/*
 * Sets up the process, then runs RunDcm2Vol through cli::Run; cli::Finish supplies the exit
 * status.
 */
#include "dcm2vol/run.h"
#include "options/process.h"

int main(int argc, char** argv) {
  cli::SetUpProcess(cli::Heap::kManyParses);
  return cli::Finish(cli::Run(RunDcm2Vol, argc, argv));
}
