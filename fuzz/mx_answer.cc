// The DNS answers behind mail delivery: MX records, and A and AAAA records for a domain without
// them. An input whose first byte is odd is read as a whole answer as the resolver hands it
// over: every MX host found must be a name of bounded length without NUL, and every address
// must read back, as text, to an address of its family. Otherwise the rest of the input
// describes the records of an answer that is built here (MX with names of plain labels, some
// ending in a pointer to the question's name, A, AAAA and other types), and the parser must
// find exactly those records, in answer order.
#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <string>
#include <vector>

#include "outbound/mx.h"
#include "support.h"

namespace {

using namespace vt;

void Put16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>((v >> 8) & 0xff));
  out->push_back(static_cast<char>(v & 0xff));
}

// Reads the input a byte at a time; zeros once it is used up.
struct Bytes {
  std::string_view in;
  unsigned Next() {
    if (in.empty()) return 0;
    const unsigned char c = in.front();
    in.remove_prefix(1);
    return c;
  }
};

void CheckAddresses(const std::string& answer, int type, std::string_view input) {
  for (const std::string& text : outbound::AnswerAddresses(answer, type)) {
    unsigned char buf[16];
    if (inet_pton(type == ns_t_a ? AF_INET : AF_INET6, text.c_str(), buf) != 1) {
      fuzz::Fail("an address that does not read back", input);
    }
  }
}

void CheckRaw(std::string_view input) {
  const std::string answer(input);
  std::vector<outbound::MXRecord> records;
  if (outbound::ParseMXAnswer(answer, &records)) {
    for (const auto& r : records) {
      if (r.preference < 0 || r.preference > 0xffff) fuzz::Fail("a preference out of range", input);
      if (r.host.size() >= NS_MAXDNAME || r.host.find('\0') != std::string::npos) {
        fuzz::Fail("an MX host that is no name", r.host);
      }
    }
  }
  CheckAddresses(answer, ns_t_a, input);
  CheckAddresses(answer, ns_t_aaaa, input);
}

void CheckBuilt(std::string_view input) {
  Bytes in{input};
  const unsigned count = in.Next() % 12;
  std::string answer;
  Put16(&answer, 0x1234);  // id
  Put16(&answer, 0x8180);  // a response, recursion desired and available, no error
  Put16(&answer, 1);
  Put16(&answer, count);
  Put16(&answer, 0);
  Put16(&answer, 0);
  answer += std::string("\7example\3com\0", 13);  // at offset 12
  Put16(&answer, ns_t_mx);
  Put16(&answer, ns_c_in);
  std::vector<outbound::MXRecord> want_mx;
  std::vector<std::string> want_a, want_aaaa;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned kind = in.Next() % 4;
    Put16(&answer, 0xc00c);  // the owner: the question's name
    std::string rdata;
    int type = ns_t_mx;
    if (kind == 0 || kind == 3) {
      const unsigned high = in.Next();
      const unsigned preference = high << 8 | in.Next();
      Put16(&rdata, preference);
      std::string host;
      const unsigned labels = in.Next() % 5;
      for (unsigned l = 0; l < labels; ++l) {
        const unsigned len = 1 + in.Next() % 20;
        std::string label;
        for (unsigned c = 0; c < len; ++c)
          label += "abcdefghijklmnopqrstuvwxyz0123456789-"[in.Next() % 37];
        rdata += static_cast<char>(len);
        rdata += label;
        host += (host.empty() ? "" : ".") + label;
      }
      if (kind == 3) {
        Put16(&rdata, 0xc00c);
        host += (host.empty() ? "" : ".") + std::string("example.com");
      } else {
        rdata += '\0';
        // An empty host: the root, a null MX (dn_expand writes it as the empty text).
      }
      want_mx.push_back({static_cast<int>(preference), host});
    } else if (kind == 1) {
      type = (in.Next() & 1) ? ns_t_a : ns_t_aaaa;
      const size_t n = type == ns_t_a ? 4 : 16;
      unsigned char addr[16];
      for (size_t b = 0; b < n; ++b) addr[b] = static_cast<unsigned char>(in.Next());
      rdata.assign(reinterpret_cast<const char*>(addr), n);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(type == ns_t_a ? AF_INET : AF_INET6, addr, text, sizeof text);
      (type == ns_t_a ? want_a : want_aaaa).emplace_back(text);
    } else {
      type = ns_t_txt;
      const unsigned len = in.Next() % 40;
      rdata += static_cast<char>(len);
      for (unsigned c = 0; c < len; ++c) rdata += static_cast<char>(in.Next());
    }
    Put16(&answer, type);
    Put16(&answer, ns_c_in);
    Put16(&answer, 0);
    Put16(&answer, 300);
    Put16(&answer, static_cast<unsigned>(rdata.size()));
    answer += rdata;
  }
  std::vector<outbound::MXRecord> got;
  if (!outbound::ParseMXAnswer(answer, &got))
    fuzz::Fail("a well-formed answer does not parse", input);
  if (got.size() != want_mx.size()) fuzz::Fail("MX records lost or added", input);
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].preference != want_mx[i].preference || got[i].host != want_mx[i].host) {
      fuzz::Fail("an MX record reads otherwise", got[i].host + " / " + want_mx[i].host);
    }
  }
  if (outbound::AnswerAddresses(answer, ns_t_a) != want_a) fuzz::Fail("A records differ", input);
  if (outbound::AnswerAddresses(answer, ns_t_aaaa) != want_aaaa) {
    fuzz::Fail("AAAA records differ", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    CheckRaw(rest);
  } else {
    CheckBuilt(rest);
  }
  return 0;
}
