// What a receiver holds now, taken in order without waiting.
#pragma once

#include <utility>
#include <vector>

#include "util/channel.h"

namespace vesk_test {

template <class T>
std::vector<T> drain(vesk_core::util::Receiver<T>& receiver) {
  std::vector<T> out;
  while (auto item = receiver.try_recv()) out.push_back(std::move(*item));
  return out;
}

}  // namespace vesk_test
