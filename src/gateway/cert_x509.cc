// Creating keys and certificates, and the SEC 1 key encoding.
#include "gateway/cert_x509.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/rand.h>

#include "base/strings.h"

namespace vt::gateway::internal {
namespace {

// Both profiles carry this as the subject's O entry, and it reaches the issuer field too, since
// that is copied from the CA's subject.
constexpr char kOrganisation[] = "Morvek";

// IA5String holds 7-bit characters. Iterating as unsigned char matters: where char is signed, a
// byte such as 0xC3 would be negative and pass the comparison. An empty string passes.
bool IsIA5(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x7f) return false;
  }
  return true;
}

// Entries are appended in call order, O before CN. X509_set_subject_name copies the name, so the
// local handle still frees its own. OpenSSL limits a CN to 64 characters, so a longer one fails
// here.
base::Status SetSubject(X509* cert, std::string_view common_name) {
  X509NamePtr name(X509_NAME_new());
  // A string_view need not end in NUL, but the length of -1 below makes OpenSSL measure the text
  // with strlen, hence this copy.
  const std::string cn(common_name);
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kOrganisation), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert, name.get()) != 1) {
    return OpenSSLError("set subject");
  }
  return base::Ok();
}

// The parts both profiles share: version 3, serial, subject, validity and public key.
base::Result<X509Ptr> NewCertificate(EVP_PKEY* key, std::string_view common_name, base::Time now,
                                     base::Duration validity, std::string_view serial) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return OpenSSLError("new certificate");
  }
  // The bytes are read big-endian and leading zeros drop out: fourteen zero bytes followed by 01
  // 02 give serial 258. The conversion writes into the certificate's own serial object, so there
  // is no result to free.
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                     static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return OpenSSLError("set serial number");
  }
  VT_TRY(SetSubject(cert.get(), common_name));
  // Starting before `now` lets a peer whose clock runs slightly behind accept a fresh certificate.
  // The full lifetime is therefore `validity` plus kBackdate.
  const time_t not_before = static_cast<time_t>((now - kBackdate).Unix());
  const time_t not_after = static_cast<time_t>((now + validity).Unix());
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) == nullptr) {
    return OpenSSLError("set validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return OpenSSLError("set public key");
  return cert;
}

// Adds an extension from a fixed configuration text (never from outside input).
base::Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context lives on the stack uninitialised, so the configuration database pointer has to be
  // cleared separately. The issuer and subject certificates are what "keyid" and "hash" values are
  // computed from.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return OpenSSLError(std::string("build extension ") + OBJ_nid2sn(nid));
  // X509_add_ext stores a copy, so `ext` is freed whether or not the call succeeds.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSSLError(std::string("add extension ") + OBJ_nid2sn(nid));
  return base::Ok();
}

// Built as structures, not as configuration text, so a host name can never be read as syntax.
base::Status AddSubjectAltNames(X509* cert, const std::vector<std::string>& hosts) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSSLError("build subjectAltName");
  for (const std::string& host : hosts) {
    // Until the push below succeeds, `gn` belongs to this loop, so every earlier exit has to free
    // it by hand.
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) return OpenSSLError("build subjectAltName");
    IPAddress ip;
    if (ParseIPAddress(host, &ip)) {
      ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
      const int len = ip.IsV4() ? 4 : 16;
      if (octets == nullptr || ASN1_OCTET_STRING_set(octets, ip.bytes + (16 - len), len) != 1) {
        ASN1_OCTET_STRING_free(octets);
        GENERAL_NAME_free(gn);
        return OpenSSLError("build subjectAltName");
      }
      // Ownership of `octets` moves into `gn` here, so from now on freeing `gn` frees both.
      GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
    } else {
      // A DNS entry is an IA5String, so an internationalised name has to arrive in its ASCII
      // "xn--" form.
      if (!IsIA5(host)) {
        GENERAL_NAME_free(gn);
        return base::InvalidArgument("host " + base::Quote(host) +
                                     " cannot be encoded as an IA5String");
      }
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gn);
        return OpenSSLError("build subjectAltName");
      }
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    // The push returns the new element count, or zero or less on failure.
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return OpenSSLError("build subjectAltName");
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("add extension subjectAltName");
  }
  return base::Ok();
}

// Has to be the last step of a profile: the signature covers all the fields and extensions, so a
// later change would invalidate it. X509_sign returns the signature length, not 1, on success.
base::Status Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return OpenSSLError("sign");
  return base::Ok();
}

// SEC 1 ECPrivateKey starts SEQUENCE { INTEGER 1, OCTET STRING ... }; PKCS#8 starts with
// INTEGER 0 and an algorithm SEQUENCE. OpenSSL's decoder accepts both, so the shape is checked
// first.
bool HasSEC1Shape(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = 0;
  int tag = 0;
  int xclass = 0;
  // Each call moves `p` past the tag and length to the content, and sets 0x80 in the result on a
  // malformed header. For 30 77 02 01 01 04 20, `p` lands on the 02 and `len` is 0x77.
  int r = ASN1_get_object(&p, &len, &tag, &xclass, static_cast<long>(der.size()));
  if ((r & 0x80) != 0 || tag != V_ASN1_SEQUENCE || (r & V_ASN1_CONSTRUCTED) == 0) return false;
  const unsigned char* end = p + len;
  r = ASN1_get_object(&p, &len, &tag, &xclass, end - p);
  // The length test comes before `*p` is read, so an empty INTEGER is never dereferenced. A PKCS#8
  // key stops here because its version is 0.
  if ((r & 0x80) != 0 || tag != V_ASN1_INTEGER || xclass != V_ASN1_UNIVERSAL || len != 1 ||
      *p != 1) {
    return false;
  }
  // Reading a header leaves `p` on the value, so the INTEGER's one byte is skipped to reach the
  // next tag, 04 in the example.
  p += len;
  r = ASN1_get_object(&p, &len, &tag, &xclass, end - p);
  return (r & 0x80) == 0 && tag == V_ASN1_OCTET_STRING && xclass == V_ASN1_UNIVERSAL;
}

}  // namespace

base::Result<PkeyPtr> GenerateP256Key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("generate P-256 key");
  return key;
}

// A given `random` replaces OpenSSL's generator, so a fixed source yields a repeatable serial. Its
// error is passed on, with no fallback to RAND_bytes.
base::Result<std::string> RandomSerial(const RandomSource& random) {
  std::string serial(16, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(serial.data());
  if (random) {
    VT_TRY(random(buf, serial.size()));
  } else if (RAND_bytes(buf, static_cast<int>(serial.size())) != 1) {
    return OpenSSLError("read random bytes");
  }
  return serial;
}

base::Result<X509Ptr> CreateCACertificate(EVP_PKEY* key, std::string_view common_name,
                                          base::Time now, std::string_view serial) {
  VT_ASSIGN_OR_RETURN(X509Ptr cert, NewCertificate(key, common_name, now, kCAValidity, serial));
  // Self-signed means issuer equals subject, so this relies on NewCertificate having already set
  // the subject.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    return OpenSSLError("set issuer");
  }
  X509* c = cert.get();
  VT_TRY(AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
  VT_TRY(AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  // "hash" digests the certificate's public key, which NewCertificate has set by now. Leaves later
  // copy this value as their authority key identifier.
  VT_TRY(AddExtension(c, c, NID_subject_key_identifier, "hash"));
  VT_TRY(Sign(c, key));
  return cert;
}

// Only the public half of `leaf_key` enters the certificate; `ca_key` signs it. `ca_key` must be
// the private key belonging to `ca_cert`, or the result will not verify against that CA.
base::Result<X509Ptr> CreateLeafCertificate(EVP_PKEY* leaf_key, X509* ca_cert, EVP_PKEY* ca_key,
                                            std::string_view common_name,
                                            const std::vector<std::string>& hosts, base::Time now,
                                            std::string_view serial) {
  VT_ASSIGN_OR_RETURN(X509Ptr cert,
                      NewCertificate(leaf_key, common_name, now, kLeafValidity, serial));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert)) != 1) {
    return OpenSSLError("set issuer");
  }
  X509* c = cert.get();
  VT_TRY(AddExtension(c, ca_cert, NID_key_usage, "critical,digitalSignature"));
  VT_TRY(AddExtension(c, ca_cert, NID_ext_key_usage, "serverAuth"));
  // "keyid" takes the CA's subject key identifier when it has one and is left out otherwise.
  VT_TRY(AddExtension(c, ca_cert, NID_authority_key_identifier, "keyid"));
  VT_TRY(AddSubjectAltNames(c, hosts));
  VT_TRY(Sign(c, ca_key));
  return cert;
}

base::Result<std::string> EncodeECPrivateKey(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) {
    return base::InvalidArgument("not an EC private key");
  }
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  unsigned char* der = nullptr;
  size_t len = 0;
  // OpenSSL can return a context even when no encoder fits the request, so the count is checked as
  // well. With `der` null, the encoder allocates the buffer itself.
  const bool ok = ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 &&
                  OSSL_ENCODER_to_data(ctx, &der, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return OpenSSLError("encode SEC 1 key");
  std::string pem =
      EncodePem("EC PRIVATE KEY", std::string_view(reinterpret_cast<const char*>(der), len));
  // The buffer holds the private key, so it is wiped before release, and before the check on `pem`
  // can return.
  OPENSSL_clear_free(der, len);
  if (pem.empty()) return base::Internal("encode PEM block");
  return pem;
}

base::Result<PkeyPtr> DecodeECPrivateKey(std::string_view der) {
  if (!HasSEC1Shape(der)) {
    // Failed parsing leaves entries in OpenSSL's per-thread error queue; left there, they could
    // show up in a later, unrelated error.
    ClearOpenSSLErrors();
    return base::InvalidArgument("not a SEC 1 EC private key");
  }
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  // The decoder advances the pointer and reduces the length as it consumes input, so it is given
  // local copies.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  const bool ok = ctx != nullptr && OSSL_DECODER_CTX_get_num_decoders(ctx) > 0 &&
                  OSSL_DECODER_from_data(ctx, &p, &len) == 1 && key != nullptr;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok) {
    // Covers a key that was set although decoding as a whole failed; freeing null does nothing.
    EVP_PKEY_free(key);
    ClearOpenSSLErrors();
    return base::InvalidArgument("not a SEC 1 EC private key");
  }
  return PkeyPtr(key);
}

}  // namespace vt::gateway::internal
