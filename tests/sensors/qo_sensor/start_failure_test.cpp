/*
 * Runs a table of error values through start_failure_text and compares each result with the
 * sentence a client reads. A timeout and NoBytes share one wording, a reply that begins with "^"
 * reads as a refusal, and the other kinds read as "it could not start" with the error's own text
 * or, where it has none, its name.
 */
#include "sensors/qo_sensor/start_failure.h"

#include <gtest/gtest.h>

#include "wire/qo/error.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using wire::VeskError;
using wire::qo::QoSensorError;

// What a client reads of a failed start: what the sensor did, never an error's debug text.
TEST(StartFailure, EachFailureReadsAsWhatTheSensorDid) {
  const struct {
    VeskError error;
    std::string text;
  } cases[] = {
      {VeskError::SensorReadTimeout(1200ms), "it did not answer within 1200 ms"},
      {VeskError::SensorReadTimeout(std::nullopt), "it did not answer"},
      {VeskError::QoSensorDeviceError(QoSensorError::NoBytes()), "it did not answer"},
      {VeskError::QoSensorDeviceError(QoSensorError::CommandResponse("Invalid command response: ^Sampler busy\n")),
       "it refused to start: it answered ^Sampler busy"},
      {VeskError::QoSensorDeviceError(QoSensorError::InquiryResponse("Invalid inquiry response: <OK\n")),
       "it could not start: Invalid inquiry response: <OK"},
      {VeskError::QoSensorDeviceError(QoSensorError::SendEventError()), "it could not start: SendEventError"},
      {VeskError::UsbLibusbError("LIBUSB_ERROR_IO"), "it could not start: LIBUSB_ERROR_IO"},
      {VeskError::TransferLost(), "it could not start: TransferLost"},
  };
  // The debug string goes into the failure message because the table rows carry no label of their
  // own.
  for (const auto& c : cases) EXPECT_EQ(start_failure_text(c.error), c.text) << wire::error_to_debug_string(c.error);
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
