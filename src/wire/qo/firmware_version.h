// The version of a Qo sensor's firmware (application or boot loader).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/field_table.h"

namespace vesk_core::wire::qo {

// Meaning of FirmwareVersion::stage; the field is a plain number, values above Release occur.
enum class ReleaseStage : std::uint8_t { Dev = 0, Alpha = 1, Beta = 2, Fc = 3, Release = 4 };

struct FirmwareVersion {
  std::uint8_t maj = 0;
  std::uint8_t min = 0;
  std::uint8_t release = 0;
  std::uint8_t stage = 0;
  std::uint8_t build = 0;
  std::optional<std::string> pack_time;

  // From the sensor's answer to a version inquiry and, when there is one, to the
  // pack-time inquiry. Never fails: unreadable parts count as 0.
  static FirmwareVersion parse(std::string_view version, std::optional<std::string_view> pack_time);
  // From the version fields of a firmware image header.
  static FirmwareVersion from_header(std::uint8_t maj, std::uint8_t min, std::uint16_t release_field,
                               const std::array<std::uint8_t, 20>& pack_time);

  // The same firmware: the five numbers agree (the pack time is not compared).
  bool operator==(const FirmwareVersion& other) const {
    return maj == other.maj && min == other.min && release == other.release &&
           stage == other.stage && build == other.build;
  }
};

// "dev", "alpha", "beta", "fc", "" for a release, "unknown" above.
std::string_view stage_text(std::uint8_t stage);

// '1.4.0' for a release, else '1.2.3 beta 4' with the pack time appended when present.
std::string display_text(const FirmwareVersion& version);

constexpr auto field_table(std::type_identity<FirmwareVersion>) {
  using R = FirmwareVersion;
  return util::record_table("FWVersion", util::field("maj", &R::maj), util::field("min", &R::min),
                            util::field("release", &R::release), util::field("stage", &R::stage),
                            util::field("build", &R::build), util::field("pack_time", &R::pack_time));
}

}  // namespace vesk_core::wire::qo

template <>
struct fmt::formatter<vesk_core::wire::qo::FirmwareVersion> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::wire::qo::FirmwareVersion& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(display_text(v), ctx);
  }
};
