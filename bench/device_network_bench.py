#!/usr/bin/env python3
"""Device network benchmark: ov5server against 1, 50, 250 and 1000 simulated devices.

Each round runs a fresh server in a network namespace of its own and the
simulated devices (tools/devicesim) on addresses of their own in another,
joined by a veth pair: one simulator process per /24 block of 253 devices, the
blocks in one /22. Reported per round:

- the time from "[NETWORK] adopt" "all" until every device's network item is
  linked (status 12) (goal: 250 devices at most 10 times the time of one);
- the server's CPU share while all devices stay linked and idle (goal: under
  2.5% of one core with 1000 devices), and its CPU time per datagram received
  in that time (status packets, two a second from each device, and the
  link's keep-alive answers; goal: at most 8 us with 1000 devices);
- the time from a user-name edit until every device has received the text
  update (over several edits; goal: p99 under 300 ms).

With --connect-only the devices start with the server's configuration instead
of being adopted, and the first time runs from the simulator's start. The
devices report an audio level of -30 dB in every status packet unless --level
says otherwise (-84 is silence: the packets then change nothing).

Usage (as root, with the system's python3 and python3-websockets):
    ./bench/device_network_bench.py build/server/ov5server [--counts 1,50,250,1000] [--connect-only]
Bounded: at most 1012 devices, every wait has a time-out.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "devicesim"))
import lab  # noqa: E402

SUBNET = "10.78.0"
PREFIX = 22
MAX_DEVICES = lab.Namespaces.BLOCK << (24 - PREFIX)


def all_status(front, keys, status):
    def check(model):
        network = front.get("Network", model) or {}
        return all(isinstance(network.get(k), dict) and network[k].get("status") == status for k in keys)
    return check


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


class Simulators:
    """One simulator per /24 block of devices, seen as one; the rig stops them."""

    def __init__(self, rig, count, extra):
        block = lab.Namespaces.BLOCK
        self.sims = [rig.simulator(min(block, count - first), ["--first-index", str(first), *extra], first=first)
                     for first in range(0, count, block)]

    def find(self, predicate):
        return [e for sim in self.sims for e in sim.find(predicate)]

    def wait_for(self, predicate, timeout, what, count=1):
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(predicate)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"simulators: no {what} within {timeout} s")
            time.sleep(0.02)


def run_round(program, count, args):
    result = {"devices": count}
    rig = lab.Rig(program, SUBNET, count, PREFIX)
    namespaces, server, front = rig.namespaces, rig.server, rig.front
    try:
        keys = [lab.mac_key(i) for i in range(count)]
        settle = 8 + count * 0.1
        if args.connect_only:
            start = time.monotonic()
            sim = Simulators(rig, count, ["--config-id", front.get("Settings/configId"),
                                                 "--ack-style", args.ack_style, "--level", str(args.level)])
        else:
            sim = Simulators(rig, count, ["--ack-style", args.ack_style, "--level", str(args.level)])
            front.wait(all_status(front, keys, -2), f"{count} foreign devices", settle)
            start = time.monotonic()
            front.send("[NETWORK] adopt", "all")
        front.wait(all_status(front, keys, 12), f"{count} linked devices", settle + 20)
        result["linked_s"] = time.monotonic() - start

        # Idle: nothing changes, the devices keep sending status packets and the link its keep-alives.
        time.sleep(1.0)
        before_cpu, before = server.cpu_seconds(), time.monotonic()
        before_packets = namespaces.server_received_packets()
        time.sleep(args.idle)
        cpu = server.cpu_seconds() - before_cpu
        packets = namespaces.server_received_packets() - before_packets
        result["idle_cpu_percent"] = 100.0 * cpu / (time.monotonic() - before)
        result["packets_per_s"] = packets / (time.monotonic() - before)
        if packets:
            result["cpu_us_per_packet"] = 1e6 * cpu / packets
        with front.lock:
            if not all_status(front, keys, 12)(front.model):
                result["note"] = "some devices left status 12 while idle"

        latencies = []
        missing = 0
        for edit in range(args.edits):
            text = f"Bench {count} {edit}"
            sent = time.monotonic()
            front.send("[CONFIG] request", {"Users": {"1": {"Name": text}}})
            try:
                got = sim.wait_for(lambda e, t=text: e["event"] == "text" and e.get("text") == t, 3,
                                   f"text update {edit}", count)
            except AssertionError:
                got = sim.find(lambda e, t=text: e["event"] == "text" and e.get("text") == t)
                missing += count - len({e["dev"] for e in got})
            latencies += [e["t"] - sent for e in got]
            time.sleep(0.25)
        if latencies:
            result["text_p50_ms"] = 1000 * statistics.median(latencies)
            result["text_p99_ms"] = 1000 * percentile(latencies, 0.99)
            result["text_max_ms"] = 1000 * max(latencies)
        result["text_missing"] = missing
    finally:
        rig.close()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", help="the ov5server program")
    parser.add_argument("--counts", default="1,50,250,1000")
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle CPU measurement")
    parser.add_argument("--edits", type=int, default=10, help="user-name edits timed")
    parser.add_argument("--connect-only", action="store_true")
    parser.add_argument("--ack-style", choices=("empty", "keepalive"), default="keepalive")
    parser.add_argument("--level", type=int, default=-30,
                        help="audio level (dB) in the devices' status packets; -84 and below is silence")
    args = parser.parse_args()
    lab.check_prerequisites()
    counts = [int(c) for c in args.counts.split(",")]
    if max(counts) > MAX_DEVICES:
        sys.exit(f"at most {MAX_DEVICES} devices")
    results = []
    for count in counts:
        try:
            result = run_round(args.program, count, args)
        except AssertionError as failure:
            result = {"devices": count, "failed": str(failure)}
        results.append(result)
        print(result, flush=True)
    print()
    print(f"{'devices':>8} {'linked s':>9} {'idle CPU %':>11} {'packets/s':>10} {'CPU us/pkt':>11} "
          f"{'text p50 ms':>12} {'text p99 ms':>12} {'missing':>8}")
    for r in results:
        def f(key, spec):
            return format(r[key], spec) if key in r else format("-", ">" + spec.rstrip("fd").split(".")[0])
        print(f"{r['devices']:>8} {f('linked_s', '9.2f')} {f('idle_cpu_percent', '11.2f')} "
              f"{f('packets_per_s', '10.0f')} {f('cpu_us_per_packet', '11.1f')} "
              f"{f('text_p50_ms', '12.1f')} {f('text_p99_ms', '12.1f')} {f('text_missing', '8d')}"
              + (f"  {r['failed']}" if "failed" in r else ""))
    done = {r["devices"]: r for r in results if "linked_s" in r}
    one = done.get(1)
    # The goals of linking and of the text updates are set for 250 devices,
    # the idle goal for 1000; each is printed for the largest round up to its count.
    linking = done.get(max((n for n in done if 1 < n <= 250), default=0))
    idle = done.get(max((n for n in done if n <= 1000), default=0))
    if one and linking:
        ratio = linking["linked_s"] / one["linked_s"]
        print(f"linking {linking['devices']} devices took {ratio:.1f} times as long as one (goal for 250: at most 10)")
    if idle:
        print(f"idle CPU with {idle['devices']} linked devices: {idle['idle_cpu_percent']:.2f}% of one core "
              f"(goal for 1000: under 2.5%), {idle.get('cpu_us_per_packet', 0):.1f} us per datagram received "
              f"(goal for 1000: at most 8)")
    if linking and "text_p99_ms" in linking:
        print(f"user-name edit to every one of {linking['devices']} devices, p99: {linking['text_p99_ms']:.0f} ms "
              f"(goal for 250: under 300)")

if __name__ == "__main__":
    main()
