#include "report/xml_text.h"

#include <cstdint>

#include "platform/files.h"

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when
// there is none.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool xml_can_hold(std::string_view character) {
    if (character.size() == 1) {
        const auto c = static_cast<unsigned char>(character[0]);
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
    }
    // U+FFFE and U+FFFF.
    return !(character == "\xEF\xBF\xBE" || character == "\xEF\xBF\xBF");
}

// Appends well-formed UTF-8 with the characters XML cannot hold replaced.
void append_checked(std::string& out, std::string_view utf8) {
    while (!utf8.empty()) {
        std::size_t length = utf8_sequence_length(utf8);
        if (length == 0) {
            // A decoder that gave something other than UTF-8.
            out.append(REPLACEMENT_CHARACTER);
            length = 1;
        } else if (xml_can_hold(utf8.substr(0, length))) {
            out.append(utf8.substr(0, length));
        } else {
            out.append(REPLACEMENT_CHARACTER);
        }
        utf8.remove_prefix(length);
    }
}

}  // namespace

std::string xml_text(std::string_view text, LegacyDecoder decode) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t valid = 0;
        for (std::size_t length = 0; valid < text.size() && (length = utf8_sequence_length(text.substr(valid))) != 0;) {
            valid += length;
        }
        append_checked(out, text.substr(0, valid));
        text.remove_prefix(valid);
        std::size_t invalid = 0;
        while (invalid < text.size() && utf8_sequence_length(text.substr(invalid)) == 0) {
            ++invalid;
        }
        if (invalid != 0) {
            append_checked(out, decode(text.substr(0, invalid)));
            text.remove_prefix(invalid);
        }
    }
    return out;
}

std::string xml_text(std::string_view text) { return xml_text(text, platform::legacy_text_to_utf8); }
