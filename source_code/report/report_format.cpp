#include "report/report_format.h"

#include "firmware/catalogue.h"

const std::array<ReportHeaderEntry, REPORT_HEADER_SIZE> REPORT_HEADER = {{
    {REPORT_ROOT_ELEMENT, "2.0.0.0"},
    {"type", "MELLANOX_NIC"},
    {"alt_name", "ZK Mellanox Ethernet Adapter Online Firmware Upgrade Utility for Windows"},
    {"version", "1.0.0"},
    {"takes_effect", "reboot"},
}};

const std::array<ReportElement, REPORT_DEVICE_CHILD_COUNT> REPORT_DEVICE_CHILDREN = {{
    {REPORT_ADAPTER_NAME_ELEMENT, ReportValue::adapter_name, ""},
    {"venid", ReportValue::fixed, "15B3"},  // PCI vendor ID of the adapter maker
    {"devid", ReportValue::device_id_hex, ""},
    {"subvenid", ReportValue::fixed, CORVAN_SUBVENID},  // the server maker's, a deployment value
    {"subdevid", ReportValue::fixed, ""},
    {"macaddress", ReportValue::fixed, ""},
    {"product_id", ReportValue::product_text, ""},
    {"busnumber", ReportValue::fixed, ""},
    {"devicenumber", ReportValue::fixed, ""},
    {"funcnumber", ReportValue::fixed, ""},
    {"slotnumber", ReportValue::fixed, ""},
    {"nictype", ReportValue::fixed, "MELLANOX"},
}};

const std::array<ReportElement, REPORT_FW_ITEM_CHILD_COUNT> REPORT_FW_ITEM_CHILDREN = {{
    {"type", ReportValue::item_type, ""},
    {REPORT_PSID_ELEMENT, ReportValue::psid, ""},
    {"version", ReportValue::available_version, ""},
    {REPORT_INSTALLED_VERSION_ELEMENT, ReportValue::installed_version, ""},
    {REPORT_ACTION_ELEMENT, ReportValue::action, ""},
    {"duration", ReportValue::fixed, "210"},
    {"message", ReportValue::fixed, ""},
    {"shared", ReportValue::fixed, "no"},
}};

std::string product_text() {
    std::string text(PRODUCT_TEXT_LEAD);
    for (std::size_t i = 0; i < IMAGE_FILES.size(); ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += IMAGE_FILES[i].psid;
    }
    return text;
}
