#!/usr/bin/env python3
"""Firmware update benchmark: ov5server flashes a 512 KiB image into 1 and into
20 simulated devices at once over the firmware update port (UDP 6464).

Each round runs a fresh server in a network namespace of its own and the
simulated devices (tools/devicesim, in their boot loader) on addresses of
their own in another, joined by a veth pair. The devices are found with
"[NETWORK] scan", then one "[NETWORK] update" names them all. Reported per
round:

- the time from the update command until every device has taken its
  disconnect (the whole flash, with the fixed waits of connect and erase),
  and the time of the writes alone (first write to last disconnect);
- the server's CPU share during the flash (CPU time / wall time, in % of one
  core);
- whether every device holds exactly the image.

Goal: 20 devices take at most twice the time of one (each device paces its
own writes). The devices acknowledge each block at once unless --write-delay
gives them a flash time per block.

Usage (as root, with the system's python3 and python3-websockets):
    ./bench/firmware_update_bench.py build/server/ov5server [--counts 1,20] [--size 524288]
Bounded: at most 50 devices, every wait has a time-out.
"""
import argparse
import base64
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "devicesim"))
import lab  # noqa: E402
import ov5codec as c  # noqa: E402

SUBNET = "10.80.0"
PLATFORM = 8207
MAX_DEVICES = 50


def run_round(program, count, image, args):
    result = {"devices": count}
    images = tempfile.mkdtemp(prefix="ov5-bench-firmware-")
    rig = None
    try:
        rig = lab.Rig(program, SUBNET, count)
        server, front = rig.server, rig.front
        sim = rig.simulator(count, ["--boot", "--platform", str(PLATFORM), "--write-delay", str(args.write_delay)],
                            image_dir=images)
        keys = [lab.mac_key(i) for i in range(count)]
        front.send("[NETWORK] scan", {})
        front.wait(lambda m: all((front.get(f"Network/{k}/status", m) == 21) for k in keys),
                   f"{count} devices in boot mode", 10)
        payload = {"files": ["data:;base64," + base64.b64encode(image).decode()], "addresses": keys}
        before_cpu = server.cpu_seconds()
        start = time.monotonic()
        front.send("[NETWORK] update", payload)
        done = sim.wait_for(lambda e: e["event"] == "update-disconnect", args.timeout, f"{count} flashes", count)
        end = max(e["t"] for e in done)
        wall = time.monotonic() - start
        result["cpu_percent"] = 100.0 * (server.cpu_seconds() - before_cpu) / wall
        first_write = min(e["t"] for e in sim.find(lambda e: e["event"] == "update-write"))
        result["flash_s"] = end - start
        result["writes_s"] = end - first_write
        exact = 0
        for event in done:
            with open(event["file"], "rb") as written:
                held = written.read()
            exact += held[:len(image)] == image and not any(held[len(image):])
        result["exact"] = exact
    finally:
        if rig:
            rig.close()
        shutil.rmtree(images, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", help="the ov5server program")
    parser.add_argument("--counts", default="1,20")
    parser.add_argument("--size", type=int, default=512 * 1024, help="image size in bytes")
    parser.add_argument("--write-delay", type=float, default=0.0, help="seconds a device takes per block")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds a round may take")
    args = parser.parse_args()
    lab.check_prerequisites()
    counts = [int(n) for n in args.counts.split(",")]
    if max(counts) > MAX_DEVICES:
        sys.exit(f"at most {MAX_DEVICES} devices")
    image = c.firmware_image(args.size, PLATFORM)
    results = []
    for count in counts:
        try:
            result = run_round(args.program, count, image, args)
        except AssertionError as failure:
            result = {"devices": count, "failed": str(failure)}
        results.append(result)
        print(result, flush=True)
    print()
    print(f"{'devices':>8} {'flash s':>9} {'writes s':>9} {'CPU %':>7} {'exact':>6}")
    for r in results:
        if "failed" in r:
            print(f"{r['devices']:>8}  {r['failed']}")
            continue
        print(f"{r['devices']:>8} {r['flash_s']:>9.2f} {r['writes_s']:>9.2f} {r['cpu_percent']:>7.1f} "
              f"{r['exact']:>6}")
    done = {r["devices"]: r for r in results if "flash_s" in r}
    if 1 in done and len(done) > 1:
        most = done[max(done)]
        print(f"flashing {most['devices']} devices took {most['flash_s'] / done[1]['flash_s']:.2f} times as long "
              f"as one (writes alone: {most['writes_s'] / done[1]['writes_s']:.2f}; goal: at most 2)")


if __name__ == "__main__":
    main()
