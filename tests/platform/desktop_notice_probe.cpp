// Sends one desktop notice from its own process, on whatever session bus it was started in:
// desktop_notice_probe TITLE TEXT. Exit 0 when the service took it; else 1 and the reason on
// standard error.
#include <cstdio>

#include "platform/desktop_notice.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto shown = vostrel::platform::show_desktop_notice(argv[1], argv[2]);
  if (shown) return 0;
  std::fprintf(stderr, "%s\n", shown.error().c_str());
  return 1;
}
