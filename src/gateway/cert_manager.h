// The node's own certificate authority and its TLS server leaf. EnsureCertificate makes sure a
// state directory holds a self-signed ECDSA P-256 CA, a leaf signed by it that covers the given
// hosts, and their SEC 1 keys; it keeps what is still good and replaces what is missing, broken,
// close to expiry or short of a host. Stateless functions; run them before any other writer of
// the state directory starts (start-up), they take no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::gateway {

inline constexpr std::string_view kDefaultStateDir = "/opt/morvek/vantrell/data/management-tls";
inline constexpr std::string_view kDefaultSubjectName = "Morvek Management Gateway";
inline constexpr std::string_view kDefaultCAFileName = "morvek-management-ca.crt";
inline constexpr std::string_view kDefaultCAKeyFileName = "morvek-management-ca.key";
inline constexpr std::string_view kDefaultCertFileName = "morvek-management.crt";
inline constexpr std::string_view kDefaultKeyFileName = "morvek-management.key";
inline constexpr std::string_view kDefaultLabel = "management";

// Fills `out` with random bytes; used for certificate serial numbers. Keys and signatures always
// take their randomness from OpenSSL's own generator.
using RandomSource = std::function<base::Status(unsigned char* out, size_t n)>;

// Options of one EnsureCertificate call; every empty field takes the default above. File names
// are reduced to their last path element, so all four files lie directly in the state directory.
struct CertificateOptions {
  std::string state_dir;
  std::vector<std::string> hosts;
  std::string subject_name;            // The CA is named subject_name + " CA".
  const base::Clock* clock = nullptr;  // Null: the real clock.
  RandomSource random;                 // Empty: OpenSSL's secure random source.
  std::string ca_file_name;
  std::string ca_key_file_name;
  std::string cert_file_name;
  std::string key_file_name;
  std::string label;  // Names the certificate in some error texts ("mesh protocol").
};

// What EnsureCertificate found and did.
struct CertificateState {
  std::string ca_path;
  std::string ca_key_path;
  std::string cert_path;
  std::string key_path;
  std::vector<std::string> hosts;  // Normalised list the leaf covers.
  std::string ca_fingerprint_sha256;
  std::string cert_fingerprint_sha256;
  base::Time cert_not_before;
  base::Time cert_not_after;
  bool generated_ca = false;
  bool generated_leaf = false;
  bool rotated_leaf = false;  // An existing, readable leaf was replaced.
};

// Validity and renewal rules.
inline constexpr base::Duration kCAValidity = std::chrono::hours(24 * 3650);
inline constexpr base::Duration kLeafValidity = std::chrono::hours(24 * 397);
inline constexpr base::Duration kBackdate = std::chrono::minutes(5);
inline constexpr base::Duration kRenewalMargin = std::chrono::hours(24 * 30);

base::Result<CertificateState> EnsureCertificate(CertificateOptions options);

// Trims "[" "]" and blanks from each entry, drops empties, refuses URLs, paths and host:port
// forms, removes repeats that differ only in letter case (the first stays) and sorts by bytes.
base::Result<std::vector<std::string>> NormalizeCertificateHosts(
    const std::vector<std::string>& hosts);

// SHA-256 of DER bytes as 32 upper-case hexadecimal pairs joined by ":".
std::string FingerprintSHA256(std::string_view der);

// A parsed IP address in 16-byte form (IPv4 as IPv4-mapped IPv6), so both forms compare equal.
struct IPAddress {
  unsigned char bytes[16] = {};
  bool IsV4() const;  // An IPv4 address, or IPv6 written in its IPv4-mapped form.
  friend bool operator==(const IPAddress& a, const IPAddress& b);
};
// Parses IPv4 dotted decimal or IPv6 text with an optional non-empty zone ("fe80::1%eth0"; the
// zone is dropped). False for anything else.
bool ParseIPAddress(std::string_view text, IPAddress* out);

}  // namespace vt::gateway
