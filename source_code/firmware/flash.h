#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/matching.h"

struct ProgramState;

// Asks or decides whether to burn the image of `match` into `adapter` (the
// question follows match.same and match.newer) and burns it through
// state.vendor_tools, logging the burn's outcome. Returns 1 only
// when the burn ran and the tool ended with status 0.
int flash_firmware(ProgramState& state, const Adapter& adapter, const FirmwareMatch& match);

// Whether the operator is asked: only in a run that is neither silent nor
// forced, and then when the image has the installed version or is not newer.
bool flash_needs_question(std::int32_t silent, std::int32_t force, std::int32_t same_version_found,
                          std::int32_t newer_available);

enum class Answer { Yes, No, Wrong };

// Reads the operator's line (one trailing line feed removed): exactly y or Y
// burns, n or N declines, anything else is wrong.
Answer classify_answer(std::string_view line);

// One line typed at the question: its first MAX_TEXT_LENGTH characters (the
// line feed included when it is among them), and whether they are the whole
// line and free of NUL. Only a whole line can be an answer.
struct AnswerLine {
    std::string text;
    bool whole = true;
};

// Reads `input` up to and including the next line feed, however far it is.
// Nothing when the input ends (or fails) before a character was read; a last
// line without a line feed is a line.
std::optional<AnswerLine> read_answer_line(std::FILE* input);
