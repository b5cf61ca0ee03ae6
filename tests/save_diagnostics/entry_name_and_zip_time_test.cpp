/*
 * Checks how the archive's entries are named and time-stamped. A source path becomes a relative
 * name that cannot climb out of the folder it is unpacked into, and a time becomes the packed date
 * and time pair of the zip format, or nothing when the format cannot hold it.
 */
#include <gtest/gtest.h>

#include "save_diagnostics/entry_name.h"
#include "save_diagnostics/zip_time.h"

namespace {

using namespace std::chrono;
using namespace vesk_core::save_diagnostics;

TEST(DiagnosticsEntryName, StaysInsideTheFolderItIsUnpackedInto) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/home/u/.local/share/Thorneval/Qo Zizurada/logs/vesk_rCURRENT.log",
            "home/u/.local/share/Thorneval/Qo Zizurada/logs/vesk_rCURRENT.log"},
           {"/data/a:b/c.log", "data/a-driveb/c.log"},
           {"/a/../../b/./c", "b/c"},
           {"../../x/y", "x/y"},
           {"//double//slash", "double/slash"}}) {
    EXPECT_EQ(diagnostics_entry_name(c.path), c.name) << c.path;
  }
}

sys_seconds civil(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

TEST(ZipDateTime, CoversTheYears1980To2107InTwoSecondSteps) {
  EXPECT_EQ(zip_date_time(civil(1980, 1, 1, 0, 0, 0)), kZipEpoch);
  EXPECT_EQ(zip_date_time(civil(2024, 3, 5, 10, 20, 31)),
            (ZipDateTime{static_cast<std::uint16_t>((44 << 9) | (3 << 5) | 5),
                         static_cast<std::uint16_t>((10 << 11) | (20 << 5) | 15)}));
  EXPECT_TRUE(zip_date_time(civil(2107, 12, 31, 23, 59, 59)));
  // Seven bits of year reach 1980 + 127 = 2107, so one second before or after the range gives no
  // value.
  EXPECT_FALSE(zip_date_time(civil(1979, 12, 31, 23, 59, 59)));
  EXPECT_FALSE(zip_date_time(civil(2108, 1, 1, 0, 0, 0)));
}

TEST(ZipDateTime, DefaultIsNowInUtcOrTheEpoch) {
  EXPECT_EQ(default_zip_date_time(civil(2024, 3, 5, 10, 20, 30)), zip_date_time(civil(2024, 3, 5, 10, 20, 30)));
  EXPECT_EQ(default_zip_date_time(civil(1970, 1, 1, 0, 0, 0)), kZipEpoch);
  EXPECT_EQ(default_zip_date_time(civil(2200, 1, 1, 0, 0, 0)), kZipEpoch);
}

}  // namespace
