// File names in archives: libarchive converts entry names between the process's character set
// and the UTF-8 that tar (pax) and zip headers carry. Under the C locale a daemon usually runs
// with, every name outside ASCII fails that conversion. For as long as it lives, a
// Utf8NameLocale makes the calling thread's character set UTF-8 (only LC_CTYPE, only this
// thread), so valid UTF-8 names are written and read as UTF-8; a name that is not valid UTF-8
// still fails the conversion, and libarchive then keeps its bytes as they are.
#pragma once

#include <locale.h>

namespace vt::base {

class Utf8NameLocale {
 public:
  Utf8NameLocale();
  ~Utf8NameLocale();
  Utf8NameLocale(const Utf8NameLocale&) = delete;
  Utf8NameLocale& operator=(const Utf8NameLocale&) = delete;

 private:
  locale_t previous_ = nullptr;
};

}  // namespace vt::base
