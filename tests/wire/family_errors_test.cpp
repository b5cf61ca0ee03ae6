/*
 * Pins the debug text and the equality of two error types, one for each sensor family. Each table
 * pairs an error, made by the function named after its kind, with the exact text debug_string has
 * to return. A kind without a payload prints as its bare name, while one with a payload adds its
 * text in parentheses, quoted and escaped. The last test checks that kind and text both count in
 * comparisons, and that has_text tells which kinds carry a payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "wire/qo/error.h"
#include "wire/zerezedi/error.h"

namespace {

using vesk_core::util::debug_string;
using vesk_core::wire::qo::QoSensorError;
using vesk_core::wire::zerezedi::ZeRezediErrorKind;

template <class Error>
struct Case {
  Error error;
  std::string debug;
};

TEST(FamilyErrors, EveryQoKindsDebugText) {
  // The rows are listed by hand, so a new kind is covered only once it gets a row. The raw strings
  // matter: SamplerStopped is given a real line feed, and the expected text holds a backslash and
  // an n. An empty payload still prints its quotes, as in InquiryResponse("").
  const Case<QoSensorError> cases[] = {
      {QoSensorError::ReadError("pipe"), R"(ReadError("pipe"))"},
      {QoSensorError::NoBytes(), "NoBytes"},
      {QoSensorError::Timeout(), "Timeout"},
      {QoSensorError::SamplerStopped("#stopped 2\n"), R"(SamplerStopped("#stopped 2\n"))"},
      {QoSensorError::Other("say \"no\""), R"(Other("say \"no\""))"},
      {QoSensorError::CommandResponse("!ERR 3"), R"(CommandResponse("!ERR 3"))"},
      {QoSensorError::InquiryResponse(""), R"(InquiryResponse(""))"},
      {QoSensorError::BootLoaderResponse("*nak"), R"(BootLoaderResponse("*nak"))"},
      {QoSensorError::FailedUpdate(), "FailedUpdate"},
      {QoSensorError::FirmwareFormat(), "FirmwareFormat"},
      {QoSensorError::SendEventError(), "SendEventError"},
      {QoSensorError::DeviceLocked(), "DeviceLocked"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.error), c.debug);
}

TEST(FamilyErrors, EveryZeRezediKindsDebugText) {
  const Case<ZeRezediErrorKind> cases[] = {
      {ZeRezediErrorKind::InitialisationFailed(), "InitialisationFailed"},
      {ZeRezediErrorKind::DeviceClosed("gone"), R"(DeviceClosed("gone"))"},
      {ZeRezediErrorKind::UsbConnection("hid\n"), R"(UsbConnection("hid\n"))"},
      {ZeRezediErrorKind::UnsupportedMode("7"), R"(UnsupportedMode("7"))"},
      {ZeRezediErrorKind::DeviceNotSampling(), "DeviceNotSampling"},
      {ZeRezediErrorKind::OtherError("x"), R"(OtherError("x"))"},
      {ZeRezediErrorKind::DeviceResponseError("short"), R"(DeviceResponseError("short"))"},
      {ZeRezediErrorKind::UnknownError(), "UnknownError"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.error), c.debug);
}

TEST(FamilyErrors, KindAndTextBothDecideEquality) {
  EXPECT_EQ(QoSensorError::Other("a"), QoSensorError::Other("a"));
  EXPECT_NE(QoSensorError::Other("a"), QoSensorError::Other("b"));
  // Both texts are empty, so only the kind can tell these two apart.
  EXPECT_NE(QoSensorError::Other(""), QoSensorError::CommandResponse(""));
  EXPECT_NE(QoSensorError::NoBytes(), QoSensorError::Timeout());
  EXPECT_EQ(ZeRezediErrorKind::DeviceClosed("a"), ZeRezediErrorKind::DeviceClosed("a"));
  EXPECT_NE(ZeRezediErrorKind::DeviceClosed("a"), ZeRezediErrorKind::UsbConnection("a"));
  EXPECT_NE(ZeRezediErrorKind::OtherError("a"), ZeRezediErrorKind::OtherError("b"));

  const QoSensorError read = QoSensorError::ReadError("pipe");
  EXPECT_EQ(read.kind(), QoSensorError::Kind::ReadError);
  EXPECT_EQ(read.text(), "pipe");
  // has_text is asked about a kind, not an error, so no instance is needed.
  EXPECT_TRUE(QoSensorError::has_text(QoSensorError::Kind::SamplerStopped));
  EXPECT_FALSE(QoSensorError::has_text(QoSensorError::Kind::DeviceLocked));
  EXPECT_TRUE(ZeRezediErrorKind::has_text(ZeRezediErrorKind::Kind::DeviceResponseError));
  EXPECT_FALSE(ZeRezediErrorKind::has_text(ZeRezediErrorKind::Kind::UnknownError));
}

}  // namespace
