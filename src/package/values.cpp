/*
 * Renders JSON values as Python's repr and str would show them: floats in Python's shortest form,
 * strings with Python's choice of quote and its escapes, and lists and maps built recursively.
 * pyStr leaves text bare; joined and listForm build separator-joined and list-literal text on top
 * of these.
 */
#include "package/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "package/text.h"

namespace trelmark {

// Takes std::to_chars's shortest round-trip digits, in either fixed or exponent form, reduces them
// to a bare digit string plus a decimal-point position, then lays them out again in Python's fixed
// or exponent style.
std::string formatFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string digits(buf, res.ptr);
  // Split mantissa / exponent, as the shortest round-trip form gives them.
  std::string mantissa = digits, exponent;
  if (auto e = digits.find('e'); e != std::string::npos) {
    mantissa = digits.substr(0, e);
    exponent = digits.substr(e + 1);
  }
  // Python's repr switches to exponent form at 1e16 and below 1e-4.
  int exp10 = 0;
  {
    // decimal exponent of the leading digit
    double a = std::fabs(value);
    // For 1234.5, log10 is about 3.09 and floor gives 3.
    if (a != 0.0) exp10 = static_cast<int>(std::floor(std::log10(a)));
    // guard log10 rounding at exact powers
    if (a != 0.0 && std::pow(10.0, exp10 + 1) <= a) ++exp10;
  }
  // Zero never takes exponent form; 1e16 and 0.00001 do, while 1e15 and 0.0001 (exp10 of -4) stay
  // in fixed form.
  bool useExp = value != 0.0 && (exp10 >= 16 || exp10 < -4);
  // Recover the significant digits from the shortest form.
  std::string sig;
  bool neg = false;
  int pointPos = 0;  // position of decimal point relative to sig start
  {
    std::string m = mantissa;
    if (!m.empty() && m[0] == '-') {
      neg = true;
      m = m.substr(1);
    }
    int exp = exponent.empty() ? 0 : std::stoi(exponent);
    auto dot = m.find('.');
    std::string intPart = dot == std::string::npos ? m : m.substr(0, dot);
    std::string fracPart = dot == std::string::npos ? "" : m.substr(dot + 1);
    sig = intPart + fracPart;
    // pointPos counts the digits of sig before the point: "1.5e-07" gives sig "15" and pointPos 1
    // - 7 = -6.
    pointPos = static_cast<int>(intPart.size()) + exp;
    // strip leading zeros
    size_t lead = 0;
    // "0.001" gives sig "0001" with pointPos 1, and after three zeros are dropped sig "1" with
    // pointPos -2; at least one digit is always kept, so zero stays "0".
    while (lead + 1 < sig.size() && sig[lead] == '0') {
      ++lead;
      --pointPos;
    }
    sig = sig.substr(lead);
    while (sig.size() > 1 && sig.back() == '0') sig.pop_back();
  }
  std::string out = neg ? "-" : "";
  if (useExp) {
    // For "1.5e-07", pointPos -6 gives e = -7, and the output is "1.5e-07", with the exponent
    // padded to two digits.
    int e = pointPos - 1;
    out += sig.substr(0, 1);
    if (sig.size() > 1) out += "." + sig.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", e < 0 ? '-' : '+', std::abs(e));
    out += eb;
    return out;
  }
  // Zero prints as "0.0", and negative zero as "-0.0", since neg was taken from the minus sign.
  if (sig == "0") return out + "0.0";
  if (pointPos <= 0) {
    // sig "1" with pointPos -2 gives "0." + "00" + "1" = "0.001".
    out += "0." + std::string(static_cast<size_t>(-pointPos), '0') + sig;
  } else if (pointPos >= static_cast<int>(sig.size())) {
    // sig "1" with pointPos 3 gives "100.0".
    out += sig + std::string(static_cast<size_t>(pointPos) - sig.size(), '0') + ".0";
  } else {
    // sig "125" with pointPos 2 gives "12.5".
    out += sig.substr(0, static_cast<size_t>(pointPos)) + "." + sig.substr(static_cast<size_t>(pointPos));
  }
  return out;
}

namespace {
std::string quoteText(const std::string& s) {
  // Python's repr: single quotes unless the text holds one and no double quote.
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    // Only the chosen quote character and the backslash need a backslash before them.
    if (c == q || c == '\\') {
      out += '\\';
      out += c;
    } else {
      appendEscapedChar(out, c);  // \n, \r, \t and \xHH as Python writes them
    }
  }
  out += q;
  return out;
}
}  // namespace

std::string pyRepr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float:
      return formatFloat(v.get<double>());
    case Json::value_t::string:
      return quoteText(v.get<std::string>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += pyRepr(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted like strings; members appear in the order items() yields them.
        out += quoteText(k) + ": " + pyRepr(e);
      }
      return out + "}";
    }
    default:
      // Any other value type falls back to the JSON text from dump.
      return v.dump();
  }
}

std::string pyStr(const Json& v) {
  // The text "abc" gives abc, while ["abc"] gives ['abc'].
  if (v.is_string()) return v.get<std::string>();
  return pyRepr(v);
}

std::string textForm(const Json& v) { return pyStr(v); }

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  // No separator goes before the first item, and an empty list gives "".
  for (size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

std::string listForm(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  // The items {"a", "b"} give "['a', 'b']".
  return pyRepr(arr);
}

}  // namespace trelmark
