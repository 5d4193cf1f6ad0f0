#!/usr/bin/env python3
"""The history of the configuration against the real server, in network
namespaces of its own: a restored version reaches a simulated device
(tools/devicesim) as a new image, and the journal survives a kill (-9) that
left a torn record at its end.

Usage: history_test.py <ov5server> <case>
Cases: the keys of CASES below. Exit code 77 (skipped) without root, `ip` or
python3-websockets.
"""
import base64
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devicesim"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_network_test as network  # noqa: E402
import lab  # noqa: E402

JOURNAL = os.path.join("history", "journal.jsonl")


def ask(front, type_, payload, reply, timeout=5):
    since = time.monotonic()
    front.send(type_, payload)
    return front.wait_message(reply, timeout, after=since)["payload"]


def written_versions(front):
    return [v for v in ask(front, "[HISTORY] versions", {}, "[HISTORY] versions")["versions"] if v["written"]]


def wait_versions(front, count, what, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        versions = written_versions(front)
        if len(versions) >= count:
            return versions
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: {versions}")
        time.sleep(0.3)


def fetched_image(sim, since, what):
    event = sim.wait_for(lambda e: e["event"] == "image" and e["t"] >= since, 20, what)[-1]
    assert event["digestOk"], event
    with open(event["file"], "rb") as fetched:
        return fetched.read()


def download_binary(front):
    return base64.b64decode(ask(front, "[FILE] download", {}, "[FILE] complete")["Binary"])


def case_restore(rig):
    """An adopted device holds the saved configuration's image; an edit sent
    to the devices gives it another; restoring the saved version gives it the
    saved image back, as after any load."""
    front = rig.front
    images = tempfile.mkdtemp(prefix="ov5-devnet-images-")
    sim = rig.simulator(extra=["--config-id", "0badc0de-00000001", "--ack-style", "keepalive",
                                        "--follow-stamp"], image_dir=images)
    key = lab.mac_key(0)
    network.wait_status(front, key, -2, 8, "the device foreign")
    front.send("[CONFIG] request", {"Users": {"3": {"Name": "Saved name"}}})
    front.wait(lambda m: front.get("Users/3/Name", m) == "Saved name", "the first name")
    since = time.monotonic()
    front.send("[NETWORK] adopt", key)
    fetched_image(sim, since, "the image at the adoption")
    network.wait_status(front, key, 12, 8, "the adopted device linked")
    front.send("[FILE] save", {"comment": "adopted"})
    saved = wait_versions(front, 1, "the saved version")[-1]
    assert saved["kind"] == "save" and saved["comment"] == "adopted", saved
    assert saved["who"]["kind"] == "connection" and saved["who"]["access"] == "admin", saved
    saved_binary = download_binary(front)

    front.send("[CONFIG] request", {"Users": {"3": {"Name": "Edited name"}, "4": {"Name": "New user"}}})
    front.wait(lambda m: front.get("Users/4/Name", m) == "New user", "the edit")
    since = time.monotonic()
    front.send("[FILE] save to devices", {})
    edited = fetched_image(sim, since, "the edited image")
    assert edited[:len(saved_binary)] != saved_binary, "the edit made another image"

    since = time.monotonic()
    restored = ask(front, "[HISTORY] restore", {"id": saved["id"]}, "[HISTORY] restored", 10)
    assert restored["id"] == saved["id"], restored
    front.wait(lambda m: front.get("Users/3/Name", m) == "Saved name" and front.get("Users/4/Name", m) is None,
               "the saved configuration back", 10)
    image = fetched_image(sim, since, "the restored image")
    assert download_binary(front) == saved_binary, "the restored configuration holds the saved image"
    assert image[:len(saved_binary)] == saved_binary and not any(image[len(saved_binary):]), \
        "the device fetched the saved image"
    network.wait_status(front, key, 12, 10, "the device linked again")
    entry = ask(front, "[HISTORY] journal", {"limit": 1}, "[HISTORY] journal")["entries"][0]
    assert entry["kind"] == "restore" and entry["restored"] == saved["id"], entry
    wait_versions(front, 3, "the versions before and after the restore")


def case_journal_kill(rig):
    """Edits reach the journal file once they rest; a kill in the middle of
    the next record's write leaves it torn: the next start drops it alone."""
    front = rig.front
    front.send("[CONNECTION] name", "Stage desk")
    for name in ("Made", "First", "Second"):
        front.send("[CONFIG] request", {"Users": {"5": {"Name": name}}})
        front.wait(lambda m, n=name: front.get("Users/5/Name", m) == n, f"the name {name}")
    path = os.path.join(rig.server.directory, JOURNAL)
    deadline = time.monotonic() + 15
    while not (os.path.exists(path) and open(path).read().count("\n") >= 3):
        assert time.monotonic() < deadline, "the journal written once the edits rested"
        time.sleep(0.25)
    assert (os.stat(path).st_mode & 0o777) == 0o600, oct(os.stat(path).st_mode)
    rig.front.close()
    rig.front = None
    rig.server.kill()
    with open(path, "a") as journal:
        journal.write('{"id":99,"time":1,"who":{"kind":"conn')
    old = rig.server
    old.owned = False
    rig.server = lab.Server(PROGRAM, rig.namespaces, directory=old.directory)
    rig.server.owned = True
    front = rig.log_in()
    assert any("torn" in line for line in rig.server.output), "".join(rig.server.output)
    entries = ask(front, "[HISTORY] journal", {"path": "Users/5/Name"}, "[HISTORY] journal")["entries"]
    assert [e["changes"][0]["new"] for e in entries] == ["Second", "First"], entries
    assert entries[1]["changes"][0]["old"] == "Made", entries
    who = entries[0]["who"]
    assert who["kind"] == "connection" and who["name"] == "Stage desk" and who["clientType"] == 1, who
    assert who["address"] == rig.namespaces.server_address, who
    # Appending goes on after the last whole record.
    front.send("[CONFIG] request", {"Users": {"5": {"Name": "Third"}}})
    front.wait(lambda m: front.get("Users/5/Name", m) == "Third", "the third name")
    deadline = time.monotonic() + 15
    while open(path).read().count("\n") < 4:
        assert time.monotonic() < deadline, "the third record written"
        time.sleep(0.25)
    lines = open(path).read().split("\n")
    assert lines[-1] == "" and '"Third"' in lines[-2] and all(line.startswith("{") for line in lines[:-1]), lines


CASES = {
    "restore": case_restore,
    "journal-kill": case_journal_kill,
}

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else ""


def report(rig):
    if rig.server is not None:
        path = os.path.join(rig.server.directory, JOURNAL)
        if os.path.exists(path):
            print("journal:", open(path).read()[-2000:])


if __name__ == "__main__":
    sys.exit(network.run_case(CASES, __doc__, 1, report))
