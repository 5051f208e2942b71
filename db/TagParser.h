// S_TagParser: finds the database application's tagged messages in a
// receive buffer that grows as bytes arrive.
//
// A message is an opening tag, a body and its closing tag, e.g.
// '<data id=12>4.99</data>'. Parse takes at most one whole message out of
// the buffer per call and keeps what stood ahead of it as leading text. A
// pure value class, used by one thread; it never fails on any input.
//
// Linear by construction: while a message is incomplete the parser remembers
// how far it has looked for the end of its opening tag and for its closing
// tag, so each byte of a message that arrives in many pieces is examined a
// bounded number of times. That memory holds as long as the owner only
// appends to the buffer between calls.
#pragma once

#include "base/Settings.h"

#include <cstddef>
#include <string>

class S_TagParser {
public:
    // The designed tag characters: < > / =.
    S_TagParser();
    // The four tag characters of "[TagDefinitions]": the first character of
    // each that is not a blank (none: NUL, which never starts a tag).
    explicit S_TagParser(const TagSettings& tags);
    // The four tag characters given directly (for tests and tools).
    S_TagParser(char tagStart, char tagClose, char closingTagSep, char optionSep);


    // False when the buffer holds no tag start. True when it does; then
    // IsComplete tells whether a whole message was taken out of the buffer.
    // Closing tags that stand first with no opening tag are dropped, however
    // many there are.
    bool Parse(std::string& buffer);
    void Reset();
    // Back to the state of a new parser: the skip flag and what is known of
    // an incomplete message are forgotten too (a new connection).
    void Restart();

    // The value of option key in the last message ('id' of '<data id=12>'), or empty.
    std::string GetOption(const std::string& key) const;
    std::string GetName() const { return tagName; }
    std::string GetBody() const { return tagBody; }
    std::string GetLeadingText() const { return leadingText; }
    bool IsComplete() const { return complete; }
    // The next Parse looks past the tag start of the message at the front of
    // the buffer; the flag lasts for that one call only.
    void SetSkipTag(bool skip) { skipTag = skip; }

    // The first character of a setting after leading white space; NUL when none.
    static char FirstCharacter(const std::string& value);

private:
    // Case-blind search for closingTag from position from; on failure, where
    // a later search may start.
    std::string::size_type FindClosingTag(const std::string& buffer, std::string::size_type from,
                                          std::string::size_type& resume) const;
    void ForgetPending();
    // Parse's steps. Where the next message starts, after dropping closing
    // tags that open nothing and, with skip, the tag start of the message
    // that waited too long; npos when no message starts.
    std::string::size_type MessageStart(std::string& buffer, bool skip);
    // The opening tag at the buffer's front (name and options); false while
    // it has not arrived whole.
    bool TakeOpeningTag(const std::string& buffer);
    // The body up to its closing tag, taken out of the buffer with the
    // whole message; false while the closing tag has not arrived.
    bool TakeBody(std::string& buffer);

    std::string tagName;
    std::string tagBody;
    std::string tagOptions;
    std::string leadingText;
    bool complete;
    bool skipTag;
    char tagStart;
    char tagClose;
    char closingTagSep;
    [[maybe_unused]] char optionSep;  // kept as configured; options are always name=value

    // The incomplete message at the front of the buffer after the last call.
    bool pending = false;
    size_t pendingSize = 0;       // buffer size when it was last looked at
    size_t openEnd = std::string::npos;  // its opening tag's close, once found
    size_t openScanFrom = 0;      // where the search for that close goes on
    size_t closeScanFrom = 0;     // where the search for the closing tag goes on
    std::string pendingName;
    std::string pendingOptions;
    std::string closingTag;
};
