// S_TagParser: finds the database application's tagged messages in a
// receive buffer that grows as bytes arrive.
//
// A message is an opening tag, a body and its closing tag, e.g.
// '<data id=12>4.99</data>'. Parse takes at most one whole message out of
// the buffer per call and keeps what stood ahead of it as leading text. A
// pure value class, used by one thread; it never fails on any input.
#pragma once

#include <string>

class wxConfigBase;

class S_TagParser {
public:
    // The four tag characters come from "/TagDefinitions/" of the process-wide store.
    S_TagParser();
    // The four tag characters given directly (for tests and tools).
    S_TagParser(char tagStart, char tagClose, char closingTagSep, char optionSep);

    void ReadDefinitions(const std::string& group);

    // False when the buffer holds no tag start. True when it does; then
    // IsComplete tells whether a whole message was taken out of the buffer.
    bool Parse(std::string& buffer);
    void Reset();

    // The value of option key in the last message ('id' of '<data id=12>'), or empty.
    std::string GetOption(const std::string& key) const;
    std::string GetName() const { return tagName; }
    std::string GetBody() const { return tagBody; }
    std::string GetLeadingText() const { return leadingText; }
    bool IsComplete() const { return complete; }
    void SetSkipTag(bool skip) { skipTag = skip; }

    // The first character of a setting after leading white space; NUL when none.
    static char FirstCharacter(const std::string& value);

private:
    std::string tagName;
    std::string tagBody;
    std::string tagOptions;
    std::string leadingText;
    bool complete;
    bool skipTag;
    char tagStart;
    char tagClose;
    char closingTagSep;
    char optionSep;
    wxConfigBase* config;  // not owned
};
