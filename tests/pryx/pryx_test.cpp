/*
 * Checks the exchange with the PRYX dataservice from its answer's text to the restart. The first
 * tests take text and values alone: reading the app info, judging the version and deciding whether
 * a restart is needed. The PryxCompanion tests then send real HTTPS requests to a loopback server
 * whose routes each test sets, and LogCapture shows which outcomes are logged and which stay
 * silent. The last test pins the built-in addresses.
 */
#include <gtest/gtest.h>

#include "pryx/pryx_app_info.h"
#include "pryx/pryx_client.h"
#include "support/log_capture.h"
#include "support/loopback_https_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core::pryx;
using vesk_core::logger::Level;
using vesk_test::LogCapture;

// Unknown keys are skipped and the keys may come in either order, while the array form goes by
// position: the installed flag, then the version.
TEST(PryxAppInfo, ReadsObjectAndArrayForms) {
  EXPECT_EQ(deserialize_pryx_app_info(R"({"version":"1.14.2","extra":[1,{"a":null}],"qoSamplingAppInstalled":true})"),
            (PryxAppInfo{true, "1.14.2"}));
  EXPECT_EQ(deserialize_pryx_app_info(" [false, \"1.0.0\"] \n"), (PryxAppInfo{false, "1.0.0"}));
}

TEST(PryxAppInfo, RefusesWhatIsNotOne) {
  for (const char* text : {
           R"({"version":"1.14.2"})",                                            // missing key
           R"({"qoSamplingAppInstalled":true,"version":"1","version":"2"})",    // repeated key
           R"({"qoSamplingAppInstalled":"yes","version":"1.14.2"})",            // wrong type
           R"({"qoSamplingAppInstalled":true,"version":1})",
           R"({"qoSamplingAppInstalled":true,"version":"1.14.2"} x)",           // text after the value
           R"([true])", R"([true,"1",3])", R"("text")", "", "{\"version\":\"\xff\"}"}) {
    EXPECT_FALSE(deserialize_pryx_app_info(text)) << text;
  }
  // Valid JSON of the wrong kind is refused with an error that names the expected type.
  auto wrong = deserialize_pryx_app_info("42");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected struct PryxAppInfo"), std::string::npos) << wrong.error();
}

// There are three outcomes: supported, readable but below 1.13.1 with one info line, and
// unreadable, which is refused without that line.
TEST(PryxVersion, SupportedVersionsAndTheInfoLine) {
  struct Case {
    const char* version;
    bool supported;
    bool info_line;
  };
  // The version ends at the first blank after it, and U+3000 counts as a blank, so "1.13.1 (build
  // 77)" is read as 1.13.1. It needs exactly three numbers, each of which may have a plus sign.
  // They are compared from the left: 1.14.0 passes on its 14, though its last number is below 1,
  // and 0.99.99 fails on its 0. A number too large to hold makes the text unreadable.
  for (const Case& c : std::initializer_list<Case>{
           {"1.13.1", true, false}, {"1.13.1 (build 77)", true, false}, {"\t 2.0.0", true, false},
           {"1.14.0", true, false}, {"+1.+13.+2", true, false}, {"1.13.1\u3000x", true, false},
           {"1.13.0", false, true}, {"0.99.99", false, true},
           {"1.13", false, false}, {"1.13.1.0", false, false}, {"1.13.1-beta", false, false},
           {"", false, false}, {"   ", false, false}, {"1..1", false, false}, {"1.-13.1", false, false},
           {"99999999999999999999.0.0", false, false}}) {
    // A fresh capture for each case keeps the lines of earlier cases out of the count.
    LogCapture log;
    EXPECT_EQ(pryx_version_supported({false, c.version}), c.supported) << c.version;
    EXPECT_EQ(log.messages(Level::Info).size(), c.info_line ? 1u : 0u) << c.version;
  }
  LogCapture log;
  pryx_version_supported({false, "1.13.0"});
  EXPECT_TRUE(log.contains(Level::Info, "PRYX dataservice version 1.13.0 is less than the minimum required version 1.13.1"));
}

// A restart takes both a service that does not yet know of the installation and a supported
// version: 1.13.1 is restarted and 1.12.9 is not.
TEST(PryxRestartDecision, InstalledNeverRestartsWhateverTheVersion) {
  LogCapture log;
  EXPECT_FALSE(pryx_restart_needed({true, "1.0.0"}));
  EXPECT_EQ(log.messages(Level::Info),
            std::vector<std::string>{"PRYX dataservice is already running and knows Vesk is installed, no need to restart"});
  EXPECT_TRUE(pryx_restart_needed({false, "1.13.1"}));
  EXPECT_FALSE(pryx_restart_needed({false, "1.12.9"}));
}

// The companion served by a loopback server of the test's own.
class PryxCompanion : public ::testing::Test {
 protected:
  // The server's certificate comes from the test's own authority, so both clients are given its CA
  // file; without it the handshake would fail.
  PryxCompanion() : server_(pki_.issue("localhost")) {
    endpoints_.app_info_url = server_.url("/v/1/api/app-info");
    endpoints_.restart_url = server_.url("/v/1/api/restart-dataservice");
    endpoints_.app_info_client.ca_file = pki_.ca_file();
    endpoints_.restart_client.ca_file = pki_.ca_file();
  }

  // Must stay above server_: members are built in this order, and the server's certificate is
  // issued from pki_.
  vesk_test::TestPki pki_;
  vesk_test::LoopbackHttpsServer server_;
  PryxEndpoints endpoints_;
};

TEST_F(PryxCompanion, AppInfoAnswers) {
  server_.route("GET", "/v/1/api/app-info", {200, R"({"qoSamplingAppInstalled":false,"version":"1.14.2"})"});
  LogCapture log;
  auto info = get_pryx_app_info(endpoints_);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (PryxAppInfo{false, "1.14.2"}));
  EXPECT_TRUE(pryx_restart_needed(*info));
  EXPECT_TRUE(log.lines().empty());
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");

  // Setting the route again replaces its answer. A 200 whose body lacks the version gives no info,
  // and unlike a 404 it is not logged.
  server_.route("GET", "/v/1/api/app-info", {200, R"({"qoSamplingAppInstalled":false})"});
  EXPECT_FALSE(get_pryx_app_info(endpoints_));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PryxCompanion, AppInfoNotFoundGivesTheInfoLine) {
  LogCapture log;
  EXPECT_FALSE(get_pryx_app_info(endpoints_));  // no route: 404
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{"PRYX dataservice not running: 404"});
}

TEST_F(PryxCompanion, AppInfoWithoutAnswerEndsAtTheTimeOut) {
  // Short only here: a handshake on a loaded machine can take longer than this.
  endpoints_.app_info_client.total_timeout = 500ms;
  server_.route("GET", "/v/1/api/app-info", {200, "", true});
  LogCapture log;
  // Running out of time gives no info and leaves no line in the log.
  EXPECT_FALSE(get_pryx_app_info(endpoints_));
  EXPECT_TRUE(log.lines().empty());
}

// With nothing listening on port 1 the connection fails: the lookup just gives no info, while the
// restart has to return a reason.
TEST_F(PryxCompanion, NobodyListening) {
  PryxEndpoints nowhere = endpoints_;
  nowhere.app_info_url = "https://localhost:1/v/1/api/app-info";
  nowhere.restart_url = "https://localhost:1/v/1/api/restart-dataservice";
  EXPECT_FALSE(get_pryx_app_info(nowhere));
  auto restarted = restart_pryx_dataservice(nowhere);
  ASSERT_FALSE(restarted);
  EXPECT_FALSE(restarted.error().empty());
}

TEST_F(PryxCompanion, Restart) {
  server_.route("POST", "/v/1/api/restart-dataservice", {200, "ignored"});
  LogCapture log;
  ASSERT_TRUE(restart_pryx_dataservice(endpoints_));
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{"Restarted PRYX dataservice"});
  EXPECT_EQ(server_.requests().at(0).method, "POST");
  // No body and no headers of its own: only what the client always sends.
  EXPECT_EQ(server_.requests().at(0).body, "");
  EXPECT_EQ(server_.requests().at(0).header_names,
            (std::vector<std::string>{"host", "accept", "content-length"}));

  server_.route("POST", "/v/1/api/restart-dataservice", {500, ""});
  auto failed = restart_pryx_dataservice(endpoints_);
  ASSERT_FALSE(failed);
  // The HTTP status is put into the error text, so this 500 shows at its end.
  EXPECT_EQ(failed.error(), "PRYX controller service not running or errored, unable to restart PRYX, Status: 500");
}

// No CA file is set here, unlike in the fixture, and the limit of 5 seconds keeps a silent service
// from holding up the caller for long.
TEST(PryxEndpoints, BuiltIn) {
  const PryxEndpoints endpoints = pryx_endpoints();
  EXPECT_EQ(endpoints.app_info_url, "https://localhost:65492/v/1/api/app-info");
  EXPECT_EQ(endpoints.restart_url, "https://localhost:65493/v/1/api/restart-dataservice");
  EXPECT_FALSE(endpoints.app_info_client.ca_file);
  EXPECT_LE(endpoints.app_info_client.total_timeout, 5s);
}

}  // namespace
