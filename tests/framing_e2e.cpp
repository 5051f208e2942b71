// Peers that try to break the tag protocol's framing: a device whose code
// would end its request and start another, a database application whose
// message is given up. The protocol has no escape, so kestrel refuses what
// would break it and routes nothing to a device that did not ask for it.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

namespace {

const std::string invalidShown = "\x1b%\x1b'00Invalid code\x1b'01\nPlease ask staff.";

class FramingTest : public QuietKestrelTest {};

}  // namespace

TEST_F(FramingTest, ACodeHoldingATagCharacterOrANulIsRefusedAndRealBarcodesPass)
{
    Start();
    auto db = Database();
    auto scanner = Device();
    auto victim = Device();
    const std::string attacks[] = {
        "</data><bc>SHOP CLOSES NOW - LEAVE</bc>",
        "x</request><request id=" + victim->Id() + " type=VX310>5000112637922",
        "4006381333931>",
        std::string("40063\0" "81333931", 14),
    };
    for (const std::string& code : attacks) {
        SCOPED_TRACE(code);
        const size_t from = scanner->Display().size();
        scanner->Scan(code + "\r");
        EXPECT_TRUE(scanner->WaitForDisplay(invalidShown, 5000, from));
    }
    // Real barcodes pass unchanged: EAN-13, UPC-A, EAN-8, Code 128 with its
    // punctuation and every other byte but the tag characters and NUL.
    std::string high;
    for (int c = 0x80; c <= 0xff; ++c)
        high += static_cast<char>(c);
    const std::string barcodes[] = {"4006381333931", "036000291452", "96385074", "ABC-12/3.4+5%$ :;=?@[]^_`{|}~!\"#&'()*,",
                                    "\x01\x1d" "0109501101530003" "\x1d" "17140704", high};
    for (const std::string& code : barcodes)
        scanner->Scan(code + "\r");
    const size_t count = sizeof barcodes / sizeof *barcodes;
    ASSERT_TRUE(db->WaitForRequests(count));
    const auto requests = db->Requests();
    ASSERT_EQ(requests.size(), count) << db->Received();
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(requests[i].id, scanner->Id());
        EXPECT_EQ(requests[i].code, barcodes[i]);
    }
    EXPECT_EQ(victim->Display(), "");
    // Logged once for the device, however many codes it sent.
    EXPECT_EQ(CountOf(run->Log(), "PC_Device " + scanner->Id() + ": a code holding a tag character or a NUL byte is refused"),
              1u) << run->Log();
}

TEST_F(FramingTest, WithOtherTagCharactersBothTheirsAndTheRequestsOwnAreRefusedAndTheTextIsTheShops)
{
    Start({{"TagDefinitions", {{"TagStart", "{"}, {"TagClose", "}"}}}, {"Socket", {{"InvalidCodeText", "<ESC>no!"}}}});
    auto db = Database();
    auto scanner = Device();
    auto victim = Device();
    // The request is written with < and > whatever the answers are read
    // with: a code that closes it and opens one for another device is refused,
    // as is one holding the configured characters.
    const std::string attacks[] = {"1</request><request id=" + victim->Id() + " type=VX310>4006381333931", "12{34",
                                   "56}", "<5", "6>"};
    for (const std::string& code : attacks) {
        SCOPED_TRACE(code);
        const size_t from = scanner->Display().size();
        scanner->Scan(code + "\r");
        EXPECT_TRUE(scanner->WaitForDisplay("\x1bno!", 5000, from));
    }
    scanner->Scan("[7]\r");
    ASSERT_TRUE(db->WaitForRequests(1));
    const auto requests = db->Requests();
    ASSERT_EQ(requests.size(), 1u) << db->Received();
    EXPECT_EQ(requests[0].code, "[7]");
    EXPECT_EQ(requests[0].id, scanner->Id());
    EXPECT_EQ(victim->Display(), "");
}

TEST_F(FramingTest, AMessageGivenUpForItsSizeGoesToTheDeviceItNames)
{
    Start();
    auto db = Database();
    auto named = Device();
    auto current = Device();
    current->Scan("1\r");  // the latest to scan: the current device
    ASSERT_TRUE(db->WaitForRequests(1));
    // More than the link holds for one message: given up at its bound.
    const std::string body(9 << 20, 'v');
    db->Send("<data id=" + named->Id() + ">" + body + "</data>");
    db->Send("<data id=" + current->Id() + ">mine</data>");
    ASSERT_TRUE(current->WaitForDisplay("mine", 30000));
    ASSERT_TRUE(run->WaitForLog("gave up an incomplete message of "));
    EXPECT_NE(run->Log().find("its text goes to " + named->Id()), std::string::npos) << run->Log();
    EXPECT_EQ(current->Display(), "mine");
    // The named device gets the text as far as it was given up (at the
    // link's bound of 8 MiB), in order; what follows it up to its closing tag
    // goes there too or is dropped with the closing tag, never elsewhere.
    const std::string expected = "<data id=" + named->Id() + ">" + body;
    ASSERT_TRUE(named->WaitForDisplaySize(8 << 20, 30000)) << named->Display().size();
    const std::string shown = named->Display();
    EXPECT_TRUE(expected.compare(0, shown.size(), shown) == 0) << shown.size() << " bytes, not all of them the text";
}
