// The header readers behind the submission service's sender check. The input is a header
// section; every field it yields is also read as a mailbox list. Properties: a field holds no
// line break, CR or NUL and has a name; an accepted list has at least one mailbox, each with a
// local part, an "@" and a domain, and the addresses written back as "<a>, <b>" read back as the
// same list, so that what the check compares is all a reader can find in the field.
#include <string>

#include "smtp/message_headers.h"
#include "support.h"

namespace {

void CheckList(std::string_view value, std::string_view input) {
  using namespace vt;
  auto boxes = smtp::ParseMailboxList(value);
  if (!boxes) return;
  if (boxes->empty()) fuzz::Fail("an accepted list without a mailbox", input);
  std::string again;
  for (const auto& box : *boxes) {
    const size_t at = box.address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == box.address.size()) {
      fuzz::Fail("a mailbox without local part or domain", input);
    }
    if (box.address.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fuzz::Fail("a line break or NUL in an address", input);
    }
    again += (again.empty() ? "<" : ", <") + box.address + ">";
  }
  auto reread = smtp::ParseMailboxList(again);
  if (!reread || reread->size() != boxes->size())
    fuzz::Fail("the addresses do not read back", input);
  for (size_t i = 0; i < boxes->size(); ++i) {
    if ((*reread)[i].address != (*boxes)[i].address) {
      fuzz::Fail("an address reads back differently", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  const std::string_view input = fuzz::Text(data, size);
  CheckList(input, input);
  auto fields = smtp::ParseHeaderFields(input);
  if (!fields) return 0;
  for (const auto& field : *fields) {
    if (field.name.empty()) fuzz::Fail("a field without a name", input);
    if ((field.name + field.value).find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string::npos) {
      fuzz::Fail("a line break or NUL in a field", input);
    }
    CheckList(field.value, input);
  }
  return 0;
}
