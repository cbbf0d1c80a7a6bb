#include "slicegraft/run.h"

int main(int argc, char** argv) { return RunSliceGraft(argc, argv); }
