#include "web/BasicAuth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Standard base64 (padding required, as browsers and Prometheus send it); false for anything else.
bool FromBase64(const std::string& text, std::string& bytes)
{
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096)
        return false;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t length = static_cast<size_t>(n);
    for (size_t at = text.size(); at > 0 && text[at - 1] == '=' && length > 0; --at)
        --length;
    bytes.assign(reinterpret_cast<const char*>(out.data()), length);
    return true;
}

std::array<unsigned char, 32> Digest(const std::string& user, const std::string& password)
{
    std::array<unsigned char, 32> digest{};
    const std::string both = user + '\0' + password;
    SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(), digest.data());
    return digest;
}

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users_) : users(std::move(users_)) {}

bool BasicAuth::Admits(const char* authorization) const
{
    if (users.empty())
        return true;
    if (!authorization)
        return false;
    std::string header = authorization;
    header.erase(0, header.find_first_not_of(" \t"));
    if (header.size() < 6 || strncasecmp(header.c_str(), "basic ", 6) != 0)
        return false;
    std::string encoded = header.substr(6);
    encoded.erase(0, encoded.find_first_not_of(" \t"));
    encoded.erase(encoded.find_last_not_of(" \t") + 1);
    std::string decoded;
    if (!FromBase64(encoded, decoded))
        return false;
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    return Verify(decoded.substr(0, colon), decoded.substr(colon + 1));
}

bool BasicAuth::Verify(const std::string& user, const std::string& password) const
{
    const auto named = users.find(user);
    const std::array<unsigned char, 32> digest = Digest(user, password);
    if (named != users.end()) {
        std::lock_guard<std::mutex> hold(lock);
        const auto known = verified.find(user);
        if (known != verified.end() && CRYPTO_memcmp(known->second.data(), digest.data(), digest.size()) == 0)
            return true;
    }
    // An unknown user is checked against a named user's hash all the same, and refused.
    const std::string& hash = named != users.end() ? named->second : users.begin()->second;
    std::unique_ptr<crypt_data> work(new crypt_data());
    const char* const result = crypt_r(password.c_str(), hash.c_str(), work.get());
    const bool same = result && result[0] != '*' && std::strlen(result) == hash.size() &&
                      CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
    if (!same || named == users.end())
        return false;
    std::lock_guard<std::mutex> hold(lock);
    verified[user] = digest;
    return true;
}
