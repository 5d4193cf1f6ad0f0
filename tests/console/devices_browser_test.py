#!/usr/bin/env python3
"""The console's Devices view in a real browser against the real ov5server and
simulated devices.

ov5server runs in one network namespace, tools/devicesim in another, joined
by a veth pair (tools/devicesim/lab.py); the test, the browser and a second
websocket client live in the server's namespace, so nothing reaches the
machine's own network. From the page: adopt a foreign device and see it
linked with the devices it carries, rename a user and the item and see the
device receive the texts, identify it, send it network settings, create a
key for one item and see the disagreement warning (its message retiring once
the keys agree), adopt the rest and key them all, load the downloaded key
file (a wrong password refused, the password field emptied after each load),
remove the keys and an item gone offline (each asking first), and join
another configuration that no device runs (the error shows next to its row).
Then a file too short to be firmware stays named when the update is asked
for, a device in its boot loader found by the page's scan refuses a text file
chosen as firmware (the server's reason shows), one without a platform ends
its bar "Not started", and the first takes a firmware file chosen in the
page, its progress shown in a bar that ends saying done; a simulated antenna shows its pool and access
point; and a beltpack of tools/beltpacksim (the server's HID service
simulated on a Unix socket) appears in the USB table, is renamed from the
page, is flashed from the USB devices' own file choice to a bar saying done,
a CBRS beltpack is keyed, one key for the whole installation reaches the
linked item and the CBRS beltpack (the beltpack Z takes none), and the first
shows disconnected when unplugged and goes with the offline devices.

Usage: devices_browser_test.py <ov5server> <artifact directory> [chromium|firefox]
Exit code 77 (skipped) without root, `ip`, python3-websockets or the browser.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devicesim"))
import browser_test as support  # noqa: E402
import lab  # noqa: E402
import ov5codec as codec  # noqa: E402

SUBNET = "10.77.0"
FOREIGN = "0badc0de-00000001"
OTHER_CONFIG = "0BADC0DE-00000002"  # announced by a server nobody else runs
BOOT, ANTENNA, NO_PLATFORM = 2, 3, 4  # simulated devices: boot loader, antenna, boot loader of platform 0
PLATFORM = 8207
PARI = "1000000008"  # class B pool
PARI_SHOWN = "10-00-00-00-08"
BELTPACK = f"{5 * 65536 + 321:08X}"  # serial 5, wireless beltpack Z
CBRS = f"{6 * 65536 + 325:08X}"  # serial 6, wireless beltpack N CBRS


class Beltpacks:
    """tools/beltpacksim on a Unix socket, for the server's simulated HID service; its lines collected."""

    def __init__(self, directory):
        self.socket = os.path.join(directory, "hid.sock")
        self.firmware = os.path.join(directory, "firmware")
        os.makedirs(self.firmware)
        program = os.path.join(HERE, "..", "..", "tools", "beltpacksim", "beltpacksim.py")
        self.process = subprocess.Popen(
            [sys.executable, program, "--socket", self.socket, "--firmware-dir", self.firmware,
             "--beltpack", "serial=5,type=321,name=Pack five", "--beltpack", "serial=6,type=325,name=Pack six"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.seen = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        self.wait_for("listening", 10)
        # The CBRS beltpack comes later: its key counts in the network's key check.
        self.command("unplug 1")
        self.wait_for("ok unplug 1", 5)

    def _pump(self):
        for line in self.process.stdout:
            with self.seen:
                self.lines.append(line.strip())
                self.seen.notify_all()

    def wait_for(self, pattern, timeout, count=1):
        """The lines matching `pattern` (a regular expression from the line's start), once there are `count`."""
        def found():
            return [line for line in self.lines if re.match(pattern, line)]
        with self.seen:
            if not self.seen.wait_for(lambda: len(found()) >= count, timeout):
                raise AssertionError(f"beltpacksim never said {pattern!r}: {self.lines[-10:]}")
            return found()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.command("quit")
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Lab(lab.Rig):
    """The server in its namespace with the test joined to it, a second front end, simulated devices
    (beltpacks on USB too, when asked) and the browser; closed in reverse."""

    def __init__(self, program, subnet, addresses, beltpacks=False):
        self.driver = self.usb = None
        self.directory = tempfile.mkdtemp(prefix="ov5-console-devices-")
        try:
            if beltpacks:
                self.usb = Beltpacks(self.directory)
            super().__init__(program, subnet, addresses,
                             env={"OV5_HID_SIMULATOR": self.usb.socket} if self.usb else None)
        except BaseException:
            if self.usb:
                self.usb.stop()
            shutil.rmtree(self.directory, ignore_errors=True)
            raise

    def browse(self, browser):
        # A link's IPv6 address settling after the page has started to load
        # counts to Chromium as a change of network, failing the loads under way.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and subprocess.run(
                ["ip", "-6", "addr", "show", "tentative"], capture_output=True, text=True).stdout.strip():
            time.sleep(0.1)
        self.driver = support.start_browser(browser, self.server.directory)
        return self.driver

    def close(self):
        if self.driver:
            self.driver.quit()
        super().close()
        if self.usb:
            self.usb.stop()
        shutil.rmtree(self.directory, ignore_errors=True)


def announce_other_configuration(namespaces):
    """A server of another configuration announces it ('h'), from the device namespace."""
    script = (
        "import socket,struct,sys\n"
        f"sys.path.insert(0, {os.path.join(HERE, '..', '..', 'tools', 'devicesim')!r})\n"
        "import ov5codec as c\n"
        f"tlv = c.encode_tlv([(1, struct.pack('<Q', 0x{OTHER_CONFIG.replace('-', '')})), (4, 'Rehearsal room')])\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        f"s.bind(({namespaces.device_addresses[-1]!r}, 0))\n"
        f"s.sendto(c.frame(c.encode_packet('h', 1, tlv)), ({namespaces.server_address!r}, c.PORT))\n")
    subprocess.run(namespaces.in_device_ns([sys.executable, "-c", script]), check=True, timeout=10)


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["chromium"], ["firefox"]):
        print(__doc__)
        return 2
    program, artifacts = sys.argv[1:3]
    browser = sys.argv[3] if len(sys.argv) == 4 else "chromium"
    lab.check_prerequisites()
    missing = support.browser_missing(browser)
    if missing:
        lab.skip(missing)
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait

    os.makedirs(artifacts, exist_ok=True)
    rig = Lab(program, SUBNET, 5, beltpacks=True)
    namespaces, server, front = rig.namespaces, rig.server, rig.front
    work = server.directory
    try:
        front.send("[CONFIG] request", {"Users": {"3": {"Name": "Before"}}})
        front.wait(lambda m: front.get("Users/3/Name", m) == "Before", "user 3")
        sim = rig.simulator(2, ["--config-id", FOREIGN, "--ack-style", "keepalive", "--ports", "1"])
        first, second = lab.mac_key(0), lab.mac_key(1)

        driver = rig.browse(browser)
        wait = WebDriverWait(driver, 12)

        def by_id(element_id):
            return driver.find_element(By.ID, element_id)

        def control(label):
            # find_elements: none found yet is an empty list, and the wait's message names the control.
            return wait.until(lambda d: (d.find_elements(By.CSS_SELECTOR, f'[aria-label="{label}"]') or [None])[0],
                              f'a control "{label}"')

        def row_text(key):
            # Read in one step in the page: a row found first and read after
            # may be redrawn or removed in between.
            return driver.execute_script(
                "const row = document.querySelector(arguments[0]); return row ? row.innerText : '';",
                f'#network-table .row[data-key="{key}"]')

        def row_shows(key, part, timeout=12):
            WebDriverWait(driver, timeout).until(
                lambda d: part in row_text(key), f'"{part}" in the row of {key}')

        def text_of(element_id, part, timeout=12):
            WebDriverWait(driver, timeout).until(lambda d: part in by_id(element_id).text,
                                                 f'"{part}" in #{element_id}')

        driver.get(f"http://{namespaces.server_address}:2001/console/")
        wait.until(lambda d: "Connected" in by_id("connection").text)
        by_id("tab-devices").click()
        # Found, verified and foreign within seconds; a machine loaded by parallel tests may take longer.
        row_shows(first, "Foreign", 30)
        row_shows(second, "Foreign", 30)
        assert "Elsewhere" in row_text(first) and "10.77.0.2" in row_text(first), row_text(first)

        # Adopt one item: it fetches the image and links, carrying its device and its port.
        control(f"Adopt item {first}").click()
        row_shows(first, "Linked", 20)
        assert "This configuration" in row_text(first), row_text(first)
        control(f"Details of item {first}").click()
        device, port = f"{lab.DEVICE_ID_BASE:08X}", f"{lab.PORT_ID_BASE:08X}"
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#item-devices li[data-device]")) == 2,
                   "the item's device and port in its details")
        carried = by_id("item-devices").text
        assert device in carried and port in carried and "no user" in carried, carried

        # Rename the item and a user: the device receives both texts.
        name = control(f"Name of item {first}")
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("Desk left", Keys.ENTER)
        got = sim.wait_for(lambda e: e["event"] == "property" and e["id"] == 0 and e["address"] == 128, 5,
                           "the item's name as property 128")
        assert bytes.fromhex(got[-1]["value"]).rstrip(b"\0") == b"Desk left", got[-1]
        # The item's main device takes the name with it; its port keeps its own.
        wait.until(lambda d: any(line.startswith("Desk left (") and device in line
                                 for line in by_id("item-devices").text.splitlines()),
                   "the main device named as its item in the details")
        assert not any(line.startswith("Desk left") and port in line
                       for line in by_id("item-devices").text.splitlines()), by_id("item-devices").text
        # Up and down arrows move between the items' rows.
        name.send_keys(Keys.ARROW_DOWN)
        assert driver.switch_to.active_element.get_attribute("aria-label") == f"Name of item {second}"
        by_id("tab-users").click()
        user = control("Name of user 3")
        user.send_keys(Keys.CONTROL, "a")
        user.send_keys("Stage manager", Keys.ENTER)
        got = sim.wait_for(lambda e: e["event"] == "text" and e["object"] == 1024 + 3 and e["dev"] == 0, 5,
                           "the user's text update")
        assert got[-1]["text"].endswith("Stage manager"), got[-1]

        # The device's port gets its user from the page, found by name: the port had none, the
        # user no device; the server tells the device, and the page shows what the server holds.
        by_id("tab-assign").click()

        def carrier_text(key):
            return driver.execute_script(
                "const r = document.querySelector(arguments[0]); return r ? r.innerText : ''",
                f'#carriers-table .row[data-key="{key}"]')
        WebDriverWait(driver, 5).until(lambda d: "no user" in carrier_text(port), "the port without a user")
        assert "no user" in carrier_text(device), carrier_text(device)
        text_of("lonely-table", "Stage manager")
        text_of("assign-summary", "2 devices and ports, 2 without a user; 1 users without a device")
        control(f"Choose the user of {port}").click()
        by_id("assign-search").send_keys("stage")
        control(f"Assign user 3 to {port}").click()
        front.wait(lambda m: front.get(f"Devices/{port}/UserId", m) == {"Type": 1, "Id": 3}, "user 3 on the port", 5)
        sim.wait_for(lambda e: e["event"] == "command" and e["command"] == f"{0x2000 | (1024 + 3):04X}", 5,
                     "the port told its user")
        WebDriverWait(driver, 5).until(lambda d: "Stage manager (3)" in carrier_text(port), "the port's user shown")
        text_of("assign-summary", "2 devices and ports, 1 without a user; 0 users without a device")
        assert "Stage manager" not in by_id("lonely-table").text, by_id("lonely-table").text
        if browser == "chromium":
            driver.save_screenshot(os.path.join(artifacts, "console-assign.png"))
        by_id("tab-devices").click()
        text_of("item-devices", "Stage manager")

        # Identify, and network settings for its first interface.
        control(f"Identify item {first}").click()
        assert sim.wait_for(lambda e: e["event"] == "identify" and e["dev"] == 0, 5, "an identify request")
        wait.until(lambda d: Select(by_id("settings-interface")).options, "the device's interfaces")
        by_id("settings-address").clear()
        by_id("settings-address").send_keys("10.77.0.300")
        by_id("settings-send").click()
        text_of("settings-error", "not an IPv4 address")
        by_id("settings-automatic").click()
        by_id("settings-send").click()
        pushed = sim.wait_for(lambda e: e["event"] == "network-settings" and e["dev"] == 0 and "5" in e["settings"],
                              8, "the changed interface settings")
        assert pushed

        # A key for the linked item only: the foreign one has none, so the keys disagree.
        Select(by_id("key-targets")).select_by_value("selected")
        by_id("key-name").send_keys("Studio A")
        by_id("key-password").send_keys("orvane")
        by_id("key-create").click()
        key = sim.wait_for(lambda e: e["event"] == "key" and e["dev"] == 0 and e["length"] == 128, 5,
                           "the programmed key")[-1]
        wait.until(lambda d: not by_id("key-download").get_property("hidden"), "the key file offered for download")
        text_of("encryption-warning", "Encryption does not match")
        row_shows(first, f"Key differs ({key['stamp']})")

        # Adopt the rest, then key every linked item: the keys agree and the warning goes.
        by_id("network-adopt-all").click()
        row_shows(second, "Linked", 20)
        Select(by_id("key-targets")).select_by_value("linked")
        by_id("key-password").send_keys("orvane")
        by_id("key-create").click()
        sim.wait_for(lambda e: e["event"] == "key" and e["dev"] == 1, 5, "the second device's key")
        row_shows(second, "Key (")
        row_shows(first, "Key (")
        WebDriverWait(driver, 8).until(lambda d: by_id("encryption-warning").get_property("hidden"), "the warning gone")
        assert front.get(f"Network/{first}/encryptionStatus") == 1, front.get(f"Network/{first}")
        # The disagreement's line in the messages went with it; the list can be emptied.
        WebDriverWait(driver, 5).until(lambda d: "Encryption does not match" not in by_id("error-list").text,
                                       "the disagreement's message retired")

        # The key file offered for download opens with its password: loaded with a wrong one it is
        # refused next to the file control, with the right one both devices get that same key again.
        keyfile = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(document.getElementById('key-download').href).then((r) => r.arrayBuffer())
                .then((b) => done([...new Uint8Array(b)]));""")
        assert len(keyfile) == 128, len(keyfile)
        path = os.path.join(work, "studio.key")
        with open(path, "wb") as out:
            out.write(bytes(keyfile))
        programmed = len(sim.find(lambda e: e["event"] == "key"))
        by_id("key-password").send_keys("wrong")
        by_id("key-file").send_keys(path)
        text_of("key-error", "Wrong password")
        # The password went with the load: the next one is typed into an empty field.
        assert by_id("key-password").get_property("value") == "", by_id("key-password").get_property("value")
        by_id("key-password").send_keys("orvane")
        by_id("key-file").send_keys(path)
        loaded = sim.wait_for(lambda e: e["event"] == "key", 5, "the loaded key on both devices", programmed + 2)
        assert {e["material"] for e in loaded[programmed:]} == {loaded[programmed - 1]["material"]}, loaded[-3:]
        # Removing keys asks first.
        by_id("key-remove").click()
        text_of("key-remove", "Press again")
        assert not sim.find(lambda e: e["event"] == "key" and e["length"] == 0)
        by_id("key-remove").click()
        sim.wait_for(lambda e: e["event"] == "key" and e["length"] == 0, 5, "the keys dropped", 2)
        row_shows(first, "No key")
        row_shows(second, "No key")

        # A device falls silent: offline, then removed with the offline items, its row gone.
        sim.command("mode 1 silent")
        row_shows(second, "Offline", 8)
        by_id("network-remove-offline").click()
        text_of("network-remove-offline", "Remove 1 offline or unlinked item(s)? Press again")
        assert row_text(second) != ""
        by_id("network-remove-offline").click()
        WebDriverWait(driver, 5).until(lambda d: row_text(second) == "", "the offline item's row gone")
        text_of("network-summary", "1 items: Linked 1")

        # Another configuration on the network: no device runs it, so the join fails next to its row.
        announce_other_configuration(namespaces)
        join = control(f"Join configuration {OTHER_CONFIG}")
        assert "Rehearsal room" in by_id("others-table").text, by_id("others-table").text
        join.click()
        text_of("others-error", "No device found")

        # An antenna of this configuration holding pool data: its pool and access point show.
        antenna = rig.simulator(1, ["--config-id", front.get("Settings/configId"), "--device-type", "898",
                                   "--first-index", str(ANTENNA), "--pool-pari", PARI, "--pool-rpn", "1",
                                   "--pool-name", "Stage", "--pool-stamp", str(0x04C41000)], first=ANTENNA)

        # A device in its boot loader, found by the scan, takes the firmware file chosen in the page;
        # every text its row shows is kept, as the progress passes quickly.
        images = os.path.join(rig.directory, "images")
        os.makedirs(images)
        boot = rig.simulator(1, ["--boot", "--platform", str(PLATFORM), "--firmware", "WSPK01 0.9",
                                "--first-index", str(BOOT)], first=BOOT, image_dir=images)
        rig.simulator(1, ["--boot", "--platform", "0", "--first-index", str(NO_PLATFORM)], first=NO_PLATFORM)
        flashed, unflashable = lab.mac_key(BOOT), lab.mac_key(NO_PLATFORM)
        # A scan answer is one datagram: scan again while the item has not shown.
        for attempt in range(3):
            by_id("network-scan").click()
            try:
                row_shows(flashed, "Boot loader", 5)
                row_shows(unflashable, "Boot loader", 1)
                break
            except Exception:
                if attempt == 2:
                    raise
        driver.execute_script("""
            const key = arguments[0];
            window.seenTexts = [];
            const keep = () => {
                const row = document.querySelector(`#network-table .row[data-key="${key}"]`);
                if (row && window.seenTexts[window.seenTexts.length - 1] !== row.innerText) window.seenTexts.push(row.innerText);
            };
            new MutationObserver(keep).observe(document.getElementById('network-table'),
                                               { subtree: true, childList: true, characterData: true });""", flashed)
        image = codec.firmware_image(1000, PLATFORM)
        path = os.path.join(rig.directory, "wspk01.bin")
        with open(path, "wb") as out:
            out.write(image)
        by_id("firmware-update").click()
        text_of("firmware-error", "Choose a firmware file first")
        # A file too short to be an image is refused at once, and stays named when the update is asked for.
        scrap = os.path.join(rig.directory, "scrap.txt")
        with open(scrap, "wb") as out:
            out.write(b"not firmware")
        by_id("firmware-file").send_keys(scrap)
        text_of("firmware-error", "scrap.txt is not a firmware image (12 bytes)")
        by_id("firmware-update").click()
        text_of("firmware-error", "Firmware update: scrap.txt is not a firmware image (12 bytes)")
        # A text file chosen by mistake: the server says, by the file's name, why nothing is flashed.
        notes = os.path.join(rig.directory, "notes.txt")
        with open(notes, "wb") as out:
            out.write((b"Channel 1 director, channel 2 lights, channel 3 sound; beltpacks charged by 18:00.\n" * 3)[:175])
        by_id("firmware-file").send_keys(notes)
        text_of("firmware-status", "175 bytes")
        control(f"Details of item {flashed}").click()
        by_id("firmware-update").click()
        text_of("firmware-error", "notes.txt is not a firmware image: 175 bytes without the image mark 55 AA")
        by_id("firmware-file").send_keys(path)
        text_of("firmware-status", "1000 bytes")
        # A device that tells no platform cannot take it: the error shows in its row.
        control(f"Details of item {unflashable}").click()
        by_id("firmware-update").click()
        row_shows(unflashable, "Platform is 0", 5)
        # Its bar ends there and then, with the reason.
        row_shows(unflashable, "Not started: Platform is 0", 5)
        # The message list holds it too, until it is cleared.
        text_of("error-list", "Platform is 0")
        by_id("errors-clear").click()
        WebDriverWait(driver, 3).until(lambda d: by_id("error-list").text == "", "the message list cleared")
        control(f"Details of item {flashed}").click()
        by_id("firmware-update").click()
        WebDriverWait(driver, 30).until(
            lambda d: any("Update done" in text for text in d.execute_script("return window.seenTexts")),
            "the flash to end with its bar saying done")
        seen = driver.execute_script("return window.seenTexts")
        for step in ("Updating", "Connecting", "Erasing", "Writing 0%"):
            assert any(step in text for text in seen), (step, seen)
        # The bar ends full and says so, from the outcome the server keeps.
        row_shows(flashed, "Update done", 10)
        bar = driver.execute_script("""
            const box = document.querySelector(`#network-table .row[data-key="${arguments[0]}"] .update`);
            return box && [box.dataset.state, box.querySelector('progress').value, box.innerText];""", flashed)
        assert bar and bar[:2] == ["done", 100] and "Update done" in bar[2], bar
        done = boot.wait_for(lambda e: e["event"] == "update-disconnect", 3, "the disconnect")[0]
        with open(done["file"], "rb") as written:
            assert written.read()[:len(image)] == image

        wireless_row = f'#access-points-table .row[data-key="{lab.DEVICE_ID_BASE + ANTENNA:08X}"]'
        WebDriverWait(driver, 20).until(
            lambda d: "RPN 1" in d.execute_script(
                "const r = document.querySelector(arguments[0]); return r ? r.innerText : ''", wireless_row),
            "the access point with its radio part number")
        antenna_text = driver.find_element(By.CSS_SELECTOR, wireless_row).text
        assert PARI_SHOWN in antenna_text and "Connected" in antenna_text, antenna_text
        pool = driver.find_element(By.CSS_SELECTOR, f'#pools-table .row[data-key="{PARI}"]')
        assert "1 access points" in pool.text, pool.text
        assert control(f"Name of pool {PARI}").get_property("value") == "Stage"
        assert antenna.find(lambda e: e["event"] == "pool-read")

        # The beltpack on USB: shown connected, renamed from the page, unplugged, removed.
        def usb_text():
            return driver.execute_script(
                "const r = document.querySelector(arguments[0]); return r ? r.innerText : ''",
                f'#usb-table .row[data-key="{BELTPACK}"]')
        WebDriverWait(driver, 12).until(lambda d: "Connected" in usb_text(), "the beltpack connected")
        assert "Wireless beltpack Z" in usb_text(), usb_text()
        usb_name = control(f"Name of USB device {BELTPACK}")
        usb_name.send_keys(Keys.CONTROL, "a")
        usb_name.send_keys("Desk pack", Keys.ENTER)
        front.wait_pushed(f"UsbDevices/{BELTPACK}/Name", "Desk pack", "the beltpack's new name", 5)
        # The beltpack is programmed with its name. Which name: the server takes the
        # name of each information read (every 2 s) even while a rename waits to be
        # programmed, so a read in between gives the beltpack back its old name.
        rig.usb.wait_for("programmed 5 name=", 8)
        if browser == "chromium":
            # The whole view, down to the USB and wireless tables.
            driver.set_window_size(1400, 1900)
            driver.execute_script("document.getElementById('main').scrollTop = 0; window.scrollTo(0, 0)")
            driver.save_screenshot(os.path.join(artifacts, "console-devices.png"))
            driver.set_window_size(1400, 900)
        # Its radio setting edited in the details; then flashed with a file of its platform.
        control(f"Details of USB device {BELTPACK}").click()
        region = wait.until(lambda d: (d.find_elements(By.ID, "usb-setting-DectSettings-DectRegion") or [None])[0],
                            "the DECT region field")
        region.send_keys(Keys.CONTROL, "a")
        region.send_keys("x", Keys.ENTER)
        text_of("usb-settings-error", "whole number")
        region.send_keys(Keys.CONTROL, "a")
        region.send_keys("2", Keys.ENTER)
        front.wait(lambda m: front.get(f"UsbDevices/{BELTPACK}/DectSettings/DectRegion", m) == 2, "the region set", 5)
        # A text file is no firmware: the server says which file and why.
        notes = os.path.join(rig.directory, "notes.txt")
        with open(notes, "w") as out:
            out.write(("notes of the stage crew, not firmware " * 5)[:174] + "\n")
        # The USB devices have a file choice of their own: the network items' file is not theirs.
        control(f"Update firmware of USB device {BELTPACK}").click()
        text_of("usb-error", "Choose a firmware file first")
        by_id("usb-firmware-file").send_keys(notes)
        text_of("usb-firmware-status", "175 bytes")
        control(f"Update firmware of USB device {BELTPACK}").click()
        text_of("usb-error", "notes.txt is not a firmware image")
        usb_image = codec.firmware_image(2500, 8204, family="WBPZ01")
        path = os.path.join(rig.directory, "wbpz.bin")
        with open(path, "wb") as out:
            out.write(usb_image)
        by_id("usb-firmware-file").send_keys(path)
        text_of("usb-firmware-status", "2500 bytes")
        control(f"Update firmware of USB device {BELTPACK}").click()
        rig.usb.wait_for("flashed 5 2500$", 15)
        written = os.path.join(rig.usb.firmware, "5.bin")
        for _ in range(50):
            if os.path.exists(written) and os.path.getsize(written) >= len(usb_image):
                break
            time.sleep(0.05)
        with open(written, "rb") as held:
            assert held.read() == usb_image
        WebDriverWait(driver, 12).until(lambda d: "Connected" in usb_text(), "the beltpack back after its restart")
        WebDriverWait(driver, 5).until(lambda d: "Update done" in usb_text(), "the beltpack's bar saying done")
        bar = driver.execute_script("""
            const box = document.querySelector(`#usb-table .row[data-key="${arguments[0]}"] .update`);
            return box && [box.dataset.state, box.querySelector('progress').value];""", BELTPACK)
        assert bar == ["done", 100], bar

        # The CBRS beltpack: a key for it alone, and its cloud settings edited in its details.
        def cbrs_text():
            return driver.execute_script(
                "const r = document.querySelector(arguments[0]); return r ? r.innerText : ''",
                f'#usb-table .row[data-key="{CBRS}"]')
        rig.usb.command("plug 1")
        WebDriverWait(driver, 12).until(lambda d: "Connected" in cbrs_text(), "the CBRS beltpack connected")
        control(f"Details of USB device {CBRS}").click()
        Select(by_id("key-targets")).select_by_value("usb-selected")
        by_id("key-password").send_keys("orvane")
        by_id("key-create").click()
        rig.usb.wait_for("programmed 6 name=.* key=[0-9a-f]{256}$", 8)
        WebDriverWait(driver, 8).until(lambda d: "Key" in cbrs_text(), "the CBRS beltpack's key state")
        programmed = len(rig.usb.wait_for("programmed 6 ", 1))
        dns = wait.until(lambda d: (d.find_elements(By.ID, "usb-setting-CloudSettings-DnsName") or [None])[0],
                         "the cloud DNS name field")
        dns.send_keys(Keys.CONTROL, "a")
        dns.send_keys("relay.example", Keys.ENTER)
        front.wait_pushed(f"UsbDevices/{CBRS}/CloudSettings/DnsName", "relay.example", "the cloud name set", 5)
        rig.usb.wait_for("programmed 6 ", 8, programmed + 1)

        # One key for the whole installation: the linked items and the CBRS beltpack take the same
        # key in one action; the DECT beltpack Z takes no key and is left out.
        Select(by_id("key-targets")).select_by_value("installation")
        before = len(sim.find(lambda e: e["event"] == "key" and e["dev"] == 0))
        keyed = len(rig.usb.wait_for("programmed 6 name=.* key=[0-9a-f]{256}$", 1))
        by_id("key-name").clear()
        by_id("key-name").send_keys("Venue")
        by_id("key-password").send_keys("venue-pw")
        by_id("key-create").click()
        material = sim.wait_for(lambda e: e["event"] == "key" and e["dev"] == 0, 5, "the item's installation key",
                                before + 1)[-1]["material"]
        usb_key = rig.usb.wait_for("programmed 6 name=.* key=[0-9a-f]{256}$", 8, keyed + 1)[-1].split("key=")[1]
        assert usb_key[:64] == material[:64], (usb_key, material)
        assert not any(re.match("programmed 5 name=.* key=[0-9a-f]", line) for line in rig.usb.lines), rig.usb.lines
        assert "Takes no key" in usb_text(), usb_text()

        rig.usb.command("unplug 0")
        WebDriverWait(driver, 12).until(lambda d: "Disconnected" in usb_text(), "the beltpack disconnected")
        by_id("usb-remove-offline").click()
        text_of("usb-remove-offline", "Press again")
        by_id("usb-remove-offline").click()
        WebDriverWait(driver, 5).until(lambda d: usb_text() == "", "the offline beltpack's row gone")
        text_of("usb-summary", "1 USB devices, 0 disconnected")

        unnamed = driver.execute_script("""
            return [...document.querySelectorAll('#panel-devices input, #panel-devices select, #panel-devices button')]
                .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute('aria-label') && !c.textContent.trim())
                .map((c) => c.outerHTML);""")
        assert not unnamed, f"controls without a label: {unnamed}"
        problems = [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
        assert not problems, f"the browser's console shows errors: {problems}"
        print(f"devices browser test passed in {browser}")
        return 0
    except Exception:
        for simulator in rig.sims:
            for event in simulator.events[-15:]:
                print("  ", event)
        items = front.get("Network") or {}
        print("network items:", {k: (v.get("IpAddress"), v.get("status")) for k, v in items.items() if isinstance(v, dict)})
        print("wireless clients:", front.get("WirelessClients"), "USB:", front.get("UsbDevices"))
        print("server output (tail):\n" + "".join(server.output[-20:]))
        if rig.driver:
            print("page messages:", rig.driver.execute_script("""
                return [...document.querySelectorAll('output.error, #error-list, #key-status, #firmware-status')]
                    .map((o) => `${o.id}: ${o.textContent}`).filter((t) => !t.endsWith(': '));"""))
        raise
    finally:
        rig.close()


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print(f"took {time.monotonic() - started:.1f} s")
    sys.exit(status)
