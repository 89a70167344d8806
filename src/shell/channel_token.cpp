// The command channel's token: made once per process from the system's random source, and compared
// with what a request sent in a time that does not depend on where the two differ.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "shell/shell.h"

Result<std::string> new_channel_token() {
    std::array<unsigned char, CHANNEL_TOKEN_BYTES> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return fail("the system's random source gave no bytes for the command channel's token");
    std::string token;
    for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
    return token;
}

bool channel_token_matches(std::string_view token, std::string_view sent) {
    // The length is no secret (it is fixed); only the bytes are compared in constant time.
    if (token.empty() || sent.size() != token.size()) return false;
    return CRYPTO_memcmp(token.data(), sent.data(), token.size()) == 0;
}
