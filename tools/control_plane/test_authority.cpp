/*
 * Generates two P-256 keys, builds a CA certificate signed with its own key, then a server
 * certificate signed with the CA's key, and returns both certificates and the server's key as PEM
 * text. The CA must be finished first, because the server certificate takes its issuer name and
 * authority key identifier from it. The CA's private key is not returned, so nothing more can be
 * signed under this CA once the call ends.
 */
#include "control_plane/test_authority.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace morvane::control_plane {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> new_key() { return Owned<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The extension is built from OpenSSL's configuration text form. The issuer matters for values
// derived from it, such as the authority key identifier; for a self-signed certificate both
// arguments are the same. X509_add_ext stores a copy, so the local one is still freed here.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Owned<X509> new_cert(EVP_PKEY* key, const char* common_name, long serial) {
    Owned<X509> cert(X509_new());
    if (!cert) return nullptr;
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour in the past, which tolerates a peer whose clock runs slightly
    // behind, and ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    return cert;
}

// The callback must return 1 on success; an empty string reports failure. The bytes are copied out
// because the BIO owns them and is freed on return.
std::string pem(auto write) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool is_ip(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

Result<TestAuthority> make_test_authority(const std::vector<std::string>& names) {
    auto ca_key = new_key();
    auto server_key = new_key();
    if (!ca_key || !server_key) return schema_error::fail("generate test keys");

    auto ca = new_cert(ca_key.get(), "morvane test authority", 1);
    if (!ca) return schema_error::fail("make test authority certificate");
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    // Signing comes last because the signature covers the extensions.
    if (!add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
        return schema_error::fail("sign test authority certificate");
    }

    auto server = new_cert(server_key.get(), names.empty() ? "localhost" : names.front().c_str(), 2);
    if (!server) return schema_error::fail("make test server certificate");
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string alt;
    for (const auto& n : names) {
        if (!alt.empty()) alt += ",";
        alt += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    if ((!alt.empty() && !add_ext(server.get(), ca.get(), NID_subject_alt_name, alt)) ||
        !add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
        return schema_error::fail("sign test server certificate");
    }

    TestAuthority out;
    out.ca_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    out.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    out.server_key_pem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (out.ca_cert_pem.empty() || out.server_cert_pem.empty() || out.server_key_pem.empty()) {
        return schema_error::fail("encode test certificates");
    }
    return out;
}

}  // namespace morvane::control_plane
