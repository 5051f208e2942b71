// Fuzz target: what a server answers to BridgeStatusURL's GET, as the HTTP
// client reads it (status line, headers, body), and the URL itself.
#include "net/HttpGet.h"
#include "tests/fuzz/Check.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    int status = 0;
    std::string body, why;
    if (ParseHttpAnswer(answer, status, body, why))
        Check(body.size() <= answer.size());
    else
        Check(!why.empty());
    HttpUrl url;
    if (ParseHttpUrl(answer, url, why))
        Check(!url.host.empty() && url.port >= 1 && url.port <= 65535);
    return 0;
}
