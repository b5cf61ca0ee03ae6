/*
 * Carries text into and out of OpenSSL's memory BIOs and turns its error queue into a single
 * message.
 */
#include "server/tls/openssl_types.h"

#include <openssl/err.h>

#include <climits>

namespace vesk_core::server::tls {

BioPtr memory_bio(std::string_view text) {
  // The BIO takes an int length, and a negative one would mean null-terminated text, so longer
  // input is cut at INT_MAX bytes.
  const int size = text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
  return BioPtr(BIO_new_mem_buf(text.data(), size));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string take_openssl_error() {
  // Takes the oldest entry, usually the root cause; the rest are dropped.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace vesk_core::server::tls
