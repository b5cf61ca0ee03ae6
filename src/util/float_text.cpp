/*
 * Turns a double into its shortest round-trip decimal text: std::to_chars supplies the digits in
 * scientific form, and the code lays them out again as a whole number, a plain fraction or
 * exponent form, by where the decimal point falls.
 */
#include "util/float_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vesk_core::util {

void append_shortest_f64(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The sign bit is tested rather than value < 0 so that negative zero comes out as -0.0.
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest digits in scientific form: d[.ddd]e[+-]xx.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string digits;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  int sci_exp = 0;  // exponent of the first digit
  const char* exp_begin = p + 1;
  // std::from_chars accepts a minus but no plus.
  if (exp_begin < res.ptr && *exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, res.ptr, sci_exp);
  const int length = static_cast<int>(digits.size());
  const int point = sci_exp + 1;  // digits before the decimal point
  // 1500 has digits 15, point 4 and k 2, giving 1500.0; 0.25 has point 0, giving 0.25; 1e-7 has
  // point -6 and keeps its exponent.
  const int k = point - length;   // exponent of the last digit

  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

std::string shortest_f64(double value) {
  std::string out;
  append_shortest_f64(out, value);
  return out;
}

}  // namespace vesk_core::util
