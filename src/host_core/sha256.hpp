#pragma once
// SHA-256 digests as 64 lower-case hex digits: of the builder's staged executables as
// they are copied, and of the managed restic download.

#include <string>
#include <string_view>

namespace morvane::host_core {

// A SHA-256 over bytes given piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string hex();

private:
    void* context_;
};

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace morvane::host_core
