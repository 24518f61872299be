// The FTP part of the node, built when an FTP home is configured: the FTP server on port 21 of
// the bind host with the mesh protocol certificate for AUTH TLS, its account endpoints, and
// the health entry "ftp" ("ok", or "degraded" when the listener does not answer). The server
// serves from construction until Stop. Everything in FTPDeps outlives the part.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "ftp/server.h"
#include "module/part.h"
#include "store/store.h"

namespace vt::ftp {

inline constexpr int kPort = 21;

struct FTPDeps {
  store::Store& store;
  LoginServices login;
};

// Listens on `bind_host`:21 with the passive ports of `cfg`; the certificate is "mesh.crt" and
// "mesh.key" in cfg.cert_dir (no TLS, and so no login, without a certificate directory).
std::unique_ptr<module::Part> NewPart(const config::Config& cfg, const std::string& bind_host,
                                      FTPDeps deps);

}  // namespace vt::ftp
