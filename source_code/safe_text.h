#pragma once
// Text the vendor tools printed, made safe to show: the one rule for every
// line of the log and the console built from tool output (adapter names,
// PSIDs, versions, the burn's output), so that no tool can move a cursor,
// clear or hide a terminal that shows the log, or cut a line in two.

#include <cstddef>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when
// there is none (an empty text, a stray continuation byte, a cut or overlong
// sequence, an encoded surrogate, a value past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text);

// `text` with every control character but tab (C0, DEL, and C1 whether as
// a raw byte or encoded in UTF-8), every format character (Unicode category
// Cf: bidi overrides, zero-width joiners, the BOM) and every byte that is
// not part of well-formed UTF-8 shown as "?", one "?" each; the rest stays as it is. The
// result is never longer than `text`. A line feed is a control character
// too: text of several lines goes through safe_lines.
std::string safe_text(std::string_view text);

// Each line of `text` as safe_text shows it, the line feeds that end them
// kept (a last line without one gets none).
std::string safe_lines(std::string_view text);
