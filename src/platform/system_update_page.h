// The operating system's page for system updates, which a client can ask the service to
// open. This system has none, so opening it only logs that.
//
// Should a page ever be started here, start it as a fixed program with fixed arguments
// (no shell, nothing from the client in the command line).
#pragma once

namespace vesk_core::platform {

class SystemUpdatePage {
 public:
  virtual ~SystemUpdatePage() = default;
  // What happens is not reported back.
  virtual void open() const = 0;
};

// Logs that there is no such page here and starts nothing.
class NoSystemUpdatePage final : public SystemUpdatePage {
 public:
  void open() const override;
};

const SystemUpdatePage& system_update_page();

}  // namespace vesk_core::platform
