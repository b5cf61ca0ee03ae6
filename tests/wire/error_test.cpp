/*
 * Checks the debug text of the wire error type, which its display text must match, and the
 * functions that turn foreign failures into it. Errors from HID, decoding, the operating system,
 * closed channels and libusb are compared by value with the error each should become. The
 * conversions keep a message or a kind, not the foreign object itself.
 */
#include "wire/error.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include "sensors/qo_sensor/libusb/usb_library.h"
#include "util/lock_poisoned.h"

namespace {

using namespace std::chrono_literals;
using vesk_core::util::debug_string;
using vesk_core::wire::qo::QoSensorError;
using vesk_core::wire::SensorOpenErrorKind;
using vesk_core::wire::SensorTransport;
using vesk_core::wire::VeskError;
using vesk_core::wire::zerezedi::ZeRezediErrorKind;

TEST(VeskError, DebugTextsOfEveryPayloadShape) {
  struct Case {
    VeskError error;
    const char* text;
  };
  // The rows differ in what the error carries: nothing, a string, an optional duration, a named
  // field, or another error. Strings are quoted and escaped. Durations pick their unit by size:
  // 250ms stays in milliseconds, while 1500ms prints as 1.5s.
  const Case cases[] = {
      {VeskError::ThreadClosed(), "ThreadClosed"},
      {VeskError::InvalidParameters(), "InvalidParameters"},
      {VeskError::BackendFailed("receiving on a closed channel"),
       R"(BackendFailed("receiving on a closed channel"))"},
      {VeskError::UnknownOrOther("say \"no\""), R"(UnknownOrOther("say \"no\""))"},
      {VeskError::SensorReadTimeout(std::nullopt), "SensorReadTimeout(None)"},
      {VeskError::SensorReadTimeout(250ms), "SensorReadTimeout(Some(250ms))"},
      {VeskError::SensorReadTimeout(1500ms), "SensorReadTimeout(Some(1.5s))"},
      {VeskError::IncompleteRead(5), "IncompleteRead { expected: 5 }"},
      {VeskError::BackendNotAvailable(SensorTransport::Bluetooth), "BackendNotAvailable(Bluetooth)"},
      {VeskError::ZeRezediError(ZeRezediErrorKind::DeviceClosed("gone")),
       R"(ZeRezediError(DeviceClosed("gone")))"},
      {VeskError::ZeRezediError(ZeRezediErrorKind::UnknownError()), "ZeRezediError(UnknownError)"},
      {VeskError::SensorOpenError(SensorOpenErrorKind::Crc), "SensorOpenError(Crc)"},
      {VeskError::QoSensorDeviceError(QoSensorError::NoBytes()), "QoSensorDeviceError(NoBytes)"},
      {VeskError::QoSensorDeviceError(
           QoSensorError::CommandResponse("Invalid command response: !ERR 3\n")),
       R"(QoSensorDeviceError(CommandResponse("Invalid command response: !ERR 3\n")))"},
      {VeskError::DeviceLockedByAnotherProcess(), "DeviceLockedByAnotherProcess"},
      {VeskError::TransferLost(), "TransferLost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text) << "display is the debug text";
  }
  EXPECT_EQ(vesk_core::wire::error_to_debug_string(VeskError::InvalidParameters()),
            "InvalidParameters");
}

TEST(VeskError, ConversionsKeepOnlyTheForeignText) {
  EXPECT_EQ(vesk_core::wire::from_hid_error("hid: open failed"),
            VeskError::HidApiErrorString("hid: open failed"));
  EXPECT_EQ(vesk_core::wire::from_decode_error("short record"),
            VeskError::ResponseDecodeError("short record"));
  // The message comes from the system's own error table, with the numeric code added after it. The
  // wording and the number 2 are therefore those of the platform, here the POSIX ones.
  EXPECT_EQ(vesk_core::wire::from_io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
            VeskError::SystemIoError("No such file or directory (os error 2)"));
  // A raw error number gets the same text form as an I/O error code but lands in a different kind,
  // Win.
  EXPECT_EQ(vesk_core::wire::from_os_error(EACCES), VeskError::Win("Permission denied (os error 13)"));

  // The unsent value 3 must not show up in the resulting error.
  vesk_core::util::SendError<int> send_error{3};
  EXPECT_EQ(vesk_core::wire::from_send_error(send_error),
            VeskError::BackendFailed("sending on a closed channel"));
  // An unsent string is dropped too, yet the same message arrives as UnknownOrOther here and not
  // as BackendFailed.
  EXPECT_EQ(vesk_core::wire::from_string_send_error({"sensor-1"}),
            VeskError::UnknownOrOther("sending on a closed channel"));
}

TEST(VeskError, LibusbErrorsByKind) {
  EXPECT_EQ(vesk_core::sensors::qo_sensor::libusb::from_libusb_error(LIBUSB_ERROR_INVALID_PARAM), VeskError::InvalidParameters());
  // The libusb code tells nothing about how long the wait was, so the duration is empty.
  EXPECT_EQ(vesk_core::sensors::qo_sensor::libusb::from_libusb_error(LIBUSB_ERROR_TIMEOUT), VeskError::SensorReadTimeout(std::nullopt));
  // Access errors have no kind of their own here and keep libusb's description. Asking the library
  // for the expected text avoids fixing its wording in the test.
  EXPECT_EQ(vesk_core::sensors::qo_sensor::libusb::from_libusb_error(LIBUSB_ERROR_ACCESS),
            VeskError::UsbLibusbError(libusb_strerror(LIBUSB_ERROR_ACCESS)));
}

TEST(VeskError, LockPoisonedPrintsItsName) {
  EXPECT_EQ(debug_string(vesk_core::util::LockPoisoned{}), "LockPoisoned");
}

}  // namespace
