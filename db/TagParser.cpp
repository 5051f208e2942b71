/*
 * Cuts tagged messages off the front of a growing receive buffer, one per call. Parse finds where
 * a message starts, hands out what stood ahead of it as leading text, then takes the opening tag
 * and the body in two steps, either of which may stop because its bytes have not arrived. These
 * steps share the pending fields, whose offsets count from the buffer's front and carry over to
 * the next call, so an erase at the front has to go with ForgetPending.
 */
#include "db/TagParser.h"


#include <algorithm>
#include <cctype>

namespace {

// Folds A to Z only, whatever the locale, and leaves other bytes alone, so folded text keeps its
// length.
char LowerByte(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        c = LowerByte(c);
    return lower;
}

bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

S_TagParser::S_TagParser() : S_TagParser('<', '>', '/', '=') {}

S_TagParser::S_TagParser(const TagSettings& tags)
    : S_TagParser(FirstCharacter(tags.tagStart), FirstCharacter(tags.tagClose), FirstCharacter(tags.closingTagSep),
                  FirstCharacter(tags.optionSep))
{
}

S_TagParser::S_TagParser(char tagStart_, char tagClose_, char closingTagSep_, char optionSep_)
    : complete(false), skipTag(false), tagStart(tagStart_), tagClose(tagClose_), closingTagSep(closingTagSep_),
      optionSep(optionSep_)
{
}

char S_TagParser::FirstCharacter(const std::string& value)
{
    for (const char c : value)
        if (!IsWhiteSpace(c))
            return c;
    return '\0';
}

// Clears the results of the last message only. The pending offsets must survive, since Parse calls
// this while a message is still arriving.
void S_TagParser::Reset()
{
    tagName.clear();
    tagBody.clear();
    tagOptions.clear();
    leadingText.clear();
    complete = false;
}

void S_TagParser::ForgetPending()
{
    pending = false;
    pendingSize = 0;
    openEnd = std::string::npos;
    openScanFrom = closeScanFrom = 0;
    pendingName.clear();
    pendingOptions.clear();
    closingTag.clear();
}

void S_TagParser::Restart()
{
    Reset();
    ForgetPending();
    skipTag = false;
}

std::string::size_type S_TagParser::FindClosingTag(const std::string& buffer, std::string::size_type from,
                                                   std::string::size_type& resume) const
{
    const size_t length = closingTag.size();
    const size_t size = buffer.size();
    // The loop ends where the closing tag no longer fits. With '</data>' (7 bytes) and 20 bytes in
    // the buffer, the last start tried is 13 and resume becomes 14.
    for (size_t j = from; j + length <= size; ++j) {
        if (LowerByte(buffer[j]) != closingTag[0])
            continue;
        size_t t = 1;
        while (t < length && LowerByte(buffer[j + t]) == closingTag[t])
            ++t;
        if (t == length)
            return j;
    }
    // Every start up to here was tried in full: only the last length-1 bytes
    // may yet begin the closing tag.
    resume = size + 1 > length ? std::max(from, size + 1 - length) : from;
    return std::string::npos;
}

bool S_TagParser::Parse(std::string& buffer)
{
    const bool skip = skipTag;
    skipTag = false;  // a skip ends with the message it was set for

    // What is known of the message at the front holds only while the owner
    // has just appended to the buffer.
    if (pending && (buffer.size() < pendingSize || buffer.empty() || buffer[0] != tagStart))
        ForgetPending();

    const std::string::size_type i = MessageStart(buffer, skip);
    if (i == std::string::npos)
        return false;

    // Cleared only once a message start is found: after a false return the last message's values
    // can still be read.
    Reset();
    leadingText = buffer.substr(0, i);
    if (i > 0) {
        ForgetPending();
        buffer.erase(0, i);  // the buffer now begins with the tag start
    }
    // The opening tag comes first because its name makes the closing tag to look for. If either is
    // missing the message stays in the buffer, and the caller gets true with IsComplete false;
    // name and options are readable once the opening tag is whole.
    if (!TakeOpeningTag(buffer) || !TakeBody(buffer)) {
        pending = true;
        pendingSize = buffer.size();
        return true;
    }
    ForgetPending();
    complete = true;
    return true;
}

std::string::size_type S_TagParser::MessageStart(std::string& buffer, bool skip)
{
    std::string::size_type i = pending ? 0 : buffer.find(tagStart);
    if (i == std::string::npos)
        return i;

    // Closing tags with no opening one: drop each and what stood ahead of it.
    while (i + 1 < buffer.size() && buffer[i + 1] == closingTagSep) {
        // A tag start that came as the last byte of a read was taken for a message; the separator
        // behind it now shows a closing tag, so what was remembered is void.
        ForgetPending();
        const std::string::size_type end = buffer.find(tagClose, i);
        if (end == std::string::npos)
            buffer.clear();
        else
            buffer.erase(0, end + 1);
        i = buffer.find(tagStart);
        if (i == std::string::npos)
            return i;
    }

    // An incomplete message that waited too long: look past its tag start.
    if (skip) {
        ForgetPending();
        // With '<data id=12>4.9<x>1</x>' the search from 1 finds 15, so Parse hands out '<data
        // id=12>4.9' as leading text and goes on with the x message.
        i = buffer.find(tagStart, i + 1);
    }
    return i;
}

bool S_TagParser::TakeOpeningTag(const std::string& buffer)
{
    // Once openEnd is set the tag was taken apart in an earlier call; the pending copies only
    // refill what Reset cleared.
    if (openEnd == std::string::npos) {
        const std::string::size_type k = buffer.find(tagClose, openScanFrom);
        if (k == std::string::npos) {
            openScanFrom = buffer.size();
            return false;
        }
        openEnd = k;
        // In '<data id=12>' k is 11, so the ten bytes from 1 give 'data id=12'.
        std::string tag = k > 0 ? buffer.substr(1, k - 1) : std::string();
        std::string::size_type first = 0;
        while (first < tag.size() && IsWhiteSpace(tag[first]))
            ++first;
        tag.erase(0, first);
        const std::string::size_type space = tag.find(' ');
        pendingName = Lower(space == std::string::npos ? tag : tag.substr(0, space));
        // Option values are folded along with their keys, so 'ID=A7' is kept as 'id=a7'; the body
        // keeps its case.
        pendingOptions = space == std::string::npos ? std::string() : Lower(tag.substr(space + 1));
        closingTag = std::string{LowerByte(tagStart), LowerByte(closingTagSep)} + pendingName + LowerByte(tagClose);
        closeScanFrom = k + 1;
    }
    tagName = pendingName;
    tagOptions = pendingOptions;
    return true;
}

bool S_TagParser::TakeBody(std::string& buffer)
{
    // The closing tag is looked for after the opening tag: one that stands
    // ahead of it (left over from a skipped message) closes nothing.
    std::string::size_type resume = closeScanFrom;
    const std::string::size_type m = FindClosingTag(buffer, closeScanFrom, resume);
    if (m == std::string::npos) {
        closeScanFrom = resume;
        return false;
    }
    std::string::size_type e = m;
    while (LowerByte(buffer[e]) != LowerByte(tagClose))
        ++e;
    // For '<data id=12>4.99</data>' openEnd is 11, m is 16 and e is 22: the body is the 4 bytes
    // from 12, and 23 bytes leave the buffer.
    tagBody = buffer.substr(openEnd + 1, m - openEnd - 1);
    buffer.erase(0, e + 1);
    return true;
}

// In 'id=12 type=a' the key 'id' is found at 0 and its value runs from 3 to the blank at 5, so a
// value cannot hold a blank. The key is folded because the options are.
std::string S_TagParser::GetOption(const std::string& key) const
{
    const std::string pattern = Lower(key) + "=";
    const std::string::size_type at = tagOptions.find(pattern);
    if (at == std::string::npos)
        return std::string();
    const std::string::size_type begin = at + pattern.size();
    const std::string::size_type end = tagOptions.find(' ', begin);
    return tagOptions.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
