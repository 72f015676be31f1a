// Simulated `ravuvido.exe`: queries adapters and image files and burns
// images onto adapters of the simulated server. Its arguments and output
// are the same in the Linux tools' forms.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_server.h"

namespace {

using namespace vendor_sim;

constexpr std::string_view TOOL_NAME = "ravuvido.exe";
constexpr std::string_view QUERY_KNOB = "query";
constexpr std::string_view BURN_KNOB = "burn";
constexpr int FAILURE_STATUS = 1;
constexpr int USAGE_STATUS = 2;

struct Request {
    enum class Kind { query_device, query_image, burn };
    Kind kind = Kind::query_device;
    std::string device;
    std::string image;
};

// Only the exact argument forms the real tool is driven with are accepted,
// so a caller that builds a command line wrongly fails loudly.
std::optional<Request> parse_arguments(int argc, char** argv)
{
    const std::vector<std::string_view> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[2] == "q" && (a[0] == "-d" || a[0] == "-i")) {
        Request request;
        if (a[0] == "-d") {
            request.device = a[1];
        } else {
            request.kind = Request::Kind::query_image;
            request.image = a[1];
        }
        return request;
    }
    const bool interactive = a.size() == 6 && a[2] == "-y";
    const bool silent = a.size() == 7 && a[2] == "-s" && a[3] == "-y";
    if ((interactive || silent) && a[0] == "-d" && a[a.size() - 3] == "-i" && a.back() == "b") {
        Request request;
        request.kind = Request::Kind::burn;
        request.device = a[1];
        request.image = a[a.size() - 2];
        return request;
    }
    return std::nullopt;
}

void property_line(Output& output, Stream stream, std::string_view key, std::string_view value)
{
    std::string text(key);
    text += ':';
    if (text.size() < VALUE_COLUMN) {
        text.append(VALUE_COLUMN - text.size(), ' ');
    }
    text += value;
    output.line(stream, text);
}

std::optional<unsigned> number_below(std::string_view text, unsigned limit)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value >= limit) {
        return std::nullopt;
    }
    return value;
}

void append_two_digits(std::string& text, unsigned value)
{
    text += static_cast<char>('0' + value / 10);
    text += static_cast<char>('0' + value % 10);
}

// "2.42.5000" -> "02.42.50.00"; any other shape is shown unchanged. The
// result looks like a version on purpose: a caller must not mistake it for
// the FW Version line.
std::string product_version(const std::string& fw)
{
    const std::size_t first = fw.find('.');
    const std::size_t second = first == std::string::npos ? first : fw.find('.', first + 1);
    if (second == std::string::npos) {
        return fw;
    }
    const std::string_view text(fw);
    const auto major = number_below(text.substr(0, first), 100);
    const auto minor = number_below(text.substr(first + 1, second - first - 1), 100);
    const auto sub = number_below(text.substr(second + 1), 10000);
    if (!major || !minor || !sub) {
        return fw;
    }
    std::string result;
    append_two_digits(result, *major);
    result += '.';
    append_two_digits(result, *minor);
    result += '.';
    append_two_digits(result, *sub / 100);
    result += '.';
    append_two_digits(result, *sub % 100);
    return result;
}

void print_properties(Output& output, Stream stream, const Properties& properties,
                      const std::string& target, const Faults& faults)
{
    const auto shown = [&](const std::optional<std::string>& value, const char* key) {
        return value.has_value() && faults.missing.count({target, key}) == 0;
    };
    property_line(output, stream, "Image type", "FS2");
    if (shown(properties.fw, "fw")) {
        property_line(output, stream, "FW Version", *properties.fw);
    }
    property_line(output, stream, "FW Release Date", "5.9.2017");
    if (properties.fw) {
        property_line(output, stream, "Product Version", product_version(*properties.fw));
    }
    property_line(output, stream, "Rom Info", "type=PXE version=3.4.752");
    if (shown(properties.devid, "devid")) {
        property_line(output, stream, "Device ID", *properties.devid);
    }
    property_line(output, stream, "Description",
                  "Node             Port1            Port2            Sys image");
    if (shown(properties.psid, "psid")) {
        property_line(output, stream, "PSID", *properties.psid);
    }
}

int fail(Output& output, std::string_view message, std::string_view subject, int status)
{
    output.line(Stream::err, std::string(message) + std::string(subject));
    output.flush();
    return status;
}

int query(Server& server, const Request& request)
{
    const Faults& faults = server.faults;
    Output output(faults, QUERY_KNOB);
    Properties properties;
    std::string target;
    if (request.kind == Request::Kind::query_device) {
        const Adapter* adapter = server.find_adapter(request.device);
        if (adapter == nullptr) {
            return fail(output, "-E- Cannot open device: ", request.device, FAILURE_STATUS);
        }
        properties = adapter->properties;
        target = request.device;
    } else {
        const std::optional<Properties> image = read_image(request.image);
        if (!image) {
            return fail(output, "-E- Cannot open file: ", request.image, FAILURE_STATUS);
        }
        properties = *image;
        target = request.image;
    }
    const Stream stream = faults.stderr_only ? Stream::err : Stream::out;
    output.noise(stream);
    print_properties(output, stream, properties, target, faults);
    output.flush();
    kill_if_asked(faults, QUERY_KNOB);
    linger_if_asked(faults, QUERY_KNOB);
    linger_if_asked(faults, std::string(QUERY_KNOB) + ":" + target);
    leave_child_if_asked(faults, QUERY_KNOB);
    leave_child_if_asked(faults, std::string(QUERY_KNOB) + ":" + target);
    return normal_status(faults, QUERY_KNOB);
}

int burn(Server& server, const Request& request)
{
    const Faults& faults = server.faults;
    Output output(faults, BURN_KNOB);
    const Adapter* adapter = server.find_adapter(request.device);
    if (adapter == nullptr) {
        return fail(output, "-E- Cannot open device: ", request.device, FAILURE_STATUS);
    }
    const std::optional<Properties> image = read_image(request.image);
    if (!image) {
        return fail(output, "-E- Cannot open file: ", request.image, FAILURE_STATUS);
    }
    if (const auto failing = faults.burn_fail.find(request.device); failing != faults.burn_fail.end()) {
        return fail(output, "-E- Burning failed", "", failing->second);
    }
    output.noise(Stream::out);
    output.line(Stream::out, "Burning FS2 FW image without signatures - OK");
    output.line(Stream::out, "Restoring signature                     - OK");
    output.flush();
    kill_if_asked(faults, BURN_KNOB);
    // An image without a version leaves the adapter's version as it was.
    if (image->fw && !store_fw(server, *adapter, *image->fw)) {
        return fail(output, "-E- Cannot write server file: ", server.path, FAILURE_STATUS);
    }
    leave_daemon_if_asked(faults, BURN_KNOB);
    linger_if_asked(faults, BURN_KNOB);
    return normal_status(faults, BURN_KNOB);
}

}  // namespace

int main(int argc, char** argv)
{
    prepare_streams();
    append_journal(called_name(argv[0], TOOL_NAME), argc, argv);
    Server server = load_server();
    const std::optional<Request> request = parse_arguments(argc, argv);
    if (!request) {
        Output output(server.faults, "");
        return fail(output, "-E- Invalid arguments", "", USAGE_STATUS);
    }
    const bool burning = request->kind == Request::Kind::burn;
    close_descriptors_if_asked(server.faults, burning ? BURN_KNOB : QUERY_KNOB);
    read_input_if_asked(server.faults, burning ? BURN_KNOB : QUERY_KNOB);
    stop_if_asked(server.faults, burning ? BURN_KNOB : QUERY_KNOB);
    sleep_if_asked(server.faults, burning ? BURN_KNOB : QUERY_KNOB);
    if (!burning) {
        // "query:NAME" waits for the queries of one adapter or image only.
        const std::string& target = request->kind == Request::Kind::query_device ? request->device : request->image;
        sleep_if_asked(server.faults, std::string(QUERY_KNOB) + ":" + target);
    }
    return burning ? burn(server, *request) : query(server, *request);
}
