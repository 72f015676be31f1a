#include "safe_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(SafeText, ShowsControlsAndBrokenUtf8AsQuestionMarks) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text stays", "mt4099_pci_cr0 2.42.5000", "mt4099_pci_cr0 2.42.5000"},
        {"tab stays", "a\tb", "a\tb"},
        {"nothing", "", ""},
        {"ANSI escapes lose their ESC", "\x1b[2Jname\x1b[8m", "?[2Jname?[8m"},
        {"line ends and NUL", std::string("a\r\nb\0c", 6), "a??b?c"},
        {"DEL", "a\x7f", "a?"},
        {"C1 as a raw byte (CSI)", "\x9b" "2J", "?2J"},
        {"C1 encoded in UTF-8, one ? each", "\xc2\x80\xc2\x9b\xc2\x9f", "???"},
        {"first character past C1 stays", "\xc2\xa0", "\xc2\xa0"},
        {"UTF-8 of two to four bytes stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a legacy code page byte", "caf\xe9", "caf?"},
        {"cut sequence, one ? per byte", "\xe2\x82", "??"},
        {"overlong slash", "\xc0\xaf", "??"},
        {"encoded surrogate", "\xed\xa0\x80", "???"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
        // An ESC a lenient terminal would take from its overlong forms.
        {"overlong ESC of three bytes", "\xe0\x80\x9b[2J", "???[2J"},
        {"lead bytes F5 to F7", "\xf5\x80\x80\x80\xf6\xf7", "??????"},
        {"a bad last continuation byte", "\xe2\x82\x41", "??A"},
        // Format characters reorder or hide the text around them.
        {"right-to-left override", "a\xe2\x80\xae" "cba", "a?cba"},
        {"zero-width joiner and BOM", "\xe2\x80\x8d\xef\xbb\xbf", "??"},
        {"left-to-right isolate", "\xe2\x81\xa6x", "?x"},
        {"soft hyphen", "a\xc2\xad" "b", "a?b"},
        {"a tag character", "\xf3\xa0\x80\x81", "?"},
        {"next to a format character, text stays", "\xe2\x80\x90", "\xe2\x80\x90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = safe_text(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(shown.size(), c.text.size());
    }
}

TEST(SafeLines, KeepsTheLineFeedsBetweenSafeLines) {
    EXPECT_EQ(safe_lines("a_pci_cr0\x1b[2J\n"), "a_pci_cr0?[2J\n");
    EXPECT_EQ(safe_lines("one\rx\n\ntwo\x9b"), "one?x\n\ntwo?");
    EXPECT_EQ(safe_lines("\n"), "\n");
    EXPECT_EQ(safe_lines(""), "");
}
