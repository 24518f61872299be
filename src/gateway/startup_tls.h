// The certificates that start-up prepares: the mesh protocol certificate in the certificate
// directory (SMTP, IMAP and FTP serve it; the listener falls back to it) and the management
// gateway certificate, plus the host lists both are issued for. Runs on the start-up thread
// before the listeners start; the functions keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "gateway/cert_manager.h"
#include "gateway/status.h"

namespace vt::gateway {

inline constexpr std::string_view kMeshCertFileName = "mesh.crt";
inline constexpr std::string_view kMeshKeyFileName = "mesh.key";

// The configuration fields the two certificates are made from.
struct StartupTLSSettings {
  bool mesh_tls_auto = true;
  std::string cert_dir;
  std::string mesh_tls_hosts;  // Comma-separated.
  std::string mesh_peer_id;
  bool management_tls_enabled = false;
  std::string management_tls_state_dir;
  std::string management_tls_hosts;  // Comma-separated.
};

// Certificate and key paths for the listener; both empty means plain HTTP.
struct ListenerCertificate {
  std::string cert_path;
  std::string key_path;
};

// Items of a comma-separated text, each trimmed, empty ones dropped.
std::vector<std::string> SplitCSV(std::string_view text);
// The machine's host name, trimmed; empty when it cannot be read.
std::string MachineHostname();

// Listen host first (unless empty or unspecified), then the configured hosts; when that leaves
// nothing, "localhost" and the machine's host name. Fails when `listen_address` is not host:port.
base::Result<std::vector<std::string>> ManagementCertificateHosts(std::string_view listen_address,
                                                                  std::string_view hosts_csv,
                                                                  std::string_view hostname);
// Configured hosts, the listen host, the machine's host name, "<peer>.<mesh domain suffix>", then
// "localhost" and "127.0.0.1".
base::Result<std::vector<std::string>> MeshProtocolCertificateHosts(std::string_view listen_address,
                                                                    std::string_view hosts_csv,
                                                                    std::string_view peer_id,
                                                                    std::string_view hostname);

// "mesh.crt" and "mesh.key" in the certificate directory.
ListenerCertificate MeshTLSPaths(std::string_view cert_dir);
// The two mesh paths when both files exist, else two empty texts.
ListenerCertificate MeshTLSFiles(std::string_view cert_dir);

enum class MeshTLSAction {
  kSkipped,  // Automatic mesh TLS is off or no certificate directory is set.
  kKept,     // Both files exist and the certificate is good for more than 30 days.
  kCreated,  // Neither file existed: a CA and leaf were made.
  kRenewed,  // The leaf had expired or expires within 30 days: re-issued by the node's mesh CA
             // for the hosts it already covered.
  kExpiringForeign,  // Expiring, but not issued by the mesh CA in the directory: left alone.
};
struct MeshTLSResult {
  MeshTLSAction action = MeshTLSAction::kSkipped;
  CertificateState state;  // Filled for kCreated and kRenewed.
};

// Ensures the mesh protocol certificate. Exactly one of the two files present is an error
// ("mesh TLS certificate is incomplete; expected both %s and %s"). Logs what it did.
base::Result<MeshTLSResult> EnsureMeshProtocolTLS(const StartupTLSSettings& settings,
                                                  std::string_view listen_address,
                                                  const base::Clock& clock,
                                                  std::string_view hostname);

// With management TLS on: configures `tracker`, ensures the management gateway certificate in
// its state directory, hands the state to the tracker and returns its leaf paths. With it off:
// the mesh files when both exist, else nothing (plain HTTP). The tracker is left untouched then.
base::Result<ListenerCertificate> SetupManagementGatewayTLS(const StartupTLSSettings& settings,
                                                            std::string_view listen_address,
                                                            Tracker& tracker,
                                                            const base::Clock& clock,
                                                            std::string_view hostname);

}  // namespace vt::gateway
