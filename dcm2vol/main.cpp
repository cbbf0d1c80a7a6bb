#include "dcm2vol/run.h"

int main(int argc, char** argv) { return RunDcm2Vol(argc, argv); }
