/*
 * Turns a small part of Markdown into HTML and wraps the built-in runbook text in a page.
 * MarkdownToHtml reads line by line and keeps three pieces of state: the paragraph gathered so
 * far, whether a list is open and whether a fenced block is open. Each line that starts something
 * new first closes what was open. Inline handles the marks within a text, and what is not markup
 * passes through Escaped.
 */
#include "status/Runbooks.h"

#include "RunbooksText.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace {

std::string Escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// One line's inline marks: `code`, *emphasis*, [text](target) (the text
// alone: a runbook sends nobody elsewhere).
std::string Inline(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        // Code goes through Escaped and not Inline, so a '*' or '[' inside it stays as written.
        if (c == '`') {
            const size_t end = text.find('`', at + 1);
            if (end != std::string::npos) {
                out += "<code>" + Escaped(text.substr(at + 1, end - at - 1)) + "</code>";
                at = end + 1;
                continue;
            }
        } else if (c == '*' && at + 1 < text.size() && text[at + 1] != ' ') {
            const size_t end = text.find('*', at + 1);
            // An empty pair '**' is no emphasis; its stars are written as they are.
            if (end != std::string::npos && end > at + 1) {
                out += "<em>" + Inline(text.substr(at + 1, end - at - 1)) + "</em>";
                at = end + 1;
                continue;
            }
        } else if (c == '[') {
            const size_t close = text.find("](", at);
            const size_t end = close == std::string::npos ? close : text.find(')', close);
            if (end != std::string::npos) {
                out += Inline(text.substr(at + 1, close - at - 1));
                at = end + 1;
                continue;
            }
        }
        // Plain characters end up here, and so does an opening mark without its closing one.
        out += Escaped(std::string(1, c));
        ++at;
    }
    return out;
}

// 'Disk is full!' gives 'disk-is-full': letters and digits in lower case, spaces as hyphens, other
// punctuation dropped. Links to a heading depend on this form.
std::string Anchor(const std::string& heading)
{
    std::string id;
    for (const char c : heading)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-')
            id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c == ' ')
            id += '-';
    return id;
}

}  // namespace

std::string MarkdownToHtml(const std::string& markdown)
{
    std::string out, paragraph;
    bool inList = false, inCode = false;
    const auto endParagraph = [&] {
        if (!paragraph.empty())
            out += "<p>" + Inline(paragraph) + "</p>\n";
        paragraph.clear();
    };
    // The last item's </li> is written here, because an item stays open for lines that continue
    // it.
    const auto endList = [&] {
        if (inList)
            out += "</li></ul>\n";
        inList = false;
    };
    std::istringstream lines(markdown);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 3, "```") == 0) {
            endParagraph();
            endList();
            out += inCode ? "</pre>\n" : "<pre>";
            inCode = !inCode;
            continue;
        }
        // Tested before blank lines, headings and lists, so that '#' or '- ' inside a fenced block
        // stays text.
        if (inCode) {
            out += Escaped(line) + "\n";
            continue;
        }
        if (line.empty()) {
            endParagraph();
            endList();
            continue;
        }
        if (line[0] == '#') {
            endParagraph();
            endList();
            const size_t level = line.find_first_not_of('#');
            const std::string heading = line.substr(line.find_first_not_of(' ', level));
            // level counts the '#' signs: '##' becomes h1, any other number h2.
            const std::string tag = "h" + std::to_string(level == 2 ? 1 : 2);
            out += "<" + tag + " id=\"" + Anchor(heading) + "\">" + Inline(heading) + "</" + tag + ">\n";
            continue;
        }
        if (line.compare(0, 2, "- ") == 0) {
            endParagraph();
            out += inList ? "</li><li>" : "<ul><li>";
            inList = true;
            out += Inline(line.substr(2));
            continue;
        }
        if (inList) {  // a list item's next line
            out += " " + Inline(line.substr(line.find_first_not_of(' ')));
            continue;
        }
        // Lines are joined before Inline sees them, so a mark may open on one line and close on
        // the next.
        paragraph += (paragraph.empty() ? "" : " ") + line;
    }
    endParagraph();
    endList();
    // A fence still open at the end of the text is closed here, so the page's own tags don't land
    // inside it.
    if (inCode)
        out += "</pre>\n";
    return out;
}

const std::string& RunbooksHtml()
{
    static const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>kestrel: when an alert fires</title>\n</head>\n<body>\n" +
        MarkdownToHtml(runbooks::markdown) + "</body>\n</html>\n";
    return page;
}
