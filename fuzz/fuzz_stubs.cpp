// The one record of a run is defined beside main in corvan; the fuzz targets
// have their own main (libFuzzer's), so they define it here. It stays in its
// zero state: no log stream, nothing logged.
#include "program_state.h"

ProgramState program_state;
