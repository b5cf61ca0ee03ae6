/*
 * Checks the process-wide settings, which can be stored once and read as the built-in values until
 * then.
 */
#include "backend/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk_core::backend::VeskSettings;

class SettingsTest : public ::testing::Test {
 protected:
  // The store outlives a single test and refuses a second value, so it is emptied on both sides of
  // each test; a leftover would make the next store fail.
  void SetUp() override { vesk_core::backend::testing::reset_vesk_settings(); }
  void TearDown() override { vesk_core::backend::testing::reset_vesk_settings(); }
};

TEST_F(SettingsTest, DebugTextOfTheBuiltInSettings) {
  // use_usbhid is the one switch a build may fix differently (VESK_USE_USBHID).
  const std::string usbhid = vesk_core::backend::kBuiltInSettings.use_usbhid ? "true" : "false";
  EXPECT_EQ(vesk_core::util::debug_string(vesk_core::backend::kBuiltInSettings),
            "VeskSettings { use_bluetooth: false, fw_updates: true, auto_fw_update: false, "
            "test_fw_updates: false, use_tindrake: true, use_libusb: true, use_usbhid: " + usbhid +
            ", use_rozarorura: false }");
  // A default-constructed value keeps this switch off even in a build whose built-in settings turn
  // it on.
  EXPECT_EQ(vesk_core::backend::VeskSettings{}.use_usbhid, false);
}

TEST_F(SettingsTest, EmptyStoreReadsAsTheBuiltInValues) {
  EXPECT_FALSE(vesk_core::backend::stored_vesk_settings());
  EXPECT_EQ(vesk_core::backend::vesk_settings(), vesk_core::backend::kBuiltInSettings);
  EXPECT_FALSE(vesk_core::backend::vesk_settings().auto_fw_update);
}

TEST_F(SettingsTest, StoredOnceAndNeverReplaced) {
  VeskSettings first;
  // fw_updates is true in the built-in settings, so false shows that the stored value is read and
  // not the fallback.
  first.fw_updates = false;
  ASSERT_TRUE(vesk_core::backend::store_vesk_settings(first));
  VeskSettings second;
  second.use_usbhid = true;
  EXPECT_FALSE(vesk_core::backend::store_vesk_settings(second));
  EXPECT_EQ(vesk_core::backend::vesk_settings(), first);
}

}  // namespace
