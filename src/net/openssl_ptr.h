// Owning handles for OpenSSL objects, one deleter each, for the sources of every library that
// calls OpenSSL itself (net/, gateway/, backup/). It brings in OpenSSL's headers, so only .cc
// files and library-internal headers include it, never a public header.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vt::net {

template <auto kFree>
struct OpenSSLFree {
  template <typename T>
  void operator()(T* p) const {
    kFree(p);
  }
};

using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSSLFree<BN_free>>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLFree<EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSSLFree<X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLFree<GENERAL_NAMES_free>>;

}  // namespace vt::net
