// Who uses what, as the console reads it from the configuration: devices and
// ports with their users, users without a device, members of groups and
// rooms from the users' channels, the edits that add and remove members, and
// the question before an assignment creates a group or room.
import { test } from "node:test";
import assert from "node:assert/strict";

import { Changes } from "../../console/protocol.mjs";
import {
    addMembers,
    assignmentCheck,
    carrierEdit,
    findUsers,
    memberRole,
    membersOf,
    membershipTouched,
    removeMember,
    userCarriers,
    usersWithoutDevice,
} from "../../console/assign.mjs";

const id = (Type, Id) => ({ Type, Id });
const channel = (assign, override = id(0, 0)) => ({ myId: "x", Assign: assign, Override: override });

// Users 3 (Stage), 4 (Desk), 5 (Camera), 6 (Lights); group 7 Stage, group 8 Comms; room 2.
function sample() {
    return {
        Users: {
            keys: ["3", "4", "5", "6"],
            3: {
                myId: "3", Name: "Stage manager",
                Channels: { 1: channel(id(2, 7)), 2: channel(id(2, 8), id(2, 7)), 3: channel(id(0, 0)) },
                Settings: { RoomId: id(3, 2) },
            },
            4: { myId: "4", Name: "Desk", Channels: { 1: channel(id(2, 7), id(2, 8)), 2: channel(id(1, 5)) }, Settings: { RoomId: id(0, 0) } },
            5: { myId: "5", Name: "Camera", Channels: { 2: channel(id(0, 0)), 1: channel(id(0, 0), id(2, 8)) }, Settings: { RoomId: id(0, 0) } },
            6: { myId: "6", Name: "Lights", Channels: { 1: channel(id(2, 8)), 2: channel(id(1, 3)) }, Settings: { RoomId: id(3, 9) } },
        },
        Groups: { keys: ["7", "8"], 7: { myId: "7", Name: "Stage" }, 8: { myId: "8", Name: "Comms" } },
        Rooms: { keys: ["2"], 2: { myId: "2", Name: "Green room" } },
        Devices: {
            keys: ["00000010", "00000011", "01000011", "02000011", "00000020", "00000030", "00000040"],
            "00000010": { myId: "00000010", Name: "Pack", typeName: "Beltpack Z", badge: 0, UserId: id(1, 3) },
            "00000011": { myId: "00000011", Name: "Rack", typeName: "Interface Z", badge: 1, children: { 1: { id: "01000011" }, 2: { id: "02000011" } } },
            "01000011": { myId: "01000011", Name: "Rack - Port 1", typeName: "4-wire port", badge: 0, UserId: id(0, 0), parent: { id: "00000011", port: 1 } },
            "02000011": { myId: "02000011", Name: "Rack - Port 2", typeName: "4-wire port", badge: 0, UserId: id(1, 5), parent: { id: "00000011", port: 2 } },
            "00000020": {
                myId: "00000020", Name: "Bridge", typeName: "Bridge Z", badge: 0,
                BridgePorts: { keys: ["1", "2"], 1: { myId: "1", UserId: id(0, 0) }, 2: { myId: "2", UserId: id(1, 4) } },
            },
            "00000030": { myId: "00000030", Name: "Antenna", typeName: "Antenna", badge: 0 },
            // A panel whose channel 2 keeps its own group; channel 1 follows its user's.
            "00000040": {
                myId: "00000040", Name: "Panel", typeName: "Wall panel", badge: 0, UserId: id(1, 6),
                Channels: { 1: { ...channel(id(2, 8)), ChannelMode: 0 }, 2: { ...channel(id(2, 7), id(2, 8)), ChannelMode: 7 } },
            },
        },
    };
}

test("devices and ports that carry users, and who has none: ports of multi-port devices and bridges count", () => {
    const root = sample();
    const carriers = userCarriers(root);
    assert.deepEqual(
        carriers.map(({ path, user, port }) => [path, user, port && `${port.number} of ${port.of}`]),
        [
            ["00000010", 3, null],
            ["01000011", 0, "1 of Rack"],
            ["02000011", 5, "2 of Rack"],
            ["00000020/BridgePorts/1", 0, "1 of Bridge"],
            ["00000020/BridgePorts/2", 4, "2 of Bridge"],
            ["00000040", 6, null],
        ],
    );
    assert.deepEqual(carriers.filter((c) => !c.user).map((c) => c.path), ["01000011", "00000020/BridgePorts/1"]);
    assert.deepEqual(usersWithoutDevice(root), []);
    delete root.Devices["00000040"];
    assert.deepEqual(usersWithoutDevice(root), ["6"]);
    assert.deepEqual(usersWithoutDevice({ Users: root.Users }), ["3", "4", "5", "6"]);
    assert.deepEqual(userCarriers({}), []);
});

test("the devices a network unit carries besides its own are named by the unit and follow it", () => {
    const device = (myId, Name, networkItem) => ({ myId, Name, typeName: "Beltpack Z", badge: 0, UserId: id(0, 0), networkItem });
    const root = {
        Network: { keys: ["A", "B"], A: { myId: "A", Name: "Desk left" }, B: { myId: "B", Name: "Desk right" } },
        Devices: {
            keys: ["1", "2", "3", "4", "5"],
            1: device("1", "Desk left", "A"),
            2: device("2", "Desk right", "B"),
            3: device("3", "Beltpack Z 0", "B"),
            4: device("4", "Beltpack Z 0", "A"),
            5: device("5", "Spare", "gone"),
        },
    };
    assert.deepEqual(
        userCarriers(root).map(({ path, on }) => [path, on]),
        [["1", undefined], ["4", "Desk left"], ["2", undefined], ["3", "Desk right"], ["5", undefined]],
    );
});

test("a user is given and taken at the device's or the bridge port's own path", () => {
    assert.deepEqual(carrierEdit("02000011", "6"), { Devices: { "02000011": { UserId: { Type: 1, Id: 6 } } } });
    assert.deepEqual(carrierEdit("00000020/BridgePorts/1", 0), {
        Devices: { "00000020": { BridgePorts: { 1: { UserId: { Type: 0, Id: 0 } } } } },
    });
});

test("users are found by any part of the name or by their number, a limited list", () => {
    const root = sample();
    const keys = (result) => result.matches.map((m) => m.key);
    assert.deepEqual(keys(findUsers(root, "")), ["3", "4", "5", "6"]);
    assert.deepEqual(keys(findUsers(root, "STAGE")), ["3"]);
    assert.deepEqual(keys(findUsers(root, "e")), ["3", "4", "5"]);
    assert.deepEqual(keys(findUsers(root, "6")), ["6"]);
    assert.deepEqual(findUsers(root, "e", 2), { matches: [{ key: "3", name: "Stage manager" }, { key: "4", name: "Desk" }], more: 1 });
});

test("members of a group follow the channels' Assign and Override; of a room, the users' settings", () => {
    const root = sample();
    const stage = membersOf(root, "Groups", "7");
    assert.deepEqual(
        stage.map((m) => [m.user, m.channel, m.talk, m.listen, memberRole(m, root)]),
        [
            ["3", 1, true, true, "Talks and listens"],
            ["3", 2, false, true, "Listens (override)"],
            ["4", 1, true, false, "Talks; listens to Group 8: Comms"],
            ["6", 2, true, false, "Talks; listens to Group 8: Comms"],
        ],
    );
    assert.equal(stage[3].device, "00000040");
    // Channels come in number order whatever order the server wrote them in.
    assert.deepEqual(membersOf(root, "Groups", "8").map((m) => [m.user, m.channel]), [["3", 2], ["4", 1], ["5", 1], ["6", 1]]);
    assert.deepEqual(membersOf(root, "Groups", "9"), []);
    assert.deepEqual(membersOf(root, "Rooms", "2").map((m) => [m.user, memberRole(m, root)]), [["3", "In the room"]]);
});

test("adding members takes each user's first free channel and skips members and full users; removing clears what names the group", () => {
    const root = sample();
    root.Users[6].Channels = { 1: channel(id(2, 8)), 2: channel(id(1, 3)) };
    const added = addMembers(root, "Groups", "7", ["5", "4", "6", "99"]);
    assert.deepEqual(added.changes, { Users: { 5: { Channels: { 2: { Assign: { Type: 2, Id: 7 } } } } } });
    assert.deepEqual(added.added, ["5"]);
    assert.deepEqual(added.skipped, [
        { user: "4", why: "already a member" },
        { user: "6", why: "no free channel" },
        { user: "99", why: "no such user" },
    ]);
    assert.equal(addMembers(root, "Groups", "7", ["3"]).changes, null);
    assert.deepEqual(addMembers(root, "Rooms", "2", ["3", "6"]).changes, { Users: { 6: { Settings: { RoomId: { Type: 3, Id: 2 } } } } });

    const [talksAndListens, listensOnly, talksOnly, deviceOwn] = membersOf(root, "Groups", "7");
    // A user whose device keeps its own group is no member for that.
    assert.deepEqual(addMembers(root, "Groups", "7", ["6"]).skipped, [{ user: "6", why: "no free channel" }]);
    assert.deepEqual(removeMember("Groups", "7", deviceOwn), { Devices: { "00000040": { Channels: { 2: { Assign: { Type: 0, Id: 0 } } } } } });
    const cases = [
        [talksAndListens, { Assign: { Type: 0, Id: 0 } }],
        [listensOnly, { Override: { Type: 0, Id: 0 } }],
        // It keeps listening to the group its Override names.
        [talksOnly, { Assign: { Type: 0, Id: 0 } }],
    ];
    for (const [member, edit] of cases)
        assert.deepEqual(removeMember("Groups", "7", member), { Users: { [member.user]: { Channels: { [member.channel]: edit } } } });
    root.Users[3].Channels[1].Override = id(2, 7);
    assert.deepEqual(removeMember("Groups", "7", membersOf(root, "Groups", "7")[0]), {
        Users: { 3: { Channels: { 1: { Assign: { Type: 0, Id: 0 }, Override: { Type: 0, Id: 0 } } } } },
    });
    assert.deepEqual(removeMember("Rooms", "2", membersOf(root, "Rooms", "2")[0]), { Users: { 3: { Settings: { RoomId: { Type: 0, Id: 0 } } } } });
});

test("an assignment that would create a group or room asks first; one the server would drop is an error", () => {
    const root = sample();
    const cases = [
        [id(2, 7), {}],
        [id(2, 11), { question: "Group 11 does not exist. Create Group 11?" }],
        [id(3, 2), {}],
        [id(3, 4), { question: "Room 4 does not exist. Create Room 4?" }],
        [id(1, 99), {}],
        [id(0, 0), {}],
        [id(2, 401), { error: "Group numbers go from 1 to 400" }],
        [id(3, 101), { error: "Room numbers go from 1 to 100" }],
        [id(1, 3001), { error: "User numbers go from 1 to 3000" }],
        [id(2, 0), { error: "Group numbers go from 1 to 400" }],
    ];
    for (const [value, expected] of cases) assert.deepEqual(assignmentCheck(root, value), expected, JSON.stringify(value));
    assert.deepEqual(assignmentCheck({}, id(2, 1)), { question: "Group 1 does not exist. Create Group 1?" });
});

test("members are worked out again when an assignment, a room, a name or the users change, not for a channel's live status", () => {
    const changed = (...paths) => {
        const changes = new Changes(false);
        for (const path of paths) changes.add(path);
        return changes;
    };
    const cases = [
        [["Users/5/Channels/3/Assign/Id"], true],
        [["Users/5/Channels/3/Override/Type"], true],
        [["Users/5/Channels/3"], true],
        [["Users/5/Settings/RoomId/Id"], true],
        [["Users/5/Name"], true],
        [["Users/5"], true],
        [["Users/keys"], true],
        [["Users/5/Channels/3/status", "Users/5/Channels/3/talkState", "Users/5/status"], false],
        [["Users/5/Settings/RoomDim", "Users/5/audioLevel"], false],
        [["Groups/7/members/0_5_3/status"], false],
        [["Devices/00000040/Channels/2/ChannelMode"], true],
        [["Devices/00000040/Channels/2/Assign/Id"], true],
        [["Devices/00000040/Channels/2/status", "Devices/00000040/badge"], false],
    ];
    for (const [paths, expected] of cases) assert.equal(membershipTouched(changed(...paths)), expected, paths.join());
    assert.equal(membershipTouched(new Changes(true)), true);
});
