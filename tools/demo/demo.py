#!/usr/bin/env python3
"""A live installation to try the operator console on, in network namespaces.

ov5server runs in a network namespace of its own with simulated devices in
another (tools/devicesim/lab.py): two units that run the server's
configuration and are linked, one of another configuration waiting to be
adopted, and an antenna holding a wireless pool; two wireless beltpacks sit on
its USB ports (tools/beltpacksim behind the simulated HID service). A veth
pair joins the server's namespace to this machine on a /30 of its own, and a
forward on localhost reaches the console too, so a browser on this machine
(or one on an SSH tunnel to it) opens the console; nothing is put on the
machine's LAN. "q" and Enter, Ctrl-C or SIGTERM stop everything and remove
the namespaces, the veth pair and the work folder.

Usage (as root; scripts/demo builds the server and runs this):
    demo.py <ov5server> [--link 10.81.1] [--devices 10.81.0] [--forward-port 2001] [--keep DIR]
"""
import argparse
import contextlib
import ipaddress
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TOOLS, "devicesim"))
import lab  # noqa: E402

WEB_PORT = 2001
LINKED, FOREIGN = 12, -2  # network item status numbers
# Simulated devices by their index on the device network (their address and hardware address follow it).
UNITS, WAITING, ANTENNA = (0, 1), 2, 3
PARI = "1000000008"
BELTPACKS = ("serial=5,type=321,name=Pack five", "serial=6,type=325,name=Pack six")
STARTING_CONTENT = {
    "Users": {"1": {"Name": "Director"}, "2": {"Name": "Lights"}, "3": {"Name": "Sound"}},
    "Groups": {"1": {"Name": "Stage"}, "2": {"Name": "Production"}},
    "Rooms": {"1": {"Name": "Control room"}},
}


class Interrupted(BaseException):
    """Ctrl-C or SIGTERM: leave whatever is under way and clean up."""


def interrupt(signum, frame):
    raise Interrupted()


def say(text):
    print(text, flush=True)


def taken_by_routes(network):
    """The routes of this machine that reach into `network`, as texts ('' when none)."""
    out = subprocess.run(["ip", "-j", "-4", "route", "show", "table", "all"], capture_output=True, text=True)
    try:
        routes = json.loads(out.stdout or "[]")
    except ValueError:
        return ""
    found = []
    for route in routes:
        destination = route.get("dst", "")
        if destination in ("", "default"):
            continue
        try:
            if ipaddress.ip_network(destination, strict=False).overlaps(network):
                found.append(f"{destination} dev {route.get('dev', '?')}")
        except ValueError:
            continue
    return ", ".join(found)


class HostLink:
    """A veth pair from this machine's namespace into the server's, a /30 of its own."""

    def __init__(self, namespaces, prefix):
        self.host_address, self.server_address = f"{prefix}.1", f"{prefix}.2"
        self.name = f"ov5demo{os.getpid() % 100000}"
        lab.run("ip", "link", "add", self.name, "type", "veth", "peer", "name", "ov5host", "netns",
                namespaces.server_ns)
        try:
            lab.run("ip", "addr", "add", f"{self.host_address}/30", "dev", self.name)
            lab.run("ip", "link", "set", self.name, "up")
            lab.run("ip", "-n", namespaces.server_ns, "addr", "add", f"{self.server_address}/30", "dev", "ov5host")
            lab.run("ip", "-n", namespaces.server_ns, "link", "set", "ov5host", "up")
        except Exception:
            self.close()
            raise

    def close(self):
        # Deleting one end deletes the pair; the namespace's removal would too.
        subprocess.run(["ip", "link", "del", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Forward:
    """localhost:<port> on this machine relayed to the console, for browsers that
    reach this machine through an SSH tunnel; a port in use is left alone."""

    def __init__(self, port, target):
        self.target = target
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.closing = False
        self.connections = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                if self.closing:
                    client.close()
                    server.close()
                    return
                self.connections += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def close(self):
        with self.lock:
            self.closing = True
            connections, self.connections = self.connections, []
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for connection in connections:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
            connection.close()


class Beltpacks:
    """tools/beltpacksim on a Unix socket in the work folder."""

    def __init__(self, directory):
        self.socket = os.path.join(directory, "hid.sock")
        firmware = os.path.join(directory, "beltpack-firmware")
        os.makedirs(firmware, exist_ok=True)
        command = [sys.executable, os.path.join(TOOLS, "beltpacksim", "beltpacksim.py"), "--socket", self.socket,
                   "--firmware-dir", firmware]
        for spec in BELTPACKS:
            command += ["--beltpack", spec]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        preexec_fn=lab._die_with_parent)
        for line in self.process.stdout:
            if line.startswith("listening"):
                break
        else:
            raise RuntimeError("the beltpack simulator did not start")
        # Keep reading, so that its output never fills the pipe.
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


class Demo:
    def __init__(self, keep):
        self.parts = []  # how to stop what was made, in the order made
        self.directory = keep or tempfile.mkdtemp(prefix="ov5-demo-")
        self.owned = not keep
        os.makedirs(self.directory, exist_ok=True)
        self.forward = None

    def start(self, program, args):
        say(f"Work folder: {self.directory}")
        self.namespaces = lab.Namespaces(args.devices, ANTENNA + 1)
        self.parts.append(self.namespaces.close)
        self.link = HostLink(self.namespaces, args.link)
        self.parts.append(self.link.close)
        self.beltpacks = Beltpacks(self.directory)
        self.parts.append(self.beltpacks.stop)
        self.server = lab.Server(program, self.namespaces, env={"OV5_HID_SIMULATOR": self.beltpacks.socket},
                                 directory=self.directory)
        self.parts.append(self.server.stop)
        # The server prints where its console is once it listens.
        own = f"://{self.link.server_address}:"
        deadline = time.monotonic() + 10
        while not any(own in line for line in self.server.output) and time.monotonic() < deadline:
            time.sleep(0.05)
        for line in self.server.output:
            if line.startswith("Console: ") and own in line:
                say("server: " + line.rstrip())
        self.front = lab.FrontEnd(self.link.server_address)
        self.parts.append(self.front.close)
        if args.forward_port:
            try:
                self.forward = Forward(args.forward_port, (self.link.server_address, WEB_PORT))
                self.parts.append(self.forward.close)
            except OSError as error:
                say(f"localhost:{args.forward_port} is taken ({error.strerror}); no forward on it")
        self.populate()

    def simulator(self, index, count, extra):
        sim = lab.Simulator(self.namespaces, count, ["--first-index", str(index), *extra], first=index)
        self.parts.append(sim.stop)
        return sim

    def populate(self):
        front = self.front
        front.send("[CONFIG] request", STARTING_CONTENT)
        config_id = front.get("Settings/configId")
        self.simulator(UNITS[0], len(UNITS), ["--config-id", config_id, "--ports", "1", "--ack-style", "keepalive",
                                              "--name", "Desk"])
        self.simulator(WAITING, 1, ["--ack-style", "keepalive", "--name", "Spare"])
        self.simulator(ANTENNA, 1, ["--config-id", config_id, "--device-type", "898", "--pool-pari", PARI,
                                    "--pool-rpn", "1", "--pool-name", "Stage", "--ack-style", "keepalive",
                                    "--name", "Antenna"])

        def ready(model):
            network, usb = model.get("Network") or {}, model.get("UsbDevices") or {}
            status = {index: front.get(f"{lab.mac_key(index)}/status", network) for index in range(ANTENNA + 1)}
            belts = [key for key, value in usb.items() if isinstance(value, dict) and "myId" in value]
            return all(status[i] == LINKED for i in (*UNITS, ANTENNA)) and status[WAITING] == FOREIGN and \
                len(belts) >= len(BELTPACKS)

        front.wait(ready, "the simulated devices and beltpacks", 60)

    def tell(self):
        say("")
        say("Ready: 3 units linked (one an antenna with its pool), 1 waiting to be adopted, 2 beltpacks on USB.")
        say(f"Open the console: http://{self.link.server_address}:{WEB_PORT}/console/")
        if self.forward:
            port = self.forward.listener.getsockname()[1]
            say(f"  or http://localhost:{port}/console/ (from another machine: "
                f"ssh -L {port}:localhost:{port} <this machine>, then that address there)")
        say("Stop with q and Enter, or Ctrl-C.")

    def close(self):
        while self.parts:
            with contextlib.suppress(Exception):
                self.parts.pop()()
        # Namespaces being made when Ctrl-C came never reached the list; they carry this process's id.
        with contextlib.suppress(OSError):
            for name in os.listdir("/run/netns"):
                if name.startswith((f"ov5srv-{os.getpid()}-", f"ov5dev-{os.getpid()}-")):
                    subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.owned:
            shutil.rmtree(self.directory, ignore_errors=True)


def wait_for_quit():
    """Until "q" on standard input; at its end, until a signal."""
    for line in sys.stdin:
        if line.strip() == "q":
            return
    while True:
        time.sleep(3600)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the ov5server program")
    parser.add_argument("--link", default="10.81.1", help="first three octets of the /30 between this machine "
                                                          "and the server (.1 here, .2 the server)")
    parser.add_argument("--devices", default="10.81.0", help="first three octets of the devices' /24 (only inside "
                                                             "the namespaces)")
    parser.add_argument("--forward-port", type=int, default=WEB_PORT, help="port on localhost that reaches the "
                                                                          "console (0: none)")
    parser.add_argument("--keep", metavar="DIR", help="work (user data) folder to use and keep")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("The demo needs root for its network namespaces.", file=sys.stderr)
        return 1
    for missing, why in ((not shutil.which("ip"), "the ip program (iproute2)"),):
        if missing:
            print(f"The demo needs {why}.", file=sys.stderr)
            return 1
    try:
        import websockets  # noqa: F401
    except ImportError:
        print("The demo needs python3-websockets (scripts/setup installs it).", file=sys.stderr)
        return 1
    clash = taken_by_routes(ipaddress.ip_network(f"{args.link}.0/30"))
    if clash:
        print(f"{args.link}.0/30 is in use on this machine ({clash}); give --link another prefix.", file=sys.stderr)
        return 1

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    demo = Demo(args.keep)
    try:
        demo.start(args.program, args)
        demo.tell()
        wait_for_quit()
    except Interrupted:
        pass
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("Stopping the demo ...")
        demo.close()
        say("Stopped; nothing left behind.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
