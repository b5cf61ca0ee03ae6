#include "server/websocket_server/origin_policy.h"

#include <algorithm>
#include <cctype>

#include "server/host_names.h"

namespace vesk_core::server::websocket_server {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> hosts) {
  for (const auto& host : hosts) hosts_.push_back(lower(host));
}

OriginPolicy OriginPolicy::local_pages() {
  return OriginPolicy({std::string(LOCAL_HOST_NAME), "127.0.0.1", "[::1]"});
}

bool OriginPolicy::allows(std::string_view origin) const {
  const std::string text = lower(origin);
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
