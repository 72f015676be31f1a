#pragma once

struct ProgramState;

// Runs "mst.exe status" and keeps every line holding "pci_cr" (whole, line
// feed included) as the name of a new entry of state.adapters, at
// most MAX_ADAPTERS of them; prints the adapters numbered from 1. Returns 1 when at least one
// adapter was found, 0 otherwise.
int enumerate_adapters(ProgramState& state);
