"""What corvan's discovery report says of the adapters, read only when it
is a report corvan could have written."""

import xml.etree.ElementTree as ElementTree
import xml.parsers.expat

from .protocol import MAX_REPORT_BYTES

MAX_DEVICES = 50


class RefusedReport(Exception):
    pass


def refuse_declarations(data):
    # ElementTree expands internal entities; a document type declaration
    # (where entities are declared) has no place in corvan's report. expat
    # sees one whatever the encoding, which a byte search would not.
    def refuse(*_):
        raise RefusedReport("the report holds a document type declaration")
    parser = xml.parsers.expat.ParserCreate()
    parser.StartDoctypeDeclHandler = refuse
    parser.EntityDeclHandler = refuse
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as e:
        raise RefusedReport("the report is not well-formed XML: %s" % e) from None


def read_report(path):
    """One dict per device of a discovery report, or None without a report.
    Raises RefusedReport for a report that is not corvan's to read."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_REPORT_BYTES + 1)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise RefusedReport("the report cannot be read: %s" % e.strerror) from None
    if len(data) > MAX_REPORT_BYTES:
        raise RefusedReport("the report is larger than %d bytes" % MAX_REPORT_BYTES)
    refuse_declarations(data)
    root = ElementTree.fromstring(data)
    devices = []
    for index, device in enumerate(root.iter("device")):
        if index == MAX_DEVICES:
            raise RefusedReport("the report lists more than %d devices" % MAX_DEVICES)
        def value(parent, name):
            element = parent.find(name) if parent is not None else None
            return element.get("value", "") if element is not None else ""
        item = device.find("fw_item")
        devices.append({
            "adapter": value(device, "device_id"),
            "psid": value(item, "firmware_id"),
            "installed": value(item, "active_version"),
            "available": value(item, "version"),
            "action": value(item, "action"),
        })
    return devices
