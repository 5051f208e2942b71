/*
 * Turns a request path into a complete HTTP answer for the status page, its JSON or the runbooks,
 * and gives null for other paths. The page and its policy are built once and shared by later
 * requests, while the JSON is computed for each request from the sources and a fresh sampler
 * reading. The policy admits the inline script and style by hash, which HexToBase64 recodes from
 * hex because browsers expect Base64 there.
 */
#include "StatusPage.h"

#include "StatusPageText.h"
#include "status/Runbooks.h"

std::string HexToBase64(const std::string& hex)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15; the input must be
    // hex digits only.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes += static_cast<char>(nibble(hex[at]) << 4 | nibble(hex[at + 1]));
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        // Goes through unsigned char so that a byte of 0x80 or more does not sign-extend over the
        // group's upper bits.
        uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (at + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (at + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[at + 2]);
        text += digits[group >> 18 & 63];
        text += digits[group >> 12 & 63];
        // Absent bytes become '=': hex 4d61 has no third byte, so the group is 0x4d6100 and the
        // text TWE=.
        text += at + 1 < bytes.size() ? digits[group >> 6 & 63] : '=';
        text += at + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return text;
}

const std::string& StatusPage::Html()
{
    static const std::string page = statuspage::html;
    return page;
}

const std::string& StatusPage::SecurityPolicy()
{
    // Nothing from elsewhere, nothing inline but the page's own style and
    // script (by their hashes), requests only to this listener.
    static const std::string policy = "default-src 'none'; script-src 'sha256-" +
                                      HexToBase64(statuspage::scriptSha256) + "'; style-src 'sha256-" +
                                      HexToBase64(statuspage::styleSha256) +
                                      "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return policy;
}

StatusPage::StatusPage(const StatusSources& sources_, const RK_Counters& counters)
    : sources(sources_), sampler(counters)
{
}

std::unique_ptr<HttpAnswer> StatusPage::Answer(const std::string& path)
{
    if (path != "/" && path != "/status.json" && path != "/runbooks")
        return nullptr;
    std::unique_ptr<HttpAnswer> answer(new HttpAnswer);
    answer->status = 200;
    answer->reason = "OK";
    if (path == "/runbooks") {
        answer->contentType = "text/html; charset=utf-8";
        answer->body = RunbooksHtml();
        answer->headers = "Content-Security-Policy: default-src 'none'; base-uri 'none'; form-action 'none'; "
                          "frame-ancestors 'none'\r\n";
    } else if (path == "/") {
        answer->contentType = "text/html; charset=utf-8";
        answer->body = Html();
        answer->headers = "Content-Security-Policy: " + SecurityPolicy() + "\r\n";
    } else {
        answer->contentType = "application/json; charset=utf-8";
        // Read marks the current minute too, so the figures run up to this request, not just to
        // the last minute's start.
        answer->body = StatusJson(sources, sampler.Read());
        answer->headers = "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n";
    }
    return answer;
}
