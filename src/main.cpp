// The service's entry point. It takes no arguments: the system has no command line.
#include "app_info.h"

#include <fmt/format.h>

int main() {
  fmt::print("{} {}\n", vesk_core::APP_NAME, vesk_core::APP_VERSION);
  return 0;
}
