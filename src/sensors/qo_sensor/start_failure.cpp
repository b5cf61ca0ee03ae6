/*
 * Turns the error of a failed start step into a phrase for the client, choosing by payload type
 * first and by kind second. Errors that match no special case fall through to a general phrase
 * built from their own text.
 */
#include "sensors/qo_sensor/start_failure.h"

#include <chrono>

#include <fmt/format.h>

#include "sensors/qo_sensor/device_comms.h"
#include "util/trim.h"
#include "wire/qo/error.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

using QoKind = wire::qo::QoSensorError::Kind;

std::string not_answered(const std::optional<util::Duration>& waited) {
  if (!waited) return "it did not answer";
  // The cast drops any fraction of a millisecond: 1200.9 ms reads as 1200 ms.
  return fmt::format("it did not answer within {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(*waited).count());
}

// The text of an error, or its kind's name where it has none.
std::string what_went_wrong(std::string_view text, std::string_view kind) {
  // Trimmed before the test, so text of white space alone also gives way to the kind's name.
  const std::string_view trimmed = util::trim_white_space(text);
  return std::string(trimmed.empty() ? kind : trimmed);
}

}  // namespace

std::string start_failure_text(const wire::VeskError& error) {
  // Both must match: a duration under another kind is not reported as silence.
  if (const auto* waited = std::get_if<std::optional<util::Duration>>(&error.payload());
      waited && error.kind() == wire::VeskErrorKind::SensorReadTimeout) {
    return not_answered(*waited);
  }
  if (const auto* qo = std::get_if<wire::qo::QoSensorError>(&error.payload())) {
    switch (qo->kind()) {
      case QoKind::NoBytes:
      case QoKind::Timeout:
        return not_answered(std::nullopt);
      case QoKind::CommandResponse: {
        std::string_view answer = qo->text();
        // Only the view is shortened, not the error's text; if nothing follows the prefix, the
        // kind's name is shown.
        if (answer.starts_with(kInvalidCommandResponse)) answer.remove_prefix(kInvalidCommandResponse.size());
        return "it refused to start: it answered " + what_went_wrong(answer, qo->name(qo->kind()));
      }
      default:
        return "it could not start: " + what_went_wrong(qo->text(), qo->name(qo->kind()));
    }
  }
  return "it could not start: " + what_went_wrong(error.text(), wire::kind_name(error.kind()));
}

}  // namespace vesk_core::sensors::qo_sensor
