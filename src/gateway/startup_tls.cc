/*
 * Decides which certificate files the node serves at start-up and has EnsureCertificate make those
 * it needs. Host lists are first built from the listen address, the settings and the machine's
 * name, then normalised. The mesh path looks at which of its two files exist and creates, renews,
 * keeps or refuses. The management path issues its own certificate, or falls back to the mesh
 * files when management TLS is off; that fallback only checks for existing files, so the mesh
 * certificate has to be ensured first to be found.
 */
#include "gateway/startup_tls.h"

#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "gateway/cert_load.h"
#include "gateway/paths.h"

namespace vt::gateway {
namespace {

constexpr std::string_view kMeshSubject = "Morvek Mesh Protocol Services";
constexpr std::string_view kManagementSubject = "Morvek Vantrell Management Gateway";

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" and "[v6]:port" as the listener reads them (the host may be empty).
base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::InvalidArgument("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon starts the port, because an IPv6 host has colons of its own: in "[::1]:8443" it
  // is the one after the bracket.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // The closing bracket must stand right before the last colon. "[::1]" ends at its bracket and
    // so lacks a port; "[::1]x:80" has text in between and is refused for the bracket.
    if (end + 1 != colon) {
      return fail(end + 1 == address.size() ? "missing port in address"
                                            : "unexpected ']' in address");
    }
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    // An IPv6 host without brackets ends up here: "::1:80" would split into "::1" and "80", which
    // is ambiguous.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find('[') != std::string_view::npos ||
      address.substr(colon).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.substr(colon).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  // The port stays unchecked text and may be empty; the callers here use only the host. ":8443"
  // gives an empty host.
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// A DNS name does not parse as an address and so counts as specified.
bool IsUnspecified(const std::string& host) {
  IPAddress ip;
  if (!ParseIPAddress(host, &ip)) return false;
  static const IPAddress kZero6{};
  IPAddress zero4;
  zero4.bytes[10] = zero4.bytes[11] = 0xff;
  return ip == kZero6 || ip == zero4;
}

// The listen host when it names this node: not empty and not an unspecified address.
std::string UsableListenHost(const std::string& host) {
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string out(h);
  if (out.empty() || IsUnspecified(out)) return {};
  return out;
}

// Keeps a pointer to `clock`, which therefore has to outlive the options.
CertificateOptions MeshOptions(std::string_view cert_dir, std::vector<std::string> hosts,
                               const base::Clock& clock) {
  CertificateOptions opts;
  opts.state_dir = std::string(base::TrimSpace(cert_dir));
  opts.hosts = std::move(hosts);
  opts.subject_name = std::string(kMeshSubject);
  opts.clock = &clock;
  // RenewMeshIfExpiring looks for these two names through literals of its own, so both places must
  // change together.
  opts.ca_file_name = "mesh-ca.crt";
  opts.ca_key_file_name = "mesh-ca.key";
  opts.cert_file_name = std::string(kMeshCertFileName);
  opts.key_file_name = std::string(kMeshKeyFileName);
  opts.label = "mesh protocol";
  return opts;
}

// Both mesh files exist. A certificate that has expired or expires within the renewal margin is
// re-issued by the mesh CA of the same directory, for the hosts it covers; a certificate the
// node did not issue is never replaced.
base::Result<MeshTLSResult> RenewMeshIfExpiring(const StartupTLSSettings& settings,
                                                const ListenerCertificate& paths,
                                                std::string_view listen_address,
                                                const base::Clock& clock,
                                                std::string_view hostname) {
  MeshTLSResult result;
  result.action = MeshTLSAction::kKept;
  auto leaf = internal::LoadCertificate(paths.cert_path);
  if (!leaf) return result;  // Unreadable files are the protocol servers' to report.
  const base::Time not_after = internal::NotAfter(leaf->get());
  // A leaf with exactly the margin left is already due. With a margin of 30 days, 31 days left is
  // kept, while 30 or fewer goes on to renewal.
  if (not_after > clock.Now() + kRenewalMargin) return result;

  const std::string dir(base::TrimSpace(settings.cert_dir));
  auto ca = internal::LoadCertificate(internal::JoinPath(dir, "mesh-ca.crt"));
  // Renewal needs a CA certificate that loads, its key file, and a leaf which that CA issued. The
  // load is tested first because the last test uses the loaded certificate.
  if (!ca || !base::FileExists(internal::JoinPath(dir, "mesh-ca.key")) ||
      !internal::IssuedBy(leaf->get(), ca->get())) {
    base::Logf(
        "[tls] WARNING: mesh protocol certificate {} expires at {} and was not issued by "
        "the mesh CA in {}; it is left as it is",
        paths.cert_path, base::FormatRFC3339(not_after), dir);
    // Not an error: the caller gets a successful result whose action tells the case apart, and the
    // files stay as they are.
    result.action = MeshTLSAction::kExpiringForeign;
    return result;
  }
  // Names come from the old leaf, so peers that connect by them still match after renewal. Changed
  // host settings therefore have no effect here; they are used only when the leaf lists no hosts.
  std::vector<std::string> hosts = internal::CertificateHosts(leaf->get());
  if (hosts.empty()) {
    VT_ASSIGN_OR_RETURN(hosts, MeshProtocolCertificateHosts(listen_address, settings.mesh_tls_hosts,
                                                            settings.mesh_peer_id, hostname));
  }
  VT_ASSIGN_OR_RETURN(result.state, EnsureCertificate(MeshOptions(dir, std::move(hosts), clock)));
  result.action = MeshTLSAction::kRenewed;
  base::Logf("[tls] mesh protocol certificate renewed: {} (valid until {})", result.state.cert_path,
             base::FormatRFC3339(result.state.cert_not_after));
  return result;
}

}  // namespace

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  for (const std::string& item : base::Split(text, ',')) {
    const std::string_view trimmed = base::TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string MachineHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the text stays
  // terminated even if the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(base::TrimSpace(buf));
}

base::Result<std::vector<std::string>> ManagementCertificateHosts(std::string_view listen_address,
                                                                  std::string_view hosts_csv,
                                                                  std::string_view hostname) {
  auto hp = SplitHostPort(base::TrimSpace(listen_address));
  // A malformed address is an error here, whereas MeshProtocolCertificateHosts goes on without it.
  if (!hp) return base::Wrap(hp.error(), "management listen address must be host:port");
  std::vector<std::string> hosts;
  if (std::string host = UsableListenHost(hp->host); !host.empty()) hosts.push_back(host);
  for (std::string& h : SplitCSV(hosts_csv)) hosts.push_back(std::move(h));
  if (hosts.empty()) {
    hosts.emplace_back("localhost");
    const std::string_view name = base::TrimSpace(hostname);
    if (!name.empty()) hosts.emplace_back(name);
  }
  // Normalising sorts the list, so the order of collection matters only for which spelling of a
  // duplicate survives.
  return NormalizeCertificateHosts(hosts);
}

base::Result<std::vector<std::string>> MeshProtocolCertificateHosts(std::string_view listen_address,
                                                                    std::string_view hosts_csv,
                                                                    std::string_view peer_id,
                                                                    std::string_view hostname) {
  std::vector<std::string> hosts = SplitCSV(hosts_csv);
  // An address that does not split is skipped. The two loopback entries added below keep the list
  // from being empty, though a configured host with a port or a slash still fails it.
  if (auto hp = SplitHostPort(base::TrimSpace(listen_address)); hp) {
    if (std::string host = UsableListenHost(hp->host); !host.empty()) hosts.push_back(host);
  }
  if (const std::string_view name = base::TrimSpace(hostname); !name.empty()) {
    hosts.emplace_back(name);
  }
  // Peer "p1" adds "p1." followed by the mesh domain suffix.
  if (const std::string_view peer = base::TrimSpace(peer_id); !peer.empty()) {
    hosts.push_back(std::string(peer) + "." + std::string(config::kMeshDomainSuffix));
  }
  hosts.emplace_back("localhost");
  hosts.emplace_back("127.0.0.1");
  return NormalizeCertificateHosts(hosts);
}

ListenerCertificate MeshTLSPaths(std::string_view cert_dir) {
  // Trimmed just as MeshOptions does it, so the paths checked here are in the directory that gets
  // written.
  const std::string dir(base::TrimSpace(cert_dir));
  return {internal::JoinPath(dir, kMeshCertFileName), internal::JoinPath(dir, kMeshKeyFileName)};
}

ListenerCertificate MeshTLSFiles(std::string_view cert_dir) {
  // Without this check an empty directory would join to plain "mesh.crt", which means the working
  // directory.
  if (base::TrimSpace(cert_dir).empty()) return {};
  ListenerCertificate paths = MeshTLSPaths(cert_dir);
  // Half a pair counts as no pair here; EnsureMeshProtocolTLS reports the same state as an error.
  if (!base::FileExists(paths.cert_path) || !base::FileExists(paths.key_path)) return {};
  return paths;
}

base::Result<MeshTLSResult> EnsureMeshProtocolTLS(const StartupTLSSettings& settings,
                                                  std::string_view listen_address,
                                                  const base::Clock& clock,
                                                  std::string_view hostname) {
  MeshTLSResult result;
  // The default action is kSkipped, so returning the untouched result reports that nothing was
  // done.
  if (!settings.mesh_tls_auto || base::TrimSpace(settings.cert_dir).empty()) return result;
  const ListenerCertificate paths = MeshTLSPaths(settings.cert_dir);
  const bool have_cert = base::FileExists(paths.cert_path);
  const bool have_key = base::FileExists(paths.key_path);
  if (have_cert && have_key) {
    return RenewMeshIfExpiring(settings, paths, listen_address, clock, hostname);
  }
  // Exactly one file is present at this point. Failing leaves it as it is instead of issuing a new
  // pair around it.
  if (have_cert || have_key) {
    return base::FailedPrecondition("mesh TLS certificate is incomplete; expected both " +
                                    paths.cert_path + " and " + paths.key_path);
  }
  // Reached only when neither file exists. A bad host list returns its error before anything is
  // issued.
  VT_ASSIGN_OR_RETURN(std::vector<std::string> hosts,
                      MeshProtocolCertificateHosts(listen_address, settings.mesh_tls_hosts,
                                                   settings.mesh_peer_id, hostname));
  VT_ASSIGN_OR_RETURN(result.state,
                      EnsureCertificate(MeshOptions(settings.cert_dir, std::move(hosts), clock)));
  result.action = MeshTLSAction::kCreated;
  base::Logf("[tls] mesh protocol certificate ready: {}", result.state.cert_path);
  return result;
}

base::Result<ListenerCertificate> SetupManagementGatewayTLS(const StartupTLSSettings& settings,
                                                            std::string_view listen_address,
                                                            Tracker& tracker,
                                                            const base::Clock& clock,
                                                            std::string_view hostname) {
  if (!settings.management_tls_enabled) return MeshTLSFiles(settings.cert_dir);
  VT_ASSIGN_OR_RETURN(
      std::vector<std::string> hosts,
      ManagementCertificateHosts(listen_address, settings.management_tls_hosts, hostname));
  // Done before the certificate is ensured, so if that fails the tracker has already been given
  // the address, directory and hosts.
  tracker.Configure(listen_address, "", settings.management_tls_state_dir, hosts);
  CertificateOptions opts;
  // Unlike the mesh options, the file names are left at their defaults, so the paths returned
  // below are taken from the resulting state.
  opts.state_dir = settings.management_tls_state_dir;
  opts.hosts = hosts;
  opts.subject_name = std::string(kManagementSubject);
  opts.clock = &clock;
  VT_ASSIGN_OR_RETURN(CertificateState state, EnsureCertificate(std::move(opts)));
  tracker.SetCertificate(state);
  base::Logf("[gateway] native management gateway certificate ready: {}", state.cert_path);
  return ListenerCertificate{state.cert_path, state.key_path};
}

}  // namespace vt::gateway
