// Names for the numbers the configuration holds, free of the page: colours
// of users, groups and rooms, device types, radio and cloud settings and the
// status bar's counters. The number stays beside the name where an engineer
// looks for it.

// Colour numbers as the devices' own colour table names them; 0 sends no
// colour at all. Numbers past the table have no name (and no swatch).
const kColours = [
    ["none", "transparent"],
    ["white", "#ffffff"],
    ["red", "#d62728"],
    ["green", "#2ca02c"],
    ["blue", "#1f77b4"],
    ["orange", "#ff7f0e"],
    ["purple", "#9467bd"],
    ["yellow", "#e6c200"],
    ["grey", "#9a9a9a"],
    ["dark grey", "#4a4a4a"],
];

// A colour number as { text, name, swatch }: text for a choice list ("2 red"),
// swatch a CSS colour, "" for a number without a name.
export function colourLabel(value) {
    const number = Number(value);
    const known = Number.isInteger(number) && number >= 0 && number < kColours.length ? kColours[number] : null;
    if (!known) return { text: `${value ?? "?"}`, name: "", swatch: "" };
    const [name, swatch] = known;
    return { text: `${number} ${name}`, name, swatch };
}

// Display names of the device types ("typeName" of the device models).
const kDeviceTypes = {
    257: "Beltpack Y",
    258: "Beltpack Z",
    259: "Beltpack Z field",
    321: "Wireless beltpack Z",
    325: "Wireless beltpack N CBRS",
    326: "Wireless beltpack N CBRS field",
    385: "Legacy wallpanel speaker",
    386: "Legacy wallpanel headset",
    387: "Legacy wallpanel no audio",
    388: "Wallpanel Z",
    513: "Polystation desk-station 8",
    514: "Polystation rack-station 12",
    515: "Polystation desk-station 16",
    516: "Polystation desk-station 24",
    518: "Polystation Z",
    520: "Polystation Z desk",
    644: "Twin console",
    769: "Legacy 4 wire interface",
    770: "Legacy 2 wire interface",
    771: "Legacy bridge",
    772: "Interface Z LCD",
    773: "Interface Z TFT",
    774: "Bridge Z LCD",
    775: "Bridge Z TFT",
    776: "Tetra 4 wire interface",
    777: "Dante Interface",
    897: "Marker",
    898: "Antenna",
    899: "Micro radio interface",
    900: "Micro 4 wire interface",
    901: "Micro 2 wire interface",
    902: "Micro Bridge 8 N",
    4353: "Twin console",
    8835: "Remote Twin console",
    8969: "Remote Dante port",
    9092: "Remote 4-wire port",
    9093: "Remote 2-wire port",
};

// A device type number in words: its model's name, or says it is unknown.
export function deviceTypeName(type) {
    if (type === undefined || type === null || type === "") return "–";
    // A device in its boot loader without a platform tells none.
    if (Number(type) === 0) return "No type told";
    const name = kDeviceTypes[String(Number(type))];
    return name || `Unknown type ${type}`;
}

// Radio and port settings of a device in words. Only what the model itself
// says is named: a region of -1 is none set, connection mode 3 is the cloud.
// The cloud settings' own "Mode" numbers have no names in the model.
const kSettingNames = {
    DectRegion: (value) => (Number(value) === -1 ? "not set" : `region ${value}`),
    // A port in connection mode 3 goes through the cloud by its cloud
    // identifier; any other mode by address and UDP port.
    ConnectionMode: (value) => (Number(value) === 3 ? "cloud, by cloud identifier" : "direct, by address and UDP port"),
};

// A setting's value as "name (number)", or null for settings without names.
export function settingLabel(setting, value) {
    const name = kSettingNames[setting];
    if (!name || value === undefined || value === null || value === "") return null;
    return `${name(value)} (${value})`;
}

// The status bar: group and counter names as words.
const kFooterGroups = { Config: "Configuration", Network: "Network", Wireless: "Wireless", Usb: "USB" };
const kFooterCounters = { total: "total", lost: "lost", notAdopted: "not adopted" };

// One group of the status bar as text: its own text when it has one, else
// its counters by name ("Network: 3 total, 1 lost, 2 not adopted").
export function footerText(group, values) {
    if (values === null || typeof values !== "object") return "";
    if (values.text) return String(values.text);
    const counters = Object.entries(values)
        .filter(([name]) => name !== "badge")
        .map(([name, value]) => `${value} ${kFooterCounters[name] || name.replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase()}`);
    return `${kFooterGroups[group] || group}: ${counters.join(", ")}`;
}
