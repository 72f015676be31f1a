#include "report/xml_text.h"

#include <cstdint>

#include "platform/files.h"
#include "safe_text.h"

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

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
