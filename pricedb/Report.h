// Reports over the audit trail: the codes customers scanned that the
// database does not know, the most looked-up codes, each device's scans and
// the outages, as aligned text or as RFC 4180 CSV. Each section is one
// query that the table's indexes serve; rows are streamed, and only a
// section's shown rows (at most its limit) are kept.
#pragma once

#include "pricedb/When.h"
#include "pricedb/Store.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct ReportSettings {
    int64_t sinceMs = 0;      // milliseconds since the epoch; 0: from the first row
    int64_t untilMs = 0;      // 0: until now
    bool csv = false;
    size_t limit = 100;       // rows per section; 0: all
    std::vector<std::string> sections;  // empty: the default ones
    std::string store;        // only this store's lookups; empty: every store's
    int outageGapSeconds = 60;  // errors closer than this belong to one outage
};

// The sections, in the order they are shown; those shown when none is named
// (stores, for an audit trail a chain's stores share, only when asked for).
const std::vector<std::string>& ReportSections();
const std::vector<std::string>& DefaultReportSections();


// The stores the trail holds lookups of (their names exactly as written, in
// order), at most limit of them; false with the reason when it cannot be read.
bool TrailStores(SqlStore& store, size_t limit, std::vector<std::string>& stores, std::string& error);

// Writes the report; false with the reason (the store could not be read).
bool WriteReport(SqlStore& store, const ReportSettings& settings, std::ostream& out, std::string& error);

// One CSV field as RFC 4180 writes it (quoted, quotes doubled).
std::string CsvField(const std::string& value);
