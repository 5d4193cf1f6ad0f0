#!/usr/bin/env python3
"""ov5server as a service: its Debian package, TLS on the web port, health and metrics.

Usage:
  service_test.py package <build directory>
  service_test.py tls <ov5server> <console folder>
  service_test.py metrics <ov5server>

Every case that runs the server does so in network namespaces it creates
itself. Exit code 77 (skipped) without root or without the tools a case needs.
"""
import asyncio
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PORT = 2001
MAKE_CERTIFICATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                                "ov5server-make-certificate")
KEY = "servic3-Key"  # 11 characters, the server's challenge key in these tests
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SOURCE, "tools", "devicesim"), os.path.join(SOURCE, "tests", "console")]
import lab  # noqa: E402  the device network's namespaces, the simulator
from browser_test import enter_private_network_namespace  # noqa: E402  loopback only
from lab import skip  # noqa: E402


def need_root():
    if os.geteuid() != 0:
        skip("needs root for a network namespace")


def need_websockets():
    try:
        import websockets  # noqa: F401
    except ImportError:
        skip("needs python3-websockets in the system's Python")


class Server:
    """ov5server started with the given command line and environment."""

    def __init__(self, command, env, cwd):
        self.process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = b""
        deadline = time.monotonic() + 15
        while b"WEB DONE" not in self.output:
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise AssertionError("ov5server did not start: " + self.output.decode(errors="replace"))
            self.output += self.process.stdout.read1(4096)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()  # the service's stop
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output += self.process.stdout.read()
        return self.process.returncode


def failed_start(command, env, cwd):
    """The exit status and output of a server that must not start."""
    result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=15)
    return result.returncode, result.stdout.decode(errors="replace")


def login(url, ssl_context=None):
    """Logs in over the websocket at `url`; the first message after the login."""
    import websockets

    async def run():
        async with websockets.connect(url, ssl=ssl_context, max_size=None, ping_interval=None,
                                      open_timeout=5) as ws:
            challenge = json.loads(await asyncio.wait_for(ws.recv(), 5))[0]["payload"]
            digest = hashlib.md5(f"{challenge}{KEY}".encode()).hexdigest()
            await ws.send(json.dumps({"type": "[CHALLENGE] return", "payload": {"md5": digest, "type": 1}}))
            return json.loads(await asyncio.wait_for(ws.recv(), 5))[0]

    return asyncio.run(run())


def get(url, context=None):
    """Status and body of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=5, context=context) as answer:
            return answer.status, answer.read().decode(errors="replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")


def environment(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OV5_")}
    env.update(OV5_CHALLENGE_KEY=KEY, **settings)
    return env


# ---- package ----

def readme_settings():
    """The variables of the README's environment table that the server reads."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    table = text[text.index("### Environment"):]
    table = table[:table.index("\n### ", 1)]
    names = re.findall(r"^\| `(OV5_[A-Z0-9_]+)` \|", table, re.M)
    # Read at configure time, and tethera's own.
    return [n for n in names if n not in ("OV5_BUILD_NUMBER", "OV5_TETHERA_ADDRESS")]


def unit_exec_start(unit_text):
    line = next(l for l in unit_text.splitlines() if l.startswith("ExecStart="))
    return [part.strip('"') for part in re.findall(r'"[^"]*"|\S+', line[len("ExecStart="):])]


def case_package(build):
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            skip(f"needs {tool} (scripts/setup installs cmake and dpkg-dev)")
    work = tempfile.mkdtemp(prefix="ov5-package-")
    try:
        # Packages what the build made; cpack builds nothing itself. The test reads the package's contents,
        # so it is compressed the fast way: xz takes minutes over a sanitizer build's programs.
        made = subprocess.run(["cpack", "-G", "DEB", "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip", "--config",
                               os.path.join(os.path.abspath(build), "CPackConfig.cmake"), "-B", work],
                              cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert made.returncode == 0, made.stdout
        package = next(os.path.join(work, f) for f in os.listdir(work) if f.endswith(".deb"))
        listing = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True, text=True).stdout
        paths = {line.split()[-1] for line in listing.splitlines()}
        for expected in ("./usr/bin/ov5server", "./usr/bin/tethera", "./usr/bin/ov5server-make-certificate",
                         "./usr/bin/ov5config",
                         "./usr/share/ov5server/frontend/console/index.html",
                         "./usr/share/ov5server/frontend/console/app.mjs", "./usr/share/doc/ov5server/README.md",
                         "./lib/systemd/system/ov5server.service", "./etc/default/ov5server",
                         "./lib/udev/rules.d/60-ov5server.rules", "./usr/lib/sysusers.d/ov5server.conf"):
            assert expected in paths, f"{expected} missing from the package:\n{listing}"
        assert not any(p.endswith(".stamp") for p in paths), listing

        fields = subprocess.run(["dpkg-deb", "-f", package, "Package", "Depends"], check=True, capture_output=True,
                                text=True).stdout
        assert "Package: ov5server" in fields, fields
        for library in ("libssl3", "libc6", "libstdc++6", "libuuid1"):
            assert library in fields, f"Depends lacks {library}: {fields}"
        control = os.path.join(work, "control")
        subprocess.run(["dpkg-deb", "-e", package, control], check=True)
        with open(os.path.join(control, "conffiles")) as conffiles:
            assert conffiles.read().split() == ["/etc/default/ov5server"]
        for script in ("postinst", "prerm", "postrm"):
            with open(os.path.join(control, script)) as text:
                body = text.read()
            # Installing starts nothing until the unit is enabled; removing keeps the data.
            assert not re.search(r"systemctl[^\n]*\b(start|enable|restart)\b", body), (script, body)
            assert not re.search(r"\brm\b[^\n]*/var/lib", body), (script, body)

        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
        # The offline tool runs from the package without a server.
        tool = subprocess.run([os.path.join(root, "usr/bin/ov5config"), "--help"], capture_output=True, text=True)
        assert tool.returncode == 0 and "check <file>" in tool.stdout, tool.stdout + tool.stderr
        with open(os.path.join(root, "lib/systemd/system/ov5server.service")) as unit:
            unit_text = unit.read()
        with open(os.path.join(root, "etc/default/ov5server")) as defaults:
            defaults_text = defaults.read()
        for name in readme_settings():
            assert re.search(rf"^#{name}=", defaults_text, re.M), f"{name} is not listed in /etc/default/ov5server"
        with open(os.path.join(root, "lib/udev/rules.d/60-ov5server.rules")) as rules:
            rule_text = rules.read()
        for product in ("3010", "3001"):
            assert re.search(rf'ATTRS{{idVendor}}=="6b3d", ATTRS{{idProduct}}=="{product}"', rule_text), rule_text
        check_unit(unit_text, root, work)
        run_installed(root, unit_text, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_unit(unit_text, root, work):
    if not shutil.which("systemd-analyze"):
        skip("needs systemd-analyze (scripts/setup installs systemd)")
    for line in ("DynamicUser=yes", "StateDirectory=ov5server", "EnvironmentFile=-/etc/default/ov5server",
                 "Restart=on-failure", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                 "NoNewPrivileges=yes", "CapabilityBoundingSet=", "DevicePolicy=closed", "MemoryMax=4G"):
        assert re.search(rf"^{re.escape(line)}$", unit_text, re.M), f"the unit lacks {line}"
    # The unit as installed, but for the program's place: verify checks that it exists.
    unit = os.path.join(work, "ov5server.service")
    with open(unit, "w") as out:
        out.write(unit_text.replace("ExecStart=/usr/bin/", f"ExecStart={root}/usr/bin/"))
    verify = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
    assert verify.returncode == 0 and not verify.stderr.strip(), verify.stderr
    security = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=29", unit],
                              capture_output=True, text=True)
    level = re.search(r"Overall exposure level for ov5server.service: (\d+\.\d+)", security.stdout)
    assert level and float(level.group(1)) < 3 and security.returncode == 0, security.stdout[-2000:]
    print(f"exposure level {level.group(1)}")


def run_installed(root, unit_text, work):
    """The unpacked program, started by name from PATH with the unit's arguments and settings."""
    need_websockets()
    need_root()
    enter_private_network_namespace()
    state = os.path.join(work, "state")
    os.makedirs(state)
    arguments = [a.replace("/var/lib/ov5server", state) for a in unit_exec_start(unit_text)[1:]]
    env = environment(PATH=os.path.join(root, "usr/bin") + ":/usr/bin:/bin")
    with open(os.path.join(root, "etc/default/ov5server")) as defaults:
        for line in defaults:
            if re.match(r"^[A-Z0-9_]+=", line):
                name, value = line.strip().split("=", 1)
                env[name] = value
    server = Server(["ov5server", *arguments], env, cwd=state)
    try:
        assert f"webRoot = {root}/usr/bin/../share/ov5server/frontend" in server.output.decode(), server.output
        status, body = get(f"http://127.0.0.1:{PORT}/console/")
        assert status == 200 and "<html" in body.lower(), (status, body[:200])
        status, body = get(f"http://127.0.0.1:{PORT}/console/app.mjs")
        assert status == 200, status
        # Until the configuration is loaded and the threads run: 503 "starting".
        deadline = time.monotonic() + 20
        while True:
            status, body = get(f"http://127.0.0.1:{PORT}/healthz")
            if status == 200 or not body.startswith("starting:") or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert status == 200 and body.startswith("ok\n"), (status, body)
        answer = login(f"ws://127.0.0.1:{PORT}/")
        assert answer == {"type": "[CHALLENGE] complete", "payload": True}, answer
    finally:
        status = server.stop()
    # The service's stop is the console's quit.
    assert status == 0 and b"signal: 15" in server.output, (status, server.output[-500:])


# ---- TLS ----

def make_certificates(directory):
    script = """set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1; }
key ca.key; openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=ov5-test-ca
key web.key; openssl req -new -key web.key -out web.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > web.ext
openssl x509 -req -in web.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out web.pem -days 2 -extfile web.ext
"""
    subprocess.run(["sh", "-c", script], cwd=directory, check=True, capture_output=True)


def make_expired_certificate(directory):
    """old.pem and old.key: a self-signed certificate valid in the year 2000 only."""
    script = """set -e
mkdir -p ca; : > ca/index.txt; echo 01 > ca/serial
printf '[ca]\\ndefault_ca = d\\n[d]\\ndir = ca\\ndatabase = ca/index.txt\\nnew_certs_dir = ca\\nserial = ca/serial\\n' > ca.cnf
printf 'default_md = sha256\\npolicy = p\\n[p]\\ncommonName = supplied\\n' >> ca.cnf
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out old.key
openssl req -new -key old.key -out old.csr -subj /CN=localhost
openssl ca -batch -config ca.cnf -selfsign -keyfile old.key -in old.csr -out old.pem \\
    -startdate 20000101000000Z -enddate 20010101000000Z
"""
    subprocess.run(["sh", "-c", script], cwd=directory, check=True, capture_output=True)


def case_tls(program, console):
    need_root()
    need_websockets()
    if not shutil.which("openssl"):
        skip("needs openssl")
    enter_private_network_namespace()
    work = tempfile.mkdtemp(prefix="ov5-tls-")
    try:
        os.makedirs(os.path.join(work, "frontend"))
        shutil.copytree(console, os.path.join(work, "frontend", "console"))
        os.symlink(os.path.abspath(program), os.path.join(work, "ov5server"))
        make_certificates(work)
        command = [os.path.join(work, "ov5server")]
        cert, key = os.path.join(work, "web.pem"), os.path.join(work, "web.key")
        trusted = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))

        # A certificate or key that cannot be read stops the server, naming the setting.
        for settings, named in (({"OV5_TLS_CERT_FILE": os.path.join(work, "none.pem"), "OV5_TLS_KEY_FILE": key},
                                 "OV5_TLS_CERT_FILE"),
                                ({"OV5_TLS_CERT_FILE": cert, "OV5_TLS_KEY_FILE": os.path.join(work, "ca.key")},
                                 "OV5_TLS_KEY_FILE")):
            status, output = failed_start(command, environment(**settings), work)
            assert status != 0 and named in output and "WEB DONE" not in output, (settings, status, output)

        server = Server(command, environment(OV5_TLS_CERT_FILE=cert, OV5_TLS_KEY_FILE=key), work)
        try:
            complete = {"type": "[CHALLENGE] complete", "payload": True}
            assert login(f"wss://localhost:{PORT}/", trusted) == complete
            assert login(f"ws://127.0.0.1:{PORT}/") == complete
            status, body = get(f"https://localhost:{PORT}/console/", trusted)
            assert status == 200 and "<html" in body.lower(), status
            status, _ = get(f"http://127.0.0.1:{PORT}/console/")
            assert status == 200, status
            # Only TLS 1.2 and later.
            old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            old.load_verify_locations(os.path.join(work, "ca.pem"))
            old.set_ciphers("DEFAULT:@SECLEVEL=0")  # the client itself would refuse TLS 1.1 otherwise
            old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
            try:
                get(f"https://localhost:{PORT}/console/", old)
                raise AssertionError("a TLS 1.1 client was served")
            except (urllib.error.URLError, ssl.SSLError, ConnectionError):
                pass
            if len(sys.argv) > 4:
                browser_over_https(sys.argv[4], work)
        finally:
            server.stop()
        # Where the console is, as the server says at start: both schemes the port answers.
        printed = server.output.decode(errors="replace")
        assert f"\nConsole: https://127.0.0.1:{PORT}/console/\nConsole: http://127.0.0.1:{PORT}/console/\n" in \
            printed, printed

        server = Server(command, environment(OV5_TLS_CERT_FILE=cert, OV5_TLS_KEY_FILE=key, OV5_TLS_ONLY="1"), work)
        try:
            assert login(f"wss://localhost:{PORT}/", trusted) == complete
            try:
                login(f"ws://127.0.0.1:{PORT}/")
                raise AssertionError("a plain client logged in with OV5_TLS_ONLY=1")
            except AssertionError:
                raise
            except Exception:
                pass
        finally:
            server.stop()
        printed = server.output.decode(errors="replace")
        assert f"\nConsole: https://127.0.0.1:{PORT}/console/\n" in printed and "Console: http://" not in printed, \
            printed

        # The packaged command makes a certificate the server takes; the
        # fingerprint it prints is the one clients see.
        made = os.path.join(work, "made")
        result = subprocess.run([MAKE_CERTIFICATE, made], capture_output=True, text=True, check=True)
        fingerprint = re.search(r"^SHA-256 fingerprint: (\S+)$", result.stdout, re.M).group(1)
        made_cert, made_key = os.path.join(made, "cert.pem"), os.path.join(made, "key.pem")
        assert os.stat(made_key).st_mode & 0o777 == 0o600, oct(os.stat(made_key).st_mode)
        assert subprocess.run([MAKE_CERTIFICATE, made], capture_output=True).returncode != 0, "replaced without --force"
        server = Server(command, environment(OV5_TLS_CERT_FILE=made_cert, OV5_TLS_KEY_FILE=made_key), work)
        try:
            pinned = ssl.create_default_context(cafile=made_cert)
            assert login(f"wss://localhost:{PORT}/", pinned) == complete
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as raw, \
                    pinned.wrap_socket(raw, server_hostname="localhost") as tls:
                served = tls.getpeercert(True)
            assert fingerprint == ":".join(f"{byte:02X}" for byte in hashlib.sha256(served).digest()), fingerprint
        finally:
            server.stop()

        # An expired certificate still serves, but the operator is told at
        # start and by /healthz.
        make_expired_certificate(work)
        server = Server(command, environment(OV5_TLS_CERT_FILE=os.path.join(work, "old.pem"),
                                             OV5_TLS_KEY_FILE=os.path.join(work, "old.key")), work)
        try:
            expired = "the web port's certificate expired on 2001-01-01 00:00 UTC"
            assert f"Warning: {expired}".encode() in server.output, server.output
            deadline = time.monotonic() + 10
            status, body = get(f"http://127.0.0.1:{PORT}/healthz")
            while status != 200 and time.monotonic() < deadline:  # the threads still start
                time.sleep(0.1)
                status, body = get(f"http://127.0.0.1:{PORT}/healthz")
            assert status == 200 and f"\nwarning: {expired}\n" in body, (status, body)
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def browser_over_https(artifacts, work):
    """The console in headless Chromium over HTTPS, trusting the test authority, logs in over WSS."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("browser part skipped: python3-selenium is missing")
        return
    chromium, chromedriver, certutil = shutil.which("chromium"), shutil.which("chromedriver"), shutil.which("certutil")
    if not chromium or not chromedriver or not certutil:
        print("browser part skipped: needs chromium, chromium-driver and certutil (libnss3-tools)")
        return
    # Chromium trusts the authorities of the user's NSS database: a home of its own with the test one.
    home = os.path.join(work, "home")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run(["certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password"], check=True)
    subprocess.run(["certutil", "-A", "-d", f"sql:{nssdb}", "-n", "ov5-test-ca", "-t", "C,,", "-i",
                    os.path.join(work, "ca.pem")], check=True)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--user-data-dir={os.path.join(work, 'profile')}"):
        options.add_argument(argument)
    service = Service(chromedriver, env=dict(os.environ, HOME=home))
    driver = webdriver.Chrome(service=service, options=options)
    try:
        driver.get(f"https://localhost:{PORT}/console/")
        # Logged in over WSS: the access level came from the server.
        WebDriverWait(driver, 15).until(lambda d: d.find_element(By.ID, "connection").text.startswith(
            "Connected to localhost") and d.find_element(By.ID, "access").text.startswith("Access: admin"))
        os.makedirs(artifacts, exist_ok=True)
        driver.save_screenshot(os.path.join(artifacts, "console-https.png"))
    finally:
        driver.quit()


# ---- metrics ----

def case_metrics(program):
    lab.check_prerequisites()
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        skip("needs python3-prometheus-client")
    rig = lab.Rig(program, "10.79.0", 1, env={"OV5_METRICS": "1"}, front=False)
    namespaces = rig.namespaces
    try:
        url = f"http://{namespaces.server_address}:{PORT}/metrics"

        def figures():
            status, text = get(url)
            assert status == 200, status
            samples = {}
            for family in text_string_to_metric_families(text):
                for sample in family.samples:
                    labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                    samples[sample.name + (f"{{{labels}}}" if labels else "")] = sample.value
            return samples

        def wait_figures(condition, what, timeout=10):
            deadline = time.monotonic() + timeout
            while True:
                current = figures()
                if condition(current):
                    return current
                if time.monotonic() > deadline:
                    raise AssertionError(f"metrics: no {what} within {timeout} s: {current}")
                time.sleep(0.2)

        start = figures()
        assert start["ov5_clients_logged_in"] == 0 and start["ov5_network_items{status=linked}"] == 0, start
        assert start["process_resident_memory_bytes"] > 0, start
        status, body = get(f"http://{namespaces.server_address}:{PORT}/healthz")
        assert status == 200 and body.startswith("ok\nweb ") and "\nnetwork " in body and "\nfile " in body, body

        front = rig.log_in()
        logged_in = wait_figures(lambda f: f["ov5_clients_logged_in"] == 1, "logged-in client")
        assert logged_in["ov5_connection_slots_used"] == 1 and logged_in["ov5_connection_slots"] == 10, logged_in
        assert logged_in["ov5_websocket_messages_received_total"] >= 1, logged_in
        assert logged_in["ov5_websocket_sent_bytes_total"] > start["ov5_websocket_sent_bytes_total"], logged_in

        rig.simulator(1, ["--config-id", "0badc0de-00000001", "--ack-style", "keepalive"])
        key = lab.mac_key(0)
        front.wait(lambda m: front.get(f"Network/{key}/status", m) == -2, "the device foreign", 8)
        wait_figures(lambda f: f["ov5_network_items{status=foreign}"] == 1, "foreign item")
        front.send("[NETWORK] adopt", key)
        front.wait(lambda m: front.get(f"Network/{key}/status", m) == 12, "the adopted device linked", 10)
        adopted = wait_figures(lambda f: f["ov5_network_items{status=linked}"] == 1 and
                               f["ov5_network_items{status=foreign}"] == 0, "linked item")
        assert adopted["ov5_image_compiles_total"] >= 1 and adopted["ov5_image_bytes"] > 0, adopted
        assert adopted["ov5_pushes_total"] > logged_in["ov5_pushes_total"], adopted

        saves = adopted["ov5_saves_total"]
        front.send("[FILE] save", {})
        saved = wait_figures(lambda f: f["ov5_saves_total"] == saves + 1, "save")
        assert abs(saved["ov5_last_save_timestamp_seconds"] - time.time()) < 60, saved
    finally:
        rig.close()


def main():
    cases = {"package": (case_package, 1), "tls": (case_tls, 2), "metrics": (case_metrics, 1)}
    if len(sys.argv) < 2 or sys.argv[1] not in cases or len(sys.argv) < 2 + cases[sys.argv[1]][1]:
        print(__doc__)
        return 2
    case, count = cases[sys.argv[1]]
    case(*sys.argv[2:2 + count])
    print(f"PASSED {sys.argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
