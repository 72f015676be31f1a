#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Asks or decides whether to burn `image_name` into adapter `adapter_index`
// and burns it. Returns 1 only when the burn ran and the tool ended with
// status 0.
int flash_firmware(int adapter_index, const std::string& image_name);

// Whether the operator is asked: only in a run that is neither silent nor
// forced, and then when the image has the installed version or is not newer.
bool flash_needs_question(std::int32_t silent, std::int32_t force, std::int32_t same_version_found,
                          std::int32_t newer_available);

enum class Answer { Yes, No, Wrong };

// Reads the operator's line (one trailing line feed removed): exactly y or Y
// burns, n or N declines, anything else is wrong.
Answer classify_answer(std::string_view line);
