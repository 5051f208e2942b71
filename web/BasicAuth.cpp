/*
 * Checks HTTP Basic credentials against a map of user names to crypt hashes. Check parses the
 * header and Verify decides: a password that has passed before is recognised by its SHA-256
 * digest, and otherwise the slow hash check runs. CheckLimits, one for the whole process, bounds
 * how many such checks run at once and turns away client addresses with too many recent failures.
 * The digests and the limits have separate locks, and neither is held while the slow hash is
 * computed.
 */
#include "web/BasicAuth.h"
#include "base/Mutex.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <unordered_map>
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
    // EVP_DecodeBlock counts three bytes for every four characters, padding included, so one is
    // taken off for each '='. Eight characters ending in two of them give 6, cut to 4.
    size_t length = static_cast<size_t>(n);
    for (size_t at = text.size(); at > 0 && text[at - 1] == '=' && length > 0; --at)
        --length;
    bytes.assign(reinterpret_cast<const char*>(out.data()), length);
    return true;
}

std::array<unsigned char, 32> Digest(const std::string& user, const std::string& password)
{
    std::array<unsigned char, 32> digest{};
    // The NUL keeps the parts apart; without it, user "ab" with password "c" and user "a" with
    // password "bc" would give the same digest.
    const std::string both = user + '\0' + password;
    SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(), digest.data());
    return digest;
}

// The process's bcrypt checks: how many run, and each client address's failures.
class CheckLimits {
public:
    using Clock = std::chrono::steady_clock;

    bool Throttled(const std::string& client)
    {
        MutexLock hold(lock);
        const auto found = failures.find(client);
        // The window runs from its first failure and later ones do not extend it. Once it has
        // passed, the old count no longer matters, even if the entry is still there.
        return found != failures.end() && found->second.count >= BasicAuth::failuresPerWindow &&
               Clock::now() - found->second.since < window;
    }
    // A slot for one check within checkWaitMs; false: none came free.
    bool Enter()
    {
        MutexLock hold(lock);
        // Waiting releases the lock, so that Leave can get in. Each true result must be followed
        // by exactly one Leave, or the slot stays taken.
        if (!freed.wait_for(hold.Native(), std::chrono::milliseconds(BasicAuth::checkWaitMs),
                            [this]() REQUIRES(lock) { return running < BasicAuth::checksAtOnce; }))
            return false;
        ++running;
        return true;
    }
    void Leave(const std::string& client, bool failed)
    {
        {
            MutexLock hold(lock);
            --running;
            if (failed)
                Failed(client);
        }
        freed.notify_one();
    }

private:
    struct Window {
        Clock::time_point since;
        int count = 0;
    };
    void Failed(const std::string& client) REQUIRES(lock)
    {
        const Clock::time_point now = Clock::now();
        if (failures.size() >= maxAddresses) {
            // Bounded however many addresses try: the windows that have passed go first.
            for (auto at = failures.begin(); at != failures.end();)
                at = now - at->second.since >= window ? failures.erase(at) : std::next(at);
            if (failures.size() >= maxAddresses)
                failures.clear();
        }
        Window& counted = failures[client];
        // A new address has a count of zero, which starts its window. A window that has passed
        // starts over, so this failure counts as 1.
        if (counted.count == 0 || now - counted.since >= window) {
            counted.since = now;
            counted.count = 0;
        }
        ++counted.count;
    }

    // Failed makes room before it adds an entry, so the map never holds more than this.
    static constexpr size_t maxAddresses = 4096;
    const Clock::duration window = std::chrono::seconds(BasicAuth::windowSeconds);
    Mutex lock;
    std::condition_variable freed;
    int running GUARDED_BY(lock) = 0;                                    // guarded by lock
    std::unordered_map<std::string, Window> failures GUARDED_BY(lock);  // guarded by lock
};

CheckLimits& Limits()
{
    static CheckLimits limits;
    return limits;
}

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users_) : users(std::move(users_)) {}

AuthVerdict BasicAuth::Check(const char* authorization, const std::string& client) const
{
    // Verify relies on this test: for an unknown name it takes users.begin(), which needs at least
    // one user.
    if (users.empty())
        return AuthVerdict::admitted;
    if (!authorization)
        return AuthVerdict::refused;
    std::string header = authorization;
    header.erase(0, header.find_first_not_of(" \t"));
    if (header.size() < 6 || strncasecmp(header.c_str(), "basic ", 6) != 0)
        return AuthVerdict::refused;
    std::string encoded = header.substr(6);
    encoded.erase(0, encoded.find_first_not_of(" \t"));
    // If nothing is left, npos + 1 wraps to 0, a valid position even in an empty string;
    // FromBase64 then refuses the empty text.
    encoded.erase(encoded.find_last_not_of(" \t") + 1);
    std::string decoded;
    if (!FromBase64(encoded, decoded))
        return AuthVerdict::refused;
    // The first colon ends the name, so a password may hold colons: "shop:a:b" is user shop with
    // password "a:b".
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return AuthVerdict::refused;
    return Verify(decoded.substr(0, colon), decoded.substr(colon + 1), client);
}

AuthVerdict BasicAuth::Verify(const std::string& user, const std::string& password, const std::string& client) const
{
    const auto named = users.find(user);
    const std::array<unsigned char, 32> digest = Digest(user, password);
    if (named != users.end()) {
        // Looked up before the limits apply, so a login repeated with a known password takes no
        // slot.
        MutexLock hold(lock);
        const auto known = verified.find(user);
        if (known != verified.end() && CRYPTO_memcmp(known->second.data(), digest.data(), digest.size()) == 0)
            return AuthVerdict::admitted;
    }
    CheckLimits& limits = Limits();
    // A throttled client is turned away before it can wait for a slot. Neither this verdict nor
    // busy is counted as a failure.
    if (limits.Throttled(client))
        return AuthVerdict::throttled;
    if (!limits.Enter())
        return AuthVerdict::busy;
    // An unknown user is checked against a named user's hash all the same, and refused.
    const std::string& hash = named != users.end() ? named->second : users.begin()->second;
    // Zeroed, as crypt_r needs before its first use, and one per check, because several can run at
    // once.
    std::unique_ptr<crypt_data> work(new crypt_data());
    const char* const result = crypt_r(password.c_str(), hash.c_str(), work.get());
    // crypt_r reports failure with null or a string that starts with '*'. The last test keeps an
    // unknown user out even if the password fits the borrowed hash.
    const bool same = result && result[0] != '*' && std::strlen(result) == hash.size() &&
                      CRYPTO_memcmp(result, hash.data(), hash.size()) == 0 && named != users.end();
    // Comes before both returns, to give back the slot that Enter took.
    limits.Leave(client, !same);
    if (!same)
        return AuthVerdict::refused;
    MutexLock hold(lock);
    // Reached only after the hash has matched, so the map holds named users only, with one digest
    // each.
    verified[user] = digest;
    return AuthVerdict::admitted;
}
