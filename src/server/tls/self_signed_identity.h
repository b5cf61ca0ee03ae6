// A fresh RSA key and a self-signed certificate for the local host name, so the server
// runs on a machine that has been given no key and no certificate.
#pragma once

#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::server::tls {

struct GeneratedIdentity {
  std::string private_key_pem;  // PKCS #8
  std::string chain_pem;        // the one self-signed certificate
};

// Valid from an hour before `now` for ten years; names the host, 127.0.0.1 and ::1.
util::Expected<GeneratedIdentity, std::string> generate_self_signed_identity(
    std::string_view host_name, util::SystemTime now);

}  // namespace vesk_core::server::tls
