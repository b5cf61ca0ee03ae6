/*
 * Raises the soft RLIMIT_NOFILE to the hard limit, which needs no privilege, and returns both as
 * they then stand; when the two are equal already, setrlimit is not called.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace vesk_core::platform {

util::Expected<OpenFileLimit, int> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return util::unexpected(errno);
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return util::unexpected(errno);
    limit = raised;
  }
  return OpenFileLimit{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace vesk_core::platform
