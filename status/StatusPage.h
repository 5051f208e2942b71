// The status page and its JSON over HTTP: what GET (or HEAD) of "/" and
// "/status.json" answer, with the headers that keep the page to itself (its
// own inline style and script only, never framed, never cached, never
// sniffed as another type). The listener (the metrics') writes the answer.
#pragma once

#include "StatusJson.h"
#include "StatusSampler.h"
#include "web/HttpAnswer.h"

#include <memory>
#include <string>


class StatusPage {
public:
    // Starts the sampler; sources outlive the page.
    explicit StatusPage(const StatusSources& sources, const RK_Counters& counters);

    // Any thread: the answer for path (without the query), or null when the
    // path is not the page's.
    std::unique_ptr<HttpAnswer> Answer(const std::string& path);

    // The page's bytes and the policy sent with it.
    static const std::string& Html();
    static const std::string& SecurityPolicy();

private:
    const StatusSources sources;
    StatusSampler sampler;
};

// Base64 of the bytes that hex spells (an even number of hex digits).
std::string HexToBase64(const std::string& hex);
