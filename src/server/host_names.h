// Host names of the client server.
#pragma once

#include <string_view>

namespace vesk_core::server {

// The loopback name the server listens on and its certificate is issued for.
inline constexpr std::string_view kLocalHostName = "localhost";
// The web server the certificate chain is downloaded from; empty: no download.
inline constexpr std::string_view kCertHostName = "";

}  // namespace vesk_core::server
