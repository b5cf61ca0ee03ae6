// Log lines on a console stream (standard output when there is no log folder).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "log/log.h"

namespace vesk_core::logger {

class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(std::FILE* stream) : stream_(stream) {}
  void write(const util::WallTime& now, const Record& record) override;
  void flush() override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
  std::string line_;
};

}  // namespace vesk_core::logger
