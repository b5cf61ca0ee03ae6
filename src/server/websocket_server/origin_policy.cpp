/*
 * Judges an Origin text in lower case by two comparisons: the whole text against the listed
 * origins, then the host alone, cut out from between scheme and port, against the listed hosts.
 * The constructor lowers both lists once, and the plain equality tests in allows() depend on that.
 */
#include "server/websocket_server/origin_policy.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/host_names.h"
#include "util/split.h"

// Set for this file alone by the build (CMake's VESK_ALLOWED_ORIGINS, checked there).
#ifndef VESK_ALLOWED_ORIGINS
#define VESK_ALLOWED_ORIGINS ""
#endif

namespace vesk_core::server::websocket_server {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool all_digits(std::string_view text) {
  // Five digits are enough for the highest port, 65535; an empty text fails, so a colon with
  // nothing after it is refused.
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::vector<std::string> split_origins(std::string_view list) {
  std::vector<std::string> origins;
  for (const std::string_view origin : util::split(list, ",")) {
    // An empty entry would let allows() accept an empty origin through its exact match.
    if (!origin.empty()) origins.emplace_back(origin);
  }
  return origins;
}

OriginPolicy::OriginPolicy(std::vector<std::string> hosts, std::vector<std::string> origins) {
  for (const auto& host : hosts) hosts_.push_back(lower(host));
  for (const auto& origin : origins) origins_.push_back(lower(origin));
}

OriginPolicy OriginPolicy::local_pages() {
  return OriginPolicy({std::string(kLocalHostName), "127.0.0.1", "[::1]"});
}

OriginPolicy OriginPolicy::built_in() {
  return OriginPolicy({std::string(kLocalHostName), "127.0.0.1", "[::1]"}, split_origins(VESK_ALLOWED_ORIGINS));
}

std::string OriginPolicy::describe() const {
  std::string text = fmt::format("local pages ({})", fmt::join(hosts_, ", "));
  if (!origins_.empty()) text += fmt::format(" and {}", fmt::join(origins_, ", "));
  return text;
}

bool OriginPolicy::allows(std::string_view origin) const {
  const std::string text = lower(origin);
  // Runs before the scheme is looked at, so a listed origin may have another scheme, and its port
  // must match as written.
  if (std::find(origins_.begin(), origins_.end(), text) != origins_.end()) return true;
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!all_digits(port)) return false;
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

}  // namespace vesk_core::server::websocket_server
