"""What corvan's log says of a run: its burns, the adapters and images it
listed, and the tool runs it stopped."""

import re

# A log record is "<tag> [<24-character local time>] <text>\n"; the text may
# hold line feeds of its own, so a record runs up to the next tag and time.
# A line of a tool's output that corvan copies into its log has the same
# head, and then TOOL_MARK before the line as the tool printed it: such a
# line ends the record before it but is none of corvan's, however it reads
# (a tool can print anything, a burn line too). corvan's own texts never
# start with two blanks.
RECORD_START = re.compile(r"^(?:DEBUG LOG: |\[ERROR\]    ) \[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\] ",
                          re.MULTILINE)
BURN = re.compile(r"\ABurn of (.*) with (.*): flash tool status (-?\d+)\n?\Z")
BURN_STARTED = re.compile(r"\ABurn of (.*) with (.*) started\n?\Z")
ENUMERATED = re.compile(r"\A\[(\d+)\] (.*)\n?\Z", re.DOTALL)
CARD_INFO = re.compile(r"\AInfiniband card Info for(.*):\n?\Z", re.DOTALL)
CARD_QUERY_FAILED = re.compile(r"\AFW_Version  or PSID not found for this device(.*)\n?\Z", re.DOTALL)
PROPERTIES = re.compile(r"\A PSID        (.*) \n FW_Version  (.*)\n?\Z")
IMAGE_INFO = re.compile(r"\A\[\d+\] Firmware Binary having \Z")
# A status listing or query past its time limit: its output was cut, so what
# the run says about the adapters cannot be trusted. A tool stopped because it
# lingered after its output ("... lingered N s after its output and was
# stopped") gave its whole answer, and does not match.
STOPPED = re.compile(r"\A(.*) did not end within (\d+) s and was stopped\n?\Z", re.DOTALL)
TOOL_MARK = "  "


def normalised(data):
    """The log's bytes as text whose lines end in a line feed, whatever the
    system that wrote it: corvan.exe writes its log in text mode, every
    line ending in CR LF. Done once, here, so that every pattern reads the
    same text. A lone CR is left as it is: it starts no line."""
    return data.decode("utf-8", errors="replace").replace("\r\n", "\n")


def log_records(text):
    """The texts of corvan's records in the log, in order, each without the
    line feed that the log adds after it; lines of tool output are left
    out."""
    starts = [m for m in RECORD_START.finditer(text)]
    records = []
    for i, match in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
        record = text[match.end():end]
        if record.startswith(TOOL_MARK):
            continue
        records.append(record[:-1] if record.endswith("\n") else record)
    return records


def device_word(name):
    # corvan names an adapter in its tool commands (and so in its burn lines)
    # by the listing name trimmed of blanks.
    return name.strip(" \t")


def read_log(path):
    """Burns, adapters, image inventory and stopped tool runs as the log
    tells them; None without a log file."""
    try:
        with open(path, "rb") as f:
            text = normalised(f.read())
    except OSError:
        return None
    records = log_records(text)
    burns = []
    started = []
    enumerated = []
    adapters = {}
    images = []
    stopped = []
    for i, record in enumerate(records):
        following = records[i + 1] if i + 1 < len(records) else ""
        if m := BURN.match(record):
            burns.append({"adapter": m.group(1), "image": m.group(2), "status": int(m.group(3))})
        elif m := BURN_STARTED.match(record):
            started.append({"adapter": m.group(1), "image": m.group(2), "status": None})
        elif m := STOPPED.match(record):
            stopped.append(record.rstrip("\n"))
        elif m := CARD_INFO.match(record):
            props = PROPERTIES.match(following)
            adapters[m.group(1)] = (props.group(1), props.group(2)) if props else ("", "")
        elif m := CARD_QUERY_FAILED.match(record):
            adapters.setdefault(m.group(1), ("", ""))
        elif IMAGE_INFO.match(record):
            if props := PROPERTIES.match(following):
                images.append((props.group(1), props.group(2)))
        elif (m := ENUMERATED.match(record)) and not images and not adapters:
            # "[n] name" lines of the adapter listing come before any
            # inventory; the image inventory's "[n] ..." lines come after.
            enumerated.append(m.group(2).rstrip("\n"))
    # A burn that started and never logged its end: still running when the
    # log was read, or cut (the run killed, the power lost).
    ended = [(b["adapter"], b["image"]) for b in burns]
    for burn in started:
        if (burn["adapter"], burn["image"]) in ended:
            ended.remove((burn["adapter"], burn["image"]))
        else:
            burns.append(burn)
    return {"burns": burns, "enumerated": enumerated, "adapters": adapters, "images": images,
            "stopped": stopped}
