/*
 * Reads timestamps given as epoch seconds, ISO 8601 or RFC 822 text into a Timestamp of UTC
 * seconds, microseconds and the offset the text carried, and writes one back out in three text
 * forms. parseTimestamp picks the reader: text of only digits and dots is epoch seconds, otherwise
 * parseIso is tried before parseRfc822. Both text readers build the epoch through toEpoch and
 * daysFromCivil, and the writers break it down again with gmtime_r.
 */
#include <cctype>
#include <cstdio>
#include <ctime>

#include "aws/protocol.h"
#include "package/numbers.h"
#include "package/values.h"

namespace trelmark::aws {

namespace {

// Reads exactly n ASCII digits at pos; it fails if the text is too short or any character is not a
// digit, and then leaves out untouched.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to a Gregorian date, with years counted from March so that a leap day ends
// the year: 1970-01-01 gives 0 and 2000-03-01 gives 11017.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t toEpoch(int y, int mo, int d, int h, int mi, int s) {
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::optional<Timestamp> parseIso(const std::string& s) {
  int y, mo, d, h, mi, sec;
  // At least YYYY-MM-DD?HH:MM:SS is needed, where ? is T, t or a space.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  Timestamp t;
  size_t p = 19;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    std::string frac;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) frac.push_back(s[p++]);
    if (frac.empty()) return std::nullopt;
    // The fraction is cut or zero-padded to six digits: ".5" gives 500000 micros and ".1234567"
    // gives 123456.
    frac = (frac + "000000").substr(0, 6);
    t.micros = static_cast<int>(*parseInteger(frac));  // six digits
  }
  std::string zone = s.substr(p);
  // No zone, Z, z, GMT or UTC mean UTC; any other zone must be ±HH, ±HHMM or ±HH:MM.
  if (zone == "Z" || zone == "z" || zone.empty() || zone == "GMT" || zone == "UTC") {
    t.offsetMinutes = 0;
  } else if (zone[0] == '+' || zone[0] == '-') {
    int oh, om = 0;
    std::string z = zone.substr(1);
    if (!digits(z, 0, 2, oh)) return std::nullopt;
    if (z.size() == 5 && z[2] == ':') {
      if (!digits(z, 3, 2, om)) return std::nullopt;
    } else if (z.size() == 4) {
      if (!digits(z, 2, 2, om)) return std::nullopt;
    } else if (z.size() != 2) {
      return std::nullopt;
    }
    t.offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The text gives local time, so the offset is taken away: "10:00:00+02:00" is 08:00:00 UTC, and
  // offsetMinutes 120 is kept for sdkTimestampText.
  t.epoch = toEpoch(y, mo, d, h, mi, sec) - t.offsetMinutes * 60;
  return t;
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::optional<Timestamp> parseRfc822(const std::string& s) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  char wd[4], mon[4], zone[8];
  int d, y, h, mi, sec;
  // Month names must match exactly, the weekday is not checked and the zone must be GMT, UTC or Z,
  // so the result has offset 0 and no micros.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %7s", wd, &d, mon, &y, &h, &mi, &sec, zone) != 8)
    return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == kMonths[i]) mo = i + 1;
  if (!mo || (std::string(zone) != "GMT" && std::string(zone) != "UTC" && std::string(zone) != "Z"))
    return std::nullopt;
  Timestamp t;
  t.epoch = toEpoch(y, mo, d, h, mi, sec);
  return t;
}

std::tm brokenDown(std::int64_t epoch) {
  std::time_t tt = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::optional<Timestamp> parseTimestamp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  bool numeric = true;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') numeric = false;
  // Epoch seconds, with any fraction rounded to the nearest microsecond: "1700000000.25" gives
  // micros 250000, and a fraction that rounds to 1000000 carries into the next second.
  if (numeric) {
    auto v = parseDouble(text);
    if (!v) return std::nullopt;
    Timestamp t;
    t.epoch = static_cast<std::int64_t>(*v);
    t.micros = static_cast<int>((*v - static_cast<double>(t.epoch)) * 1e6 + 0.5);
    if (t.micros >= 1000000) {
      t.epoch += 1;
      t.micros -= 1000000;
    }
    return t;
  }
  if (auto t = parseIso(text)) return t;
  return parseRfc822(text);
}

std::optional<Timestamp> timestampFromJson(const Json& value) {
  if (value.is_string()) return parseTimestamp(value.get<std::string>());
  // An integer is whole epoch seconds; a float goes back through text, so the numeric path rounds
  // its fraction.
  if (value.is_number_integer()) return Timestamp{value.get<std::int64_t>(), 0, 0};
  if (value.is_number_float()) return parseTimestamp(formatFloat(value.get<double>()));
  return std::nullopt;
}

std::string sdkTimestampText(const Timestamp& t) {
  // Shifting by the offset makes the fields show the wall time the source text had, which the
  // ±HH:MM suffix then names; micros appear only when nonzero.
  std::tm tm = brokenDown(t.epoch + t.offsetMinutes * 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (t.micros) {
    std::snprintf(buf, sizeof buf, ".%06d", t.micros);
    out += buf;
  }
  int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
  return out + buf;
}

// Always UTC with a Z suffix, since epoch is already UTC.
std::string iso8601(const Timestamp& t) {
  std::tm tm = brokenDown(t.epoch);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (t.micros) {
    std::snprintf(buf, sizeof buf, ".%06d", t.micros);
    out += buf;
  }
  return out + "Z";
}

// The weekday comes from the date itself, and micros are dropped.
std::string rfc822(const Timestamp& t) {
  std::tm tm = brokenDown(t.epoch);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace trelmark::aws
