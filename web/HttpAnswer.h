// One answer of a daemon's HTTP listener, as it is written back.
#pragma once

#include <string>

struct HttpAnswer {
    int status = 404;
    std::string reason = "Not Found";
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string headers;  // further header lines, each ending in CRLF
    // The headers every answer of either listener carries: never cached,
    // never sniffed as another type, never framed, no referrer.
    static constexpr const char* commonHeaders =
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "X-Frame-Options: DENY\r\n";
    // The whole answer as written: the status line, the headers and, unless head, the body.
    std::string Text(bool head) const
    {
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        text += "Content-Type: " + contentType + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += commonHeaders;
        text += headers;
        text += "Connection: close\r\n\r\n";
        if (!head)
            text += body;
        return text;
    }
};
