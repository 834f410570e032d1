"""Browses a service type with python-zeroconf, an mDNS implementation of its
own, and prints what it resolves for one instance as one JSON line:
{"name", "server", "port", "addresses", "txt"}, where "server" is the host
name and "txt" lists the TXT strings in the order they came on the wire.

    zeroconf_browse.py TYPE FULL_NAME INTERFACE_ADDRESS SECONDS

Exits 0 once the instance is resolved, 1 when SECONDS pass without it."""

import json
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1 : i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def main():
    service_type, full_name, address, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    deadline = time.monotonic() + seconds
    seen = threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if name == full_name and state_change in (ServiceStateChange.Added, ServiceStateChange.Updated):
            seen.set()

    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    try:
        ServiceBrowser(zc, service_type, handlers=[on_change])
        while time.monotonic() < deadline:
            if not seen.wait(max(0.0, deadline - time.monotonic())):
                break
            info = ServiceInfo(service_type, full_name)
            left_ms = int(max(0.0, deadline - time.monotonic()) * 1000)
            if info.request(zc, min(3000, left_ms)) and info.parsed_addresses():
                print(json.dumps({
                    "name": info.name,
                    "server": info.server,
                    "port": info.port,
                    "addresses": sorted(info.parsed_addresses()),
                    "txt": txt_strings(info.text or b""),
                }), flush=True)
                return 0
            seen.clear()
            time.sleep(0.1)
            seen.set()
        print("not found: " + full_name, file=sys.stderr)
        return 1
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
