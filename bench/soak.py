#!/usr/bin/python3
"""Soak run: ov5server for a long time under a steady, mixed load.

The server runs in a network namespace of its own, the simulated devices
(tools/devicesim) in another, joined by a veth pair. During the run:

- 250 simulated devices stay linked (they start with the server's
  configuration and keep sending status packets and answering the link);
- ten front ends edit at random, each its own users, groups and rooms:
  names, descriptions and colours, and now and then a user deleted and made
  again;
- one of them leaves and logs in again every few seconds, subscribing to a
  user's audio level each time (the server has ten connection slots: an
  eleventh front end would get no pushes);
- the configuration is saved ("[FILE] save") every minute.

At the end the editors stop, see their last edits pushed back, and a last
save follows. Printed against the goals: the server's resident memory at the
end against its memory after the first minute (both right after a save; goal:
within 2%), the lines of its log that tell of an error (goal: none), errors
the front ends were sent, and whether every edit is in the last saved file.
Not part of CI: it runs for --minutes (30 unless told).

Usage (as root, with the system's python3 and python3-websockets):
    ./bench/soak.py build/server/ov5server [--minutes 30] [--devices 250]
Bounded: every wait has a time-out; at most 253 devices.
"""
import argparse
import json
import os
import random
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "devicesim"))
import lab  # noqa: E402

SUBNET = "10.79.0"
EDITORS = 10
USERS_EACH, GROUPS_EACH, ROOMS_EACH = 10, 4, 2
MEMORY_GOAL_PERCENT = 2.0
ERROR_LINE = re.compile(r"error|fail|exception|abort|assert|sanitizer|leak|segmentation", re.IGNORECASE)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def forget_messages(front, keep_s=120.0):
    """Pushes are not needed once looked at and a long run would keep them
    all; those of the last `keep_s` seconds stay for whoever waits on one.
    Returns the errors among those dropped."""
    with front.lock:
        cut = time.monotonic() - keep_s
        old = 0
        while old < len(front.messages) and front.messages[old][0] < cut:
            old += 1
        errors = [m for _, m in front.messages[:old] if m.get("type") == "[CONNECTION] error"]
        del front.messages[:old]
    return errors


def errors_kept(front):
    with front.lock:
        return [m for _, m in front.messages if m.get("type") == "[CONNECTION] error"]


class Editor(threading.Thread):
    """A front end editing its own members at random; remembers what each should hold."""

    def __init__(self, address, number, interval, stop, reconnect_every=0.0):
        super().__init__(daemon=True)
        self.address = address
        self.number = number
        self.reconnect_every = reconnect_every
        self.reconnects = 0
        self.interval = interval
        self.stop = stop
        self.random = random.Random(number)
        self.front = lab.FrontEnd(address)
        self.owned = [("Users", str(1 + number * USERS_EACH + i)) for i in range(USERS_EACH)] + \
                     [("Groups", str(1 + number * GROUPS_EACH + i)) for i in range(GROUPS_EACH)] + \
                     [("Rooms", str(1 + number * ROOMS_EACH + i)) for i in range(ROOMS_EACH)]
        self.expected = {}  # (collection, key) -> {field: value}, or None when deleted
        self.edits = 0
        self.errors = []
        self.failure = None

    def create_all(self):
        patch = {}
        for collection, key in self.owned:
            fields = self.fresh_fields()
            self.expected[(collection, key)] = fields
            patch.setdefault(collection, {})[key] = dict(fields)
        self.front.send("[CONFIG] request", patch)

    def fresh_fields(self):
        self.edits += 1
        return {"Name": f"E{self.number}-{self.edits}", "Description": f"edit {self.edits} of {self.number}",
                "Color": self.random.randrange(16)}

    def edit_once(self):
        collection, key = self.random.choice(self.owned)
        fields = self.expected[(collection, key)]
        self.edits += 1
        if fields is None:  # deleted: made again, whole
            fields = self.fresh_fields()
            self.expected[(collection, key)] = fields
            self.front.send("[CONFIG] request", {collection: {key: dict(fields)}})
            return
        choice = self.random.random()
        if collection == "Users" and choice < 0.03:
            self.expected[(collection, key)] = None
            self.front.send("[CONFIG] delete", {collection: [key]})
            return
        if choice < 0.5:
            change = {"Name": f"E{self.number}-{self.edits}"}
        elif choice < 0.8:
            change = {"Description": f"edit {self.edits} of {self.number} " + "x" * self.random.randrange(200)}
        else:
            change = {"Color": self.random.randrange(16)}
        fields.update(change)
        self.front.send("[CONFIG] request", {collection: {key: change}})

    def reconnect(self):
        # Commands of one connection are handled in order: what was sent
        # before the close is applied.
        self.errors += forget_messages(self.front, 0) + errors_kept(self.front)
        self.front.close()
        self.front = lab.FrontEnd(self.address)
        self.front.send("[LEVEL] subscribe", f"Users/{1 + self.random.randrange(EDITORS * USERS_EACH)}")
        self.reconnects += 1

    def run(self):
        next_reconnect = time.monotonic() + self.reconnect_every
        try:
            while not self.stop.is_set():
                self.edit_once()
                if self.edits % 50 == 0:
                    self.errors += forget_messages(self.front)
                if self.reconnect_every and time.monotonic() >= next_reconnect:
                    self.reconnect()
                    next_reconnect = time.monotonic() + self.random.uniform(0.5, 1.5) * self.reconnect_every
                self.stop.wait(self.random.uniform(0.2, 2 * self.interval - 0.2))
        except Exception as failure:  # reported at the end
            self.failure = failure

    def matches(self, model):
        for (collection, key), fields in self.expected.items():
            node = (model.get(collection) or {}).get(key)
            if fields is None:
                if node is not None:
                    return False
            elif not isinstance(node, dict) or any(node.get(f) != v for f, v in fields.items()):
                return False
        return True

    def wait_settled(self, timeout):
        try:
            self.front.wait(self.matches, f"editor {self.number}'s last edits pushed back", timeout)
        except AssertionError as failure:
            with self.front.lock:
                differ = self.missing_in(self.front.model)
            raise AssertionError(f"{failure}: {'; '.join(differ[:5])}") from None
        self.errors += forget_messages(self.front, 0) + errors_kept(self.front)

    def missing_in(self, saved):
        missing = []
        for (collection, key), fields in self.expected.items():
            node = (saved.get(collection) or {}).get(key)
            if fields is None:
                if node is not None:
                    missing.append(f"{collection}/{key} should be deleted")
            elif not isinstance(node, dict):
                missing.append(f"{collection}/{key} missing")
            else:
                missing += [f"{collection}/{key}/{f}: {node.get(f)!r} instead of {v!r}"
                            for f, v in fields.items() if node.get(f) != v]
        return missing


def save(front, timeout=60):
    sent = time.monotonic()
    front.send("[FILE] save", {})
    front.wait_message("[CONNECTION] save ack", timeout, after=sent)
    return time.monotonic() - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", help="the ov5server program")
    parser.add_argument("--minutes", type=float, default=30.0)
    parser.add_argument("--devices", type=int, default=250)
    parser.add_argument("--edit-interval", type=float, default=0.6, help="mean seconds between one editor's edits")
    parser.add_argument("--reconnect-every", type=float, default=3.0, help="mean seconds between the reconnections")
    parser.add_argument("--save-every", type=float, default=60.0, help="seconds between saves")
    args = parser.parse_args()
    lab.check_prerequisites()
    if not 0 < args.devices <= lab.Namespaces.BLOCK:
        sys.exit(f"1 to {lab.Namespaces.BLOCK} devices")

    rig = lab.Rig(args.program, SUBNET, args.devices)
    server, admin = rig.server, rig.front
    editors = []
    stop = threading.Event()
    report = {}
    try:
        pid = server._server_pid()
        address = rig.namespaces.server_address
        rig.simulator(args.devices, ["--config-id", admin.get("Settings/configId"), "--ack-style", "keepalive"])
        keys = [lab.mac_key(i) for i in range(args.devices)]

        def all_linked(model):
            network = model.get("Network") or {}
            return all(isinstance(network.get(k), dict) and network[k].get("status") == 12 for k in keys)
        admin.wait(all_linked, f"{args.devices} linked devices", 60 + args.devices * 0.2)
        print(f"{args.devices} devices linked", flush=True)

        admin.close()  # its slot goes to an editor
        rig.front = None
        editors = [Editor(address, n, args.edit_interval, stop, args.reconnect_every if n == EDITORS - 1 else 0.0)
                   for n in range(EDITORS)]
        saver = editors[0]
        for editor in editors:
            editor.create_all()
        for editor in editors:
            editor.wait_settled(30)
        for editor in editors:
            editor.start()

        start = time.monotonic()
        end = start + args.minutes * 60
        next_save = start + args.save_every
        saves = 0
        first_minute_kib = None
        while time.monotonic() < end:
            time.sleep(max(0.0, min(next_save, end) - time.monotonic()))
            if time.monotonic() >= end:
                break
            took = save(saver.front)
            saves += 1
            if first_minute_kib is None:
                first_minute_kib = rss_kib(pid)
            minute = (time.monotonic() - start) / 60
            print(f"{minute:5.1f} min: saved in {took * 1000:.0f} ms, {rss_kib(pid) / 1024:.1f} MiB, "
                  f"{sum(e.edits for e in editors)} edits, {editors[-1].reconnects} reconnects", flush=True)
            next_save += args.save_every

        stop.set()
        for editor in editors:
            editor.join(10)
        for editor in editors:
            editor.wait_settled(30)
        save(saver.front)
        saves += 1
        time.sleep(1.0)
        end_kib = rss_kib(pid)
        with open(os.path.join(server.directory, ".temp.ov5")) as saved_file:
            saved = json.load(saved_file)
        missing = [m for e in editors for m in e.missing_in(saved)]
        with saver.front.lock:
            if not all_linked(saver.front.model):
                report["note"] = "some devices left status 12"
        report.update(
            edits=sum(e.edits for e in editors), saves=saves, reconnects=editors[-1].reconnects,
            first_minute_kib=first_minute_kib, end_kib=end_kib,
            missing=missing, front_end_errors=[m for e in editors for m in e.errors],
            editor_failures=[str(e.failure) for e in editors if e.failure])
    finally:
        stop.set()
        for editor in editors:
            editor.front.close()
        log = list(server.output)
        rig.close()
        report["error_lines"] = [line.rstrip() for line in log if ERROR_LINE.search(line)]

    print()
    print(f"run: {args.minutes:g} min, {args.devices} devices, {report.get('edits')} edits, "
          f"{report.get('saves')} saves, {report.get('reconnects')} reconnects")
    if report.get("note"):
        print(report["note"])
    first, last = report.get("first_minute_kib"), report.get("end_kib")
    if first and last:
        change = 100.0 * (last - first) / first
        print(f"server memory: {first / 1024:.1f} MiB after the first minute, {last / 1024:.1f} MiB at the end: "
              f"{change:+.2f}% (goal: within {MEMORY_GOAL_PERCENT:g}%)")
    else:
        print("server memory: no reading after the first minute (run longer than one save interval)")
    print(f"error lines in the server's log: {len(report.get('error_lines', []))} (goal: none)")
    for line in report.get("error_lines", [])[:20]:
        print("    " + line)
    print(f"errors sent to the front ends: {len(report.get('front_end_errors', []))}")
    for message in report.get("front_end_errors", [])[:10]:
        print("    " + json.dumps(message)[:300])
    for failure in report.get("editor_failures", []):
        print("editor failed: " + failure)
    missing = report.get("missing")
    if missing is not None:
        print(f"edits missing in the last saved file: {len(missing)} (goal: none)")
        for line in missing[:20]:
            print("    " + line)


if __name__ == "__main__":
    main()
