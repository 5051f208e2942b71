// The "[Metrics]" group as the start takes it: where the metrics listener
// listens, and who may connect (an allow list, as the other listeners have;
// empty: anyone who reaches the address).
#pragma once

#include "base/Settings.h"
#include "web/WebConfig.h"

#include <string>
#include <vector>

struct MetricsSettings {
    std::string host = SettingDefaultText("/Metrics/", "address");
    int port = SettingDefaultNumber("/Metrics/", "port");  // 0: no metrics
    std::string allow;
    // The names a request's Host may give besides an address, "localhost"
    // and this machine's own name (a page on another name, made to resolve
    // to this listener, must not read it).
    std::vector<std::string> hosts;
    // The web configuration (TLS, basic authentication, headers) named by
    // WebConfig, read and checked; empty path: plain HTTP, anyone let in.
    std::string webConfigPath;
    WebConfig web;
    std::string webFiles;  // its bytes and its files' (WebConfigFiles), for a reload to compare
    std::string runbookUrl;  // RunbookURL as given (an http:// or https:// URL); empty: made from the listener
};
