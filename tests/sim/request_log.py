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
