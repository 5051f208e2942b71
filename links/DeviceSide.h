// DeviceSide: what the database link and the console ask of the devices.
// The composition root gives each of them one that reaches the Connection
// manager only while it is serving (never while it is being stopped), so
// every call does nothing, or returns nothing, at other times.
#pragma once

#include "links/RoutedText.h"

#include <cstdint>
#include <string>
#include <vector>

class DeviceSide {
public:
    // What the console shows of one connected device.
    struct DeviceInfo {
        std::string id;
        std::string type;
        int64_t connectedAt;  // seconds since the epoch
        uint64_t scans;
        int64_t lastScanAt;   // 0: none yet
        std::string name;     // from "[Devices]" for its address; empty: none
        std::string location;
    };
    // A device named in "[Devices]": connected (up) or missing.
    struct NamedStatus {
        std::string name;
        std::string address;
        std::string location;
        bool up;
        int64_t missingSince;  // while not up: since the start, or since it left (seconds since the epoch)
        int64_t lastScanAt;    // the last scan from its address; 0: none since the start
        std::vector<std::string> groups;  // the "[Groups]" it is in, by name
    };

    virtual ~DeviceSide() = default;

    // The database link's loop: texts for devices, in order, handed over
    // together; each device's loop writes its own, in this order. Never waits
    // for a device.
    virtual void DeliverBatch(std::vector<RoutedText>&& batch) = 0;
    // Any thread: the devices that are connected and identified, by ID.
    virtual std::vector<DeviceInfo> ListDevices() = 0;
    // Any thread: every named device, by name, up or missing.
    virtual std::vector<NamedStatus> ListNamed() = 0;
    // Any thread: text to the identified device id; false when there is none.
    virtual bool SendToDevice(const std::string& id, const std::string& text) = 0;
    // Any thread: text to every device; how many identified devices there were.
    virtual size_t SendToAllDevices(const std::string& text) = 0;
    // Any thread: closes device id's connection; false when there is none.
    virtual bool DisconnectDevice(const std::string& id) = 0;
};
