/*
 * Hands out one shared page object, built on the first call and kept until the program ends, whose
 * opening just logs a line.
 */
#include "platform/system_update_page.h"

#include "log/log.h"

namespace vesk_core::platform {

namespace {
constexpr std::string_view log_target = "vesk_core::platform";
}  // namespace

void NoSystemUpdatePage::open() const {
  VLOG_INFO("There is no system update page to open on this system");
}

const SystemUpdatePage& system_update_page() {
  static const NoSystemUpdatePage page;
  return page;
}

}  // namespace vesk_core::platform
