#pragma once
// The values of an adapter's fw_item in the discovery report, from what the
// run learnt of the adapter.

#include <string>

#include "adapter.h"

// The installed version, or the empty text when the adapter gave none.
std::string get_installed_version(const Adapter& adapter);

// The version of the image last matched to the adapter; empty until one is.
std::string get_available_version(const Adapter& adapter);

// The action word (firmware/version.h, choose_fw_action) for the installed
// version against the available one: "nothing" while no image matched.
std::string get_fw_action(const Adapter& adapter);
