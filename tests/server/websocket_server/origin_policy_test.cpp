/*
 * Checks which Origin values a policy lets through: local pages on any port, and added origins
 * only as they were listed. Each test runs a table of accepted values and one of near misses
 * through allows. The comma-separated list that supplies added origins is tested on its own.
 */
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
  // The host must match as a whole, so localhost as a prefix, a path or after a user name is
  // refused. Other schemes, a port that is not a number and a trailing path are refused too.
  for (const char* refused :
       {"https://evil.example", "https://localhost.evil.example", "https://evil.example/localhost", "null", "",
        "file://localhost", "ws://localhost", "https://localhost:port", "https://localhost:80/path",
        "https://127.0.0.1.evil.example", "https://[::2]", "https://user@localhost", "localhost"}) {
    EXPECT_FALSE(policy.allows(refused)) << refused;
  }
}

TEST(OriginPolicyTest, AnAddedOriginIsAllowedExactlyAndItsLookAlikesAreRefused) {
  // Local hosts and added origins apply side by side, which is why localhost:3000 still passes.
  const OriginPolicy policy({"localhost"}, split_origins("https://app.example.org,http://lab.example.org:8080"));
  for (const char* allowed : {"https://app.example.org", "HTTPS://App.Example.Org", "http://lab.example.org:8080",
                              "https://localhost:3000"}) {
    EXPECT_TRUE(policy.allows(allowed)) << allowed;
  }
  // For an added origin the scheme and port count as well. The last entry begins with a complete
  // listed origin, 8080 plus another 0, so comparing prefixes would let it through.
  for (const char* refused :
       {"https://app.example.org.evil.example", "https://evilapp.example.org", "https://app.example.org:8443",
        "http://app.example.org", "https://app.example.org/", "https://sub.app.example.org", "https://app.example.or",
        "https://app.example.org@evil.example", "http://lab.example.org", "https://lab.example.org:8080",
        "http://lab.example.org:80800"}) {
    EXPECT_FALSE(policy.allows(refused)) << refused;
  }
  EXPECT_EQ(policy.describe(), "local pages (localhost) and https://app.example.org, http://lab.example.org:8080");
}

TEST(OriginPolicyTest, TheBuiltInListSplitsOnCommas) {
  EXPECT_EQ(split_origins(""), std::vector<std::string>{});
  // Empty pieces between or after commas are dropped.
  EXPECT_EQ(split_origins("https://a.example,,http://b.example:81,"),
            (std::vector<std::string>{"https://a.example", "http://b.example:81"}));
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
