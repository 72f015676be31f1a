// The one record of a run is defined beside main in corvan; a fuzz target
// that links code reading it has libFuzzer's main instead, so it gets the
// record here. It stays in its zero state: no log stream, nothing logged.
#include "program_state.h"

ProgramState program_state;
