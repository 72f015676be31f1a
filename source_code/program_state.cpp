#include "program_state.h"

#include "firmware/catalogue.h"

void reset_program_state(ProgramState& state) {
    std::FILE* const log_file = state.log_file;
    state = ProgramState{};
    state.image_files = &IMAGE_FILES;
    state.default_discovery_path = CORVAN_DEFAULT_REPORT_PATH;
    state.log_file = log_file;
    state.operator_input = stdin;
}
