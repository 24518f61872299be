/*
 * Finds the hosts for a domain by asking the system resolver for MX records, then falls back to
 * the domain's own address if there are none. The raw DNS answers are decoded by two parsers that
 * take plain bytes and need no network. The error code matters to the caller: Unavailable stands
 * for a state that may pass, FailedPrecondition for a domain that takes no mail.
 */
#include "outbound/mx.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vt::outbound {
namespace {

// One resolver state per lookup, closed on every way out.
class Resolver {
 public:
  Resolver() { ok_ = res_ninit(&state_) == 0; }
  ~Resolver() { res_nclose(&state_); }
  bool ok() const { return ok_; }
  // The answer of a query, or the resolver's h_errno value in *err (NO_DATA when the name
  // exists without records of the type).
  bool Query(const std::string& name, int type, std::string* answer, int* err) {
    // A DNS message has at most 65535 bytes, so no answer is cut short by this buffer.
    std::string buf(65536, '\0');
    const int n =
        res_nquery(&state_, name.c_str(), ns_c_in, type,
                   reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size()));
    if (n < 0) {
      *err = state_.res_h_errno;
      return false;
    }
    buf.resize(static_cast<size_t>(n));
    *answer = std::move(buf);
    return true;
  }

 private:
  struct __res_state state_ {};
  bool ok_ = false;
};

}  // namespace

bool ParseMXAnswer(const std::string& answer, std::vector<MXRecord>* out) {
  ns_msg msg;
  const auto* data = reinterpret_cast<const unsigned char*>(answer.data());
  if (ns_initparse(data, static_cast<int>(answer.size()), &msg) != 0) return false;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return false;
    // The data of an MX record is a two-byte preference and a name of at least one byte, so
    // anything shorter than 3 is skipped.
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
    const unsigned char* rdata = ns_rr_rdata(rr);
    char name[NS_MAXDNAME];
    // Names may be compressed with pointers to earlier parts of the message, so the expansion
    // needs the bounds of the whole answer, not just this record. The name starts after the two
    // preference bytes.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 2, name, sizeof name) < 0) {
      return false;
    }
    out->push_back({static_cast<int>(ns_get16(rdata)), name});
  }
  return true;
}

std::vector<std::string> AnswerAddresses(const std::string& answer, int type) {
  std::vector<std::string> out;
  ns_msg msg;
  const auto* data = reinterpret_cast<const unsigned char*>(answer.data());
  if (ns_initparse(data, static_cast<int>(answer.size()), &msg) != 0) return out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
    // An address answer may also carry CNAME records, which are passed over here.
    if (ns_rr_type(rr) != type) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = type == ns_t_a ? AF_INET : AF_INET6;
    const size_t want = type == ns_t_a ? 4 : 16;
    if (ns_rr_rdlen(rr) != want) continue;
    if (inet_ntop(family, ns_rr_rdata(rr), text, sizeof text) != nullptr) out.emplace_back(text);
  }
  return out;
}

namespace {

std::string ResolverError(int err) {
  switch (err) {
    case HOST_NOT_FOUND:
      return "no such host";
    case TRY_AGAIN:
      return "temporary failure in name resolution";
    case NO_RECOVERY:
      return "server misbehaving";
    default:
      return "lookup failed";
  }
}

}  // namespace

base::Result<std::vector<std::string>> LookupNetMX(std::string_view domain_view) {
  std::string domain(domain_view);
  const std::string no_mx = "no MX records for " + domain;
  Resolver res;
  if (!res.ok()) return base::Unavailable("lookup " + domain + ": cannot read resolver settings");
  std::string answer;
  int err = 0;
  std::vector<MXRecord> records;
  if (res.Query(domain, ns_t_mx, &answer, &err)) {
    if (!ParseMXAnswer(answer, &records)) {
      return base::Unavailable("lookup " + domain + ": cannot parse DNS answer");
    }
  } else if (err != NO_DATA) {
    // Only NO_DATA goes on to the address lookup. A name that does not exist or a failing server
    // ends the lookup here.
    return base::Unavailable("lookup " + domain + ": " + ResolverError(err));
  }
  if (records.empty()) {
    // No MX records at all: the domain's own address takes its mail.
    for (int type : {ns_t_a, ns_t_aaaa}) {
      if (res.Query(domain, type, &answer, &err)) {
        auto addrs = AnswerAddresses(answer, type);
        // One address is enough. IPv6 is asked for only if IPv4 gave none.
        if (!addrs.empty()) return std::vector<std::string>{addrs.front()};
      } else if (err != NO_DATA) {
        return base::Unavailable("lookup " + domain + ": " + ResolverError(err));
      }
    }
    return base::Unavailable(no_mx);
  }
  // The lowest preference comes first, and the stable sort keeps hosts of equal preference in
  // answer order.
  std::stable_sort(records.begin(), records.end(), [](const MXRecord& a, const MXRecord& b) {
    return a.preference < b.preference;
  });
  std::vector<std::string> hosts;
  for (auto& r : records) {
    // "mx.r.test." becomes "mx.r.test", and a null MX written as "." becomes empty and is dropped.
    if (!r.host.empty() && r.host.back() == '.') r.host.pop_back();
    if (r.host.empty() || r.host == ".") continue;
    hosts.push_back(r.host);
  }
  // Only a null MX: the domain states that it accepts no mail.
  if (hosts.empty()) return base::FailedPrecondition(no_mx);
  return hosts;
}

}  // namespace vt::outbound
