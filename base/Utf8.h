// UTF-8 as the daemons check it: well-formed sequences only (no overlong
// forms, no surrogates, nothing beyond U+10FFFF).
// Header only, on the standard library alone: the bridge uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The length of the valid UTF-8 sequence at bytes[at], 0 when there is none.
inline size_t Utf8Length(const std::string& bytes, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    uint32_t point;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;  // overlong, beyond Unicode, or a surrogate
    return length;
}

// Whether bytes are well-formed UTF-8 throughout.
inline bool IsUtf8(const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const size_t length = Utf8Length(bytes, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// bytes as UTF-8: a valid sequence as it is, any other byte read as Latin-1
// (kestrel.ini's texts may be either), for a place that takes UTF-8 alone.
inline std::string AsUtf8(const std::string& bytes)
{
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        const unsigned char byte = static_cast<unsigned char>(bytes[at]);
        const size_t length = byte < 0x80 ? 1 : Utf8Length(bytes, at);
        if (length > 0) {
            out.append(bytes, at, length);
            at += length;
            continue;
        }
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
        ++at;
    }
    return out;
}
