/*
 * Passes the command line unchanged to RunGfc, whose result becomes the exit status.
 */
#include "gfc/run.h"

int main(int argc, char** argv) { return RunGfc(argc, argv); }
