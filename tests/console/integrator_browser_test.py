#!/usr/bin/env python3
"""An integrator sets up an installation from the console, in a real browser
against the real ov5server, simulated units (tools/devicesim) and USB
beltpacks (tools/beltpacksim).

ov5server runs in one network namespace, the units in another, joined by a
veth pair (tools/devicesim/lab.py); the test, the browser and a websocket
client of its own live in the server's namespace, so nothing reaches the
machine's network. The scenario is a list of steps, each a function of its
own, run in order: users, a group and a room made and named from the page,
users added to the group from its members view, the units and a beltpack
renamed, a user given to a unit's port from the Assign tab, one key for the
whole installation (units and beltpacks in order), a text file refused as
firmware with its error kept, a unit in its boot loader and a beltpack
flashed to bars that end done, the flashed unit adopted and keyed, a save,
and a server restart after which the page shows everything again (names,
members, the port's user, the keys in order); the browser's console stays
free of errors and each view is kept as a screenshot.

Usage: integrator_browser_test.py <ov5server> <artifact directory> [chromium|firefox]
Exit code 77 (skipped) without root, `ip`, python3-websockets or the browser.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devicesim"))
import browser_test as support  # noqa: E402
import devices_browser_test as devices  # noqa: E402
import lab  # noqa: E402
import ov5codec as codec  # noqa: E402

SUBNET = "10.77.0"
UNITS = 2  # simulated units that run the server's configuration, each with one port
ANTENNA = UNITS  # and an antenna holding a wireless pool, after them
BOOT = UNITS + 1  # and a unit in its boot loader, connected for its firmware
PLATFORM = 8207
BELTPACK = devices.BELTPACK  # serial 5, wireless beltpack Z: takes no key
CBRS = devices.CBRS  # serial 6, wireless beltpack N CBRS: takes the installation's key

USERS = {"11": "Director", "12": "Lights", "13": "Sound"}
GROUP = ("4", "Stage crew")
MEMBERS = ("11", "12")  # added to the group from its members view
PORT = f"{lab.PORT_ID_BASE:08X}"  # the first unit's port
PORT_USER = "13"  # assigned to it from the Assign tab
ROOM = ("2", "Control room")
ITEM_NAMES = {lab.mac_key(0): "Desk left", lab.mac_key(1): "Desk right"}
BELTPACK_NAME = "Floor pack"


class Installation:
    """The server (in a folder that outlives its restarts), its units, the beltpacks,
    a websocket client of the test's own and the browser; close() ends them in reverse."""

    def __init__(self, program, browser):
        self.program = program
        self.browser = browser
        self.directory = tempfile.mkdtemp(prefix="ov5-integrator-")
        self.data = os.path.join(self.directory, "server")
        os.makedirs(self.data)
        self.usb = self.namespaces = self.server = self.front = self.driver = None
        self.sims = []
        try:
            self.usb = devices.Beltpacks(self.directory)
            self.usb.command("plug 1")  # both beltpacks on USB
            self.namespaces = lab.Namespaces(SUBNET, UNITS + 2)
            self.start_server()
            self.namespaces.enter_server()
            self.front = lab.FrontEnd(self.namespaces.server_address)
        except BaseException:
            self.close()
            raise

    def start_server(self):
        self.server = lab.Server(self.program, self.namespaces, env={"OV5_HID_SIMULATOR": self.usb.socket},
                                 directory=self.data)

    def restart_server(self):
        """A clean stop ("q") and a start in the same folder: the server resumes what it held."""
        self.front.close()
        self.server.stop()
        self.start_server()
        self.front = lab.FrontEnd(self.namespaces.server_address)

    def simulator(self, count, extra, first=0, image_dir=None):
        sim = lab.Simulator(self.namespaces, count, extra, first=first, image_dir=image_dir)
        self.sims.append(sim)
        return sim

    def browse(self):
        # A link's IPv6 address settling while the page loads fails Chromium's loads under way.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and subprocess.run(
                ["ip", "-6", "addr", "show", "tentative"], capture_output=True, text=True).stdout.strip():
            time.sleep(0.1)
        self.driver = support.start_browser(self.browser, self.directory)
        return self.driver

    def close(self):
        if self.driver:
            self.driver.quit()
        for sim in self.sims:
            sim.stop()
        if self.front:
            self.front.close()
        if self.server:
            self.server.stop()
        if self.usb:
            self.usb.stop()
        if self.namespaces:
            self.namespaces.close()
        shutil.rmtree(self.directory, ignore_errors=True)


class Scenario:
    """What the steps share: the installation, the page and its helpers."""

    def __init__(self, site, artifacts):
        from selenium.webdriver.support.ui import WebDriverWait
        self.site = site
        self.driver = site.driver
        self.artifacts = artifacts
        self.wait = WebDriverWait(self.driver, 12)
        self.shots = 0

    @property
    def front(self):
        return self.site.front

    def by_id(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def control(self, label):
        from selenium.webdriver.common.by import By
        return self.wait.until(
            lambda d: (d.find_elements(By.CSS_SELECTOR, f'[aria-label="{label}"]') or [None])[0], f'a control "{label}"')

    def text_of(self, element_id, part, timeout=12):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.driver, timeout).until(lambda d: part in self.by_id(element_id).text,
                                                  f'"{part}" in #{element_id}')

    def value_of(self, label, value, timeout=12):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.driver, timeout).until(lambda d: self.control(label).get_attribute("value") == value,
                                                  f'"{value}" in the control "{label}"')

    def type_into(self, label, text):
        """Replaces a field's text and commits it as a person does, with Enter."""
        from selenium.webdriver.common.keys import Keys
        field = self.control(label)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(text, Keys.ENTER)

    def add(self, collection, number):
        """Adds a member by its number with the view's "New ... number" field."""
        from selenium.webdriver.common.keys import Keys
        self.by_id(f"{collection}-new").send_keys(number, Keys.ENTER)

    def row_text(self, table, key):
        """A row's text read in one step in the page (a row found first may be redrawn before it is read)."""
        return self.driver.execute_script(
            "const row = document.querySelector(arguments[0]); return row ? row.innerText : '';",
            f'#{table} .row[data-key="{key}"]')

    def row_shows(self, table, key, part, timeout=12):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.driver, timeout).until(lambda d: part in self.row_text(table, key),
                                                  f'"{part}" in the row {key} of #{table}')

    def fits(self, label):
        """Whether the control fits in its table cell, unclipped."""
        return self.driver.execute_script("""
            const control = document.querySelector(`[aria-label="${arguments[0]}"]`);
            const cell = control.closest('[role="cell"]');
            return control.getBoundingClientRect().right <= cell.getBoundingClientRect().right + 0.5;""", label)

    def write_file(self, name, data):
        path = os.path.join(self.site.directory, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def tab(self, name):
        self.by_id(f"tab-{name}").click()
        self.wait.until(lambda d: not self.by_id(f"panel-{name}").get_property("hidden"), f"the {name} view")

    def window(self, width, height):
        if self.site.browser == "firefox":
            self.driver.command("WebDriver:SetWindowRect", width=width, height=height)
        else:
            self.driver.set_window_size(width, height)

    def screenshot(self, view, height=900):
        """The view as the integrator sees it, kept in the test's artifacts; a
        taller window takes in a long view (the Devices view's USB and wireless tables)."""
        self.shots += 1
        name = f"integrator-{self.shots:02d}-{view}-{self.site.browser}.png"
        if height != 900:
            self.window(1400, height)
            self.driver.execute_script("document.getElementById('main').scrollTop = 0; window.scrollTo(0, 0)")
        self.driver.save_screenshot(os.path.join(self.artifacts, name))
        if height != 900:
            self.window(1400, 900)

    def check_browser_console(self, after_restart=False):
        problems = [entry for entry in self.driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
        if after_restart:
            # The browser reports the websocket refused while the server was away.
            problems = [entry for entry in problems
                        if "WebSocket" not in entry["message"] and "ws://" not in entry["message"]]
        assert not problems, f"the browser's console shows errors: {problems}"


# The steps, in the order an integrator takes them. Each takes the Scenario.

def open_console(s):
    s.driver.get(f"http://{s.site.namespaces.server_address}:2001/console/")
    s.text_of("connection", "Connected")
    s.text_of("access", "Access: admin")  # no admin password set yet: every console may edit


def create_users(s):
    s.tab("users")
    for number, name in USERS.items():
        s.add("users", number)
        s.type_into(f"Name of user {number}", name)
    for number, name in USERS.items():
        s.front.wait(lambda m, n=number, v=name: s.front.get(f"Users/{n}/Name", m) == v, f"user {number} named")
    s.screenshot("users")


def create_group(s):
    number, name = GROUP
    s.tab("groups")
    s.add("groups", number)
    s.type_into(f"Name of group {number}", name)
    s.front.wait(lambda m: s.front.get(f"Groups/{number}/Name", m) == name, "the group named")
    s.screenshot("groups")


def add_members_from_group_view(s):
    """Users join the group from its members view: ticked in its search, added at once."""
    number = GROUP[0]
    s.control(f"Members of group {number}").click()
    s.text_of("groups-members-title", f"Members of group {number}: {GROUP[1]}")
    for user in MEMBERS:
        s.control(f"Choose user {user} ({USERS[user]})").click()
    s.text_of("groups-members-add", f"({len(MEMBERS)})")
    s.by_id("groups-members-add").click()
    s.text_of("groups-members-status", "Asked to add")
    # Each joins with its first free channel, and the view lists them.
    for user in MEMBERS:
        s.front.wait(lambda m, u=user: s.front.get(f"Users/{u}/Channels/1/Assign", m) == {"Type": 2, "Id": int(number)},
                     f"user {user} in the group")
        s.text_of("groups-members-table", f"{USERS[user]} ({user})")
    assert USERS[PORT_USER] not in s.by_id("groups-members-table").text
    members = s.driver.execute_script(
        "return document.querySelectorAll(arguments[0])[3].textContent",
        f'#groups-table .row[data-key="{number}"] [role="cell"]')
    assert members == str(len(MEMBERS)), members
    s.screenshot("group-members")


def create_room(s):
    number, name = ROOM
    s.tab("rooms")
    s.add("rooms", number)
    s.type_into(f"Name of room {number}", name)
    s.front.wait(lambda m: s.front.get(f"Rooms/{number}/Name", m) == name, "the room named")
    s.screenshot("rooms")


def rename_items(s):
    """The units on the network and a beltpack on USB get the installation's names."""
    s.tab("devices")
    for key, name in ITEM_NAMES.items():
        s.type_into(f"Name of item {key}", name)
    for key, name in ITEM_NAMES.items():
        s.front.wait(lambda m, k=key, v=name: s.front.get(f"Network/{k}/Name", m) == v, f"item {key} renamed")
    s.type_into(f"Name of USB device {BELTPACK}", BELTPACK_NAME)
    s.front.wait_pushed(f"UsbDevices/{BELTPACK}/Name", BELTPACK_NAME, "the beltpack renamed", 5)
    s.site.usb.wait_for(f"programmed 5 name={BELTPACK_NAME}", 8)
    s.screenshot("devices", 1900)


def assign_users_to_ports(s):
    """The first unit's port gets its user from the Assign tab, found by name; the unit is told."""
    s.tab("assign")
    s.row_shows("carriers-table", PORT, "no user")
    # Every unit's port has the same name: each is named by the unit it is on.
    s.row_shows("carriers-table", PORT, f"(on {ITEM_NAMES[lab.mac_key(0)]})")
    for label in (f"Choose the user of {PORT}", f"Clear the user of {PORT}", "Give user 11 to the chosen device"):
        assert s.fits(label), f'"{label}" is cut off by its cell'
    s.control(f"Choose the user of {PORT}").click()
    s.text_of("assign-title", "User of")
    s.by_id("assign-search").send_keys(USERS[PORT_USER][:4].lower())
    s.control(f"Assign user {PORT_USER} to {PORT}").click()
    s.front.wait(lambda m: s.front.get(f"Devices/{PORT}/UserId", m) == {"Type": 1, "Id": int(PORT_USER)},
                 "the port's user", 5)
    s.site.sims[0].wait_for(lambda e: e["event"] == "command" and e["command"] == f"{0x2000 | (1024 + int(PORT_USER)):04X}",
                            5, "the unit told its port's user")
    s.row_shows("carriers-table", PORT, f"{USERS[PORT_USER]} ({PORT_USER})", 5)
    assert USERS[PORT_USER] not in s.by_id("lonely-table").text, s.by_id("lonely-table").text
    s.screenshot("assign")


def one_key_for_network_and_usb(s):
    """One key for the whole installation: the linked units and the CBRS beltpack take the same key in
    one action, the beltpack Z (which takes none) is left out, and no disagreement is left."""
    from selenium.webdriver.support.ui import Select, WebDriverWait
    s.tab("devices")
    units = s.site.sims[0]
    Select(s.by_id("key-targets")).select_by_value("installation")
    s.by_id("key-name").send_keys("Venue")
    s.by_id("key-password").send_keys("venue-pw")
    s.by_id("key-create").click()
    keys = [units.wait_for(lambda e, i=i: e["event"] == "key" and e["dev"] == i, 8, f"unit {i}'s key")[-1]
            for i in range(UNITS)]
    assert len({key["material"] for key in keys}) == 1, keys
    usb_key = s.site.usb.wait_for("programmed 6 name=.* key=[0-9a-f]{256}$", 10)[-1].split("key=")[1]
    assert usb_key[:64] == keys[0]["material"][:64], (usb_key, keys[0])
    assert not any(re.match("programmed 5 name=.* key=[0-9a-f]", line) for line in s.site.usb.lines)
    # Every row says it holds the key: the units with its creation stamp, the beltpack with the
    # stamp it keeps of its own (the beltpack writes it as it likes).
    stamp = keys[0]["stamp"]
    for key in ITEM_NAMES:
        s.row_shows("network-table", key, f"Key ({stamp})", 10)
    s.row_shows("usb-table", CBRS, "Key (", 10)
    s.row_shows("usb-table", BELTPACK, "Takes no key")
    WebDriverWait(s.driver, 8).until(lambda d: s.by_id("encryption-warning").get_property("hidden"),
                                     "no disagreement warning")
    assert "does not match" not in s.by_id("error-list").text, s.by_id("error-list").text
    assert "Key differs" not in s.by_id("network-table").text + s.by_id("usb-table").text
    s.key_stamp = stamp
    s.screenshot("devices-keyed", 1900)


def connect_unit_in_boot_loader(s):
    """A unit in its boot loader, found by the page's scan."""
    s.images = os.path.join(s.site.directory, "images")
    os.makedirs(s.images, exist_ok=True)
    s.boot = s.site.simulator(1, ["--boot", "--platform", str(PLATFORM), "--firmware", "WSPK01 0.9",
                                  "--first-index", str(BOOT)], first=BOOT, image_dir=s.images)
    s.tab("devices")
    # A scan answer is one datagram: scan again while the unit has not shown.
    for attempt in range(3):
        s.by_id("network-scan").click()
        try:
            s.row_shows("network-table", lab.mac_key(BOOT), "Boot loader", 5)
            break
        except Exception:
            if attempt == 2:
                raise


def refuse_a_file_that_is_no_firmware(s):
    """A text file chosen as firmware, for the unit and for a beltpack: each error names the file and
    stays while the page goes on updating."""
    from selenium.webdriver.support.ui import WebDriverWait
    notes = s.write_file("notes.txt", (b"Channel 1 director, channel 2 lights, channel 3 sound.\n" * 4)[:175])
    s.control(f"Details of item {lab.mac_key(BOOT)}").click()
    s.by_id("firmware-file").send_keys(notes)
    s.text_of("firmware-status", "175 bytes")
    s.by_id("firmware-update").click()
    s.text_of("firmware-error", "notes.txt is not a firmware image")
    s.by_id("usb-firmware-file").send_keys(notes)
    s.text_of("usb-firmware-status", "175 bytes")
    s.control(f"Update firmware of USB device {BELTPACK}").click()
    s.text_of("usb-error", "notes.txt is not a firmware image")
    # Nothing was sent to flash: the rows' bars end at once with the reason instead of waiting for the devices.
    s.row_shows("network-table", lab.mac_key(BOOT), "Not started: notes.txt is not a firmware image", 3)
    s.row_shows("usb-table", BELTPACK, "Not started: notes.txt is not a firmware image", 3)
    assert "sent to" not in s.by_id("firmware-status").text, s.by_id("firmware-status").text
    # Live status keeps coming (the units report every half second); the errors and the bars stay.
    time.sleep(3)
    assert "notes.txt is not a firmware image" in s.by_id("firmware-error").text, s.by_id("firmware-error").text
    assert "notes.txt is not a firmware image" in s.by_id("usb-error").text, s.by_id("usb-error").text
    assert "Not started: notes.txt" in s.row_text("network-table", lab.mac_key(BOOT))
    s.screenshot("devices-refused", 1900)


def flash_unit_and_beltpack(s):
    """The unit in its boot loader and beltpack 5 take firmware files chosen in the page; each bar ends done."""
    from selenium.webdriver.support.ui import WebDriverWait
    boot = lab.mac_key(BOOT)
    image = codec.firmware_image(1000, PLATFORM)
    s.by_id("firmware-file").send_keys(s.write_file("wspk01.bin", image))
    s.text_of("firmware-status", "1000 bytes")
    s.control(f"Details of item {boot}").click()
    s.by_id("firmware-update").click()
    s.row_shows("network-table", boot, "Update done", 30)
    bar = s.driver.execute_script("""
        const box = document.querySelector(`#network-table .row[data-key="${arguments[0]}"] .update`);
        return box && [box.dataset.state, box.querySelector('progress').value];""", boot)
    assert bar == ["done", 100], bar
    done = s.boot.wait_for(lambda e: e["event"] == "update-disconnect", 5, "the unit's update ended")[0]
    with open(done["file"], "rb") as written:
        assert written.read()[:len(image)] == image

    usb_image = codec.firmware_image(2500, 8204, family="WBPZ01")
    s.by_id("usb-firmware-file").send_keys(s.write_file("wbpz.bin", usb_image))
    s.text_of("usb-firmware-status", "2500 bytes")
    s.control(f"Update firmware of USB device {BELTPACK}").click()
    s.site.usb.wait_for("flashed 5 2500$", 20)
    s.row_shows("usb-table", BELTPACK, "Connected", 15)
    s.row_shows("usb-table", BELTPACK, "Update done", 10)
    bar = s.driver.execute_script("""
        const box = document.querySelector(`#usb-table .row[data-key="${arguments[0]}"] .update`);
        return box && [box.dataset.state, box.querySelector('progress').value];""", BELTPACK)
    assert bar == ["done", 100], bar
    WebDriverWait(s.driver, 3).until(lambda d: s.by_id("usb-error").text == "", "the refused file's error gone")
    s.screenshot("devices-flashed", 1900)


def adopt_and_key_the_flashed_unit(s):
    """The flashed unit, out of its boot loader, runs another configuration without a key, so the keys
    disagree; adopted and keyed with the rest of the installation, they are in order again."""
    from selenium.webdriver.support.ui import Select, WebDriverWait
    boot = lab.mac_key(BOOT)
    s.row_shows("network-table", boot, "Foreign", 15)
    # The warning names the unit that holds no key.
    s.text_of("encryption-warning", "Encryption does not match on all devices in the network. Without a key: Sim4 (Foreign)")
    s.control(f"Adopt item {boot}").click()
    s.row_shows("network-table", boot, "Linked", 20)
    keyed = len(s.site.usb.wait_for("programmed 6 name=.* key=[0-9a-f]{256}$", 1))
    Select(s.by_id("key-targets")).select_by_value("installation")
    s.by_id("key-name").clear()
    s.by_id("key-name").send_keys("Venue")
    s.by_id("key-password").send_keys("venue-pw")
    s.by_id("key-create").click()
    stamp = s.boot.wait_for(lambda e: e["event"] == "key" and e["length"] == 128, 8, "the adopted unit's key")[-1]["stamp"]
    s.site.usb.wait_for("programmed 6 name=.* key=[0-9a-f]{256}$", 10, keyed + 1)
    for key in [*ITEM_NAMES, boot]:
        s.row_shows("network-table", key, f"Key ({stamp})", 10)
    WebDriverWait(s.driver, 10).until(lambda d: s.by_id("encryption-warning").get_property("hidden"),
                                      "the keys in order again")
    assert "Key differs" not in s.by_id("network-table").text + s.by_id("usb-table").text
    s.key_stamp = stamp


def save(s):
    s.tab("files")
    s.by_id("file-save").click()
    s.text_of("file-status", "Saved at")
    assert "Not saved" not in s.by_id("file-status").text
    s.screenshot("files")
    s.check_browser_console()


def restart_and_see_everything_back(s):
    """The server stops and starts in its folder; the page reconnects by itself and shows what was made."""
    s.site.restart_server()
    s.text_of("connection", "Connected", 30)
    s.tab("users")
    for number, name in USERS.items():
        s.value_of(f"Name of user {number}", name)
    s.tab("groups")
    s.value_of(f"Name of group {GROUP[0]}", GROUP[1])
    s.control(f"Members of group {GROUP[0]}").click()
    for user in MEMBERS:
        s.text_of("groups-members-table", f"{USERS[user]} ({user})")
    s.tab("assign")
    s.row_shows("carriers-table", PORT, f"{USERS[PORT_USER]} ({PORT_USER})", 30)
    s.tab("rooms")
    s.value_of(f"Name of room {ROOM[0]}", ROOM[1])
    s.tab("devices")
    for key, name in ITEM_NAMES.items():
        s.value_of(f"Name of item {key}", name)
    s.value_of(f"Name of USB device {BELTPACK}", BELTPACK_NAME)
    # The units and the beltpack report the key they kept; the page shows them in agreement.
    for key in ITEM_NAMES:
        s.row_shows("network-table", key, f"Key ({s.key_stamp})", 30)
    s.row_shows("usb-table", CBRS, "Key (", 15)
    assert s.by_id("encryption-warning").get_property("hidden"), s.by_id("encryption-warning").text
    # The restarted server kept no updates under way: no bar waits for one to finish.
    for table, key in (("network-table", lab.mac_key(BOOT)), ("usb-table", BELTPACK)):
        row = s.row_text(table, key)
        assert "Finishing" not in row and "Waiting" not in row, row
    s.screenshot("devices-after-restart", 1900)
    s.tab("users")
    s.screenshot("users-after-restart")
    s.tab("scripts")
    s.screenshot("scripts")
    s.tab("system")
    s.screenshot("system")
    # The file the server resumed from holds them too.
    front = s.front
    front.wait(lambda m: all(front.get(f"Users/{n}/Name", m) == v for n, v in USERS.items()), "the users back")
    assert front.get(f"Groups/{GROUP[0]}/Name") == GROUP[1]
    assert front.get(f"Rooms/{ROOM[0]}/Name") == ROOM[1]
    assert all(front.get(f"Users/{u}/Channels/1/Assign") == {"Type": 2, "Id": int(GROUP[0])} for u in MEMBERS)
    assert front.get(f"Devices/{PORT}/UserId") == {"Type": 1, "Id": int(PORT_USER)}
    s.check_browser_console(after_restart=True)


STEPS = [
    open_console,
    create_users,
    create_group,
    add_members_from_group_view,
    create_room,
    rename_items,
    assign_users_to_ports,
    one_key_for_network_and_usb,
    connect_unit_in_boot_loader,
    refuse_a_file_that_is_no_firmware,
    flash_unit_and_beltpack,
    adopt_and_key_the_flashed_unit,
    save,
    restart_and_see_everything_back,
]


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
    os.makedirs(artifacts, exist_ok=True)

    site = Installation(program, browser)
    step = None
    try:
        config_id = site.front.get("Settings/configId")
        site.simulator(UNITS, ["--config-id", config_id, "--ack-style", "keepalive", "--ports", "1"])
        site.simulator(1, ["--config-id", config_id, "--device-type", "898", "--first-index", str(ANTENNA),
                           "--pool-pari", devices.PARI, "--pool-rpn", "1", "--pool-name", "Stage"], first=ANTENNA)
        for index in range(UNITS + 1):
            site.front.wait(lambda m, i=index: site.front.get(f"Network/{lab.mac_key(i)}/status", m) == 12,
                            f"unit {index} linked", 30)
        site.front.wait(lambda m: site.front.get(f"UsbDevices/{BELTPACK}/myId", m) is not None, "the beltpack", 12)
        site.browse()
        scenario = Scenario(site, artifacts)
        for step in STEPS:
            step(scenario)
            print(f"step {step.__name__}: done", flush=True)
        print(f"integrator browser test passed in {browser}")
        return 0
    except Exception:
        print(f"failed in step {step.__name__ if step else '(setup)'}")
        try:
            items = site.front.get("Network") or {}
            print("network items:", {k: (v.get("status"), v.get("encryptionStatus"), v.get("encryptionTimestamp"))
                                     for k, v in items.items() if isinstance(v, dict)})
            print("key names learned:", site.front.get("Network/keyNames"))
            print("beltpacks programmed:", [line for line in site.usb.lines if line.startswith("programmed")][-4:])
            print("USB devices:", {k: (v.get("status"), v.get("encryptionStatus"), v.get("encryptionTimestamp"))
                                   for k, v in (site.front.get("UsbDevices") or {}).items() if isinstance(v, dict)})
            if site.driver:
                print("page:", site.driver.execute_script("""
                    return [...document.querySelectorAll('#network-table .row[data-key], #usb-table .row[data-key], output.error, #encryption-warning')]
                        .filter((o) => o.innerText.trim() && !o.hidden)
                        .map((o) => `${o.id || o.dataset.key}: ${o.innerText}`.replace(/\\n/g, ' | '));"""))
        except Exception as problem:  # what was seen is a help, not a need
            print("(could not read the state:", problem, ")")
        if site.driver:
            try:
                site.driver.save_screenshot(os.path.join(artifacts, f"integrator-failure-{browser}.png"))
            except Exception:
                pass
        print("server output (tail):\n" + "".join(site.server.output[-20:]))
        raise
    finally:
        site.close()


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print(f"took {time.monotonic() - started:.1f} s")
    sys.exit(status)
