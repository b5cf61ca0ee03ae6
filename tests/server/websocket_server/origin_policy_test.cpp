#include "server/websocket_server/origin_policy.h"

#include <gtest/gtest.h>

namespace vesk_core::server::websocket_server {
namespace {

TEST(OriginPolicyTest, LocalPagesOnAnyPortAreAllowedAndNothingElse) {
  const OriginPolicy policy = OriginPolicy::local_pages();
  for (const char* allowed : {"https://localhost", "http://localhost:8080", "HTTPS://LocalHost:443",
                              "https://127.0.0.1:3000", "http://[::1]", "https://[::1]:65000"}) {
    EXPECT_TRUE(policy.allows(allowed)) << allowed;
  }
  for (const char* refused :
       {"https://evil.example", "https://localhost.evil.example", "https://evil.example/localhost", "null", "",
        "file://localhost", "ws://localhost", "https://localhost:port", "https://localhost:80/path",
        "https://127.0.0.1.evil.example", "https://[::2]", "https://user@localhost", "localhost"}) {
    EXPECT_FALSE(policy.allows(refused)) << refused;
  }
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
