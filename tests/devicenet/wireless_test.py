#!/usr/bin/env python3
"""Wireless pools end to end: ov5server in one network namespace, simulated
antennas (tools/devicesim playing antennas that hold pool data) in another,
joined by a veth pair; a websocket front end watches the pools and drives them.

Usage: wireless_test.py <ov5server> <case>
Cases: the keys of CASES below. Exit code 77 (skipped) without root, `ip` or
python3-websockets.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devicesim"))
import device_network_test as net  # noqa: E402
import lab  # noqa: E402

ANTENNA = 898
PARI_B = "1000000008"  # class B: up to 250 radio part numbers, connection type 2
PARI_B2 = "2000000008"
PARI_A = "0012345600"  # class A: up to 7
STAMP = 0x04C41000
NEWER = 0x04C42000


def device_key(index):
    return f"{lab.DEVICE_ID_BASE + index:08X}"


def antennas(rig, count=1, first=0, pari=PARI_B, rpns="1", name="Stage", stamp=STAMP, members=()):
    """Simulated antennas that run the server's configuration and hold pool data of `pari`."""
    config_id = net.server_config_id(rig.front)
    extra = ["--config-id", config_id, "--device-type", str(ANTENNA), "--first-index", str(first),
             "--pool-pari", pari, "--pool-rpn", rpns, "--pool-name", name, "--pool-stamp", str(stamp)]
    if members:
        extra += ["--pool-members", *members]
    return rig.simulator(count=count, extra=extra, first=first)


def pool_members(front, pari, model=None):
    return sorted((front.get(f"WirelessPools/{pari}/WirelessAccessPointsArray", model) or {}).keys() - {"keys"})


def wait_pool(front, pari, keys, timeout=10):
    front.wait(lambda m: pool_members(front, pari, m) == sorted(keys), f"pool {pari} with {sorted(keys)}", timeout)


def errors(front, after=0.0):
    return [m["payload"] for arrived, m in list(front.messages)
            if arrived >= after and m["type"] == "[CONNECTION] error" and isinstance(m.get("payload"), dict)]


def wait_error(front, code, msg, timeout=5, after=0.0):
    def found(_):
        return [e for e in errors(front, after) if e.get("errorCode") == code and e.get("msg") == msg]
    return front.wait(found, f"error {code} {msg!r}", timeout)[0]


def request(front, payload):
    front.send("[CONFIG] request", payload)


def case_pool_read(rig):
    """An antenna whose pool data carries an unknown PARI creates a pool named
    as its data says; a second antenna with the same PARI joins that pool."""
    front = rig.front
    first = antennas(rig, pari=PARI_B, rpns="1")
    first.wait_for(lambda e: e["event"] == "pool-read", 6, "the server reading the pool data")
    wait_pool(front, PARI_B, [device_key(0)])
    assert front.get(f"WirelessPools/{PARI_B}/Name") == "Stage", front.get(f"WirelessPools/{PARI_B}")
    assert front.get(f"WirelessPools/{PARI_B}/ConnectionType") == 2
    assert front.get(f"WirelessAccessPoints/{device_key(0)}/RadioPartNumber") == 1
    front.wait(lambda m: front.get(f"WirelessAccessPoints/{device_key(0)}/connectionStatus", m) == 4,
               "the access point connected", 3)

    antennas(rig, first=1, pari=PARI_B, rpns="2")
    wait_pool(front, PARI_B, [device_key(0), device_key(1)])
    assert sorted(k for k in front.get("WirelessPools") if k not in ("keys", "badge")) == [PARI_B]


def case_pool_rpn(rig):
    """With radio part numbers 1, 2 and 4 taken, programming the pool gives a
    new access point 3, and every antenna is programmed with the pool."""
    front = rig.front
    sim = antennas(rig, count=4, pari=PARI_B, rpns="1,2,4,0")
    wait_pool(front, PARI_B, [device_key(i) for i in range(4)], 15)
    request(front, {"WirelessPools": {PARI_B: {"Program": 1}}})
    front.wait(lambda m: front.get(f"WirelessAccessPoints/{device_key(3)}/RadioPartNumber", m) == 3,
               "radio part number 3 for the new access point", 5)
    done = sim.wait_for(lambda e: e["event"] == "pool-programmed", 20, "every antenna programmed", 4)
    for event in done:
        assert event["pari"] == PARI_B, event
        rpns = sorted(ap[1] for ap in event["accessPoints"])
        assert rpns == [1, 2, 3, 4], event


def case_pool_program(rig):
    """Programming 130 bytes of pool data sends chunks at 0, 64 and 128 (64, 64
    and 2 bytes), then the offset 130 alone; the answer with result 0 at 130
    completes it."""
    front = rig.front
    sim = antennas(rig, pari=PARI_B, rpns="1")
    wait_pool(front, PARI_B, [device_key(0)])
    front.wait(lambda m: front.get(f"WirelessAccessPoints/{device_key(0)}/poolStatus", m) == 0,
               "the read done", 6)
    # One access point (26 bytes), PARI (6), time stamp (5), end (1) and a 90-character name (92): 130 bytes.
    request(front, {"WirelessPools": {PARI_B: {"Name": "S" * 90}}})
    front.wait(lambda m: front.get(f"WirelessPools/{PARI_B}/Name", m) == "S" * 90, "the new name", 3)
    request(front, {"WirelessAccessPoints": {device_key(0): {"Program": 1}}})
    done = sim.wait_for(lambda e: e["event"] == "pool-programmed", 10, "the antenna programmed")[0]
    assert done["length"] == 130 and done["name"] == "S" * 63, done
    chunks = [(e["offset"], e["length"]) for e in sim.find(lambda e: e["event"] == "pool-chunk")]
    assert chunks == [(0, 64), (64, 64), (128, 2), (130, 0)], chunks
    front.wait(lambda m: front.get(f"WirelessAccessPoints/{device_key(0)}/poolStatus", m) == 0,
               "the access point done", 3)
    assert not [e for e in errors(front) if e.get("errorCode") in (0, 13)], errors(front)


def case_pool_errors(rig):
    """Error 1 when a pool with a connected member is deleted, error 12 when an
    access point in two pools is programmed, error 1002 when a member's pool
    data disagrees with its pool."""
    front = rig.front
    # Antenna 0 lists antenna 1 in pool B; antenna 1 holds pool B2 itself.
    antennas(rig, first=0, pari=PARI_B, rpns="1", members=[f"Other:2:{ANTENNA}:{lab.DEVICE_ID_BASE + 1}"])
    antennas(rig, first=1, pari=PARI_B2, rpns="2")
    wait_pool(front, PARI_B, [device_key(0), device_key(1)])
    wait_pool(front, PARI_B2, [device_key(1)])

    since = time.monotonic()
    request(front, {"WirelessPools": {PARI_B: None}})
    error = wait_error(front, 1, "Pool cannot be deleted when clients are active", after=since)
    assert error["path"] == f"WirelessPools.{PARI_B}", error
    assert front.get(f"WirelessPools/{PARI_B}") is not None

    request(front, {"WirelessAccessPoints": {device_key(1): {"Program": 1}}})
    error = wait_error(front, 12, "Item is in more than one pool", after=since)
    assert error["path"] == f"WirelessAccessPoints.{device_key(1)}", error

    # Antenna 1 is in two pools and its pool data carries the other PARI: pool B
    # warns. A third antenna of pool B with another name and a newer time stamp
    # disagrees too.
    error = wait_error(front, 1002, "One or more devices in this pool have an error", 10)
    assert error["path"] == f"WirelessPools.{PARI_B}", error
    antennas(rig, first=2, pari=PARI_B, rpns="3", name="Elsewhere", stamp=NEWER)
    member = f"WirelessPools/{PARI_B}/WirelessAccessPointsArray/{device_key(2)}/status"
    front.wait(lambda m: front.get(member, m) == 1, "the disagreeing member's warning", 10)
    assert front.get(f"WirelessPools/{PARI_B}/poolStatus") == 1, front.get(f"WirelessPools/{PARI_B}")
    assert front.get(f"WirelessPools/{PARI_B}/WirelessAccessPointsArray/{device_key(0)}/status") == 0


def case_pool_rpn_errors(rig):
    """Error 11 when no radio part number is free in a class-A pool, error 15
    when the members' radio regions do not match."""
    front = rig.front
    members = [f"AP{n}:{n}:{ANTENNA}:{0x00C00000 + n}" for n in range(1, 8)]
    full = antennas(rig, first=0, pari=PARI_A, rpns="0", members=members)
    front.wait(lambda m: len(pool_members(front, PARI_A, m)) == 8, "the class-A pool with eight members", 10)
    since = time.monotonic()
    request(front, {"WirelessAccessPoints": {device_key(0): {"Program": 1}}})
    for text in ("No RPN available", "No RPN setup"):
        error = wait_error(front, 11, text, after=since)
        assert error["path"] == f"WirelessAccessPoints.{device_key(0)}", error
    assert not full.find(lambda e: e["event"] == "pool-chunk")

    # An antenna in region 1 and a client of its pool in region 2.
    client = f"{0x1211:08X}"
    region = antennas(rig, first=1, pari=PARI_B, rpns="1")
    wait_pool(front, PARI_B, [device_key(1)])
    region.command("property 0 0x2401 1")
    front.wait(lambda m: front.get(f"WirelessAccessPoints/{device_key(1)}/poolData/DectRegion", m) == 1,
               "the antenna's region", 5)
    request(front, {"WirelessClients": {client: {"deviceType": 321, "Name": "Anna", "poolData": {"DectRegion": 2}}}})
    front.wait(lambda m: front.get(f"WirelessClients/{client}/poolData/DectRegion", m) == 2, "the client", 3)
    request(front, {"WirelessPools": {PARI_B: {"WirelessClientsArray": {client: {"id": client}}}}})
    error = wait_error(front, 15, "Dect regions do not match", after=since)
    assert error["path"] == f"WirelessPools.{PARI_B}.WirelessClientsArray", error


CASES = {
    "pool-read": case_pool_read,
    "pool-rpn": case_pool_rpn,
    "pool-program": case_pool_program,
    "pool-errors": case_pool_errors,
    "pool-rpn-errors": case_pool_rpn_errors,
}


def report_pools(rig):
    print("pools:", rig.front.get("WirelessPools"))
    print("access points:", rig.front.get("WirelessAccessPoints"))
    print("errors:", errors(rig.front))


if __name__ == "__main__":
    sys.exit(net.run_case(CASES, __doc__, 4, report_pools))
