// BoundedLine: a line being assembled byte by byte, bounded to maxSize
// bytes. A line that grows beyond the bound is dropped, and so is what
// follows of it up to its end; the owner says where lines end (a device's
// CR or LF, a console's CR) and tells of a dropped line once, as it likes.
#pragma once

#include <cstddef>
#include <string>

class BoundedLine {
public:
    explicit BoundedLine(size_t maxSize_) : maxSize(maxSize_) {}

    // c joins the line; false when this made the line too long: it is
    // dropped from here to its end.
    bool Add(char c)
    {
        if (dropping)
            return true;
        text += c;
        if (text.size() <= maxSize)
            return true;
        text.clear();
        dropping = true;
        return false;
    }
    // The line ends here: true with the line (possibly empty) moved to out,
    // false (out empty) when it was a dropped one.
    bool End(std::string& out)
    {
        out.clear();
        out.swap(text);
        const bool whole = !dropping;
        dropping = false;
        return whole;
    }
    // The line typed so far is thrown away (a dropped one ends with it).
    void Discard()
    {
        text.clear();
        dropping = false;
    }
    // The line so far (empty while a dropped one runs to its end).
    const std::string& Text() const { return text; }
    size_t Size() const { return text.size(); }
    // Only the first size bytes of the line so far are kept.
    void Truncate(size_t size)
    {
        if (size < text.size())
            text.resize(size);
    }
    // The last byte taken back, when there is one.
    void EraseLast()
    {
        if (!text.empty())
            text.pop_back();
    }

private:
    const size_t maxSize;
    std::string text;
    bool dropping = false;
};
