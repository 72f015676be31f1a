#include "safe_text.h"

namespace {

// C0 but tab, DEL, and C1 (U+0080 to U+009F: 0xC2 then 0x80 to 0x9F).
bool is_control(std::string_view character) {
    if (character.size() == 1) {
        const auto c = static_cast<unsigned char>(character[0]);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    }
    return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
           static_cast<unsigned char>(character[1]) < 0xA0;
}

// The code point of a well-formed sequence of two to four bytes.
char32_t code_point(std::string_view character) {
    const auto byte = [&character](std::size_t i) { return static_cast<unsigned char>(character[i]); };
    char32_t value = byte(0) & (character.size() == 2 ? 0x1F : character.size() == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < character.size(); ++i) {
        value = (value << 6) | (byte(i) & 0x3F);
    }
    return value;
}

// Unicode's format characters (general category Cf: bidi marks, embeddings,
// overrides and isolates, zero-width joiners, the BOM, invisible operators,
// tag characters): invisible, yet they reorder or hide what a terminal or an
// editor shows of the text around them.
bool is_format(char32_t c) {
    constexpr struct {
        char32_t first;
        char32_t last;
    } FORMAT[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& range : FORMAT) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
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

std::string safe_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            shown.push_back('?');
            text.remove_prefix(1);
            continue;
        }
        const std::string_view character = text.substr(0, length);
        if (is_control(character) || (length > 1 && is_format(code_point(character)))) {
            shown.push_back('?');
        } else {
            shown.append(character);
        }
        text.remove_prefix(length);
    }
    return shown;
}

std::string safe_lines(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string_view::npos) {
            shown.append(safe_text(text));
            break;
        }
        shown.append(safe_text(text.substr(0, line_end))).push_back('\n');
        text.remove_prefix(line_end + 1);
    }
    return shown;
}
