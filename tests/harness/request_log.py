"""Reading kestrova-sim's request log (--log FILE) in Python tests."""


def vendor_requests(log_lines):
    """(bRequest, wValue, wIndex) of every vendor request (bmRequestType 0xc0), in order."""
    requests = []
    for line in log_lines:
        fields = dict(field.split("=", 1) for field in line.split(" ") if "=" in field)
        if fields.get("bmRequestType") == "0xc0":  # hot-plug events have none
            requests.append((int(fields["bRequest"]), int(fields["wValue"], 16),
                             int(fields["wIndex"], 16)))
    return requests


def transfers(log_lines):
    """Every line as a dict of its fields: dev and reply as text, the others as numbers."""
    parsed = []
    for line in log_lines:
        fields = dict(field.split("=", 1) for field in line.split(" ") if "=" in field)
        parsed.append({name: value if name in ("dev", "reply") else int(value, 0)
                       for name, value in fields.items()})
    return parsed


def vendor_wire_forms(log_lines):
    """(bmRequestType, bRequest, wValue, wIndex, wLength, timeout) of every vendor request."""
    return [(t["bmRequestType"], t["bRequest"], t["wValue"], t["wIndex"], t["wLength"],
             t["timeout"]) for t in transfers(log_lines) if t["bmRequestType"] & 0x60 == 0x40]
