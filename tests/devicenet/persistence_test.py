#!/usr/bin/env python3
"""An installation survives a restart or a load: two simulated units
(tools/devicesim), each with a further device behind it, are adopted; a user is
assigned to a device and to a further device, one item and another unit's own
device are renamed; the configuration is saved and the recovery file written.
Then the server comes back one way (a case each) and, once the units link
again, every setting is as saved, on the server, in what the units were sent,
and in the recovery and save files 15 s later.

Usage: persistence_test.py <ov5server> <case>
Cases: the keys of CASES below. Exit code 77 (skipped) without root, `ip` or
python3-websockets.
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devicesim"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_network_test as network  # noqa: E402
import lab  # noqa: E402

RECOVERY = ".recovery.ov5"
SAVE = ".temp.ov5"
KEEP_S = 15  # the files must still hold everything this long after the units linked again

UNITS = [lab.mac_key(0), lab.mac_key(1)]
MAIN = [f"{lab.DEVICE_ID_BASE + i:08X}" for i in range(2)]
FURTHER = [f"{lab.PORT_ID_BASE + 16 * i:08X}" for i in range(2)]
ANN, BEN = 1024 + 6, 1024 + 7


def expected():
    """(path, value) of every saved setting; user numbers as the files hold them ({"Type":1,"Id":n})."""
    return [
        (f"Devices/{MAIN[0]}/UserId/Id", ANN - 1024),
        (f"Devices/{FURTHER[1]}/UserId/Id", BEN - 1024),
        (f"Network/{UNITS[0]}/Name", "Stage left"),
        (f"Devices/{MAIN[0]}/Name", "Stage left"),
        (f"Network/{UNITS[1]}/Name", "Desk B"),
        (f"Devices/{MAIN[1]}/Name", "Desk B"),
    ]


def lookup(tree, path):
    for key in path.split("/"):
        if not isinstance(tree, dict) or key not in tree:
            return None
        tree = tree[key]
    return tree


def differences(tree):
    return [(path, lookup(tree, path), value) for path, value in expected() if lookup(tree, path) != value]


def file_differences(path):
    try:
        with open(path) as text:
            return differences(json.load(text))
    except (OSError, ValueError) as error:
        return [(path, str(error), "a configuration")]


def wait_file(path, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        missing = file_differences(path)
        if not missing:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: {missing}")
        time.sleep(0.25)


def wait_settings(front, timeout, what):
    front.wait(lambda m: not differences(m), what, timeout)


def sent_after(sim, since, device, address, value):
    return sim.find(lambda e: e["event"] == "property" and e["t"] >= since and e["id"] == device and
                    e["address"] == address and e["value"] == value)


def set_up(rig):
    """Adopted, linked, edited, saved; the recovery file holds it all. The simulator."""
    front = rig.front
    sim = rig.simulator(count=2, extra=["--config-id", "0badc0de-00000001", "--ports", "1",
                                        "--ack-style", "keepalive"])
    for key in UNITS:
        network.wait_status(front, key, -2, 8, f"unit {key} foreign")
    front.send("[NETWORK] adopt", "all")
    for key in UNITS:
        network.wait_status(front, key, 12, 15, f"unit {key} adopted and linked")
    for device in MAIN + FURTHER:
        front.wait(lambda m, d=device: front.get(f"Devices/{d}/deviceType", m) == 258, f"device {device}", 8)
    front.send("[CONFIG] request", {"Users": {"6": {"Name": "Ann"}, "7": {"Name": "Ben"}}})
    front.wait(lambda m: front.get("Users/7/Name", m) == "Ben", "the users")
    front.send("[CONFIG] request", {"Devices": {MAIN[0]: {"UserId": ANN}, FURTHER[1]: {"UserId": BEN}},
                                    "Network": {UNITS[0]: {"Name": "Stage left"}}})
    front.send("[CONFIG] request", {"Devices": {MAIN[1]: {"Name": "Desk B"}}})
    wait_settings(front, 5, "the edits")
    # The further device of unit 0 is of the unit's own type: it keeps its own name.
    assert front.get(f"Devices/{FURTHER[0]}/Name") != "Stage left", front.get(f"Devices/{FURTHER[0]}")
    # What the units were sent: the names as the items' property 128, the users as property 512.
    for index, name in ((0, "Stage left"), (1, "Desk B")):
        sim.wait_for(lambda e, i=index, n=name: e["event"] == "property" and e["dev"] == i and e["id"] == 0 and
                     e["address"] == 128 and bytes.fromhex(e["value"]) == n.encode(), 3, f"name {name}")
    sim.wait_for(lambda e: e["event"] == "property" and e["id"] == lab.DEVICE_ID_BASE and e["address"] == 512 and
                 e["value"] == ANN, 3, "user 6 on device 0")
    front.send("[FILE] save", {})
    directory = rig.server.directory
    wait_file(os.path.join(directory, SAVE), 5, "the save file")
    wait_file(os.path.join(directory, RECOVERY), 15, "the recovery file")
    return sim


def relinked(rig, sim, since):
    """After the server came back: once the units link again every setting is as saved, the
    units are sent their saved users, and 15 s later the files still hold it all."""
    front = rig.front
    for key in UNITS:
        network.wait_status(front, key, 12, 20, f"unit {key} linked again")
    wait_settings(front, 10, "every setting as saved")
    for device in (MAIN[0], FURTHER[1]):
        front.wait(lambda m, d=device: front.get(f"Devices/{d}/badge", m) == 0, f"device {device} heard", 10)
    for device, user in ((lab.DEVICE_ID_BASE, ANN), (lab.PORT_ID_BASE + 16, BEN)):
        sim.wait_for(lambda e, d=device, u=user: e["event"] == "property" and e["t"] >= since and
                     e["id"] == d and e["address"] == 512 and e["value"] == u, 10, f"user {user} sent to {device:08X}")
        sim.wait_for(lambda e, d=device, u=user: e["event"] == "command" and e["t"] >= since and
                     e["id"] == d and e["command"] == f"{0x2000 | u:04X}", 5, f"command {0x2000 | user:04X}")
    # The units kept the names they were given: nothing to send again.
    names = sim.find(lambda e: e["event"] == "property" and e["t"] >= since and e["id"] == 0 and e["address"] == 128)
    assert not names, names
    time.sleep(KEEP_S)
    assert not differences(front.model), differences(front.model)
    directory = rig.server.directory
    wait_file(os.path.join(directory, RECOVERY), 1, f"the recovery file {KEEP_S} s later")
    if os.path.exists(os.path.join(directory, SAVE)):
        wait_file(os.path.join(directory, SAVE), 1, f"the save file {KEEP_S} s later")
    front.send("[FILE] save", {})
    wait_file(os.path.join(directory, SAVE), 5, "a new save")


def start_again(rig, how, directory=None, args=()):
    """Ends the running server (`how`: "stop" or "kill") and starts another in `directory` with `args`."""
    rig.front.close()
    rig.front = None
    old = rig.server
    old.owned = False
    if how == "kill":
        old.kill()
    else:
        old.stop()
    rig.server = None
    rig.server = lab.Server(PROGRAM, rig.namespaces, directory=directory or old.directory, args=args)
    rig.server.owned = True
    rig.log_in()
    return old.directory


def case_restart(rig):
    """A clean stop and start in the same user data directory resumes it."""
    sim = set_up(rig)
    since = time.monotonic()
    start_again(rig, "stop")
    relinked(rig, sim, since)


def case_kill(rig):
    """Killed (-9) after the recovery write, started again in the same user data directory."""
    sim = set_up(rig)
    since = time.monotonic()
    start_again(rig, "kill")
    relinked(rig, sim, since)


def case_load_argument(rig):
    """A spare server started with `l <saved file>` and a user data directory of its own."""
    sim = set_up(rig)
    spare = tempfile.mkdtemp(prefix="ov5-devnet-spare-")
    saved = os.path.join(spare, "installation.ov5")
    shutil.copyfile(os.path.join(rig.server.directory, SAVE), saved)
    since = time.monotonic()
    old = start_again(rig, "stop", spare, ["l", saved, f"user_data {spare}"])
    shutil.rmtree(old, ignore_errors=True)
    relinked(rig, sim, since)
    wait_file(saved, 1, "the file it was started with")


def case_file_load(rig):
    """A spare server, started empty, is sent the saved file with "[FILE] load"."""
    sim = set_up(rig)
    with open(os.path.join(rig.server.directory, SAVE)) as text:
        saved = json.load(text)
    spare = tempfile.mkdtemp(prefix="ov5-devnet-spare-")
    old = start_again(rig, "stop", spare)
    shutil.rmtree(old, ignore_errors=True)
    since = time.monotonic()
    rig.front.send("[FILE] load", saved)
    relinked(rig, sim, since)


CASES = {
    "restart": case_restart,
    "kill": case_kill,
    "load-argument": case_load_argument,
    "file-load": case_file_load,
}

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else ""


def report(rig):
    if rig.front is not None:
        print("differences on the front end:", differences(rig.front.model))
        for key in UNITS:
            print(key, rig.front.get(f"Network/{key}/status"), rig.front.get(f"Network/{key}/Name"))
    if rig.server is not None:
        for name in (RECOVERY, SAVE):
            print(name, file_differences(os.path.join(rig.server.directory, name)))


if __name__ == "__main__":
    sys.exit(network.run_case(CASES, __doc__, 2, report))
