// Fakes of the interfaces the services meet through (links/): a service is
// tested alone behind one, in this process. Each records what it was asked
// and answers as the test sets it to.
#pragma once

#include "links/DatabaseLink.h"
#include "links/DeviceSide.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// The database link as the devices and the console see it: every request
// offered, the outbox taking it (or full, or closed) as set.
class FakeDatabaseLink : public DatabaseLink {
public:
    struct Offered {
        std::string code, id, typeName, name;
        uint64_t connection = 0;
    };

    bool IsConnected() const override { return connected.load(); }
    Offer OfferRequest(const std::string& code, const std::string& id, const std::string& typeName,
                       const std::string& name, uint64_t connection) override
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!connected)
            return OFFER_CLOSED;
        if (full)
            return OFFER_FULL;
        offered.push_back({code, id, typeName, name, connection});
        changed.notify_all();
        return OFFER_QUEUED;
    }
    void Withdraw(uint64_t connection) override
    {
        std::lock_guard<std::mutex> hold(lock);
        withdrawn.push_back(connection);
    }
    std::chrono::milliseconds RequestWaitLimit() const override { return std::chrono::milliseconds(waitLimitMs.load()); }
    uint32_t GetConnectionNumber() const override { return 1; }
    int64_t ConnectedSince() const override { return connected ? 1 : 0; }
    int64_t GoneSince() const override { return connected ? 0 : 1; }

    void SetConnected(bool on) { connected = on; }
    void SetFull(bool on)
    {
        std::lock_guard<std::mutex> hold(lock);
        full = on;
    }
    // Waits up to ms until n requests were offered; what was offered.
    std::vector<Offered> WaitForOffers(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return offered.size() >= n; });
        return offered;
    }
    std::vector<Offered> Offers()
    {
        std::lock_guard<std::mutex> hold(lock);
        return offered;
    }
    std::vector<uint64_t> Withdrawn()
    {
        std::lock_guard<std::mutex> hold(lock);
        return withdrawn;
    }

    std::atomic<int> waitLimitMs{300};

private:
    std::atomic<bool> connected{true};
    std::mutex lock;
    std::condition_variable changed;
    bool full = false;
    std::vector<Offered> offered;
    std::vector<uint64_t> withdrawn;
};

// The device side as the database link and the console see it: every text
// handed over, in order.
class FakeDevices : public DeviceSide {
public:
    void DeliverBatch(std::vector<RoutedText>&& batch) override
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& outgoing : batch)
            delivered.push_back(std::move(outgoing));
    }
    std::vector<DeviceInfo> ListDevices() override { return devices; }
    std::vector<NamedStatus> ListNamed() override { return named; }
    bool SendToDevice(const std::string& id, const std::string& text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        sent.emplace_back(id, text);
        return knownIds.empty() || std::find(knownIds.begin(), knownIds.end(), id) != knownIds.end();
    }
    size_t SendToAllDevices(const std::string& text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        sent.emplace_back("*", text);
        return devices.size();
    }
    bool DisconnectDevice(const std::string& id) override
    {
        std::lock_guard<std::mutex> hold(lock);
        disconnected.push_back(id);
        return knownIds.empty() || std::find(knownIds.begin(), knownIds.end(), id) != knownIds.end();
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return delivered.size();
    }
    std::vector<RoutedText> Delivered()
    {
        std::lock_guard<std::mutex> hold(lock);
        return delivered;
    }
    std::vector<std::pair<std::string, std::string>> Sent()
    {
        std::lock_guard<std::mutex> hold(lock);
        return sent;
    }

    std::vector<DeviceInfo> devices;   // what ListDevices answers
    std::vector<NamedStatus> named;    // what ListNamed answers
    std::vector<std::string> knownIds; // SendToDevice and DisconnectDevice find these (empty: any)

private:
    std::mutex lock;
    std::vector<RoutedText> delivered;
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<std::string> disconnected;
};
