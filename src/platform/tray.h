// The notification-area icon with its tooltip and context menu, as the tray sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace vesk_core::platform {

// 8-bit RGBA pixels, row by row.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const IconImage&) const = default;
};

// Identifies a menu item in clicks; only equality matters.
using MenuId = std::string;

struct MenuItem {
  enum class Kind { About, Text, Separator };
  Kind kind = Kind::Text;
  MenuId id;
  std::string text;
};

// What the desktop's standard About box shows.
struct AboutMetadata {
  std::string name;
  std::string version;
  std::string short_version;
  std::string copyright;
  // Shown as the box's logo; without one GTK draws an "image missing" sign.
  IconImage logo;
};

struct TrayMenu {
  std::vector<MenuItem> items;
  AboutMetadata about;
};

// The icon in the notification area; gone from it when destroyed. Errors are texts.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual util::Expected<void, std::string> set_icon(const IconImage& image) = 0;
  virtual util::Expected<void, std::string> set_tooltip(std::string_view text) = 0;
};

class TrayIconFactory {
 public:
  virtual ~TrayIconFactory() = default;
  // Clicks on the menu's items go to the process's menu-event queue.
  virtual util::Expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(
      const TrayMenu& menu, std::string_view tooltip, const IconImage& image) = 0;
};

}  // namespace vesk_core::platform
