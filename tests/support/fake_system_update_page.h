// A system update page for tests: counts the requests to open it.
#pragma once

#include <atomic>

#include "platform/system_update_page.h"

namespace vesk_test {

class FakeSystemUpdatePage final : public vesk_core::platform::SystemUpdatePage {
 public:
  void open() const override { ++opened; }
  mutable std::atomic<int> opened{0};
};

}  // namespace vesk_test
