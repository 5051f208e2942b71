// Basic authentication against bcrypt hashes (a web configuration's
// basic_auth_users), checked with libxcrypt's crypt. A password is compared
// in constant time, and a user the file does not name takes as long as one
// it names. A password once verified is remembered as its SHA-256 digest,
// so that a scrape every few seconds does not pay bcrypt's cost each time.
//
// Any thread: the digests are guarded by their own lock.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>

class BasicAuth {
public:
    explicit BasicAuth(std::map<std::string, std::string> users);

    // Whether any user is named at all (without, every request is let in).
    bool Required() const { return !users.empty(); }
    // Whether a request with this Authorization header (null: none) is let in.
    bool Admits(const char* authorization) const;

    // The header of a 401 answer.
    static const char* Challenge() { return "WWW-Authenticate: Basic realm=\"kestrel\", charset=\"UTF-8\"\r\n"; }

private:
    bool Verify(const std::string& user, const std::string& password) const;

    std::map<std::string, std::string> users;  // user -> bcrypt hash
    mutable std::mutex lock;
    mutable std::map<std::string, std::array<unsigned char, 32>> verified;  // guarded by lock
};
