// How the simulated sensors' fail-the-Nth-exchange knob fails the host's request it
// picks (a bulk OUT transfer of a Qo sensor, an output report of a Ze Rezedi sensor),
// in the ways a real link and device fail one.
#pragma once

#include <array>
#include <string_view>

#include "support/fail_count.h"

namespace vesk_test::simulators {

enum class ExchangeFault {
  LinkError,  // the transfer fails on the link: the device never sees the request
  NoReply,    // the device carries the request out, and its reply is lost
  Unplugged,  // the device leaves the bus as the request arrives
};

inline constexpr std::array kExchangeFaults{ExchangeFault::LinkError, ExchangeFault::NoReply,
                                            ExchangeFault::Unplugged};

constexpr std::string_view name_of(ExchangeFault fault) {
  switch (fault) {
    case ExchangeFault::LinkError: return "a link error";
    case ExchangeFault::NoReply: return "no reply";
    case ExchangeFault::Unplugged: return "unplugged";
  }
  return "?";
}

using ExchangeFailer = FailCount<ExchangeFault>;

}  // namespace vesk_test::simulators
