// What /status.json says: the database application, the devices (connected
// and missing), today's and the last hour's counts, and the last 60 minutes.
// Times are seconds since the epoch (0: never), answer times milliseconds
// (null: no answer in that span).
#pragma once

#include "StatusSampler.h"

#include <cstdint>
#include <functional>
#include <string>

class DatabaseLink;
class DeviceSide;
class PriceDatabase;
class ShopHours;

// What the status reads besides the sampler; every part outlives it.
struct StatusSources {
    const DatabaseLink* database = nullptr;
    DeviceSide* devices = nullptr;
    const PriceDatabase* priceDatabase = nullptr;  // null: not watched
    const ShopHours* shop = nullptr;               // null: always open
    int64_t startedAt = 0;
    int refreshSeconds = 5;
    // The console's client ("ADDRESS:PORT") and since when; false while none
    // holds it. Empty: not told.
    std::function<bool(std::string&, int64_t&)> console;
};

// The JSON text of the status now.
std::string StatusJson(const StatusSources& sources, const StatusSampler::Reading& reading);

// Appends bytes to out as a JSON string, quotes included. Valid UTF-8 is
// kept; any other byte is read as Latin-1 (names in kestrel.ini may be
// either). '<', '>' and '&' are escaped too, so the text is inert in a page.
void AppendJsonString(std::string& out, const std::string& bytes);
