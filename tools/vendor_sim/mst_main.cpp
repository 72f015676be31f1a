// Simulated `mst.exe`: lists the adapters of the simulated server, in the
// Windows tools' form or (`form linux`) in the Linux tools' form.

#include <string>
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

// The Linux tools put a device's details under it, from this column on.
constexpr std::size_t DETAIL_COLUMN = 35;

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string padded(std::string text, std::size_t column)
{
    if (text.size() < column) {
        text.append(column - text.size(), ' ');
    }
    return text;
}

// A device of the Linux listing: its line, then its PCI address and chip
// revision beneath it. Devices of other kinds are listed by name alone.
void linux_device(vendor_sim::Output& output, const std::string& name, const std::string& address)
{
    using vendor_sim::Stream;
    const bool direct = holds(name, "pci_cr");
    if (!direct && !holds(name, "pciconf")) {
        output.line(Stream::out, name);
        return;
    }
    output.line(Stream::out, padded(name, DETAIL_COLUMN - 2) +
                                 (direct ? "- PCI direct access." : "- PCI configuration cycles access."));
    output.line(Stream::out, padded("", DETAIL_COLUMN) + "domain:bus:dev.fn=" + address +
                                 (direct ? " bar=0xf7d00000 size=0x100000"
                                         : " addr.reg=88 data.reg=92 cr_bar.gw_offset=-1"));
    output.line(Stream::out, padded("", DETAIL_COLUMN) + "Chip revision is: 01");
}

// "0000:NN:00.0", NN the adapter's place counted from 1, two hex digits.
std::string own_address(std::size_t index)
{
    constexpr std::string_view DIGITS = "0123456789abcdef";
    const std::size_t bus = (index + 1) % 256;
    return std::string("0000:") + DIGITS[bus / 16] + DIGITS[bus % 16] + ":00.0";
}

void linux_listing(vendor_sim::Output& output, const vendor_sim::Server& server)
{
    using vendor_sim::Stream;
    // Without the direct-access module no pci_cr device is listed.
    bool direct_module = false;
    for (const vendor_sim::Adapter& adapter : server.adapters) {
        direct_module = direct_module || holds(adapter.name, "pci_cr") || holds(adapter.also.value_or(""), "pci_cr");
    }
    output.line(Stream::out, "MST modules:");
    output.line(Stream::out, "------------");
    if (direct_module) {
        output.line(Stream::out, "    MST PCI module loaded");
    }
    output.line(Stream::out, "    MST PCI configuration module loaded");
    output.line(Stream::out, "");
    output.line(Stream::out, "MST devices:");
    output.line(Stream::out, "------------");
    for (const vendor_sim::StatusLine& line : server.status_lines) {
        if (!line.adapter) {
            output.line(Stream::out, line.text);
            continue;
        }
        const vendor_sim::Adapter& adapter = server.adapters[*line.adapter];
        const std::string address = adapter.pci.value_or(own_address(*line.adapter));
        linux_device(output, adapter.name, address);
        if (adapter.also) {
            linux_device(output, *adapter.also, address);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace vendor_sim;
    prepare_streams();
    const std::string_view name = called_name(argv[0], TOOL_NAME);
    append_journal(name, argc, argv);
    const Server server = load_server();
    Output output(server.faults, KNOB_NAME);

    if (argc != 2 || std::string_view(argv[1]) != "status") {
        output.line(Stream::err, "-E- Invalid arguments");
        output.line(Stream::err, "Usage: " + std::string(name) + " status");
        output.flush();
        return USAGE_STATUS;
    }

    read_input_if_asked(server.faults, KNOB_NAME);
    sleep_if_asked(server.faults, KNOB_NAME);
    output.noise(Stream::out);
    if (server.linux_forms) {
        linux_listing(output, server);
    } else {
        for (const std::string_view line : HEADER) {
            output.line(Stream::out, line);
        }
        for (const StatusLine& line : server.status_lines) {
            output.line(Stream::out, line.text);
        }
    }
    output.flush();
    kill_if_asked(server.faults, KNOB_NAME);
    linger_if_asked(server.faults, KNOB_NAME);
    leave_child_if_asked(server.faults, KNOB_NAME);
    return normal_status(server.faults, KNOB_NAME);
}
