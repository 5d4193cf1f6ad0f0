// Who uses what, free of the page: the devices and ports that carry a user,
// the users no device carries, the members of a group or room as the users'
// channels and settings say, the edits that add or remove a member, and the
// question to ask before an assignment makes the server create a group or
// room. Every edit here is the one a front end sends; the server's model
// decides what comes of it.
import { IdType, memberKeys } from "./protocol.mjs";

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Highest numbers the server takes for each kind of identifier.
const kLimits = { [IdType.User]: 3000, [IdType.Group]: 400, [IdType.Room]: 100 };
const kCollections = { [IdType.User]: "Users", [IdType.Group]: "Groups", [IdType.Room]: "Rooms" };
const kWords = { [IdType.User]: "User", [IdType.Group]: "Group", [IdType.Room]: "Room" };

const none = () => ({ Type: IdType.None, Id: 0 });
// A device channel in this mode keeps its own "Assign" instead of its user's.
const kLocalAssignChannelMode = 7;

// The number an identifier value names when it is of `type`, else 0.
function idOf(value, type) {
    return isObject(value) && Number(value.Type) === type ? Number(value.Id) || 0 : 0;
}

// Every device and bridge port that can carry a user, in device order, a
// device's bridge ports after it: { path, device, port, name, type, user,
// present }. `path` is below "Devices" ("0000A001" or
// "0000A001/BridgePorts/2"); `port` is { number, of } for the port of a
// multi-port device or a bridge (`of` the name of the device it belongs
// to); `user` is the user's number, 0 for none; `on` the name of the
// network unit a device sits on when it is not that unit's own device.
export function userCarriers(root) {
    const devices = (root && root.Devices) || {};
    const carriers = [];
    const portOf = (device) => (isObject(device.parent) && isObject(devices[String(device.parent.id)]) ? devices[String(device.parent.id)] : null);
    const added = new Set();
    const add = (key) => {
        const device = devices[key];
        added.add(key);
        const type = String(device.typeName || (device.deviceType !== undefined ? `Type ${device.deviceType}` : ""));
        const present = Number(device.badge) !== 1;
        if (isObject(device.UserId)) {
            const parent = portOf(device);
            const port = parent ? { number: Number(device.parent.port) || 0, of: String(parent.Name ?? parent.myId) } : null;
            carriers.push({ path: key, device: key, port, name: String(device.Name ?? key), type, user: idOf(device.UserId, IdType.User), present });
        }
        if (isObject(device.BridgePorts)) {
            for (const number of memberKeys(device.BridgePorts)) {
                const bridgePort = device.BridgePorts[number];
                if (!isObject(bridgePort.UserId)) continue;
                carriers.push({
                    path: `${key}/BridgePorts/${number}`,
                    device: key,
                    port: { number: Number(number), of: String(device.Name ?? key) },
                    name: `${device.Name ?? key} - Port ${number}`,
                    type,
                    user: idOf(bridgePort.UserId, IdType.User),
                    present,
                });
            }
        }
        // The ports of a multi-port device follow it, in port order.
        if (isObject(device.children)) {
            const numbers = Object.keys(device.children).filter((n) => isObject(device.children[n])).sort((a, b) => Number(a) - Number(b));
            for (const number of numbers) {
                const port = String(device.children[number].id ?? "");
                if (isObject(devices[port]) && portOf(devices[port]) === device && !added.has(port)) add(port);
            }
        }
    };
    const keys = memberKeys(devices);
    for (const key of keys) if (!portOf(devices[key])) add(key);
    // A port its device does not list still carries its user.
    for (const key of keys) if (!added.has(key)) add(key);
    return byNetworkItem(root, carriers);
}

// The devices a network unit carries besides its own (its ports) are often
// named alike from one unit to the next: each is named by the unit it is on
// ("on": the unit's name) and follows that unit's first device.
function byNetworkItem(root, carriers) {
    const devices = (root && root.Devices) || {};
    const network = (root && root.Network) || {};
    const itemOf = (carrier) => {
        const key = devices[carrier.device] && devices[carrier.device].networkItem;
        return typeof key === "string" && isObject(network[key]) ? key : "";
    };
    const groups = new Map();
    for (const carrier of carriers) {
        const item = itemOf(carrier);
        if (!item) continue;
        if (!groups.has(item)) groups.set(item, []);
        groups.get(item).push(carrier);
        if (!carrier.port && String(network[item].Name ?? "") !== carrier.name) carrier.on = String(network[item].Name ?? item);
    }
    // Each unit's devices where its first one stood.
    const ordered = [];
    for (const carrier of carriers) {
        const item = itemOf(carrier);
        if (!item) ordered.push(carrier);
        else if (groups.has(item)) {
            ordered.push(...groups.get(item));
            groups.delete(item);
        }
    }
    return ordered;
}

// Keys of the users that no device or port carries, in number order.
export function usersWithoutDevice(root, carriers = userCarriers(root)) {
    const carried = new Set(carriers.map((carrier) => String(carrier.user)));
    return memberKeys(root && root.Users).filter((key) => !carried.has(key));
}

// The edit that gives the device or port at `path` the user `user` (0 clears it).
export function carrierEdit(path, user) {
    const value = user ? { Type: IdType.User, Id: Number(user) } : none();
    const keys = path.split("/");
    let edit = { UserId: value };
    for (let i = keys.length - 1; i >= 0; --i) edit = { [keys[i]]: edit };
    return { Devices: edit };
}

// Users whose name holds `text` (any case) or whose number is `text`, in
// number order, at most `limit`: { matches: [{ key, name }], more }.
export function findUsers(root, text, limit = 50) {
    const users = (root && root.Users) || {};
    const wanted = String(text ?? "").trim().toLowerCase();
    const matches = [];
    let more = 0;
    for (const key of memberKeys(users)) {
        const name = String(users[key].Name ?? "");
        if (wanted && key !== wanted && !name.toLowerCase().includes(wanted)) continue;
        if (matches.length < limit) matches.push({ key, name });
        else more += 1;
    }
    return { matches, more };
}

// The members of group or room `key` ("Groups" or "Rooms") as the users'
// channels and settings hold them, by user and channel: { user, name,
// channel, talk, listen, listensTo, override }. A channel talks to the group its
// "Assign" names and listens to its "Override" when that is set, else to
// its "Assign"; `listensTo` names the other group a talking member hears,
// `override` is true when the channel's "Override" names this group; `key`
// tells members apart. A device channel whose "ChannelMode" keeps its own
// "Assign" talks to its own group: such a channel is a member of its own,
// with `device` its device's key and `name` the device's name. A room's
// members are the users whose settings name the room (channel 0).
export function membersOf(root, collection, key) {
    const users = (root && root.Users) || {};
    const number = Number(key);
    const members = [];
    for (const user of memberKeys(users)) {
        const name = String(users[user].Name ?? "");
        if (collection === "Rooms") {
            const settings = users[user].Settings;
            if (isObject(settings) && idOf(settings.RoomId, IdType.Room) === number)
                members.push({ key: `${user}/0`, user, name, channel: 0, talk: true, listen: true, listensTo: 0, override: false });
            continue;
        }
        const channels = users[user].Channels;
        if (!isObject(channels)) continue;
        const numbers = Object.keys(channels).filter((n) => isObject(channels[n])).sort((a, b) => Number(a) - Number(b));
        for (const channel of numbers) {
            const assigned = idOf(channels[channel].Assign, IdType.Group);
            const override = idOf(channels[channel].Override, IdType.Group);
            const heard = override || assigned;
            const talk = assigned === number;
            const listen = heard === number;
            if (talk || listen)
                members.push({
                    key: `${user}/${channel}`, user, name, channel: Number(channel), talk, listen, listensTo: talk && !listen ? heard : 0,
                    override: override === number,
                });
        }
    }
    if (collection !== "Groups") return members;
    const devices = (root && root.Devices) || {};
    for (const device of memberKeys(devices)) {
        const channels = devices[device].Channels;
        if (!isObject(channels)) continue;
        for (const channel of Object.keys(channels).sort((a, b) => Number(a) - Number(b))) {
            const held = channels[channel];
            if (!isObject(held) || Number(held.ChannelMode) !== kLocalAssignChannelMode || idOf(held.Assign, IdType.Group) !== number) continue;
            const heard = idOf(held.Override, IdType.Group) || number;
            members.push({
                key: `device ${device}/${channel}`, device, user: idOf(devices[device].UserId, IdType.User) ? String(idOf(devices[device].UserId, IdType.User)) : "",
                name: String(devices[device].Name ?? device), channel: Number(channel), talk: true, listen: heard === number,
                listensTo: heard === number ? 0 : heard, override: false,
            });
        }
    }
    return members;
}

// True when what decides membership may have changed: users or devices came
// or went, or a user's or device's name, a channel's "Assign", "Override" or
// "ChannelMode" or the settings' "RoomId" changed. A channel's live status
// changes far more often and decides nothing here.
const kDeciding =
    /^(Users|Devices)\/[^/]+(\/Name|\/Channels(\/[^/]+(\/(Assign|Override|ChannelMode)(\/.*)?)?)?|\/Settings(\/RoomId(\/.*)?)?)?$/;
export function membershipTouched(changes) {
    if (changes.full || changes.membership("Users") || changes.membership("Devices")) return true;
    for (const path of changes.paths) if (path === "Users" || path === "Devices" || kDeciding.test(path)) return true;
    return false;
}

// A member's part in words.
export function memberRole(member, root) {
    if (member.channel === 0) return "In the room";
    if (member.talk && member.listen) return "Talks and listens";
    if (member.listen) return "Listens (override)";
    const other = member.listensTo;
    const group = root && root.Groups && isObject(root.Groups[String(other)]) ? root.Groups[String(other)].Name : "";
    return other ? `Talks; listens to Group ${other}${group ? `: ${group}` : ""}` : "Talks";
}

// The edits that add users to group or room `key`: each user not yet a
// member gets its first channel that neither talks nor listens to anything
// (a room: its settings name the room, moving it from another room).
// { changes (null when nothing to send), added: [user], skipped: [{ user, why }] }.
export function addMembers(root, collection, key, userKeys) {
    const users = (root && root.Users) || {};
    const current = new Set(membersOf(root, collection, key).filter((member) => !member.device).map((member) => member.user));
    const edits = {};
    const added = [];
    const skipped = [];
    for (const user of userKeys.map(String)) {
        const member = users[user];
        if (!isObject(member)) {
            skipped.push({ user, why: "no such user" });
            continue;
        }
        if (current.has(user)) {
            skipped.push({ user, why: "already a member" });
            continue;
        }
        if (collection === "Rooms") {
            edits[user] = { Settings: { RoomId: { Type: IdType.Room, Id: Number(key) } } };
            added.push(user);
            continue;
        }
        const channels = isObject(member.Channels) ? member.Channels : {};
        const free = Object.keys(channels)
            .filter((n) => isObject(channels[n]) && !Number(channels[n].Assign?.Type) && !Number(channels[n].Override?.Type))
            .sort((a, b) => Number(a) - Number(b))[0];
        if (free === undefined) {
            skipped.push({ user, why: "no free channel" });
            continue;
        }
        edits[user] = { Channels: { [free]: { Assign: { Type: IdType.Group, Id: Number(key) } } } };
        added.push(user);
    }
    return { changes: added.length ? { Users: edits } : null, added, skipped };
}

// The edit that takes `member` (of membersOf) out of group or room `key`:
// the channel's "Assign" and "Override" that name the group are cleared
// (a device channel's own "Assign"), the settings' room for a room.
export function removeMember(collection, key, member) {
    if (member.device) return { Devices: { [member.device]: { Channels: { [member.channel]: { Assign: none() } } } } };
    if (collection === "Rooms") return { Users: { [member.user]: { Settings: { RoomId: none() } } } };
    const channel = {};
    if (member.talk) channel.Assign = none();
    if (member.override) channel.Override = none();
    return { Users: { [member.user]: { Channels: { [member.channel]: channel } } } };
}

// What to do before assigning `id` ({Type, Id}): { error } when the server
// would drop it (a number outside its kind's range), { question } when the
// server would create the group or room it names, else {}.
export function assignmentCheck(root, id) {
    const type = Number(id && id.Type);
    const number = Number(id && id.Id);
    if (!kLimits[type]) return {};
    const word = kWords[type];
    if (!Number.isInteger(number) || number < 1 || number > kLimits[type])
        return { error: `${word} numbers go from 1 to ${kLimits[type]}` };
    if (type === IdType.User) return {};
    const collection = root && root[kCollections[type]];
    if (isObject(collection) && isObject(collection[String(number)])) return {};
    return { question: `${word} ${number} does not exist. Create ${word} ${number}?` };
}
