/*
 * Builds the OpenSSL contexts for both ends of a TLS connection and turns OpenSSL's per-thread
 * error queue into Result errors. NewServer and NewClient hand the raw SSL_CTX to an owning
 * TLSContext before any step that can fail, so an early return frees it. Certificates and CA
 * lists, from text or file, pass through ReadCertificates, whose empty result its callers treat as
 * an error. A server context gets its key pair first and its client verification last, and is
 * handed out only when both succeeded.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "net/openssl_ptr.h"

namespace vt::net {
namespace internal {

// Clearing the rest of the queue keeps a leftover entry from being reported as the cause of a
// later, unrelated failure on the same thread.
std::string TakeOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // Null for a code without a registered reason text; the generic form with the numeric code is
  // used then.
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace internal

namespace {

using internal::TakeOpenSSLError;

// In OpenSSL's list syntax "+" intersects two sets, ":" separates entries in order of preference,
// and "!" bars suites for good. AES-GCM thus ranks ahead of ChaCha20, and suites without
// authentication cannot come back.
constexpr char kTLS12Ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// The BIO reads `text` in place and makes no copy, so the text must outlive it.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate in `pem`, in order; an empty list when there is none.
base::Result<std::vector<X509Ptr>> ReadCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  // The check after the loop looks at the queue, so errors from before this call must not be on
  // it.
  ERR_clear_error();
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  // For a chain of two, the third read fails with "no start line" and both certificates are
  // returned. Text without any certificate block ends the same way with an empty list, while a
  // damaged block leaves a different error and fails the whole call.
  const unsigned long err = ERR_peek_last_error();
  // Running out of PEM blocks is how the loop ends; anything else is a broken block.
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return base::InvalidArgument("tls: " + TakeOpenSSLError("bad certificate"));
  }
  ERR_clear_error();
  return out;
}

// Text wins over the file, which is then not read. With neither, `what` names the gap, as in "tls:
// no key given".
base::Result<std::string> TextOrFile(const std::string& text, const std::string& file,
                                     std::string_view what) {
  if (!text.empty()) return text;
  if (file.empty()) return base::InvalidArgument("tls: no " + std::string(what) + " given");
  return base::ReadFile(file);
}

// The certificate goes in before the key because the match check compares the key with the
// certificate already in the context.
base::Status LoadKeyPair(SSL_CTX* ctx, const TLSServerConfig& config) {
  VT_ASSIGN_OR_RETURN(std::string cert_pem,
                      TextOrFile(config.cert_pem, config.cert_file, "certificate"));
  VT_ASSIGN_OR_RETURN(std::string key_pem, TextOrFile(config.key_pem, config.key_file, "key"));
  VT_ASSIGN_OR_RETURN(auto certs, ReadCertificates(cert_pem));
  if (certs.empty()) {
    return base::InvalidArgument("tls: failed to find any PEM data in certificate input");
  }
  // The first certificate is the leaf; the order in the PEM text decides this.
  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1) {
    return base::InvalidArgument("tls: " + TakeOpenSSLError("unusable certificate"));
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    // "add1" takes a reference of its own, so the context keeps the chain after `certs` is
    // destroyed.
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) {
      return base::InvalidArgument("tls: " + TakeOpenSSLError("unusable chain certificate"));
    }
  }
  BioPtr bio = MemBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::InvalidArgument("tls: failed to find any PEM data in key input");
  }
  // Both calls are needed: a key of another type than the certificate's can be accepted by the
  // first and is caught by the second.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::InvalidArgument("tls: private key does not match public key");
  }
  return base::Ok();
}

// Sets whether a client certificate is requested, which roots it is checked against, and whether
// the handshake may go on without one.
base::Status SetClientVerification(SSL_CTX* ctx, const TLSServerConfig& config) {
  if (config.client_auth == ClientAuth::kNone) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return base::Ok();
  }
  if (config.client_ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Internal("tls: " + TakeOpenSSLError("cannot load the system trust store"));
    }
  } else {
    VT_ASSIGN_OR_RETURN(auto cas, ReadCertificates(config.client_ca_pem));
    if (cas.empty()) return base::InvalidArgument("tls: no certificate found in client CA data");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (auto& ca : cas) {
      // The store is what verification uses; the client CA list holds the names sent to the client
      // so that it can pick a matching certificate.
      if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
        return base::InvalidArgument("tls: " + TakeOpenSSLError("unusable CA certificate"));
      }
    }
  }
  // On a server this flag alone requests a certificate and verifies one that is sent, but lets a
  // client without one proceed. The extra flag below turns a missing certificate into a handshake
  // failure.
  int mode = SSL_VERIFY_PEER;
  if (config.client_auth == ClientAuth::kRequireAndVerify) {
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  // Verifying a client on the server side checks the "TLS client" purpose (extended key usage).
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<const TLSContext>> TLSContext::NewServer(
    const TLSServerConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Internal("tls: " + TakeOpenSSLError("cannot create context"));
  // From here `owned` frees the context, so the returns below need no cleanup.
  std::shared_ptr<const TLSContext> owned(new TLSContext(ctx, config.client_auth));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 offers forward-secret AEAD suites only: no static RSA key exchange, no CBC, no SHA-1
  // MACs. TLS 1.3 suites are OpenSSL's, which are all of that kind.
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    return base::Internal("tls: " + TakeOpenSSLError("cannot set the cipher list"));
  }
  // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer that closes without a close_notify reads as an
  // ordinary end of stream, not as an error. Client contexts do not set it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back; writes may be retried from a new address.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL fails a resumed session when client certificates are verified and no context id is
  // set. The length leaves out the terminating NUL: 8 bytes, within the limit of 32.
  static const unsigned char kSessionContext[] = "vantrell";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  VT_TRY(LoadKeyPair(ctx, config));
  VT_TRY(SetClientVerification(ctx, config));
  return owned;
}

// The expected server name is not part of the context, so one context can serve connections to
// different hosts.
base::Result<std::shared_ptr<const TLSContext>> TLSContext::NewClient(
    const TLSClientConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Internal("tls: " + TakeOpenSSLError("cannot create context"));
  std::shared_ptr<const TLSContext> owned(new TLSContext(ctx, ClientAuth::kNone));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (config.ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Internal("tls: " + TakeOpenSSLError("cannot load the system trust store"));
    }
  } else {
    // Given roots replace the system's trust store; the two are not combined.
    VT_ASSIGN_OR_RETURN(auto cas, ReadCertificates(config.ca_pem));
    if (cas.empty()) return base::InvalidArgument("tls: no certificate found in CA data");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (auto& ca : cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) {
        return base::InvalidArgument("tls: " + TakeOpenSSLError("unusable CA certificate"));
      }
    }
  }
  // A client's default is to carry on after a failed verification; this flag makes the handshake
  // fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return owned;
}

// This drops one reference; an SSL object made from the context holds its own.
TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

}  // namespace vt::net
