/*
 * Passes the command line and the standard streams on and returns the exit code.
 */
#include <iostream>

#include "qornctl.h"

int main(int argc, char** argv) { return qorn::ctl::run(argc, argv, std::cout, std::cerr); }
