#include "report/report_values.h"

#include "firmware/version.h"

std::string get_installed_version(const Adapter& adapter) { return adapter.firmware.fw_version.value_or(std::string()); }

std::string get_available_version(const Adapter& adapter) { return adapter.available_version; }

std::string get_fw_action(const Adapter& adapter) {
    return std::string(choose_fw_action(get_installed_version(adapter), adapter.available_version));
}
