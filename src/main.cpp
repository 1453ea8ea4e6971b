#include "shell/entry.hpp"

int main() { vostrel::shell::shell_main(); }
