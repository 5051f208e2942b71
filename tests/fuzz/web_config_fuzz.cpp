// Fuzz target: a web configuration's text, as ParseWebConfig reads it (the
// file's size and depth bounds included); a configuration it takes must
// hold together: its headers go into an answer whole, and it loses nothing
// against itself.
#include "tests/fuzz/Check.h"
#include "web/WebConfig.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    WebConfig config;
    std::string error;
    if (!ParseWebConfig(text, "web.yml", config, error)) {
        Check(!error.empty());
        return 0;
    }
    Check(WebConfigLosses(config, config).empty());
    if (config.tls)
        Check(!config.certFile.empty() && !config.keyFile.empty());
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody";
    const std::string withHeaders = WithHeaders(answer, config.headers);
    Check(withHeaders.size() >= 4 && withHeaders.compare(withHeaders.size() - 4, 4, "body") == 0);
    return 0;
}
