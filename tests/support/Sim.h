// Simulated peers for end-to-end tests: a price-checker device and a price
// database application, each on its own thread, talking to kestrel over
// loopback TCP as the real ones do.
#pragma once

#include "tests/support/Tcp.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A device: answers every identification request (ESC '`') with its reply
// while answering is on, and keeps everything else it receives as its display.
class SimDevice {
public:
    // reply empty: the device stays silent.
    // from: its loopback address; localPort: its port there (0: any).
    SimDevice(int port, const std::string& reply, const std::string& from = "127.0.0.1", int localPort = 0);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    bool Scan(const std::string& bytes) { return client.Send(bytes); }
    void SetAnswering(bool on) { answering = on; }
    void SetReply(const std::string& reply);
    // Waits until the display holds text (from offset from on).
    bool WaitForDisplay(const std::string& text, int ms = 5000, size_t from = 0);
    // Waits until the display holds at least n bytes.
    bool WaitForDisplaySize(size_t n, int ms = 5000);
    std::string Display();
    // How many identification requests arrived.
    size_t Polls() const { return polls.load(); }
    bool WaitForPolls(size_t n, int ms = 5000);
    bool WaitClosed(int ms = 5000);
    std::string Id() const { return id; }
    void Close();
    // Closed with a reset, so that its address and port can be taken again at once.
    void Reset();

private:
    void Run();

    TcpClient client;
    std::string id;
    std::mutex lock;
    std::condition_variable changed;
    std::string reply;
    std::string display;
    std::atomic<bool> answering{true};
    std::atomic<bool> closed{false};
    std::atomic<bool> stopping{false};
    std::atomic<size_t> polls{0};
    std::thread thread;
};

// A database application: collects the requests it receives; when an
// answer function is set, answers each request at once with
// '<data id=ID>' + answer(code) + '</data>'.
class SimDatabase {
public:
    using Request = ::Request;

    explicit SimDatabase(int port);
    ~SimDatabase();
    SimDatabase(const SimDatabase&) = delete;
    SimDatabase& operator=(const SimDatabase&) = delete;

    void AnswerWith(std::function<std::string(const Request&)> answer);
    bool Send(const std::string& bytes) { return client.Send(bytes); }
    // Waits until n requests have arrived.
    bool WaitForRequests(size_t n, int ms = 5000);
    std::vector<Request> Requests();
    // Every byte received so far.
    std::string Received();
    bool WaitForReceived(const std::string& text, int ms = 5000);
    void Reset();
    void Close();

private:
    void Run();

    TcpClient client;
    std::mutex lock;
    std::condition_variable changed;
    std::string received;
    std::string unparsed;
    std::vector<Request> requests;
    std::function<std::string(const Request&)> answer;
    std::atomic<bool> stopping{false};
    std::thread thread;
};
