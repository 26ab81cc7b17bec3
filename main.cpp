/*
 * Passes the command line to run_program, whose result becomes the exit status.
 */
#include "varnick/startup/run.hpp"

int main(int argc, char** argv) { return varnick::run_program(argc, argv); }
