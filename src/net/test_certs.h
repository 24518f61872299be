// Test support only (included by *_test.cc, never by the library): a small PKI made with the
// openssl command line in a temporary directory — a CA, a server certificate for localhost and
// 127.0.0.1, and a client certificate for client authentication, all ECDSA P-256.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace vt::net::testing {

struct TestPKI {
  std::string ca_cert, ca_key;          // CA (PEM files)
  std::string server_cert, server_key;  // signed by the CA; CN and SAN localhost, 127.0.0.1
  std::string client_cert, client_key;  // signed by the CA; CN "mesh-client", clientAuth
  std::string self_signed_cert, self_signed_key;  // standalone, for localhost and 127.0.0.1
};

inline bool RunQuiet(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Writes the files under `dir`; false when openssl failed.
inline bool MakeTestPKI(const std::string& dir, TestPKI* pki) {
  const std::string p = dir + "/";
  const std::string newkey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  *pki = TestPKI{p + "ca.pem",     p + "ca.key",     p + "server.pem", p + "server.key",
                 p + "client.pem", p + "client.key", p + "self.pem",   p + "self.key"};
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
  };
  return RunQuiet("openssl req -x509 " + newkey + " -keyout " + pki->ca_key + " -out " +
                  pki->ca_cert + " -days 2 -subj /CN=TestCA") &&
         write(p + "server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") &&
         write(p + "client.ext", "extendedKeyUsage=clientAuth\n") &&
         RunQuiet("openssl req " + newkey + " -keyout " + pki->server_key + " -out " + p +
                  "server.csr -subj /CN=localhost") &&
         RunQuiet("openssl x509 -req -in " + p + "server.csr -CA " + pki->ca_cert + " -CAkey " +
                  pki->ca_key + " -CAcreateserial -days 2 -extfile " + p + "server.ext -out " +
                  pki->server_cert) &&
         RunQuiet("openssl req " + newkey + " -keyout " + pki->client_key + " -out " + p +
                  "client.csr -subj /CN=mesh-client") &&
         RunQuiet("openssl x509 -req -in " + p + "client.csr -CA " + pki->ca_cert + " -CAkey " +
                  pki->ca_key + " -CAcreateserial -days 2 -extfile " + p + "client.ext -out " +
                  pki->client_cert) &&
         RunQuiet("openssl req -x509 " + newkey + " -keyout " + pki->self_signed_key + " -out " +
                  pki->self_signed_cert +
                  " -days 2 -subj /CN=localhost -addext "
                  "subjectAltName=DNS:localhost,IP:127.0.0.1");
}

}  // namespace vt::net::testing
