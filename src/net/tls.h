// TLS settings for the server side of connections, on OpenSSL 3: the certificate chain and key,
// TLS 1.2 as the lowest version with forward-secret AEAD suites only, and whether client
// certificates are asked for and verified against a CA list. A TLSContext is built once and then
// shared read-only by every connection that Conn::StartTLS upgrades (thread-safe after
// construction).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct ssl_ctx_st;

namespace vt::net {

enum class ClientAuth {
  kNone,              // no client certificate is asked for
  kVerifyIfGiven,     // asked for; verified when sent; a peer without one proceeds
  kRequireAndVerify,  // the handshake fails without a valid client certificate
};

struct TLSServerConfig {
  // The certificate chain (leaf first) and its private key, as PEM files read when the context
  // is built, or as PEM text (the text wins when both are given).
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
  ClientAuth client_auth = ClientAuth::kNone;
  // CA certificates (PEM) against which client certificates are verified. Empty: the system's
  // default trust store. Chains may pass through intermediates that the client sends; the leaf
  // must allow client authentication when it carries an extended key usage.
  std::string client_ca_pem;
};

// TLS settings for the client side (Conn::StartClientTLS): TLS 1.2 or later, and the server's
// certificate verified against the trusted roots and the name the caller expects.
struct TLSClientConfig {
  // Trusted root certificates (PEM). Empty: the system's default trust store.
  std::string ca_pem;
};

class TLSContext {
 public:
  static base::Result<std::shared_ptr<const TLSContext>> NewServer(const TLSServerConfig& config);
  static base::Result<std::shared_ptr<const TLSContext>> NewClient(const TLSClientConfig& config);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }
  ClientAuth client_auth() const { return client_auth_; }

 private:
  TLSContext(ssl_ctx_st* ctx, ClientAuth auth) : ctx_(ctx), client_auth_(auth) {}
  ssl_ctx_st* ctx_;
  ClientAuth client_auth_;
};

namespace internal {
// The oldest error on this thread's OpenSSL error queue as text, and clears the queue.
std::string TakeOpenSSLError(std::string_view fallback);
}  // namespace internal

}  // namespace vt::net
