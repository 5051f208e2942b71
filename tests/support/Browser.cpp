/*
 * Drives a headless Chromium through chromedriver, which is started on a free loopback port and
 * spoken to in WebDriver's JSON over HTTP. The constructor opens one session, and the other
 * methods send their commands to it through Command(), which makes a new connection for each.
 * Failures are not thrown: they leave a text in problem and a null value. The session ends before
 * chromedriver is stopped.
 */
#include "tests/support/Browser.h"

#include "tests/support/Tcp.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

std::string Lower(std::string text)
{
    // tolower() is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Collects six bits per character and hands out a byte once eight are there. "YWI=" gives "ab": 6
// bits, then 12 with 'a' taken and 4 left, then 10 with 'b' taken and 2 left over. Characters
// outside the alphabet, such as the padding and line breaks, are skipped.
std::string FromBase64(const std::string& text)
{
    std::string bytes;
    uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else
            continue;
        // group is not cleared between bytes: used bits move up and fall off the top of the
        // unsigned value, and the mask below hides the rest.
        group = (group << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xff);
        }
    }
    return bytes;
}

// Decides when WaitFor() may stop. It follows JavaScript except that an empty array or object
// counts as false, so a script that returns a list is asked again until the list has something in
// it.
bool Truthy(const nlohmann::json& value)
{
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string() || value.is_array() || value.is_object())
        return !value.empty();
    return true;
}

}  // namespace

Browser::Browser(int width, int height, const std::vector<std::string>& arguments)
{
    const char* chromium = getenv("KESTREL_CHROMIUM");
    const std::string binary = chromium && *chromium ? chromium : "/usr/bin/chromium";
    if (access("/usr/bin/chromedriver", X_OK) != 0 || access(binary.c_str(), X_OK) != 0) {
        problem = "no chromium or chromedriver (./test.sh installs Debian's chromium and chromium-driver)";
        return;
    }
    port = FreeLoopbackPort();
    driver.reset(new Background("/usr/bin/chromedriver", {"--port=" + std::to_string(port)},
                                profile.Path() + "/chromedriver.txt"));
    // Commands sent before chromedriver reports that it has started could find nobody listening on
    // the port.
    if (!driver->WaitFor("started successfully", 20000)) {
        problem = "chromedriver did not start: " + driver->Output();
        return;
    }
    nlohmann::json args = {"--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--disable-dev-shm-usage", "--user-data-dir=" + profile.Path() + "/profile",
                           "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    if (geteuid() == 0)
        args.push_back("--no-sandbox");  // Chromium will not start as root with its sandbox
    for (const std::string& argument : arguments)
        args.push_back(argument);
    // The logging preference makes the browser keep console messages of all levels, which
    // ConsoleLog() asks for later.
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:loggingPrefs", {{"browser", "ALL"}}},
            {"goog:chromeOptions", {{"binary", binary}, {"args", args}}}}}}}};
    const nlohmann::json made = Command("POST", "/session", capabilities);
    // On failure session stays empty, which tells the destructor that there is nothing to delete.
    // A problem already noted by Command() is more exact and is kept.
    if (made.is_object() && made.contains("sessionId"))
        session = made["sessionId"].get<std::string>();
    else if (problem.empty())
        problem = "no session: " + made.dump();
}

Browser::~Browser()
{
    // Has to come before the driver is reset, since chromedriver itself carries out the request
    // and closes the browser.
    if (!session.empty())
        Command("DELETE", "/session/" + session);
    driver.reset();  // stops chromedriver
}

// Returns the answer's "value", or null with problem set. Null is also what a script without a
// result gives, so only problem tells the two apart. It is not cleared here; Run() and Resize() do
// that before they call.
nlohmann::json Browser::Command(const std::string& method, const std::string& path, const nlohmann::json& body)
{
    TcpClient client;
    if (!client.Connect(port)) {
        problem = "cannot reach chromedriver";
        return nullptr;
    }
    const std::string payload = body.is_null() ? std::string() : body.dump();
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (method != "GET")
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
    request += "\r\n" + payload;
    if (!client.Send(request)) {
        problem = "cannot write to chromedriver";
        return nullptr;
    }
    // Starting a browser, or a page load, may take a while on a busy machine.
    const std::string head = client.ReadUntil("\r\n\r\n", 60000);
    const std::string lower = Lower(head);
    // Header names may come in any case, so the search uses the lower-case copy. Both strings have
    // the same length, so the position fits head too; 15 is the length of "content-length:", and
    // strtoul() skips the blank after it.
    const size_t at = lower.find("content-length:");
    if (head.empty() || at == std::string::npos) {
        problem = "no answer from chromedriver to " + method + " " + path;
        return nullptr;
    }
    const size_t length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    const std::string text = client.ReadExactly(length, 60000);
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded() || !reply.contains("value")) {
        problem = "unreadable answer from chromedriver: " + text;
        return nullptr;
    }
    // WebDriver reports an error as an object with an "error" member, so a script run through here
    // must not return an object with that key.
    if (reply["value"].is_object() && reply["value"].contains("error")) {
        problem = method + " " + path + ": " + reply["value"].dump();
        return nullptr;
    }
    return reply["value"];
}

bool Browser::SendHeader(const std::string& name, const std::string& value)
{
    Command("POST", "/session/" + session + "/goog/cdp/execute", {{"cmd", "Network.enable"}, {"params", nlohmann::json::object()}});
    Command("POST", "/session/" + session + "/goog/cdp/execute",
            {{"cmd", "Network.setExtraHTTPHeaders"}, {"params", {{"headers", {{name, value}}}}}});
    return problem.empty();
}

bool Browser::Open(const std::string& url)
{
    Command("POST", "/session/" + session + "/url", {{"url", url}});
    return problem.empty();
}

nlohmann::json Browser::Run(const std::string& script)
{
    problem.clear();
    return Command("POST", "/session/" + session + "/execute/sync",
                   {{"script", script}, {"args", nlohmann::json::array()}});
}

// Runs the script at least once, then about every 100 ms until its value is truthy. At the
// deadline the last value is returned as it is, so callers must check it. A failed run gives null
// and is tried again.
nlohmann::json Browser::WaitFor(const std::string& script, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    nlohmann::json value;
    for (;;) {
        value = Run(script);
        if (Truthy(value) || std::chrono::steady_clock::now() >= deadline)
            return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool Browser::Resize(int width, int height)
{
    problem.clear();
    Command("POST", "/session/" + session + "/window/rect", {{"width", width}, {"height", height}});
    return problem.empty();
}

// The picture arrives as base64 text; a failed command gives an empty string.
std::string Browser::Screenshot()
{
    const nlohmann::json shot = Command("GET", "/session/" + session + "/screenshot");
    return shot.is_string() ? FromBase64(shot.get<std::string>()) : std::string();
}

std::string Browser::ConsoleLog()
{
    const nlohmann::json entries = Command("POST", "/session/" + session + "/se/log", {{"type", "browser"}});
    std::string lines;
    if (entries.is_array())
        for (const auto& entry : entries)
            lines += entry.value("level", "") + " " + entry.value("message", "") + "\n";
    return lines;
}
