/*
 * Keeps an OpenSSL digest context behind a void pointer, started by the constructor, fed by update
 * in call order and finished by hex, which sha256_hex runs in one go.
 */
#include "host_core/sha256.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

namespace morvane::host_core {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    // Sized for OpenSSL's largest digest; SHA-256 fills 32 bytes and `length` reports that.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
    std::string text;
    text.reserve(length * 2);
    // Zero-padded, so byte 10 gives "0a" and each byte keeps two digits.
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

}  // namespace morvane::host_core
