// corvan's texts on a console and elsewhere.

#include "platform/console_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "test_support.h"

namespace {

// "Prüfung-Δ: é" in UTF-8: the Greek letter lies outside every Western code
// page, OEM ones included.
const std::string NON_ASCII = "Pr\xC3\xBC" "fung-\xCE\x94: \xC3\xA9";

}  // namespace

// A file (as a redirected console is) gets the bytes as they are, valid
// UTF-8 or not.
TEST(WriteText, AFileGetsTheBytesAsTheyAre) {
    const ScratchDir dir;
    const std::filesystem::path path = dir.path() / "out.txt";
    const std::string bytes = "plain, " + NON_ASCII + ", \xFF\xFE not UTF-8";
    std::FILE* stream = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    std::fputs("buffered first, ", stream);
    platform::write_text(stream, bytes);
    std::fclose(stream);
    EXPECT_EQ(read_file(path), "buffered first, " + bytes);
}

#if defined(_WIN32)

// What a console is given. Wine gives a program started without a display
// no console whose screen can be written or read (GetConsoleMode fails on
// its CONOUT$), so the console's side is shown here through the form the
// text takes, not on a screen.
TEST(WriteText, WhatAConsoleIsGiven) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::wstring> given;
    };
    const std::vector<Case> cases = {
        {"ASCII goes as it is", "Firmware flash successful!!", std::nullopt},
        {"UTF-8 beyond ASCII as its characters", NON_ASCII, L"Pr\u00FCfung-\u0394: \u00E9"},
        {"a character beyond the first plane", "\xF0\x9F\x94\xA7", L"\U0001F527"},
        {"bytes that are not UTF-8 as they came", "PSID \xFF\xFE", std::nullopt},
        {"a sequence cut short", "Pr\xC3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::console_form(c.text), c.given);
    }
}

#endif
