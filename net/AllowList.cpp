/*
 * Turns a text of IPv4 addresses and blocks into pairs of network and mask, and tests peers
 * against them. Parsing and testing read addresses through the same helper, so both sides compare
 * in host byte order. Parsing must be over before other threads test, since nothing here locks.
 */
#include "net/AllowList.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

bool ParseAddress(const std::string& text, uint32_t& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

}  // namespace

bool AllowList::Parse(const std::string& text, std::string& bad)
{
    std::vector<Block> parsed;
    std::string::size_type at = 0;
    for (;;) {
        at = text.find_first_not_of(", \t", at);
        if (at == std::string::npos)
            break;
        const std::string::size_type end = text.find_first_of(", \t", at);
        const std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
        const std::string::size_type slash = entry.find('/');
        uint32_t address = 0;
        int bits = 32;
        if (slash != std::string::npos) {
            const std::string length = entry.substr(slash + 1);
            const long value = std::strtol(length.c_str(), nullptr, 10);
            // At most two digits get through, so a long number is refused whatever strtol made of
            // it.
            if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos ||
                value > 32) {
                bad = entry;
                return false;
            }
            bits = static_cast<int>(value);
        }
        if (!ParseAddress(entry.substr(0, slash), address)) {
            bad = entry;
            return false;
        }
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        parsed.push_back(Block{address & mask, mask});
        if (at == std::string::npos)
            break;
    }
    // Separators and nothing else are no list (an empty value is: anyone).
    if (parsed.empty() && text.find_first_not_of(" \t") != std::string::npos) {
        bad = text;
        return false;
    }
    // Only a text that parsed to its end gets here, so a bad entry leaves the old list in force.
    blocks.swap(parsed);
    return true;
}

bool AllowList::Admits(const std::string& address) const
{
    if (blocks.empty())
        return true;
    uint32_t peer = 0;
    if (!ParseAddress(address, peer))
        return false;
    for (const Block& block : blocks)
        if ((peer & block.mask) == block.network)
            return true;
    return false;
}
