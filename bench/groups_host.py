#!/usr/bin/env python3
"""A user's side of a sync group through a running `watch`, for
bench/groups_bench.sh: host requests over the control socket, one frame each
way (a 4-byte little-endian length and JSON).

  groups_host.py save <socket> <group-id> <folder-a> <folder-b>
      saves the group of the two folders (two-way, ranks 0 and 1)
  groups_host.py pass <socket> <group-id>
      analyses the group, reads the analysis, runs it and waits for the run
      to end; prints the seconds of each step: analyse (the request until the
      analysis is held), result (reading it), run (the request until the
      group is idle again). Exits 1 when a step fails or an action failed.
"""
import json
import socket
import struct
import sys
import time

POLL_SECS = 0.005
LIMIT_SECS = 600


def ask(path, request):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(60)
        s.connect(path)
        body = json.dumps(request).encode()
        s.sendall(struct.pack("<I", len(body)) + body)
        head = s.recv(4, socket.MSG_WAITALL)
        (n,) = struct.unpack("<I", head)
        data = b""
        while len(data) < n:
            piece = s.recv(n - len(data))
            if not piece:
                break
            data += piece
    answer = json.loads(data)
    if answer.get("status") != "ok":
        sys.exit(f"{request['op']}: {answer}")
    return answer["result"].get("info")


def view(path, group):
    for v in ask(path, {"op": "group_list"}):
        if v["group"]["id"] == group:
            return v
    sys.exit(f"no group {group}")


def settle(path, group):
    """The group's view once it is idle again."""
    deadline = time.monotonic() + LIMIT_SECS
    while time.monotonic() < deadline:
        v = view(path, group)
        if v["phase"] == "idle":
            if v["error"] is not None:
                sys.exit(f"group {group}: {v['error']}")
            return v
        time.sleep(POLL_SECS)
    sys.exit(f"group {group} still busy after {LIMIT_SECS} s")


def save(path, group, a, b):
    members = [
        {"id": "a", "path": a, "role": "two_way", "rank": 0},
        {"id": "b", "path": b, "role": "two_way", "rank": 1},
    ]
    ask(path, {"op": "group_save", "group": {"id": group, "name": group, "members": members}})


def one_pass(path, group):
    t0 = time.monotonic()
    ask(path, {"op": "group_analyse", "id": group, "override_from": None, "confirmed": []})
    settle(path, group)
    t1 = time.monotonic()
    analysis = ask(path, {"op": "group_result", "id": group})
    t2 = time.monotonic()
    if analysis is None:
        sys.exit(f"group {group}: no analysis held")
    ask(path, {"op": "group_run", "id": group})
    ran = settle(path, group)
    t3 = time.monotonic()
    report = ran["last_run"]
    failed = sum(m["failed"] + m["skipped"] for m in report["members"])
    actions = sum(m["actions"] for m in report["members"])
    print(f"analyse={t1 - t0:.3f} result={t2 - t1:.3f} run={t3 - t2:.3f} "
          f"actions={actions} hashed={analysis['read_bytes']} "
          f"copied={report['read_bytes']} failed={failed}")
    if failed:
        sys.exit(f"group {group}: {report['failures'][:5]}")


def main(args):
    if len(args) == 5 and args[0] == "save":
        save(args[1], args[2], args[3], args[4])
    elif len(args) == 3 and args[0] == "pass":
        one_pass(args[1], args[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
