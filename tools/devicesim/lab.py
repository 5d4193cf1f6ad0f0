"""A device network in two network namespaces, for tests and benchmarks.

ov5server runs in one namespace (address .1 of a /24 on one end of a veth
pair), the device simulator in another (addresses .2 and up on the other
end). The calling process moves itself into the server's namespace, so its
websocket client reaches the server and nothing reaches the machine's own
network. Needs root and `ip`; the system's Python with python3-websockets.
"""
import asyncio
import ctypes
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
CLONE_NEWNET = 0x40000000
CHALLENGE_KEY = "devnet-K3y1"  # 11 characters, given to the server through its environment
HERE = os.path.dirname(os.path.abspath(__file__))


def skip(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP)


def check_prerequisites():
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    if not shutil.which("ip"):
        skip("needs the ip program (iproute2)")
    try:
        import websockets  # noqa: F401
    except ImportError:
        skip("needs python3-websockets in the system's Python")


def _die_with_parent():
    """Runs in the child before exec: a test killed on its time-out takes its server and simulator along.
    Ctrl-C in a terminal reaches the whole process group: the child ignores it (an ignored signal stays
    ignored across exec), so that the parent, which owns it, stops it in order."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def remove_stale_namespaces():
    """Removes namespaces of this module whose creating process is gone (a run killed before its clean-up)."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        parts = name.split("-")
        if len(parts) == 3 and parts[0] in ("ov5srv", "ov5dev") and parts[1].isdigit() and \
                not os.path.exists(f"/proc/{parts[1]}"):
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Namespaces:
    """Two named namespaces joined by a veth pair; removed again by close()."""

    # Device addresses per /24 block: .2 to .254.
    BLOCK = 253

    def __init__(self, subnet, device_addresses, prefix=24):
        """`subnet` is the first three octets; with a `prefix` below 24 the
        device addresses go on into the following /24 blocks (BLOCK each)."""
        remove_stale_namespaces()
        tag = f"{os.getpid()}-{int(time.monotonic() * 1000) % 100000}"
        self.server_ns = f"ov5srv-{tag}"
        self.device_ns = f"ov5dev-{tag}"
        self.subnet = subnet
        self.prefix = prefix
        self.server_address = f"{subnet}.1"
        head, third = subnet.rsplit(".", 1)
        self.device_addresses = [f"{head}.{int(third) + i // self.BLOCK}.{2 + i % self.BLOCK}"
                                 for i in range(device_addresses)]
        if device_addresses > self.BLOCK << (24 - prefix):
            raise ValueError(f"at most {self.BLOCK << (24 - prefix)} device addresses in a /{prefix}")
        run("ip", "netns", "add", self.server_ns)
        try:
            run("ip", "netns", "add", self.device_ns)
            run("ip", "-n", self.server_ns, "link", "add", "ov5srv", "type", "veth", "peer", "name", "ov5dev",
                "netns", self.device_ns)
            run("ip", "-n", self.server_ns, "addr", "add", f"{self.server_address}/{prefix}", "dev", "ov5srv")
            batch = "".join(f"addr add {address}/{prefix} dev ov5dev\n" for address in self.device_addresses)
            subprocess.run(["ip", "-n", self.device_ns, "-batch", "-"], input=batch.encode(), check=True)
            for ns, link in ((self.server_ns, "ov5srv"), (self.device_ns, "ov5dev")):
                run("ip", "-n", ns, "link", "set", "lo", "up")
                run("ip", "-n", ns, "link", "set", link, "up")
        except Exception:
            self.close()
            raise

    def enter_server(self):
        """Moves the calling thread (the test's main thread) into the server's namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.server_ns}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def in_device_ns(self, command):
        return ["ip", "netns", "exec", self.device_ns, *command]

    def server_received_packets(self):
        """Packets the server's end of the veth pair has received so far."""
        out = subprocess.run(["ip", "-n", self.server_ns, "-s", "-j", "link", "show", "ov5srv"], check=True,
                             stdout=subprocess.PIPE).stdout
        return json.loads(out)[0]["stats64"]["rx"]["packets"]

    def close(self):
        for ns in (self.device_ns, self.server_ns):
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Server:
    """ov5server in the server namespace, in a working folder of its own."""

    def __init__(self, program, namespaces, env=None, directory=None, args=()):
        """With `directory` the server works (and keeps its user data) in that
        folder, which stop() leaves in place; `args` are its command line."""
        self.owned = directory is None
        self.directory = directory or tempfile.mkdtemp(prefix="ov5-devnet-")
        environment = dict(os.environ, OV5_CHALLENGE_KEY=CHALLENGE_KEY, **(env or {}))
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", namespaces.server_ns, os.path.abspath(program), *args], cwd=self.directory,
            env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent)
        self.output = []
        self.started = threading.Event()
        threading.Thread(target=self._pump, daemon=True).start()
        if not self.started.wait(15):
            raise AssertionError("ov5server did not start: " + "".join(self.output))

    def _pump(self):
        for line in iter(self.process.stdout.readline, b""):
            text = line.decode(errors="replace")
            self.output.append(text)
            if "WEB DONE" in text:
                self.started.set()

    def cpu_seconds(self):
        """User and system CPU time of the server process so far."""
        pid = self._server_pid()
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks

    def _server_pid(self):
        # `ip netns exec` execs the program, so the child is the server itself.
        return self.process.pid

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"q\n")
                self.process.stdin.flush()
                self.process.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        if self.owned:
            shutil.rmtree(self.directory, ignore_errors=True)

    def kill(self):
        """Ends the server at once (SIGKILL), as a crash or a power cut would."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Simulator:
    """devicesim.py in the device namespace; its events are collected as they come."""

    def __init__(self, namespaces, count=1, extra=(), image_dir=None, first=0):
        command = [sys.executable, os.path.join(HERE, "devicesim.py"), "--server", namespaces.server_address,
                   "--first", namespaces.device_addresses[first], "--count", str(count), *extra]
        if image_dir:
            command += ["--image-dir", image_dir]
        self.process = subprocess.Popen(namespaces.in_device_ns(command), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
        self.events = []
        self.lock = threading.Condition()
        self.stderr = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._pump_errors, daemon=True).start()
        self.wait_for(lambda e: e["event"] == "ready", 10, "the simulator to start")

    def _pump(self):
        for line in iter(self.process.stdout.readline, b""):
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)
                self.lock.notify_all()

    def _pump_errors(self):
        for line in iter(self.process.stderr.readline, b""):
            self.stderr.append(line.decode(errors="replace"))

    def find(self, predicate):
        with self.lock:
            return [e for e in self.events if predicate(e)]

    def wait_for(self, predicate, timeout, what, count=1):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                found = [e for e in self.events if predicate(e)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise AssertionError(f"simulator: no {what} within {timeout} s" +
                                         ("".join(self.stderr[-20:]) and "\n" + "".join(self.stderr[-20:])))
                self.lock.wait(min(left, 0.2))

    def command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


def merge(target, patch):
    """The front end's model rule: null removes, a key list prunes members."""
    for key, value in patch.items():
        if value is None:
            target.pop(key, None)
        elif isinstance(value, dict) and isinstance(target.get(key), dict):
            merge(target[key], value)
        else:
            target[key] = value
        if key == "keys" and isinstance(value, list):
            for member in [k for k, v in target.items() if isinstance(v, dict) and "myId" in v and k not in value]:
                del target[member]


class FrontEnd:
    """A websocket front end on its own thread; keeps the pushed model and every message."""

    def __init__(self, address, port=2001):
        self.model = {}
        self.messages = []
        self.lock = threading.Condition()
        self.loop = asyncio.new_event_loop()
        self.ws = None
        ready = threading.Event()
        self.failure = None

        def runner():
            asyncio.set_event_loop(self.loop)
            try:
                self.loop.run_until_complete(self._connect(address, port))
            except Exception as error:  # reported to the caller below
                self.failure = error
            ready.set()
            if self.failure is None:
                self.loop.run_until_complete(self._read())
                # Let the websocket's own closing tasks finish before the loop goes.
                pending = asyncio.all_tasks(self.loop)
                self.loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))

        self.thread = threading.Thread(target=runner, daemon=True)
        self.thread.start()
        ready.wait(15)
        if self.ws is None:
            raise AssertionError(f"front end: no login: {self.failure}")
        self.wait(lambda m: "Network" in m and "Users" in m, "the whole configuration")

    async def _connect(self, address, port):
        import websockets
        for _ in range(50):
            try:
                ws = await websockets.connect(f"ws://{address}:{port}/", max_size=None, ping_interval=None)
                break
            except OSError:
                await asyncio.sleep(0.1)
        else:
            raise AssertionError("cannot connect to the server")
        challenge = json.loads(await ws.recv())[0]["payload"]
        digest = hashlib.md5(f"{challenge}{CHALLENGE_KEY}".encode()).hexdigest()
        await ws.send(json.dumps({"type": "[CHALLENGE] return", "payload": {"md5": digest, "type": 1}}))
        self.ws = ws

    async def _read(self):
        try:
            async for text in self.ws:
                arrived = time.monotonic()
                with self.lock:
                    for message in json.loads(text):
                        self.messages.append((arrived, message))
                        if message["type"] in ("[CONFIG] complete", "[TREE] complete"):
                            merge(self.model, message["payload"])
                        elif message["type"] in ("[CONFIG] update", "[TREE] update"):
                            merge(self.model, message["payload"])
                    self.lock.notify_all()
        except Exception:
            pass

    def send(self, type_, payload):
        text = json.dumps({"type": type_, "payload": payload})
        asyncio.run_coroutine_threadsafe(self.ws.send(text), self.loop).result(5)

    def get(self, path, model=None):
        node = self.model if model is None else model
        for key in path.split("/"):
            if not isinstance(node, dict) or key not in node:
                return None
            node = node[key]
        return node

    def wait(self, condition, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                result = condition(self.model)
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"front end: no {what} within {timeout} s")
                self.lock.wait(min(left, 0.2))

    def pushed(self, path, value, after=0.0):
        """The arrival time of the first push after `after` that set `path` to
        `value`, or None; also sees values that a later push replaced at once."""
        with self.lock:
            for arrived, message in self.messages:
                if arrived >= after and message["type"] in ("[CONFIG] update", "[TREE] update") and \
                        isinstance(message["payload"], dict) and self.get(path, message["payload"]) == value:
                    return arrived
        return None

    def wait_pushed(self, path, value, what, timeout=10.0, after=0.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                arrived = self.pushed(path, value, after)
                if arrived is not None:
                    return arrived
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"front end: no {what} within {timeout} s")
                self.lock.wait(min(left, 0.2))

    def wait_message(self, type_, timeout=10.0, after=0.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for arrived, message in self.messages:
                    if message["type"] == type_ and arrived >= after:
                        return message
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"front end: no {type_} within {timeout} s")
                self.lock.wait(min(left, 0.2))

    def close(self):
        if self.ws is not None:
            try:
                asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop).result(5)
            except Exception:
                pass
            self.thread.join(5)


class Rig:
    """One run's namespaces with ov5server in them, the caller joined to the
    server's namespace with a front end logged in (unless `front` is False),
    and the simulators the run adds; close() ends them in reverse."""

    def __init__(self, program, subnet, devices=1, prefix=24, env=None, front=True):
        self.server = self.front = None
        self.sims = []
        self.namespaces = Namespaces(subnet, devices, prefix)
        try:
            self.server = Server(program, self.namespaces, env)
            self.namespaces.enter_server()
            if front:
                self.log_in()
        except BaseException:
            self.close()
            raise

    def log_in(self):
        """The run's front end, logged in now (for a run that looks at the server before any login)."""
        self.front = FrontEnd(self.namespaces.server_address)
        return self.front

    def simulator(self, count=1, extra=(), image_dir=None, first=0):
        sim = Simulator(self.namespaces, count, extra, image_dir, first)
        self.sims.append(sim)
        return sim

    def close(self):
        for sim in self.sims:
            sim.stop()
        if self.front:
            self.front.close()
        if self.server:
            self.server.stop()
        self.namespaces.close()


DEVICE_ID_BASE = 0x00D50000  # the simulator's default: device i has DEVICE_ID_BASE + i
PORT_ID_BASE = 0x00E00000  # port j of device i: PORT_ID_BASE + 16 i + j


def mac_key(index):
    """The network item key of simulated device `index` (its hardware address)."""
    return "-".join(f"{b:02X}" for b in (0x02, 0x5A, (index >> 16) & 0xFF, (index >> 8) & 0xFF, index & 0xFF, 0x01))
