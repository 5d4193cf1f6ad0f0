"""Firefox driven through its own remote protocol (Marionette), no driver program.

Debian has no geckodriver package, and selenium drives Firefox only through
it. Marionette speaks the WebDriver commands itself over a local socket, each
message as "<length>:<JSON>", so this module gives the browser test the few
parts of selenium's driver and element interface it uses:
find_element(s), click, send_keys (selenium's Keys are WebDriver key codes),
clear, get_attribute, text, the active element, execute_script and
execute_async_script, screenshots
and the page's console (Firefox writes what the page logs to its output).
"""
import base64
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Settings of a throw-away profile: the page's console goes to the output,
# Firefox's own services stay quiet and off the network.
PREFERENCES = {
    "devtools.console.stdout.content": True,
    "devtools.console.stdout.chrome": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "messaging-system.rsexperimentloader.enabled": False,
    "nimbus.rsexperimentloader.enabled": False,
    "app.shield.optoutstudies.enabled": False,
    "services.settings.server": "data:,",
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "extensions.update.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
}


# Lines of Firefox's output that carry the page's console: what the page's
# scripts log (a value: quoted text, a number, an object), and uncaught errors
# with the address of the page's script. Firefox's own modules log under
# their name ("console.error: RSLoader: ...") and their errors name
# resource:// or chrome:// scripts: they are not the page's.
_PAGE_MESSAGE = re.compile(r"^(console\.error|console\.warn|JavaScript error|JavaScript warning): ")
_BROWSER_MODULE = re.compile(r"^console\.(error|warn): [A-Za-z][\w.-]*:(\s|$)")
_PAGE_URL = re.compile(r"^JavaScript (error|warning): (https?|data|blob):")


class MarionetteError(Exception):
    pass


try:
    from selenium.common.exceptions import NoSuchElementException as _NotFound
except ImportError:  # the browser tests skip without selenium
    class _NotFound(Exception):
        pass


class NoSuchElementError(MarionetteError, _NotFound):
    """An element not (yet) on the page: selenium's waits go on waiting for
    it, as they do with selenium's own drivers."""


def _strategy(by, value):
    """selenium's locators (its By names) as WebDriver's strategies."""
    if by == "id":
        return "css selector", '[id="%s"]' % value.replace('"', '\\"')
    return by, value


class Element:
    def __init__(self, driver, reference):
        self._driver = driver
        self.id = reference

    def __eq__(self, other):
        return isinstance(other, Element) and other.id == self.id

    def __hash__(self):
        return hash(self.id)

    def _call(self, command, **params):
        return self._driver.command(command, id=self.id, **params)

    def click(self):
        self._call("WebDriver:ElementClick")

    def clear(self):
        self._call("WebDriver:ElementClear")

    def send_keys(self, *keys):
        self._call("WebDriver:ElementSendKeys", text="".join(keys))

    def get_attribute(self, name):
        # As selenium's: the property when the element has one (a field's
        # current value), else the attribute.
        value = self._call("WebDriver:GetElementProperty", name=name)
        if value is None:
            value = self._call("WebDriver:GetElementAttribute", name=name)
        return value

    def get_dom_attribute(self, name):
        return self._call("WebDriver:GetElementAttribute", name=name)

    def get_property(self, name):
        return self._call("WebDriver:GetElementProperty", name=name)

    def is_selected(self):
        return bool(self._call("WebDriver:IsElementSelected"))

    def is_enabled(self):
        return bool(self._call("WebDriver:IsElementEnabled"))

    @property
    def text(self):
        return self._call("WebDriver:GetElementText")

    @property
    def tag_name(self):
        return self._call("WebDriver:GetElementTagName")

    def find_element(self, by, value):
        using, value = _strategy(by, value)
        return self._driver.element(self._driver.command("WebDriver:FindElement", using=using, value=value,
                                                         element=self.id))

    def find_elements(self, by, value):
        using, value = _strategy(by, value)
        found = self._driver.command("WebDriver:FindElements", using=using, value=value, element=self.id)
        return [self._driver.element(reference) for reference in found]


class _SwitchTo:
    def __init__(self, driver):
        self._driver = driver

    @property
    def active_element(self):
        return self._driver.element(self._driver.command("WebDriver:GetActiveElement"))


class Firefox:
    """A headless Firefox with a profile of its own, in the calling process's network."""

    def __init__(self, program, work, port=2828, width=1400, height=900, timeout=60):
        self._profile = tempfile.mkdtemp(prefix="firefox-profile-", dir=work)
        with open(os.path.join(self._profile, "user.js"), "w", encoding="utf-8") as prefs:
            for name, value in dict(PREFERENCES, **{"marionette.port": port}).items():
                prefs.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        self._output = []
        self._logged = 0  # lines of output get_log has seen
        self._lock = threading.Lock()
        self._process = subprocess.Popen(
            [program, "--headless", "--marionette", "--no-remote", "--profile", self._profile, "about:blank"],
            env=dict(os.environ, HOME=self._profile, MOZ_HEADLESS="1"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._collect, daemon=True).start()
        self._socket = self._connect(port, timeout)
        self._reader = self._socket.makefile("rb")
        self._next_id = 0
        self._receive()  # the server's greeting
        self.command("WebDriver:NewSession", capabilities={"alwaysMatch": {"pageLoadStrategy": "normal"}})
        self.command("WebDriver:SetWindowRect", width=width, height=height)
        self.switch_to = _SwitchTo(self)

    def _connect(self, port, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=timeout)
            except OSError:
                if self._process.poll() is not None or time.monotonic() > deadline:
                    self._process.kill()
                    raise MarionetteError("Firefox did not start: " + "".join(self._output)[-2000:])
                time.sleep(0.1)

    def _collect(self):
        for line in iter(self._process.stdout.readline, b""):
            with self._lock:
                self._output.append(line.decode(errors="replace"))

    def _receive(self):
        length = b""
        while not length.endswith(b":"):
            byte = self._reader.read(1)
            if not byte:
                raise MarionetteError("Firefox closed the connection")
            length += byte
        return json.loads(self._reader.read(int(length[:-1])))

    def command(self, command, /, **params):
        self._next_id += 1
        data = json.dumps([0, self._next_id, command, params]).encode()
        self._socket.sendall(str(len(data)).encode() + b":" + data)
        while True:
            _, message_id, error, result = self._receive()
            if message_id == self._next_id:
                break
        if error:
            kind = NoSuchElementError if error.get("error") == "no such element" else MarionetteError
            raise kind(f"{command}: {error.get('error')}: {error.get('message')}")
        return result.get("value") if isinstance(result, dict) and "value" in result else result

    def element(self, reference):
        return Element(self, reference[ELEMENT])

    def get(self, url):
        self.command("WebDriver:Navigate", url=url)

    def find_element(self, by, value):
        using, value = _strategy(by, value)
        return self.element(self.command("WebDriver:FindElement", using=using, value=value))

    def find_elements(self, by, value):
        using, value = _strategy(by, value)
        return [self.element(found) for found in self.command("WebDriver:FindElements", using=using, value=value)]

    def execute_script(self, script, *args):
        return self.command("WebDriver:ExecuteScript", script=script, args=list(args))

    def execute_async_script(self, script, *args):
        """The script's last argument is the function it calls with its result."""
        return self.command("WebDriver:ExecuteAsyncScript", script=script, args=list(args))

    def save_screenshot(self, path):
        with open(path, "wb") as file:
            file.write(base64.b64decode(self.command("WebDriver:TakeScreenshot", full=False)))

    def get_log(self, kind):
        """What the page logged and its uncaught errors since the last call, as
        selenium's browser log entries."""
        assert kind == "browser"
        with self._lock:
            lines = self._output[self._logged:]
            self._logged = len(self._output)
        entries = []
        for line in lines:
            match = _PAGE_MESSAGE.match(line)
            if match and not _BROWSER_MODULE.match(line) and ("JavaScript" not in match[1] or _PAGE_URL.match(line)):
                level = "SEVERE" if match[1] in ("console.error", "JavaScript error") else "WARNING"
                entries.append({"level": level, "message": line.strip()})
        return entries

    def quit(self):
        try:
            self.command("WebDriver:DeleteSession")
        except (MarionetteError, OSError):
            pass
        self._socket.close()
        self._process.terminate()
        try:
            self._process.wait(10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
