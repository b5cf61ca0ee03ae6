// Throwaway certificates for tests: a certificate authority and server certificates it
// signs, written as PEM files into a temporary folder that goes away with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk_test {

struct PemPair {
  std::string certificate;  // PEM text
  std::string private_key;  // PKCS #8 PEM text
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const PemPair& ca() const { return ca_; }
  // A server certificate for `host` (DNS name, with 127.0.0.1 and ::1 as IP names),
  // valid from `not_before` to `not_after` relative to now, signed by the CA.
  PemPair issue(const std::string& host,
                std::chrono::seconds not_before = std::chrono::hours(-1),
                std::chrono::seconds not_after = std::chrono::hours(24)) const;
  // The same for an existing key (PKCS #8 PEM), e.g. a second certificate of one server.
  PemPair issue_for_key(const std::string& host, const std::string& private_key,
                        std::chrono::seconds not_before = std::chrono::hours(-1),
                        std::chrono::seconds not_after = std::chrono::hours(24)) const;
  // A self-signed certificate with a fresh key (no CA involved).
  static PemPair self_signed(const std::string& host,
                             std::chrono::seconds not_before = std::chrono::hours(-1),
                             std::chrono::seconds not_after = std::chrono::hours(24));
  // A self-signed certificate for an existing key (PKCS #8 PEM).
  static PemPair self_signed_for_key(const std::string& host, const std::string& private_key);

  const std::filesystem::path& dir() const { return dir_; }
  // Writes `text` to dir()/name and returns the path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  PemPair ca_;
};

}  // namespace vesk_test
