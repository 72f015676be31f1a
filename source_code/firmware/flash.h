#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/matching.h"

struct MessageSink;
struct OptionFlags;
struct RunOutcome;
class VendorTools;

// Asks (reading the answer from `operator_input`) or decides whether to burn
// the image of `match` into `adapter` (the question follows opt_silent,
// opt_force, match.same and match.newer), burns it through `tools` and logs
// the burn's outcome. Notes in `outcome` a burn that succeeded
// (burn_succeeded) and an interrupt during the burn (interrupted: the run
// burns no further adapter); never clears either.
void flash_firmware(const MessageSink& output, const OptionFlags& options, std::FILE* operator_input,
                    VendorTools& tools, const Adapter& adapter, const FirmwareMatch& match, RunOutcome& outcome);

// Whether the operator is asked: only in a run that is neither silent nor
// forced, and then when the image has the installed version or is not newer.
bool flash_needs_question(bool silent, bool force, bool same_version_found, bool newer_available);

// How much of a silent burn's output the log takes: its last lines, no more
// than this many and no more bytes than this.
inline constexpr std::size_t BURN_OUTPUT_LOG_LINES = 100;
inline constexpr std::size_t BURN_OUTPUT_LOG_BYTES = 8 * 1024;

// A flash tool's output as the log shows it: a CR before a line feed
// dropped, then its last BURN_OUTPUT_LOG_LINES lines (a last line without a
// line feed counts, and gets one), of those the last BURN_OUTPUT_LOG_BYTES
// bytes, each line made safe to show (safe_text.h: control characters but
// tab, C1 among them, and bytes that are not UTF-8 shown as '?').
// Nothing for no output. The end says most about a burn that failed.
std::string burn_output_for_log(std::string_view output);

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
