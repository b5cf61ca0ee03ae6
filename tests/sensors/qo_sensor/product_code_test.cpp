#include "sensors/qo_sensor/product_code.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vesk_core::sensors::qo_sensor {
namespace {

// The one model code both the transport (the product of a found sensor) and the record
// (the product of an identity read at start-up) take.
TEST(ProductCodeFromSerial, TakesTheModelPieces) {
  const struct {
    std::string_view serial;
    std::string_view code;
  } cases[] = {
      {"QO-KOR-000123", "QO-KOR"}, {"RDV-KV-BOW-0042", "KV-BOW"}, {"QO-KOR-17", "QO-KOR"},
      {"RDV-KV-BOW-42", "KV-BOW"}, {"RDV-QO-KOR", "QO-KOR"},      {"RDV-KV-BOW", "KV-BOW"},
      {"QO-KOR", "QO-KOR"},        {"NODASH", "Unknown"},         {"QOKOR17", "Unknown"},
      {"RDV-ONE", "Unknown"},      {"RDV-KVBOW", "Unknown"},      {"RDV-", "Unknown"},
      {"", "Unknown"},             {"RDV", "Unknown"},            {"-", "-"},
      {"-x", "-x"},                {"RDV--", "-"},                {"rdv-a-b", "rdv-a"},
      {"rdv-KV-BOW-1", "rdv-KV"},
  };
  for (const auto& c : cases) EXPECT_EQ(product_code_from_serial(c.serial), c.code) << c.serial;
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
