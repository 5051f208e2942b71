// AllowList: the peers a listener admits, as IPv4 addresses and CIDR blocks
// ("127.0.0.1, 10.0.0.0/8 192.168.1.0/24"). An empty list admits anyone.
// A pure value class: parsed once at start-up, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AllowList {
public:
    // Replaces the list by text (entries separated by commas or blanks).
    // False, the list unchanged and the offending entry in bad, when an entry
    // is not an IPv4 address or block.
    bool Parse(const std::string& text, std::string& bad);
    // Whether a dotted IPv4 address is admitted; an address that does not
    // parse is admitted only by an empty list.
    bool Admits(const std::string& address) const;
    bool Empty() const { return blocks.empty(); }

private:
    struct Block {
        uint32_t network;
        uint32_t mask;
    };
    std::vector<Block> blocks;
};
