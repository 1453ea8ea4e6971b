/*
 * Passes the command line on and returns its exit code.
 */
#include "installer/installer_run.hpp"

int main(int argc, char** argv) { return vostrel::installer::installer_main(argc, argv); }
