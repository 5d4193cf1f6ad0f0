#!/usr/bin/env python3
"""The operator console in a real browser against the real ov5server.

The test moves itself into a network namespace of its own (loopback only), so
the server, chromedriver and headless Chromium it starts all live there and
nothing reaches the machine's network. A second client, a plain Python
websocket client, makes changes the console must show without a reload.

Usage: browser_test.py <ov5server> <console folder> <artifact directory> [chromium|firefox]
Exit code 77 (skipped) without root or without the browser packages.
Chromium runs through selenium and chromedriver, Firefox (firefox-esr) through
its own remote protocol (marionette.py next to this file).
"""
import asyncio
import ctypes
import fcntl
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devicesim"))
from lab import merge, skip  # noqa: E402  the front end's model rule, the skip exit

PORT = 2001
KEY = "console-K3y"  # an override of the challenge key: the console must take it from the server
ADMIN_PASSWORD = "stage-pw"
CLONE_NEWNET = 0x40000000


def enter_private_network_namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        skip("cannot create a network namespace: " + os.strerror(ctypes.get_errno()))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(sock, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(sock, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


class SecondClient:
    """A front end of our own on the websocket, driven step by step."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.ws = None
        self.model = {}

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    def connect(self):
        import websockets

        async def login():
            self.ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/", max_size=None, ping_interval=None)
            challenge = json.loads(await self.ws.recv())[0]["payload"]
            digest = hashlib.md5(f"{challenge}{KEY}".encode()).hexdigest()
            await self.ws.send(json.dumps({"type": "[CHALLENGE] return", "payload": {"md5": digest, "type": 1}}))

        self.run(login())
        self.wait(lambda m: "Users" in m, "the whole configuration")

    def send(self, type_, payload):
        self.run(self.ws.send(json.dumps({"type": type_, "payload": payload})))

    def wait(self, condition, what, timeout=5.0):
        async def read():
            deadline = time.monotonic() + timeout
            while not condition(self.model):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"second client: no {what} within {timeout} s")
                try:
                    text = await asyncio.wait_for(self.ws.recv(), left)
                except asyncio.TimeoutError:
                    continue
                for message in json.loads(text):
                    if message["type"] == "[CONFIG] complete":
                        self.model = message["payload"]
                    elif message["type"] in ("[CONFIG] update", "[TREE] update", "[TREE] complete"):
                        merge(self.model, message["payload"])

        self.run(read())

    def close(self):
        if self.ws:
            import websockets
            try:
                self.run(self.ws.close())
            except (websockets.exceptions.WebSocketException, OSError):
                pass  # the server it spoke to is gone already (a test restarted it)
        self.loop.close()

    def get(self, path):
        node = self.model
        for key in path.split("/"):
            if not isinstance(node, dict) or key not in node:
                return None
            node = node[key]
        return node


class Server:
    def __init__(self, directory):
        self.directory = directory
        self.process = None

    def start(self, *arguments):
        env = dict(os.environ, OV5_CHALLENGE_KEY=KEY)
        self.process = subprocess.Popen(
            [os.path.join(self.directory, "ov5server"), *arguments], cwd=self.directory, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        output = b""
        while b"WEB DONE" not in output:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("ov5server did not start: " + output.decode(errors="replace"))
            output += self.process.stdout.read1(4096)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.stdin.write(b"q\n")
            self.process.stdin.flush()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Stage:
    """ov5server in a work folder of its own that serves the console under test,
    with the run's second client and browser; close() ends them and removes the folder."""

    def __init__(self, server_program, console_folder, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        os.makedirs(os.path.join(self.work, "frontend"))
        shutil.copytree(console_folder, os.path.join(self.work, "frontend", "console"))
        os.symlink(os.path.abspath(server_program), os.path.join(self.work, "ov5server"))
        self.server = Server(self.work)
        self.client = None
        self.driver = None

    def close(self):
        if self.driver:
            self.driver.quit()
        if self.client:
            self.client.close()
        self.server.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def browser_missing(browser):
    """Why the browser cannot run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError as error:
        return f"{error.name} is missing (scripts/setup installs it)"
    if browser == "firefox":
        if not (shutil.which("firefox-esr") or shutil.which("firefox")):
            return "firefox-esr is missing (scripts/setup installs it)"
    elif not shutil.which("chromium") or not shutil.which("chromedriver"):
        return "chromium and chromium-driver are missing (scripts/setup installs them)"
    return None


def start_browser(browser, work):
    """Headless Chromium through selenium, or Firefox through Marionette, with a profile in `work`."""
    if browser == "firefox":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import marionette
        return marionette.Firefox(shutil.which("firefox-esr") or shutil.which("firefox"), work)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1400,900",
                     f"--user-data-dir={os.path.join(work, 'chromium-profile')}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[4:] not in ([], ["chromium"], ["firefox"]):
        print(__doc__)
        return 2
    server_program, console_folder, artifacts = sys.argv[1:4]
    browser = sys.argv[4] if len(sys.argv) == 5 else "chromium"
    if os.geteuid() != 0:
        skip("needs root to run the server in a network namespace")
    try:
        import websockets  # noqa: F401
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError as error:
        skip(f"{error.name} is missing (scripts/setup installs it)")
    missing = browser_missing(browser)
    if missing:
        skip(missing)
    enter_private_network_namespace()

    os.makedirs(artifacts, exist_ok=True)
    stage = Stage(server_program, console_folder, "ov5-console-browser-")
    server = stage.server
    try:
        server.start()
        other = stage.client = SecondClient()
        other.connect()
        other.send("[CONFIG] change admin password", {"oldPassword": "", "newPassword": ADMIN_PASSWORD})
        other.send("[CONFIG] request", {"Groups": {"7": {"Name": "Stage"}}, "Rooms": {"3": {"Name": "Green room"}}, "Users": {
            "5": {"Name": "Desk"}, "6": {"Name": "Sound"}, "8": {"Name": "Lights"}}})
        other.wait(lambda m: other.get("Groups/7/Name") == "Stage" and other.get("Users/8/Name") == "Lights",
                   "group 7 and users 5, 6 and 8")

        driver = stage.driver = start_browser(browser, stage.work)
        wait = WebDriverWait(driver, 10)

        def by_id(element_id):
            return driver.find_element(By.ID, element_id)

        def control(label):
            return wait.until(lambda d: d.find_element(By.CSS_SELECTOR, f'[aria-label="{label}"]'))

        def text_of(element_id, part):
            wait.until(lambda d: part in d.find_element(By.ID, element_id).text,
                       f'"{part}" in #{element_id}, which shows "{by_id(element_id).text}"')

        driver.get(f"http://127.0.0.1:{PORT}/console/")
        text_of("connection", "Connected")
        text_of("access", "read only")

        # Without admin access the fields are read-only, and the buttons that change something unusable.
        by_id("tab-groups").click()
        wait.until(lambda d: control("Name of group 7").get_property("readOnly"), "group 7's name read-only")
        assert control("Colour of group 7").get_property("disabled")
        assert control("Delete group 7").get_property("disabled")
        # Colours are named, the number kept.
        colours = [option.text for option in Select(control("Colour of group 7")).options]
        assert colours[:3] == ["0 none", "1 white", "2 red"] and "15" in colours, colours
        # The status bar names its counters.
        text_of("footer", "not adopted")
        by_id("tab-users").click()

        # Log in: a wrong password is reported beside the form, the right one gives admin access.
        by_id("admin-password").send_keys("wrong", Keys.ENTER)
        text_of("login-error", "Wrong password")
        by_id("admin-password").clear()
        by_id("admin-password").send_keys(ADMIN_PASSWORD, Keys.ENTER)
        text_of("access", "Access: admin")

        # A change by the other client shows up without a reload.
        by_id("tab-groups").click()
        wait.until(lambda d: control("Name of group 7").get_attribute("value") == "Stage")
        wait.until(lambda d: not control("Name of group 7").get_property("readOnly"), "group 7's name editable")
        by_id("tab-users").click()

        # Create a user, then rename it.
        by_id("users-new").send_keys("42", Keys.ENTER)
        name = control("Name of user 42")
        wait.until(lambda d: d.switch_to.active_element == name)
        other.wait(lambda m: other.get("Users/42") is not None, "user 42")
        # A name another user has comes back with the number added, shown in
        # the field that still holds the focus.
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("Desk", Keys.ENTER)
        wait.until(lambda d: name.get_attribute("value") == "Desk 42", "the server's answer to a clashing name")
        assert driver.switch_to.active_element == name
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("Camera Left", Keys.ENTER)
        other.wait(lambda m: other.get("Users/42/Name") == "Camera Left", "the new name of user 42")

        # The row's buttons fit in it, the delete button also when it asks for confirmation.
        def clipped(label):
            return driver.execute_script("""
                const button = document.querySelector(`[aria-label="${arguments[0]}"]`);
                const cell = button.closest('[role="cell"]');
                return button.getBoundingClientRect().right > cell.getBoundingClientRect().right + 0.5;""", label)
        assert not clipped("Delete user 42")
        control("Delete user 42").click()
        assert not clipped("Confirm deleting user 42")

        # Assign channel 1 of the user to group 7.
        control("Channels of user 42").click()
        text_of("user-detail-title", "Channels of user 42: Camera Left")
        Select(control("Assign channel 1 of user 42 to")).select_by_visible_text("group")
        number = control("Group or user number for channel 1 of user 42")
        number.send_keys("7", Keys.TAB)
        other.wait(lambda m: other.get("Users/42/Channels/1/Assign") == {"Type": 2, "Id": 7}, "the assignment")
        text_of("channels-table", "Group 7: Stage")

        # A number left in the field belongs to the kind it was typed for:
        # a channel switched to nothing and back to a group starts empty.
        kind2 = Select(control("Assign channel 2 of user 42 to"))
        number2 = control("Group or user number for channel 2 of user 42")
        kind2.select_by_visible_text("group")
        number2.send_keys("7", Keys.TAB)
        other.wait(lambda m: other.get("Users/42/Channels/2/Assign") == {"Type": 2, "Id": 7}, "channel 2 in group 7")
        kind2.select_by_visible_text("nothing")
        other.wait(lambda m: other.get("Users/42/Channels/2/Assign") == {"Type": 0, "Id": 0}, "channel 2 cleared")
        kind2.select_by_visible_text("group")
        assert number2.get_attribute("value") == "", number2.get_attribute("value")
        # A group that does not exist is created only after a question.
        number2.send_keys("11", Keys.TAB)
        text_of("channels-question", "Group 11 does not exist. Create Group 11?")
        by_id("channels-question").find_element(By.CSS_SELECTOR, '[data-answer="no"]').click()
        wait.until(lambda d: by_id("channels-question").get_property("hidden"), "the question gone")
        wait.until(lambda d: kind2.first_selected_option.text == "nothing" and number2.get_attribute("value") == "",
                   "the channel as the server has it after the answer no")
        kind2.select_by_visible_text("group")
        number2.send_keys("12", Keys.TAB)
        text_of("channels-question", "Create Group 12?")
        by_id("channels-question").find_element(By.CSS_SELECTOR, '[data-answer="yes"]').click()
        other.wait(lambda m: other.get("Users/42/Channels/2/Assign") == {"Type": 2, "Id": 12}, "channel 2 in group 12")
        assert other.get("Groups/12") is not None and other.get("Groups/11") is None, other.get("Groups/keys")

        # Who is in group 7: the page adds three users at once and removes one;
        # the members view shows what the server then reports.
        by_id("tab-groups").click()
        control("Members of group 7").click()
        text_of("groups-members-title", "Members of group 7: Stage")
        text_of("groups-members-table", "Camera Left (42)")
        assert "Talks and listens" in by_id("groups-members-table").text, by_id("groups-members-table").text
        search = by_id("groups-members-search")
        search.send_keys("desk")
        control("Choose user 5 (Desk)").click()
        search.clear()
        search.send_keys("sou")
        control("Choose user 6 (Sound)").click()
        search.clear()
        search.send_keys("8")
        control("Choose user 8 (Lights)").click()
        by_id("groups-members-add").click()
        other.wait(lambda m: all(other.get(f"Users/{u}/Channels/1/Assign") == {"Type": 2, "Id": 7} for u in ("5", "6", "8")),
                   "users 5, 6 and 8 in group 7")
        text_of("groups-members-table", "Lights (8)")
        text_of("groups-members-table", "Desk (5)")
        control("Remove user 8 channel 1 from group 7").click()
        other.wait(lambda m: other.get("Users/8/Channels/1/Assign") == {"Type": 0, "Id": 0}, "user 8 out of group 7")
        wait.until(lambda d: "Lights" not in by_id("groups-members-table").text, "user 8 gone from the members")
        if browser == "chromium":
            driver.save_screenshot(os.path.join(artifacts, "console-members.png"))
        # A room's members are the users whose settings name it.
        by_id("tab-rooms").click()
        control("Members of room 3").click()
        text_of("rooms-members-title", "Members of room 3: Green room")
        by_id("rooms-members-search").send_keys("desk")
        control("Choose user 5 (Desk)").click()
        by_id("rooms-members-add").click()
        other.wait(lambda m: other.get("Users/5/Settings/RoomId") == {"Type": 3, "Id": 3}, "user 5 in room 3")
        text_of("rooms-members-table", "In the room")
        assert "Desk (5)" in by_id("rooms-members-table").text, by_id("rooms-members-table").text
        by_id("tab-users").click()

        # The other client renames the group: the channel's row follows.
        other.send("[CONFIG] request", {"Groups": {"7": {"Name": "Main Stage"}}})
        text_of("channels-table", "Group 7: Main Stage")
        text_of("user-level-text", "dB")

        # Save, and the file on the server holds the edits.
        by_id("tab-files").click()
        by_id("file-save").click()
        text_of("file-status", "Saved at")
        save_file = os.path.join(stage.work, ".temp.ov5")
        with open(save_file, encoding="utf-8") as saved:
            assert '"Camera Left"' in saved.read(), "the saved file lacks the renamed user"

        # A save the server cannot write (a folder stands at the save file's
        # name, as a full disk refuses it) says why, and never "Saved".
        os.rename(save_file, save_file + ".kept")
        os.mkdir(save_file)
        by_id("file-save").click()
        text_of("file-status", "Not saved")
        text_of("file-error", "Is a directory")
        assert ".temp.ov5" in by_id("file-error").text, by_id("file-error").text
        os.rmdir(save_file)
        os.rename(save_file + ".kept", save_file)

        # Many users: the page holds only the rows in view, and the keyboard
        # reaches rows that were not in the page yet.
        other.send("[CONFIG] request", {"Users": {str(n): {"Name": f"Crew {n}"} for n in range(100, 400)}})
        by_id("tab-users").click()
        wait.until(lambda d: by_id("users-table").get_attribute("aria-rowcount") == "305", "304 users in the table")
        first = control("Name of user 5")
        first.click()
        first.send_keys(Keys.CONTROL, Keys.END)
        wait.until(lambda d: d.switch_to.active_element.get_attribute("aria-label") == "Name of user 399")
        rows = driver.find_elements(By.CSS_SELECTOR, "#users-table .body .row")
        assert len(rows) < 60, f"{len(rows)} user rows in the page for 304 users"
        driver.switch_to.active_element.send_keys(Keys.ARROW_UP)
        assert driver.switch_to.active_element.get_attribute("aria-label") == "Name of user 398"
        driver.switch_to.active_element.send_keys(Keys.CONTROL, Keys.HOME)
        wait.until(lambda d: d.switch_to.active_element.get_attribute("aria-label") == "Name of user 5")
        driver.save_screenshot(os.path.join(artifacts, "console-main.png" if browser == "chromium"
                                            else f"console-main-{browser}.png"))

        # Every control the page shows has a name a screen reader can say.
        unnamed = driver.execute_script("""
            return [...document.querySelectorAll('input, select, textarea, button')]
                .filter((c) => c.type !== 'hidden' && !(c.labels && c.labels.length)
                               && !c.getAttribute('aria-label') && !c.textContent.trim())
                .map((c) => c.outerHTML);""")
        assert not unnamed, f"controls without a label: {unnamed}"

        # The configuration takes a new name from the page.
        by_id("tab-files").click()
        by_id("config-name").send_keys(Keys.CONTROL, "a")
        by_id("config-name").send_keys("Studio B", Keys.ENTER)
        other.wait(lambda m: other.get("Settings/Name") == "Studio B", "the new configuration name")
        text_of("footer", "Studio B")

        problems = [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
        assert not problems, f"the browser's console shows errors: {problems}"

        # A configuration file loaded from this computer: the wait for it ends when it is in.
        by_id("file-load").send_keys(save_file)
        text_of("file-status", "Loaded .temp.ov5")

        # A server restart with the saved file, whose admin password holds:
        # the console reconnects, logs in again by itself and shows the users.
        server.stop()
        text_of("connection", "trying again")
        server.start("l", ".temp.ov5")
        wait.until(lambda d: "Connected" in by_id("connection").text and "Access: admin" in by_id("access").text)
        wait.until(lambda d: control("Name of user 42").get_attribute("value") == "Camera Left")
        # The browser reports the connection refused while the server was away.
        problems = [entry for entry in driver.get_log("browser")
                    if entry["level"] == "SEVERE" and "WebSocket" not in entry["message"]
                    and "ws://" not in entry["message"]]
        assert not problems, f"the browser's console shows errors after the restart: {problems}"
        print(f"console browser test passed in {browser}")
        return 0
    finally:
        stage.close()


if __name__ == "__main__":
    sys.exit(main())
