// Fuzz target: the bridge's parsers of outside text. The first byte picks
// one: a number as a database sends it, a query, a display template, a CSV
// file, a database address.
#include "pricedb/Text.h"
#include "tests/fuzz/Check.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

// Runs one of five text parsers on the input after its first byte and checks what it reports, so
// that a success has the promised shape and a failure leaves an error text or untouched output. No
// state outlives a call, so an input that aborts does so again when replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    // Built from pointer and length, so NUL bytes stay in the text; a one-byte input gives an
    // empty text.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (pick % 5) {
    case 0: {
        // The quotient still varies once the remainder has picked the case: a first byte of 10
        // gives case 0 with 2 decimals.
        const int decimals = (pick / 5) % 10;
        std::string out = "kept:";
        if (FormatDecimal(text, decimals, out)) {
            // [-]digits[.exactly decimals digits], after what was there
            Check(out.compare(0, 5, "kept:") == 0);
            const std::string number = out.substr(5);
            size_t i = number[0] == '-' ? 1 : 0;
            const size_t whole = number.find('.');
            // With 2 decimals "-12.50" passes: size 6, point at 3, 6 - 3 - 1 = 2.
            Check(decimals == 0 ? whole == std::string::npos : whole != std::string::npos && number.size() - whole - 1 == static_cast<size_t>(decimals));
            for (; i < number.size(); ++i)
                Check(std::isdigit(static_cast<unsigned char>(number[i])) || i == whole);
        } else {
            Check(out == "kept:");
        }
        break;
    }
    case 1:
        for (const auto style : {PlaceholderStyle::Numbered, PlaceholderStyle::Dollar, PlaceholderStyle::Question}) {
            BoundQuery bound;
            std::string error;
            // Numbered and dollar placeholders name each value once: :code, :device, :type, :name.
            if (RewritePlaceholders(text, style, bound, error))
                Check(style == PlaceholderStyle::Question || bound.names.size() <= 4);
            else
                Check(!error.empty());
        }
        break;
    case 2: {
        DisplayTemplate display;
        std::string error, out, missing;
        if (display.Parse(text, error)) {
            const std::string value = text;
            // Names of odd length get a value and the others null, so one template can meet both.
            display.Render([&](const std::string& name) { return name.size() % 2 ? &value : nullptr; }, out, missing);
        } else {
            Check(!error.empty());
        }
        break;
    }
    case 3: {
        size_t last = 1;
        std::string error;
        ReadCsv(text, pick & 0x80 ? ';' : ',', [&](std::vector<std::string>& fields, size_t line) {
            // Line numbers may repeat but not go back.
            Check(line >= last && line >= 1);
            last = line;
            CsvItem item;
            std::string problem;
            Check(CheckCsvRow(fields, ',', item, problem) ? !item.code.empty() : !problem.empty());
        }, error);
        break;
    }
    default: {
        DatabaseAddress address;
        std::string error;
        Check(ParseDatabaseAddress(text, address, error) || !error.empty());
        break;
    }
    }
    return 0;
}
