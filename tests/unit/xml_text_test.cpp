#include "report/xml_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"

namespace {

// Every byte as the code point of the same number, so the cases do not
// depend on the system's code page.
std::string latin1(std::string_view bytes) {
    std::string out;
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        if (b < 0x80) {
            out.push_back(byte);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string not_utf8(std::string_view) { return "\xFF"; }
std::string control(std::string_view) { return "\x1B"; }

const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(XmlText, KeepsUtf8DecodesTheRestAndReplacesWhatXmlCannotHold) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", "mt4099_pci_cr0", "mt4099_pci_cr0"},
        {"empty", "", ""},
        {"UTF-8 of two to four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a legacy byte", "caf\xE9", "caf\xC3\xA9"},
        {"a run of legacy bytes between UTF-8", "\xE9\xE8-\xC3\xA9", "\xC3\xA9\xC3\xA8-\xC3\xA9"},
        {"tab, line feed, carriage return and DEL stay", "a\tb\nc\rd\x7F", "a\tb\nc\rd\x7F"},
        {"C0 controls", std::string("a\x01\x1B\x1F\0b", 6), "a" + FFFD + FFFD + FFFD + FFFD + "b"},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", FFFD + FFFD},
        {"U+FFFD itself stays", FFFD, FFFD},
        {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"encoded surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"cut sequence at the end", "x\xE2\x82", "x\xC3\xA2\xC2\x82"},
        {"stray continuation byte", "\x80x", "\xC2\x80x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xml_text(c.in, latin1), c.out) << c.name;
    }
}

TEST(XmlText, WhatTheDecoderGivesIsCheckedToo) {
    EXPECT_EQ(xml_text("a\xE9", not_utf8), "a" + FFFD);
    EXPECT_EQ(xml_text("a\xE9", control), "a" + FFFD);
}

// The system's code page on Windows; the same page on every other system.
TEST(LegacyText, IsWindows1252) {
    EXPECT_EQ(platform::legacy_text_to_utf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(platform::legacy_text_to_utf8("\x80\x9F"), "\xE2\x82\xAC\xC5\xB8");
    EXPECT_EQ(xml_text("\x96"), "\xE2\x80\x93");
}
