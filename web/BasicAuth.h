// Basic authentication against bcrypt hashes (a web configuration's
// basic_auth_users), checked with libxcrypt's crypt. A password is compared
// in constant time, and a user the file does not name takes as long as one
// it names. A password once verified is remembered as its SHA-256 digest,
// so that a scrape every few seconds does not pay bcrypt's cost each time.
//
// bcrypt's cost is what makes a guessed password dear, and it would make a
// flood of wrong ones dear to the daemon: at most checksAtOnce checks run
// at a time in the whole process (a request that finds none free within
// checkWaitMs is answered "busy"), and a client address whose checks
// failed failuresPerWindow times within windowSeconds gets no check at
// all until the window has passed. A password already verified is let in
// at once either way.
//
// Any thread: the digests are guarded by their own lock, the limits by theirs.
#pragma once

#include <array>
#include "base/Mutex.h"
#include <map>
#include <mutex>
#include <string>

enum class AuthVerdict {
    admitted,
    refused,    // no or a wrong user or password: 401
    busy,       // every check slot taken for checkWaitMs: 503, try again
    throttled,  // the client's failures used up its window: 429
};

class BasicAuth {
public:
    explicit BasicAuth(std::map<std::string, std::string> users);

    // Whether any user is named at all (without, every request is let in).
    bool Required() const { return !users.empty(); }
    // What a request with this Authorization header (null: none) from the
    // client at this address gets.
    AuthVerdict Check(const char* authorization, const std::string& client) const;
    // Whether it is let in.
    bool Admits(const char* authorization, const std::string& client) const
    {
        return Check(authorization, client) == AuthVerdict::admitted;
    }

    static constexpr int checksAtOnce = 1;
    static constexpr int checkWaitMs = 500;
    static constexpr int failuresPerWindow = 10;
    static constexpr int windowSeconds = 60;

    // The header of a 401 answer.
    static const char* Challenge() { return "WWW-Authenticate: Basic realm=\"kestrel\", charset=\"UTF-8\"\r\n"; }

private:
    AuthVerdict Verify(const std::string& user, const std::string& password, const std::string& client) const;

    std::map<std::string, std::string> users;  // user -> bcrypt hash
    mutable Mutex lock;
    mutable std::map<std::string, std::array<unsigned char, 32>> verified GUARDED_BY(lock);  // guarded by lock
};
