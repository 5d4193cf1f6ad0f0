#!/usr/bin/env python3
"""The device network end to end: ov5server in one network namespace, simulated
devices (tools/devicesim, written from docs/device-peer.md alone) in another,
joined by a veth pair; a websocket front end drives the server.

Usage: device_network_test.py <ov5server> <case>
Cases: the keys of CASES below. Exit code 77 (skipped) without root, `ip` or
python3-websockets.
"""
import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devicesim"))
import lab  # noqa: E402
import ov5codec as c  # noqa: E402

SUBNET = "10.77.0"
OFFLINE_MS = 3000  # a network item is offline after this much silence
GIVE_UP_MS = 1900  # or when 19 sends of a transmission 100 ms apart go unacknowledged
BADGE_MS = 200  # a device's badge follows its carrier's loss within this


def check_offline_time(took):
    """A silent device is offline after the alive time, or sooner when a transmission to it was
    outstanding: after 19 unacknowledged sends 100 ms apart."""
    assert GIVE_UP_MS / 1000 - 0.4 <= took <= OFFLINE_MS / 1000 + 1.0, f"offline after {took:.2f} s"


def status_of(front, key):
    return front.get(f"Network/{key}/status")


def wait_status(front, key, status, timeout, what=None):
    front.wait(lambda m: front.get(f"Network/{key}/status", m) == status,
               what or f"item {key} in status {status}", timeout)


def wait_offline(front, key, device, since, what):
    """The item falls offline in the alive time from `since`, and its device's badge follows."""
    wait_status(front, key, -1, OFFLINE_MS / 1000 + 2, what)
    check_offline_time(time.monotonic() - since)
    front.wait(lambda m: front.get(f"Devices/{device}/badge", m) == 1, f"badge 1 of device {device}",
               BADGE_MS / 1000 + 1.0)


def server_config_id(front):
    return front.get("Settings/configId")


def linked_simulator(rig, extra=()):
    """A simulated device that already runs the server's configuration, linked (status 12)."""
    config_id = server_config_id(rig.front)
    assert config_id, "the server has a configuration identifier"
    sim = rig.simulator(extra=["--config-id", config_id, *extra])
    wait_status(rig.front, lab.mac_key(0), 12, 8, "the device linked (status 12)")
    return sim


def case_link(rig):
    """A device that already runs the server's configuration connects and
    keeps its link through keep-alives; without acknowledges the item gives the
    link up after its repeats; silent, it is offline after the alive time and
    its devices' badge follows."""
    front = rig.front
    key = lab.mac_key(0)
    # The device acknowledges the item's own part with a keep-alive of its own.
    sim = linked_simulator(rig, ["--ack-style", "keepalive"])
    sim.wait_for(lambda e: e["event"] == "handshake" and e["id"] == 0, 1, "handshake of the item's own part")
    assert front.get(f"Network/{key}/deviceType") == 258, front.get(f"Network/{key}")
    device = f"{lab.DEVICE_ID_BASE:08X}"
    front.wait(lambda m: front.get(f"Devices/{device}/deviceType", m) == 258, f"device {device}", 3)

    # Keep-alives every 5000 ms: the link survives the next one.
    count = len(sim.find(lambda e: e["event"] == "keep-alive" and e["id"] == 0))
    sim.wait_for(lambda e: e["event"] == "keep-alive" and e["id"] == 0, 7, "the next keep-alive", count + 1)
    time.sleep(0.5)  # the item's status over the next repeats; no timer of the server is waited for
    assert status_of(front, key) == 12, front.get(f"Network/{key}")

    # No acknowledges: the next transmission is repeated and then given up.
    sim.command("mode 0 noack")
    # Status packets keep coming, so the next one may turn the offline item to verifying (0) before a
    # push shows -1: either shows that the link was given up.
    since = time.monotonic()
    front.wait(lambda m: front.pushed(f"Network/{key}/status", -1, since) or
               front.pushed(f"Network/{key}/status", 0, since), "the link given up after unacknowledged sends", 9)
    ignored = sim.find(lambda e: e["event"] == "unacknowledged" and e["id"] == 0)
    assert len(ignored) >= 15, f"{len(ignored)} repeats before giving up"
    span = ignored[-1]["t"] - ignored[0]["t"]
    assert 1.2 <= span <= 3.5, f"repeats over {span:.2f} s"
    # Acknowledging again, the next status packet brings it back.
    sim.command("mode 0 normal")
    wait_status(front, key, 12, 8, "linked again")

    # Silent: offline after the alive time, and the device's badge follows.
    sim.command("mode 0 silent")
    wait_offline(front, key, device, time.monotonic(), "offline after silence")


def case_empty_ack(rig):
    """The device acknowledges the item's own part with an empty data part, as
    the document allows for every part: the link must survive a keep-alive."""
    front = rig.front
    key = lab.mac_key(0)
    sim = linked_simulator(rig, ["--ack-style", "empty"])
    count = len(sim.find(lambda e: e["event"] == "keep-alive" and e["id"] == 0))
    sim.wait_for(lambda e: e["event"] == "keep-alive" and e["id"] == 0, 7, "the next keep-alive", count + 1)
    time.sleep(2.5)  # longer than 19 repeats 100 ms apart: a link that took no acknowledge is down by now
    assert status_of(front, key) == 12, front.get(f"Network/{key}")


def case_texts(rig):
    """Front-end edits reach a linked device: the item's name as its own
    property 128, user and group names as text updates for their identifiers;
    the unit's own name reaches the front end."""
    front = rig.front
    key = lab.mac_key(0)
    sim = linked_simulator(rig, ["--ack-style", "keepalive"])
    front.send("[CONFIG] request", {"Network": {key: {"Name": "Desk left"}}})
    got = sim.wait_for(lambda e: e["event"] == "property" and e["id"] == 0 and e["address"] == 128, 3,
                       "the item's name as property 128")
    assert bytes.fromhex(got[0]["value"]).rstrip(b"\0") == b"Desk left", got[0]
    # The unit renames itself: the item takes the name and does not send it back.
    sim.command("name 0 Unit renamed")
    front.wait(lambda m: front.get(f"Network/{key}/Name", m) == "Unit renamed", "the unit's own name", 3)
    time.sleep(0.3)  # three link ticks: an echo would have left by now
    echoed = sim.find(lambda e: e["event"] == "property" and e["address"] == 128)
    assert len(echoed) == 1, echoed
    for collection, number, identifier, name in (("Users", 5, 1024 + 5, "Conductor"), ("Groups", 2, 2, "Brass")):
        front.send("[CONFIG] request", {collection: {str(number): {"Name": name}}})
        got = sim.wait_for(lambda e, i=identifier: e["event"] == "text" and e["object"] == i, 3,
                           f"the text update of {collection} {number}")
        assert got[-1]["text"] == name, got[-1]


def case_ports(rig):
    """Logical devices behind one address (ports) announce themselves in status
    packets that ask for an identifier verification; the item verifies them
    and carries them as devices of its own."""
    front = rig.front
    sim = linked_simulator(rig, ["--ack-style", "keepalive", "--ports", "2"])
    ports = [f"{lab.PORT_ID_BASE + j:08X}" for j in range(2)]
    for port in ports:
        front.wait(lambda m, p=port: front.get(f"Devices/{p}/deviceType", m) == 258, f"port device {port}", 5)
    # The simulator's events are read on a thread of their own: the front end
    # may see the devices before the questions that made them are read back.
    for j in range(2):
        sim.wait_for(lambda e, i=lab.PORT_ID_BASE + j: e["event"] == "id-verify" and e["asked"] == i, 5,
                     f"the identifier verification of port {j}")
    # The ports' parts travel in the item's link: each gets its handshake.
    for j in range(2):
        sim.wait_for(lambda e, i=lab.PORT_ID_BASE + j: e["event"] == "handshake" and e["id"] == i, 5,
                     f"the handshake of port {j}")


def case_unsupported(rig):
    """A unit whose own device and further device are of types the server does
    not take links all the same; both show on its item under
    "unsupportedDevices", and the further device is asked about once."""
    front = rig.front
    key = lab.mac_key(0)
    sim = linked_simulator(rig, ["--ack-style", "keepalive", "--device-type", "30583", "--ports", "1",
                                 "--port-type", "30584"])
    main, port = f"{lab.DEVICE_ID_BASE:08X}", f"{lab.PORT_ID_BASE:08X}"
    front.wait(lambda m: front.get(f"Network/{key}/unsupportedDevices/{main}", m) == 30583 and
               front.get(f"Network/{key}/unsupportedDevices/{port}", m) == 30584, "the refused devices listed", 5)
    assert front.get(f"Devices/{main}") is None and front.get(f"Devices/{port}") is None
    time.sleep(2.0)  # four status packets of the further device
    asked = sim.find(lambda e: e["event"] == "id-verify" and e["asked"] == lab.PORT_ID_BASE)
    assert len(asked) == 1, asked


def case_requests(rig):
    """A device asks on its own part and gets the answers of the document:
    counts and list entries of groups and users, and object names."""
    front = rig.front
    front.send("[CONFIG] request", {"Groups": {"1": {"Name": "Alpha"}, "3": {"Name": "Gamma"}},
                                    "Users": {"1": {"Name": "Ann"}}})
    front.wait(lambda m: front.get("Groups/3/Name", m) == "Gamma" and front.get("Users/1/Name", m) == "Ann",
               "the groups and the user")
    sim = linked_simulator(rig, ["--ack-style", "keepalive"])
    device = lab.DEVICE_ID_BASE
    sim.wait_for(lambda e: e["event"] == "handshake" and e["id"] == device, 3, "the device's own handshake")
    time.sleep(0.3)  # the first transmission (configuration information) is acknowledged by then
    groups = [k for k in front.get("Groups/keys")]
    users = [k for k in front.get("Users/keys")]
    cases = [
        ("1000", "command", len(groups).to_bytes(2, "big")),
        ("1400", "command", len(users).to_bytes(2, "big")),
        ("0001", "text", b"Alpha"),
        ("0003", "text", b"Gamma"),
        ("0401", "text", b"Ann"),
        (f"{0x1000 + 1 + groups.index('3'):04X}", "command", (3).to_bytes(2, "big") + b"Gamma"),
        (f"{0x1400 + 1 + users.index('1'):04X}", "command", (1025).to_bytes(2, "big") + b"Ann"),
        ("5000", "command", b""),
    ]
    for command, kind, answer in cases:
        seen = len(sim.events)
        sim.command(f"ask 0 {command}")
        number = int(command, 16)

        def answered(e, number=number, kind=kind):
            if e["event"] != kind or e["id"] != device:
                return False
            return (e.get("object") == number) if kind == "text" else e.get("command") == f"{number:04X}"
        got = sim.wait_for(lambda e, seen=seen: sim.events.index(e) >= seen and answered(e), 3,
                           f"the answer to {command}")
        assert bytes.fromhex(got[0]["data"]) == answer, (command, got[0], answer)


def case_levels(rig):
    """The level reports in a device's status packets reach a front end that
    subscribed to the device's level."""
    front = rig.front
    sim = linked_simulator(rig, ["--ack-style", "keepalive", "--level", "-60"])
    device = f"{lab.DEVICE_ID_BASE:08X}"
    front.send("[LEVEL] subscribe", f"Devices/{device}")

    def peaks(after):
        return [front.get(f"Devices/{device}/audioLevel", m["payload"])[1] for arrived, m in front.messages
                if arrived >= after and m["type"] == "[LEVEL] update" and
                isinstance(front.get(f"Devices/{device}/audioLevel", m["payload"]), list)]

    for level in (-60, -30, -6):  # rising: each new report sets the peak
        sim.command(f"level 0 {level}")
        since = time.monotonic() + 0.6  # a status packet with the new level has arrived by then
        front.wait(lambda m, s=since: time.monotonic() > s + 0.6 and peaks(s), f"levels after {level} dB", 5)
        shown = max(peaks(since))
        assert level - 3 <= shown <= level, (level, peaks(since))


def case_settings(rig):
    """The item reads the device's network settings ('n'), sends a front-end
    change of them back, and asks the device to identify itself."""
    front = rig.front
    key = lab.mac_key(0)
    sim = linked_simulator(rig, ["--ack-style", "keepalive", "--region", "3"])
    item = f"Network/{key}"
    front.wait(lambda m: front.get(f"{item}/Interfaces/1/IpAddress", m) == rig.namespaces.device_addresses[0],
               "the device's interface", 7)
    assert front.get(f"{item}/Interfaces/1/Netmask") == "255.255.255.0", front.get(f"{item}/Interfaces")
    assert front.get(f"{item}/Interfaces/1/Gateway") == rig.namespaces.server_address, front.get(f"{item}/Interfaces")
    front.wait(lambda m: front.get(f"{item}/DectSettings/DectRegion", m) == 3, "the device's radio region", 2)

    front.send("[CONFIG] request", {"Network": {key: {"Interfaces": {"1": {"Dynamic": 1}}}}})
    pushed = sim.wait_for(lambda e: e["event"] == "network-settings" and "5" in e["settings"], 3,
                          "the changed interface settings")[-1]
    interfaces = c.tlv_dict(bytes.fromhex(pushed["settings"]["5"]))
    first = c.tlv_dict(interfaces[1])
    assert c.int_from_tlv(first[1]) == 1 and first[2] == b"\0" and 3 not in first and 4 not in first, first

    front.send("[CONFIG] request", {"Network": {key: {"Identify": 1}}})
    shows = sim.wait_for(lambda e: e["event"] == "identify", 3, "two identify requests", 2)
    assert all(e["ms"] == 2500 for e in shows), shows
    assert 0.8 <= shows[1]["t"] - shows[0]["t"] <= 1.3, shows


def case_keys(rig):
    """A network key created from the front end reaches the device with command
    300B; the key file the front end gets opens with the document's algorithm
    to that same material; the device's report of its key shows as consistent,
    and removing the key clears it."""
    front = rig.front
    key = lab.mac_key(0)
    sim = linked_simulator(rig, ["--ack-style", "keepalive"])
    front.send("[NETWORK] encryption create", {"Addresses": [key], "Password": "orvane", "keyName": "Studio A"})
    keyfile = base64.b64decode(front.wait_message("[FILE] encryption key", 5)["payload"])
    material = c.decrypt_key(keyfile, "orvane")
    assert material is not None and len(keyfile) == 128, "the key file opens with its password"
    assert c.decrypt_key(keyfile, "Orvane") is None
    got = sim.wait_for(lambda e: e["event"] == "key" and e["length"] == 128, 3, "the programmed key")[0]
    assert bytes.fromhex(got["material"]) == material, "the device got the key file's material"
    assert material[84:93] == b"Studio A\0" and material[93:99] == b"\xff" * 6, material[84:99]
    front.wait(lambda m: front.get(f"Network/{key}/encryptionStatus", m) == 1 and
               front.get(f"Network/{key}/encryptionTimestamp", m) == got["stamp"], "the key reported as held", 3)

    front.send("[NETWORK] encryption remove", {"Addresses": [key]})
    sim.wait_for(lambda e: e["event"] == "key" and e["length"] == 0, 3, "the key dropped")
    front.wait(lambda m: front.get(f"Network/{key}/encryptionStatus", m) == 0, "no key reported", 3)


def case_announce(rig):
    """Once it has heard a device, the server announces its configuration to
    the device's subnet every 5000 ms (the information's tag 1 is the
    configuration identifier)."""
    sim = rig.simulator(extra=["--config-id", "0"])
    info = sim.wait_for(lambda e: e["event"] == "config-info", 7, "the configuration information broadcast")
    assert info[-1]["configId"] == server_config_id(rig.front), info[-1]


def case_foreign(rig):
    """A device of another configuration shows as foreign; one with none is
    asked to verify and shows too."""
    front = rig.front
    sim = rig.simulator(count=2, extra=["--config-id", "0badc0de-00000001"])
    for index in range(2):
        wait_status(front, lab.mac_key(index), -2, 8, f"device {index} foreign (status -2)")
    item = front.get(f"Network/{lab.mac_key(1)}")
    assert item["deviceName"] == "Sim2" and item["Name"] == "Sim2", item
    assert item["configId"] == "0badc0de-00000001" and item["configName"] == "Elsewhere", item
    assert item["IpAddress"] == rig.namespaces.device_addresses[1], item
    sim.wait_for(lambda e: e["event"] == "verify", 1, "a verification")


def case_adopt(rig):
    """"[NETWORK] adopt" adopts a foreign device: it fetches the whole image in
    1024-byte pieces, runs the server's configuration and links (status 12);
    a user's name then reaches it as a text update; stopped, it goes offline."""
    front = rig.front
    images = tempfile.mkdtemp(prefix="ov5-devnet-images-")
    sim = rig.simulator(extra=["--config-id", "0badc0de-00000001", "--ack-style", "keepalive"], image_dir=images)
    key = lab.mac_key(0)
    wait_status(front, key, -2, 8, "the device foreign (status -2)")
    front.send("[NETWORK] adopt", key)
    adopt = sim.wait_for(lambda e: e["event"] == "adopt", 3, "the adopt packet")[0]
    assert adopt["configId"] == server_config_id(front), (adopt, server_config_id(front))
    image = sim.wait_for(lambda e: e["event"] == "image", 5, "the whole image")[0]
    assert image["digestOk"], image
    wait_status(front, key, 12, 8, "the adopted device linked (status 12)")

    front.send("[FILE] download", {})
    whole = front.wait_message("[FILE] complete", 5)["payload"]
    binary = base64.b64decode(whole["Binary"])
    with open(image["file"], "rb") as fetched:
        pieces = fetched.read()
    assert len(pieces) == image["pieces"] * 1024 and len(pieces) >= len(binary), (len(pieces), len(binary))
    assert pieces == binary + bytes(len(pieces) - len(binary)), "the joined pieces are the image, zero-filled"

    front.send("[CONFIG] request", {"Users": {"3": {"Name": "Stage manager"}}})
    got = sim.wait_for(lambda e: e["event"] == "text" and e["object"] == 1024 + 3, 3, "the user's text update")
    assert got[-1]["text"].endswith("Stage manager"), got[-1]

    # The simulator stops: the item is offline after the alive time, its device's badge follows.
    device = f"{lab.DEVICE_ID_BASE:08X}"
    front.wait(lambda m: front.get(f"Devices/{device}/badge", m) == 0, f"device {device} present", 2)
    sim.stop()
    wait_offline(front, key, device, time.monotonic(), "offline after the simulator stopped")


def case_adopt_password(rig):
    """With a configuration password the adopt carries its digest; a device
    that sends it back gets the image, one that sends another is refused."""
    front = rig.front
    front.send("[CONFIG] change config password", {"oldPassword": "", "newPassword": "pit-crew"})
    front.wait(lambda m: front.get("Settings/ConfigPasswordSet", m) not in (None, 0), "the configuration password", 3)
    good = rig.simulator(extra=["--config-id", "0badc0de-00000001", "--ack-style", "keepalive"])
    bad = rig.simulator(extra=["--config-id", "0badc0de-00000001", "--digest", "00" * 16, "--first-index", "1"],
                        first=1)
    for index in range(2):
        wait_status(front, lab.mac_key(index), -2, 8, f"device {index} foreign")
    front.send("[NETWORK] adopt", [lab.mac_key(0), lab.mac_key(1)])
    adopt = good.wait_for(lambda e: e["event"] == "adopt", 3, "the adopt packet")[0]
    assert adopt["digest"] != "00" * 16, adopt
    assert good.wait_for(lambda e: e["event"] == "image", 5, "the image")[0]["digestOk"]
    wait_status(front, lab.mac_key(0), 12, 8, "the device with the digest linked")
    bad.wait_for(lambda e: e["event"] == "image-refused", 5, "a refusal of the other digest")
    assert not bad.find(lambda e: e["event"] == "image")


def case_join(rig):
    """A server joins a configuration by fetching its image from a device that
    runs it: the device adopted here keeps the first configuration, the server
    makes a new one, then joins the first again from the device and links it."""
    front = rig.front
    front.send("[CONFIG] request", {"Users": {"1": {"Name": "Ann"}}, "Groups": {"4": {"Name": "Lights"}}})
    front.wait(lambda m: front.get("Users/1/Name", m) == "Ann" and front.get("Groups/4/Name", m) == "Lights",
               "the user and the group")
    sim = rig.simulator(extra=["--config-id", "0badc0de-00000001", "--ack-style", "keepalive"])
    key = lab.mac_key(0)
    wait_status(front, key, -2, 8, "the device foreign")
    first = server_config_id(front)
    front.send("[NETWORK] adopt", key)
    wait_status(front, key, 12, 8, "the adopted device linked")

    front.send("[FILE] new", {"ConfigName": "Other", "SampleRate": 0, "ConfigPassword": "", "AdminPassword": ""})
    front.wait(lambda m: front.get("Settings/configId", m) not in (None, first), "a new configuration", 5)
    assert front.get("Users/1/Name") != "Ann"
    wait_status(front, key, -2, 8, "the device foreign to the new configuration")

    front.send("[NETWORK] join", {"id": first, "joinMode": 0})
    front.wait(lambda m: front.get("Settings/configId", m) == first, "the first configuration joined again", 8)
    front.wait(lambda m: front.get("Users/1/Name", m) == "Ann" and front.get("Groups/4/Name", m) == "Lights",
               "the joined configuration's user and group", 3)
    offsets = [e["offset"] for e in sim.find(lambda e: e["event"] == "piece-request")]
    assert offsets[:2] == [0, 1024] or offsets == [0], offsets
    wait_status(front, key, 12, 8, "the device linked to the joined configuration")


def case_discovery(rig):
    """A client program's discovery text on 9221 gets the 46-byte reply and
    shows in "Clients" with its name cut to 19 characters."""
    front = rig.front
    name = "Production office workstation"  # 30 characters
    reply = None
    # The client lives in the device namespace, as a program on another machine would.
    probe = ("import socket,sys\n"
             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
             f"s.bind(('{rig.namespaces.device_addresses[0]}',9221))\n"
             "s.settimeout(0.3)\n"
             "for _ in range(20):\n"
             f"  s.sendto(b'{{\"type\":\"[clientIP] hello\",\"payload\":\"{name}\"}}',('{rig.namespaces.server_address}',9221))\n"
             "  try:\n"
             "    d=s.recv(2000); sys.stdout.write(d.hex()); break\n"
             "  except socket.timeout: pass\n")
    out = subprocess.run(rig.namespaces.in_device_ns([sys.executable, "-c", probe]), capture_output=True, timeout=15)
    reply = bytes.fromhex(out.stdout.decode() or "")
    assert reply == b'{"type":"[serverIP] reply","payload":"Hallo"}\0', reply
    assert len(reply) == 46

    def client(m):
        clients = front.get("Clients", m) or {}
        for value in clients.values():
            if isinstance(value, dict) and value.get("ipAddress") == rig.namespaces.device_addresses[0]:
                return value
        return None

    found = front.wait(client, "the discovery client in Clients", 3)
    assert found.get("hostName") == name[:19], found
    assert found.get("clientType") == 3, found


# --- firmware update port (6464) ---------------------------------------------

PLATFORM = 8207
CONNECT_MS = 2000  # a connect without an answer is repeated after this
CONNECTS = 5


def scanned_boot_device(rig, extra=(), image_dir=None):
    """A simulated device in its boot loader, found by "[NETWORK] scan" (status 21)."""
    sim = rig.simulator(extra=["--boot", "--platform", str(PLATFORM), "--firmware", "WSPK01 0.9", *extra],
                        image_dir=image_dir)
    key = lab.mac_key(0)
    rig.front.send("[NETWORK] scan", {})
    wait_status(rig.front, key, 21, 5, "the scanned device in boot mode (status 21)")
    return sim, key


def flash(rig, sim, key, image, sent_image=None):
    """Sends "[NETWORK] update" with the file and follows the flash to "Ready"; returns the
    progress texts shown and the simulator's disconnect event."""
    front = rig.front
    started = time.monotonic()
    data = base64.b64encode(sent_image or image).decode()
    front.send("[NETWORK] update", {"files": ["data:;base64," + data], "addresses": [key]})
    wait_status(front, key, 20, 3, "the item updating (status 20)")
    front.wait_pushed(f"Network/{key}/firmwareName", "Ready", "the flash to end with Ready", 30, after=started)
    done = sim.wait_for(lambda e: e["event"] == "update-disconnect", 3, "the disconnect")[0]
    shown = []
    for arrived, message in list(front.messages):
        if arrived < started or message["type"] not in ("[CONFIG] update", "[TREE] update"):
            continue
        text = front.get(f"Network/{key}/firmwareName", message["payload"]) \
            if isinstance(message["payload"], dict) else None
        if text is not None and (not shown or shown[-1] != text):
            shown.append(text)
    return shown, done


def case_scan(rig):
    """"[NETWORK] scan" broadcasts the scan on 6464; a device in its boot loader
    answers and becomes an item in boot mode with its name, serial number,
    platform and firmware name (the boot loader's marked form)."""
    sim, key = scanned_boot_device(rig)
    scans = sim.wait_for(lambda e: e["event"] == "scan", 3, "the scans", count=2)
    assert all(e["sender"] == rig.namespaces.server_address for e in scans), scans
    item = rig.front.get(f"Network/{key}")
    device = sim.find(lambda e: e["event"] == "ready")
    assert device, "simulator ready"
    assert item["Name"] == "Sim1", item
    assert item["serialNumber"] == 1000 + lab.DEVICE_ID_BASE % 1000, item
    assert item["firmwareName"] == "WSPK01 0.9", item
    assert item["deviceType"] == 258, item  # platform 8207
    assert item["IpAddress"] == rig.namespaces.device_addresses[0], item
    assert item["configName"] == "N/A", item


def case_update(rig):
    """"[NETWORK] update" with a 1000-byte image flashes it: blocks 2 to 5, the
    last with 232 image bytes; the device holds exactly the image (and the
    zeros of its last block); the progress shows in "firmwareName"."""
    images = tempfile.mkdtemp(prefix="ov5-devnet-firmware-")
    sim, key = scanned_boot_device(rig, image_dir=images)
    image = c.firmware_image(1000, PLATFORM)
    assert rig.front.get(f"Network/{key}/lastUpdate") == {"result": "", "reason": "", "time": 0}
    flashed_at = time.time()
    shown, done = flash(rig, sim, key, image)
    assert done["blocks"] == [2, 3, 4, 5], done
    writes = sim.find(lambda e: e["event"] == "update-write")
    assert all(e["length"] == 526 for e in writes), writes
    with open(done["file"], "rb") as written:
        held = written.read()
    assert held == image + bytes(24), (len(held), held[:16].hex())
    erase = sim.find(lambda e: e["event"] == "update-erase")
    assert erase and erase[0]["size"] == 0x40000, erase
    assert shown == ["Connecting", "Erasing", "Writing: 0%", "Disconnecting", "Ready"], shown
    # Flashed, the device runs its firmware: the item verifies it again.
    sim.wait_for(lambda e: e["event"] == "boot-left", 2, "the device out of its boot loader")
    rig.front.wait(lambda m: status_of(rig.front, key) in (0, 3, -2), "the item verifying the device again", 5)
    check_last_update(rig.front, key, "done", "", flashed_at)


def check_last_update(front, key, result, reason, since):
    """A front end that looks every 250 ms, once the device is verified again (its own firmware
    name replaced "Ready") or offline, finds how the update ended: "lastUpdate" with the result,
    the reason and the time it ended (seconds since 1970, after `since`)."""
    def past(m):
        status = front.get(f"Network/{key}/status", m)
        return status != 20 and (status == -1 or front.get(f"Network/{key}/firmwareName", m) != "Ready")
    front.wait(past, "the item past its update", 10)
    for _ in range(8):
        last = front.get(f"Network/{key}/lastUpdate")
        assert isinstance(last, dict) and last.get("result") == result and last.get("reason") == reason, last
        assert since - 1 <= last["time"] <= time.time() + 1, (last, since)
        time.sleep(0.25)


def case_update_scrambled(rig):
    """A scrambled image file is descrambled in memory and flashed the same way."""
    images = tempfile.mkdtemp(prefix="ov5-devnet-firmware-")
    sim, key = scanned_boot_device(rig, image_dir=images)
    image = c.firmware_image(1000, PLATFORM)
    scrambled = c.firmware_scramble(image)
    assert scrambled[:2] != b"\x55\xaa"
    shown, done = flash(rig, sim, key, image, sent_image=scrambled)
    with open(done["file"], "rb") as written:
        assert written.read() == image + bytes(24)
    assert shown[-1] == "Ready", shown


def case_update_file(rig):
    """"update <file>" on the server's console flashes the (scrambled) image in
    the file into the device of its platform."""
    images = tempfile.mkdtemp(prefix="ov5-devnet-firmware-")
    sim, key = scanned_boot_device(rig, image_dir=images)
    image = c.firmware_image(1000, PLATFORM)
    path = os.path.join(images, "firmware.bin")
    with open(path, "wb") as out:
        out.write(c.firmware_scramble(image))
    started = time.monotonic()
    rig.server.process.stdin.write(f"update {path}\n".encode())
    rig.server.process.stdin.flush()
    wait_status(rig.front, key, 20, 3, "the item updating (status 20)")
    rig.front.wait_pushed(f"Network/{key}/firmwareName", "Ready", "the flash to end with Ready", 30, after=started)
    done = sim.wait_for(lambda e: e["event"] == "update-disconnect", 3, "the disconnect")[0]
    with open(done["file"], "rb") as written:
        assert written.read() == image + bytes(24)
    assert any("Updating firmware from: " + path in line for line in rig.server.output), rig.server.output[-5:]


def case_address(rig):
    """A user's change of a linked item's address settings is broadcast on 6464
    as the device's address packet (serial number and platform name it);
    "[NETWORK] update default config" sends the device this configuration's
    identifier."""
    sim = linked_simulator(rig)
    key = lab.mac_key(0)
    rig.front.send("[CONFIG] request", {"Network": {key: {"IpAddress": "10.77.0.9", "Netmask": "255.255.255.0",
                                                          "Gateway": "10.77.0.1"}}})
    got = sim.wait_for(lambda e: e["event"] == "update-address", 3, "the address packet")
    assert got[0]["sender"] == rig.namespaces.server_address, got
    assert (got[0]["address"], got[0]["netmask"], got[0]["gateway"], got[0]["dynamic"], got[0]["length"]) == \
        ("10.77.0.9", "255.255.255.0", "10.77.0.1", False, 282), got
    rig.front.send("[NETWORK] update default config", {})
    default = sim.wait_for(lambda e: e["event"] == "default-config", 3, "the default configuration")[0]
    own = server_config_id(rig.front).replace("-", "")
    assert default["configId"] == own * 2, (default, own)
    assert default["mac"] == key.replace("-", "").lower(), default


def case_update_silent(rig):
    """A device that falls silent before the update: five connects 2000 ms apart,
    then the item is offline (-1); the last progress text stays."""
    sim, key = scanned_boot_device(rig)
    sim.command("mode 0 silent")
    sim.wait_for(lambda e: e["event"] == "mode", 2, "the silent mode")
    image = c.firmware_image(1000, PLATFORM)
    started = time.time()
    rig.front.send("[NETWORK] update", {"files": [base64.b64encode(image).decode()], "addresses": [key]})
    connects = sim.wait_for(lambda e: e["event"] == "update-connect", CONNECTS * CONNECT_MS / 1000 + 3,
                            "five connects", count=CONNECTS)
    wait_status(rig.front, key, -1, CONNECT_MS / 1000 + 2, "the item offline after the last connect")
    gaps = [b["t"] - a["t"] for a, b in zip(connects, connects[1:])]
    assert all(abs(gap - CONNECT_MS / 1000) < 0.35 for gap in gaps), gaps
    time.sleep(CONNECT_MS / 1000 + 0.5)
    assert len(sim.find(lambda e: e["event"] == "update-connect")) == CONNECTS, "no sixth connect"
    assert rig.front.get(f"Network/{key}/firmwareName") == "Connecting"
    check_last_update(rig.front, key, "failed", "The device did not answer the connect", started)


NOT_FIRMWARE = (b"Stage crew notes: channel 1 director, channel 2 lights, channel 3 sound. "
                b"Beltpacks charged by 18:00. This is a text file, chosen as firmware by mistake.\n" * 2)[:175]


def case_update_not_firmware(rig):
    """A 175-byte text file chosen as firmware: "[NETWORK] update" answers the front end that asked
    with error 8 naming the file and why, and nothing is flashed; "update <file>" on the server's
    console prints the same reason (and says so of a file it cannot read)."""
    sim, key = scanned_boot_device(rig)
    front = rig.front
    started = time.monotonic()
    front.send("[NETWORK] update", {"files": ["data:;base64," + base64.b64encode(NOT_FIRMWARE).decode()],
                                    "names": ["notes.txt"], "addresses": [key]})
    error = front.wait_message("[CONNECTION] error", 3, after=started)["payload"]
    why = "175 bytes without the image mark 55 AA, plain or descrambled"
    assert (error["errorCode"], error["path"], error["msg"]) == \
        (8, "Network", "notes.txt is not a firmware image: " + why), error
    folder = tempfile.mkdtemp(prefix="ov5-devnet-firmware-")
    path = os.path.join(folder, "notes.txt")
    with open(path, "wb") as out:
        out.write(NOT_FIRMWARE)
    for line, expected in ((path, f"No firmware update: {path} is not a firmware image: {why}"),
                           (path + ".missing", f"No firmware update: {path}.missing cannot be read: "
                                               "No such file or directory")):
        rig.server.process.stdin.write(f"update {line}\n".encode())
        rig.server.process.stdin.flush()
        deadline = time.monotonic() + 3
        while not any(expected in text for text in rig.server.output):
            assert time.monotonic() < deadline, (expected, rig.server.output[-5:])
            time.sleep(0.05)
    time.sleep(0.5)
    assert not sim.find(lambda e: e["event"].startswith("update-")), "nothing reached the device"
    assert status_of(front, key) == 21 and front.get(f"Network/{key}/lastUpdate")["result"] == "", \
        front.get(f"Network/{key}")


CASES = {
    "link": case_link,
    "empty-ack": case_empty_ack,
    "texts": case_texts,
    "ports": case_ports,
    "unsupported": case_unsupported,
    "announce": case_announce,
    "requests": case_requests,
    "levels": case_levels,
    "settings": case_settings,
    "keys": case_keys,
    "foreign": case_foreign,
    "adopt": case_adopt,
    "adopt-password": case_adopt_password,
    "join": case_join,
    "discovery": case_discovery,
    "scan": case_scan,
    "update": case_update,
    "update-scrambled": case_update_scrambled,
    "update-file": case_update_file,
    "address": case_address,
    "update-silent": case_update_silent,
    "update-not-firmware": case_update_not_firmware,
}


def print_tails(rig):
    """What the server and the simulators said last, for a failed case."""
    print("server output (tail):\n" + "".join(rig.server.output[-30:]))
    for sim in rig.sims:
        print("simulator events (tail):")
        for event in sim.events[-40:]:
            print("  ", event)
        print("".join(sim.stderr[-20:]))


def run_case(cases, usage, devices, report):
    """Runs the case the command line names in a rig of its own; on a failure
    prints `report(rig)`'s lines and what the server and the simulators said last."""
    if len(sys.argv) != 3 or sys.argv[2] not in cases:
        print(usage)
        return 2
    lab.check_prerequisites()
    program, name = sys.argv[1], sys.argv[2]
    started = time.monotonic()
    rig = lab.Rig(program, SUBNET, devices)
    try:
        cases[name](rig)
    except AssertionError as failure:
        print(f"FAILED {name}: {failure}")
        report(rig)
        print_tails(rig)
        return 1
    finally:
        rig.close()
    print(f"PASSED {name} in {time.monotonic() - started:.1f} s")
    return 0


def report_statuses(rig):
    key = lab.mac_key(0)
    history = [(round(a, 3), rig.front.get(f"Network/{key}/status", m["payload"])) for a, m in rig.front.messages
               if isinstance(m.get("payload"), dict) and rig.front.get(f"Network/{key}/status", m["payload"]) is not None]
    print(f"pushed statuses of {key}: {history}")


if __name__ == "__main__":
    sys.exit(run_case(CASES, __doc__, 2, report_statuses))
