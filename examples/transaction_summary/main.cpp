// Reads one Transaction from a CBOR file and prints what it holds and its content hash:
//
//   transaction-summary FILE
//
// Input that is not a transaction's CBOR ends the program with status 1 and the codec's
// own text on standard error.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canonical_cbor/content_hash.hpp"
#include "schema_tx/core/transaction.hpp"

namespace {

// The whole file, or nothing with errno telling why.
std::optional<morvane::schema_base::Bytes> read_file(const char* path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) return std::nullopt;
    morvane::schema_base::Bytes bytes;
    std::uint8_t chunk[65536];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(file.get())) return std::nullopt;
    return bytes;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "transaction-summary: %s\n", text.c_str());
    return 1;
}

// "2 operation events (operation types 1, 7), no shielded part"
std::string contents(const morvane::schema_tx::Transaction& tx) {
    std::string text = std::to_string(tx.operation_events.size()) + " operation events";
    for (std::size_t i = 0; i < tx.operation_events.size(); ++i) {
        text += (i == 0 ? " (operation types " : ", ") + std::to_string(tx.operation_events[i].operation_type);
    }
    if (!tx.operation_events.empty()) text += ")";
    return text + (tx.shielded_transaction ? ", a shielded part" : ", no shielded part");
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xf];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: transaction-summary FILE\n");
        return 2;
    }
    const auto input = read_file(argv[1]);
    if (!input) return fail(std::string("cannot read ") + argv[1] + ": " + std::strerror(errno));

    // The record, or the first failure as a CodecError; nothing partial.
    auto tx = morvane::schema_base::from_cbor<morvane::schema_tx::Transaction>(*input);
    if (!tx) {
        // display() is the codec's text: "EOF while parsing a value at offset 57",
        // "invalid type: map, expected a sequence", ...
        return fail(tx.error().display());
    }

    // The plain form again: keys in declaration order, shortest heads. A CodecError here
    // means a value no reader could take back (text that is not UTF-8, nesting too deep).
    auto written = morvane::schema_base::to_cbor(*tx);
    if (!written) return fail(written.error().display());

    // The canonical bytes (keys sorted, null entries dropped) and their BLAKE3 digest as
    // a Hash of type 1. Either fails only with a canonical_cbor::Error.
    auto canonical = morvane::canonical_cbor::to_canonical_cbor_content_versioned(
        *tx, morvane::canonical_cbor::CanonicalProfile::Content);
    if (!canonical) return fail(canonical.error().display());
    auto hash = morvane::canonical_cbor::canonical_content_hash(*tx);
    if (!hash) return fail(hash.error().display());

    const std::string again = *written == *input ? "written back byte for byte"
                                                 : "written back as " + std::to_string(written->size()) + " bytes";
    std::printf("%s; %zu bytes, %s\n", contents(*tx).c_str(), input->size(), again.c_str());
    std::printf("content hash %s over %zu canonical bytes\n", hex(hash->bytes_data).c_str(), canonical->size());
    return 0;
}
