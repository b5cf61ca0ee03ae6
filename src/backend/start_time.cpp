/*
 * Renders a start record as debug text, with its six fields in the order they are declared, for
 * log lines that print a whole record.
 */
#include "backend/start_time.h"

namespace vesk_core::backend {

void fmt_debug(util::DebugWriter& w, const StartTime& v) {
  w.record("StartTime")
      .field("sensor_id", v.sensor_id)
      .field("sample_period_us", v.sample_period_us)
      .field("start_time", v.start_time)
      .field("usb_root_hub", v.usb_root_hub)
      .field("qo_sync_info", v.qo_sync_info)
      .field("sof_start_frame", v.sof_start_frame)
      .finish();
}

}  // namespace vesk_core::backend
