/*
 * Checks strip_escape_sequences against a table of input and expected output pairs, with one
 * parameterised test per row. The rows cover plain text, CSI, OSC, DCS and short escape forms,
 * their eight-bit C1 spellings written as two-byte UTF-8, other control bytes, and valid and
 * invalid UTF-8. They also cover escape strings that are never ended, whose hidden span stops at
 * kEscapeStringCap bytes or, for OSC, at its line feed.
 */
#include "tools/process/strip_escapes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::tools::process {
namespace {

// name becomes the test name; input and expected are std::string so a row can hold a NUL byte or a
// computed length.
struct StripCase {
  const char* name;
  std::string input;
  std::string expected;
};

class StripEscapes : public ::testing::TestWithParam<StripCase> {};

// Line feeds survive, while carriage returns, tabs, bell, backspace, DEL and NUL are dropped, as
// the rows show.
TEST_P(StripEscapes, KeepsTextAndLineFeedsOnly) {
  EXPECT_EQ(strip_escape_sequences(GetParam().input), GetParam().expected);
}

// Literals are split after hex escapes so a following letter such as c is not read as another hex
// digit. The control-character row passes length 11 so its NUL is kept. In the cap rows the cap
// counts bytes after the two-byte introducer: in CapInsideACharacterResumesAtTheNext, cap-1
// letters plus the first byte of the first é reach the cap mid-character, so that whole é is
// hidden and output resumes at the second.
const StripCase kStripCases[] = {
    {"PlainText", "hello\nworld\n", "hello\nworld\n"},
    {"Colours", "\x1b[1;31merror\x1b[0m: x", "error: x"},
    {"PrivateModeAndIntermediates", "\x1b[?25l\x1b[2 qA\x1b[?25h", "A"},
    {"CarriageReturnProgressEndsSideBySide", "10%\r50%\r100%\n", "10%50%100%\n"},
    {"TabsAndOtherControls",
     std::string("a\tb\x07"
                 "c\x08"
                 "d\x7f"
                 "e\x00"
                 "f",
                 11),
     "abcdef"},
    {"OscTitleEndedByBel", "\x1b]0;title\x07text", "text"},
    {"OscHyperlinkEndedBySt", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
    {"DcsString", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
    {"CharsetAndShortForms",
     "\x1b(Ba\x1b"
     "7b\x1b"
     "8c\x1b=",
     "abc"},
    {"EightBitCsiAndOsc",
     "\xc2\x9b"
     "31mred\xc2\x9d"
     "0;t\xc2\x9c"
     "!",
     "red!"},
    {"OtherC1Dropped",
     "a\xc2\x85"
     "b",
     "ab"},
    {"Utf8Kept", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
    {"InvalidBytesPassThrough",
     "a\xff\xc2"
     "b",
     "a\xff\xc2"
     "b"},
    {"CsiCutByTheEnd", "ok\x1b[31", "ok"},
    // An escape string that is never ended hides at most its line (OSC) or the cap.
    {"UnterminatedOscEndsAtItsLine", "ok\x1b]0;never ends\nmore", "ok\nmore"},
    {"UnterminatedOscAtTheEnd", "ok\x1b]0;never ends", "ok"},
    {"UnterminatedOscLongerThanTheCap", "\x1b]" + std::string(kEscapeStringCap, 'a') + "shown", "shown"},
    {"UnterminatedDcsCrossesLinesUpToTheCap", "\x1bP" + std::string(kEscapeStringCap - 2, 'q') + "\nqshown\nmore",
     "shown\nmore"},
    {"EightBitOscCapped", "\xc2\x9d" + std::string(kEscapeStringCap, 'a') + "shown", "shown"},
    {"CapInsideACharacterResumesAtTheNext", "\x1bX" + std::string(kEscapeStringCap - 1, 'a') + "\xc3\xa9\xc3\xa9!",
     "\xc3\xa9!"},
    {"LoneEscapeAtTheEnd", "ok\x1b", "ok"},
    {"CsiBrokenByAControlCharacter", "\x1b[3\nx", "\nx"},
};

// The row name is used as the test name, so each must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StripEscapes, ::testing::ValuesIn(kStripCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::tools::process
