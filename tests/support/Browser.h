// A real headless Chromium for tests of the status page, driven over the
// WebDriver protocol by Debian's chromedriver (started by the test, on a
// free loopback port, with an empty profile of its own).
#pragma once

#include "tests/support/Kestrel.h"
#include "tests/support/Tool.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

class Browser {
public:
    // Starts chromedriver and a browser of width x height; Problem() says
    // why when it could not.
    // arguments: more of Chromium's command line.
    Browser(int width, int height, const std::vector<std::string>& arguments = {});
    ~Browser();  // ends the session and chromedriver
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool Ready() const { return !session.empty(); }
    const std::string& Problem() const { return problem; }

    bool Open(const std::string& url);
    // Sends this header with every request from here on (Chrome's DevTools
    // protocol), as a browser whose user has answered a login prompt does.
    bool SendHeader(const std::string& name, const std::string& value);
    // Runs script (a function body) in the page; its return value, or null
    // (with Problem() set) when it failed.
    nlohmann::json Run(const std::string& script);
    // Runs script until it returns something truthy or ms pass; the last value.
    nlohmann::json WaitFor(const std::string& script, int ms = 15000);
    bool Resize(int width, int height);
    // The visible part of the page as PNG bytes; empty on failure.
    std::string Screenshot();
    // What the page logged to the browser's console (errors, policy
    // violations), one entry per line.
    std::string ConsoleLog();

private:
    // One WebDriver command; the reply's "value", or null (Problem() set).
    nlohmann::json Command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

    int port = 0;
    TempDir profile;
    std::unique_ptr<Background> driver;
    std::string session;
    std::string problem;
};
