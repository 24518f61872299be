#include "store/time_text.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"

namespace vt::store {
namespace {

// A left-to-right reader over one candidate text; every Read* call either consumes what it
// asked for and returns true, or returns false.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool Digits(size_t n, int* out) {
    if (s_.size() - pos_ < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }
  // "." followed by 1 to 9 digits, as nanoseconds; absent gives 0.
  bool Fraction(int32_t* nanos) {
    *nanos = 0;
    if (!Take('.')) return true;
    size_t n = 0;
    int32_t v = 0;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      if (n == 9) return false;
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n == 0) return false;
    for (; n < 9; ++n) v *= 10;
    *nanos = v;
    return true;
  }
  // A sign and hours and minutes, with or without a colon between them, as seconds east.
  bool Offset(bool colon, int* seconds) {
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else if (!Take('+')) {
      return false;
    }
    int hh = 0, mm = 0;
    if (!Digits(2, &hh)) return false;
    if (colon && !Take(':')) return false;
    if (!Digits(2, &mm) || hh > 23 || mm > 59) return false;
    *seconds = sign * (hh * 3600 + mm * 60);
    return true;
  }
  // A zone abbreviation: letters, or a signed offset repeated by a zone that has no name.
  bool Abbreviation() {
    const size_t start = pos_;
    if (Peek('+') || Peek('-')) {
      ++pos_;
      int ignored = 0;
      return Digits(4, &ignored) || Digits(2, &ignored);
    }
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int offset = 0;
};

bool ReadDate(Cursor& c, Fields* f) {
  return c.Digits(4, &f->year) && c.Take('-') && c.Digits(2, &f->month) && c.Take('-') &&
         c.Digits(2, &f->day);
}

bool ReadClock(Cursor& c, Fields* f) {
  return c.Digits(2, &f->hour) && c.Take(':') && c.Digits(2, &f->minute) && c.Take(':') &&
         c.Digits(2, &f->second) && c.Fraction(&f->nanos);
}

// The stored form: "2006-01-02 15:04:05.999999999 -0700 MST".
bool ReadStored(std::string_view s, Fields* f) {
  Cursor c(s);
  return ReadDate(c, f) && c.Take(' ') && ReadClock(c, f) && c.Take(' ') &&
         c.Offset(false, &f->offset) && c.Take(' ') && c.Abbreviation() && c.AtEnd();
}

// The fallback layouts, tried in order; each must consume the whole text.
bool ReadFallback(std::string_view s, Fields* f) {
  for (const char sep : {' ', 'T'}) {  // date, time with fraction, "-07:00" offset
    Fields g;
    Cursor c(s);
    if (ReadDate(c, &g) && c.Take(sep) && ReadClock(c, &g) && c.Offset(true, &g.offset) &&
        c.AtEnd()) {
      *f = g;
      return true;
    }
  }
  for (const char sep : {' ', 'T'}) {  // date, time with fraction, no offset
    Fields g;
    Cursor c(s);
    if (ReadDate(c, &g) && c.Take(sep) && ReadClock(c, &g) && c.AtEnd()) {
      *f = g;
      return true;
    }
  }
  for (const char sep : {' ', 'T'}) {  // date, hours and minutes
    Fields g;
    Cursor c(s);
    if (ReadDate(c, &g) && c.Take(sep) && c.Digits(2, &g.hour) && c.Take(':') &&
        c.Digits(2, &g.minute) && c.AtEnd()) {
      *f = g;
      return true;
    }
  }
  Fields g;
  Cursor c(s);
  if (ReadDate(c, &g) && c.AtEnd()) {
    *f = g;
    return true;
  }
  return false;
}

}  // namespace

std::string FormatStoreTime(base::Time t) {
  const base::Time::Civil c = t.UTC();
  std::string frac;
  if (c.nanosecond != 0) {
    frac = fmt::format(".{:09d}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", c.year, c.month,
                     c.day, c.hour, c.minute, c.second, frac);
}

std::string FormatSQLTimestamp(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

base::Result<base::Time> ParseStoreTime(std::string_view text) {
  Fields f;
  std::string_view stored = text;
  if (const size_t m = stored.find("m="); m != std::string_view::npos) stored = stored.substr(0, m);
  stored = base::TrimSpace(stored);
  bool ok = ReadStored(stored, &f);
  if (!ok) {
    std::string_view rest = text;
    if (base::EndsWith(rest, "Z")) rest.remove_suffix(1);
    ok = ReadFallback(rest, &f);
  }
  if (ok) {
    auto t = base::Time::FromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos,
                                   f.offset);
    if (t) return t;
  }
  return base::InvalidArgument(fmt::format("cannot parse {} as a time", base::Quote(text)));
}

}  // namespace vt::store
