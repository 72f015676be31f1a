// Simulated `mst.exe`: lists the adapters of the simulated server.

#include <string_view>

#include "sim_server.h"

namespace {

constexpr std::string_view TOOL_NAME = "mst.exe";
constexpr std::string_view KNOB_NAME = "mst";
constexpr int USAGE_STATUS = 2;

// Device lines are told apart by their "pci_cr" part, so the header must
// never contain it.
constexpr std::string_view HEADER[] = {
    "MST modules:",
    "------------",
    "    MST PCI module loaded",
    "    MST PCI configuration module loaded",
    "",
    "MST devices:",
    "------------",
};

}  // namespace

int main(int argc, char** argv)
{
    using namespace vendor_sim;
    prepare_streams();
    append_journal(TOOL_NAME, argc, argv);
    const Server server = load_server();
    Output output(server.faults, KNOB_NAME);

    if (argc != 2 || std::string_view(argv[1]) != "status") {
        output.line(Stream::err, "-E- Invalid arguments");
        output.line(Stream::err, "Usage: mst.exe status");
        output.flush();
        return USAGE_STATUS;
    }

    read_input_if_asked(server.faults, KNOB_NAME);
    sleep_if_asked(server.faults, KNOB_NAME);
    output.noise(Stream::out);
    for (const std::string_view line : HEADER) {
        output.line(Stream::out, line);
    }
    for (const std::string& line : server.status_lines) {
        output.line(Stream::out, line);
    }
    output.flush();
    kill_if_asked(server.faults, KNOB_NAME);
    linger_if_asked(server.faults, KNOB_NAME);
    leave_child_if_asked(server.faults, KNOB_NAME);
    return normal_status(server.faults, KNOB_NAME);
}
