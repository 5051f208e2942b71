/*
 * Finds the closest known name by edit distance: NearestName measures the candidates with
 * NameDistance and keeps the best one under a limit.
 */
#include "base/Nearest.h"

#include <algorithm>
#include <cctype>

size_t NameDistance(const std::string& a, const std::string& b)
{
    // One row of the distance table is enough: row[j] is the cost of turning the part of a read so
    // far into b's first j characters, and diagonal saves the value just overwritten.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string NearestName(const std::string& name, const std::vector<std::string>& known)
{
    std::string best;
    // One above the largest distance accepted: 4 letters allow 2 changes, 12 allow 4. On a tie the
    // earlier candidate stays.
    size_t bestDistance = std::max<size_t>(2, name.size() / 3) + 1;
    for (const std::string& candidate : known) {
        const size_t distance = NameDistance(name, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}
