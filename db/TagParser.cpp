#include "db/TagParser.h"

#include "app/Config.h"

#include <cctype>

namespace {

std::string Lower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

S_TagParser::S_TagParser()
    : complete(false), skipTag(false), tagStart('<'), tagClose('>'), closingTagSep('/'), optionSep('='),
      config(GetConfigStore())
{
    ReadDefinitions("/TagDefinitions/");
    Reset();
    skipTag = false;
}

S_TagParser::S_TagParser(char tagStart_, char tagClose_, char closingTagSep_, char optionSep_)
    : complete(false), skipTag(false), tagStart(tagStart_), tagClose(tagClose_), closingTagSep(closingTagSep_),
      optionSep(optionSep_), config(nullptr)
{
}

char S_TagParser::FirstCharacter(const std::string& value)
{
    for (const char c : value)
        if (!IsWhiteSpace(c))
            return c;
    return '\0';
}

void S_TagParser::ReadDefinitions(const std::string& group)
{
    if (!config)
        return;
    tagStart = FirstCharacter(ReadConfigString(config, group, "TagStart", "<"));
    tagClose = FirstCharacter(ReadConfigString(config, group, "TagClose", ">"));
    closingTagSep = FirstCharacter(ReadConfigString(config, group, "ClosingTagSep", "/"));
    optionSep = FirstCharacter(ReadConfigString(config, group, "OptionSep", "="));
}

void S_TagParser::Reset()
{
    tagName.clear();
    tagBody.clear();
    tagOptions.clear();
    leadingText.clear();
    complete = false;
}

bool S_TagParser::Parse(std::string& buffer)
{
    const std::string closingPrefix{tagStart, closingTagSep};

    std::string::size_type i = buffer.find(tagStart);
    if (i == std::string::npos)
        return false;

    // A closing tag with no opening one: drop it and what stood ahead of it.
    if (buffer.find(closingPrefix) == i) {
        const std::string::size_type end = buffer.find(tagClose, i);
        if (end == std::string::npos)
            buffer.clear();
        else
            buffer.erase(0, end + 1);
        i = buffer.find(tagStart);
        if (i == std::string::npos)
            return false;
    }

    // An incomplete message that waited too long: look past its tag start.
    if (skipTag) {
        skipTag = false;
        i = buffer.find(tagStart, i + 1);
        if (i == std::string::npos)
            return false;
    }

    const std::string lower = Lower(buffer);
    Reset();
    leadingText = buffer.substr(0, i);

    const std::string::size_type k = buffer.find(tagClose, i);
    if (k == std::string::npos) {
        buffer.erase(0, i);
        return true;
    }

    std::string tag = buffer.substr(i + 1, k - i - 1);
    std::string::size_type first = 0;
    while (first < tag.size() && IsWhiteSpace(tag[first]))
        ++first;
    tag.erase(0, first);
    const std::string::size_type space = tag.find(' ');
    tagName = Lower(space == std::string::npos ? tag : tag.substr(0, space));
    tagOptions = space == std::string::npos ? std::string() : Lower(tag.substr(space + 1));

    const std::string closingTag = closingPrefix + tagName + tagClose;
    // The closing tag is looked for after the opening tag: one that stands
    // ahead of it (left over from a skipped message) closes nothing.
    const std::string::size_type m = lower.find(closingTag, k + 1);
    if (m == std::string::npos) {
        buffer.erase(0, i);
        return true;
    }
    const std::string::size_type e = lower.find(tagClose, m);
    tagBody = buffer.substr(k + 1, m - k - 1);
    buffer.erase(0, e + 1);
    complete = true;
    return true;
}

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
