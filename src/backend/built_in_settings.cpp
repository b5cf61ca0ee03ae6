/*
 * Builds the default settings at compile time; VESK_USE_USBHID, 0 unless the build defines it,
 * sets use_usbhid.
 */
#include "backend/settings.h"

#ifndef VESK_USE_USBHID
#define VESK_USE_USBHID 0
#endif

namespace vesk_core::backend {

namespace {
constexpr VeskSettings built_in() {
  VeskSettings s;
  s.use_usbhid = VESK_USE_USBHID != 0;
  return s;
}
}  // namespace

constinit const VeskSettings kBuiltInSettings = built_in();

}  // namespace vesk_core::backend
