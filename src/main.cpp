/*
 * Hands the process to the shell entry; if that call returns, the exit code is 0.
 */
#include "entry/entry.hpp"

int main() { vostrel::entry::shell_main(); }
