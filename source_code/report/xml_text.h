#pragma once
// Texts from outside (whatever the vendor tools printed) made fit to stand
// in an XML document.

#include <string>
#include <string_view>

// Turns bytes that are not UTF-8 into UTF-8 text.
using LegacyDecoder = std::string (*)(std::string_view bytes);

// `text` as a valid XML 1.0 character sequence in UTF-8, so that a report is
// written whatever the tools printed:
// - well-formed UTF-8 is kept as it is;
// - every run of bytes that is not (a stray continuation byte, a cut or
//   overlong sequence, an encoded surrogate, a value past U+10FFFF) is
//   handed to `decode` (by default the system's legacy code page, see
//   platform/files.h);
// - a character XML 1.0 cannot hold (C0 controls other than tab, LF and CR;
//   U+FFFE, U+FFFF) becomes U+FFFD, whichever way it arrived.
std::string xml_text(std::string_view text, LegacyDecoder decode);
std::string xml_text(std::string_view text);
