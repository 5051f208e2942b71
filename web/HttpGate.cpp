/*
 * Decides for each request whether it goes on, first by where the connection comes from and then
 * by the login. PassGate returns either status 0 or a complete refusal, which FilterRequest writes
 * back as it stands.
 */
#include "web/HttpGate.h"

#include "web/BasicAuth.h"
#include "web/TlsFront.h"

namespace {

GateAnswer Refusal(int status, const char* reason, std::string headers, const char* body)
{
    GateAnswer answer;
    answer.status = status;
    answer.reason = reason;
    answer.headers = std::move(headers);
    answer.body = body;
    return answer;
}

}  // namespace

GateAnswer PassGate(const std::string& peerAddress, int peerPort, const char* authorization, const TlsOrigins* origins,
                    const BasicAuth* auth, std::string& client)
{
    client = peerAddress;
    // Done before the login, so a connection past the TLS front costs no password check. Find puts
    // the real address in client, so failures are not all counted against 127.0.0.1.
    if (origins && !origins->Find(peerAddress, peerPort, client))
        return Refusal(403, "Forbidden", "", "This listener takes requests through its TLS port only.\n");
    if (!auth)
        return GateAnswer();
    switch (auth->Check(authorization, client)) {
    case AuthVerdict::admitted:
        return GateAnswer();
    case AuthVerdict::refused:
        return Refusal(401, "Unauthorized", BasicAuth::Challenge(), "Unauthorized\n");
    case AuthVerdict::busy:
        return Refusal(503, "Service Unavailable", "Retry-After: 1\r\n",
                       "Too many password checks at once; try again in a moment.\n");
    case AuthVerdict::throttled:
        return Refusal(429, "Too Many Requests", "Retry-After: " + std::to_string(BasicAuth::windowSeconds) + "\r\n",
                       "Too many wrong passwords from this address; try again later.\n");
    }
    // A verdict outside the four cases is refused, not let in.
    return Refusal(401, "Unauthorized", BasicAuth::Challenge(), "Unauthorized\n");
}
