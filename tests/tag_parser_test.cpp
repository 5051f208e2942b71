/*
 * Checks S_TagParser with a table of cases, fed to it piece by piece as a stream would arrive.
 * Each case gets a parser and an empty buffer of its own; its steps append bytes and call Parse,
 * so what one step leaves in the buffer is the input of the next. The buffer is compared after
 * every call, the tag's details only when one was found. A second test covers taking a tag
 * character from a setting.
 */
#include "db/TagParser.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// One call of Parse after appending bytes to the buffer.
struct Step {
    std::string append;
    bool skip;
    bool found;
    // False for a tag whose end has not come yet; the body is then not compared.
    bool complete;
    std::string name;
    std::string body;
    std::string leading;
    std::string rest;  // the buffer afterwards
    // Option names to ask for and the values expected; an empty value is expected for an option
    // that is absent.
    std::vector<std::pair<std::string, std::string>> options;
};

struct Case {
    const char* title;
    std::vector<Step> steps;
    char tagStart = '<';
    char tagClose = '>';
};

}  // namespace

TEST(TagParserTest, EdgeCases)
{
    // In "cut opening tag", "xy<dat" gives the leading text "xy" and leaves "<dat"; a second Parse
    // finds the cut tag again, now without leading text. An incomplete tag stays in the buffer
    // whole, so "<data id=1>12" followed by "3</data>" gives the body "123". The case of unchanged
    // bytes passes its length, 6 + 5 + 7 = 18, because the literal holds a NUL at which a plain
    // conversion would stop.
    const Case cases[] = {
        {"complete", {{"<data id=12>4.99</data>", false, true, true, "data", "4.99", "", "", {{"id", "12"}, {"ID", "12"}, {"type", ""}}}}},
        {"leading text and rest", {{"ab<data>x</data>rest", false, true, true, "data", "x", "ab", "rest", {}}}},
        {"case", {{"<DATA ID=AB>Xy</Data>", false, true, true, "data", "Xy", "", "", {{"id", "ab"}}}}},
        {"incomplete then completed",
         {{"<data id=1>12", false, true, false, "data", "", "", "<data id=1>12", {}},
          {"3</data>", false, true, true, "data", "123", "", "", {{"id", "1"}}}}},
        {"cut opening tag",
         {{"xy<dat", false, true, false, "", "", "xy", "<dat", {}},
          {"", false, true, false, "", "", "", "<dat", {}}}},
        {"no tag", {{"hello", false, false, false, "", "", "", "hello", {}}}},
        {"stray closing tag", {{"zz</data>", false, false, false, "", "", "", "", {}}}},
        {"stray closing tag, then a message", {{"zz</data><bc>hi</bc>", false, true, true, "bc", "hi", "", "", {}}}},
        {"stray closing tag without end", {{"zz</dat", false, false, false, "", "", "", "", {}}}},
        {"'>' ahead of the tag", {{"a>b<data>c</data>", false, true, true, "data", "c", "a>b", "", {}}}},
        {"skip with nothing after", {{"<data id=1>a", true, false, false, "", "", "", "<data id=1>a", {}}}},
        {"skip to the next tag",
         {{"<data id=1>a<bc>b</bc>", true, true, true, "bc", "b", "<data id=1>a", "", {{"id", ""}}}}},
        {"two spaces", {{"<data  id=7 type=x>z</data>", false, true, true, "data", "z", "", "", {{"id", "7"}, {"type", "x"}}}}},
        {"plain substring search", {{"<data xid=5 id=7>z</data>", false, true, true, "data", "z", "", "", {{"id", "5"}}}}},
        {"quotes are part of the value", {{"<data id=\"7\">z</data>", false, true, true, "data", "z", "", "", {{"id", "\"7\""}}}}},
        {"space after '='", {{"<data id= 7>z</data>", false, true, true, "data", "z", "", "", {{"id", ""}}}}},
        {"tab does not end the name",
         {{"<data\tid=1>x</data>", false, true, false, "data\tid=1", "", "", "<data\tid=1>x</data>", {}}}},
        {"leading white space in the tag", {{"< data>x</data>", false, true, true, "data", "x", "", "", {}}}},
        {"nested same-name tags",
         {{"<data><data>x</data></data>", false, true, true, "data", "<data>x", "", "</data>", {}},
          {"", false, false, false, "", "", "", "", {}}}},
        {"empty body", {{"<data></data>", false, true, true, "data", "", "", "", {}}}},
        {"bytes pass unchanged",
         {{std::string("<data>\x1b%\xff\0\xe9</data>", 18), false, true, true, "data", std::string("\x1b%\xff\0\xe9", 5), "", "", {}}}},
        {"other tag characters", {{"[data]x[/data]", false, true, true, "data", "x", "", "", {}}}, '[', ']'},
        {"NUL tag start finds nothing", {{"<data>x</data>", false, false, false, "", "", "", "<data>x</data>", {}}}, '\0', '>'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        S_TagParser parser(c.tagStart, c.tagClose, '/', '=');
        std::string buffer;
        for (const Step& step : c.steps) {
            buffer += step.append;
            parser.SetSkipTag(step.skip);
            // Fatal, unlike the checks below: a wrong result ends the whole test, the cases after
            // it included, since later steps build on this one's buffer.
            ASSERT_EQ(parser.Parse(buffer), step.found);
            EXPECT_EQ(buffer, step.rest);
            if (!step.found)
                continue;
            EXPECT_EQ(parser.IsComplete(), step.complete);
            EXPECT_EQ(parser.GetName(), step.name);
            EXPECT_EQ(parser.GetLeadingText(), step.leading);
            if (step.complete) {
                EXPECT_EQ(parser.GetBody(), step.body);
            }
            for (const auto& option : step.options)
                EXPECT_EQ(parser.GetOption(option.first), option.second) << option.first;
        }
    }
}

TEST(TagParserTest, FirstCharacterOfASetting)
{
    // White space before the character is passed over. A setting with nothing else gives NUL, and
    // with that as the tag start the last case above finds no tag.
    EXPECT_EQ(S_TagParser::FirstCharacter(" {"), '{');
    EXPECT_EQ(S_TagParser::FirstCharacter("[]"), '[');
    EXPECT_EQ(S_TagParser::FirstCharacter(""), '\0');
    EXPECT_EQ(S_TagParser::FirstCharacter(" \t "), '\0');
}
