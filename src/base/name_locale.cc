#include "base/name_locale.h"

namespace vt::base {
namespace {

// Made once and kept for the life of the process (uselocale needs it to outlive every thread
// that uses it). Null when the C library has no UTF-8 locale: names then convert as before.
locale_t Utf8CType() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

Utf8NameLocale::Utf8NameLocale() {
  if (const locale_t loc = Utf8CType(); loc != static_cast<locale_t>(0)) {
    previous_ = uselocale(loc);
  }
}

Utf8NameLocale::~Utf8NameLocale() {
  if (previous_ != nullptr) uselocale(previous_);
}

}  // namespace vt::base
