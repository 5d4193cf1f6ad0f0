// Who uses what, on the page: the Assign tab (every device and port with its
// user, a user picker with search, the users no device carries) and the
// members views of groups and rooms, where users are added and removed. The
// page only asks: it sends the edits a front end sends and shows what the
// server reports back.
import {
    addMembers,
    carrierEdit,
    findUsers,
    memberRole,
    membersOf,
    membershipTouched,
    removeMember,
    userCarriers,
    usersWithoutDevice,
} from "./assign.mjs";
import { VirtualList } from "./virtual-list.mjs";

// Users listed at once in a search's answer; more are found by typing more.
const kMatchLimit = 40;

// A question asked beside the control it is about, answered with one of two
// buttons: `ask(text, yes, no, yesText)`. A new question drops the last one
// unanswered (as "no").
export function createQuestion(el, container) {
    container.classList.add("question");
    container.setAttribute("role", "alertdialog");
    container.hidden = true;
    const text = el("p", { class: "question-text" });
    const yes = el("button", { type: "button", dataset: { answer: "yes" } });
    const no = el("button", { type: "button", dataset: { answer: "no" }, text: "Cancel" });
    container.replaceChildren(text, yes, no);
    text.id = `${container.id}-text`;
    container.setAttribute("aria-labelledby", text.id);
    let pending = null;
    const answer = (accepted) => {
        const asked = pending;
        pending = null;
        container.hidden = true;
        if (asked) (accepted ? asked.yes : asked.no)();
    };
    yes.addEventListener("click", () => answer(true));
    no.addEventListener("click", () => answer(false));
    container.addEventListener("keydown", (event) => {
        if (event.key === "Escape") answer(false);
    });
    return {
        ask(question, onYes, onNo = () => {}, yesText = "Create") {
            if (pending) answer(false);
            pending = { yes: onYes, no: onNo };
            text.textContent = question;
            yes.textContent = yesText;
            container.hidden = false;
            yes.focus();
        },
    };
}

// A device's own assignment is its own: named by the device, its user after it.
function memberName(member) {
    return member.device ? `${member.name} (device ${member.device}, own assignment)` : `${member.name} (${member.user})`;
}

function userText(root, key) {
    const user = root.Users && root.Users[String(key)];
    return user ? `${user.Name ?? ""} (${key})` : `User ${key}`;
}

export function createAssignView({ model, $, el, request, showError }) {
    // ---- the Assign tab ----

    let carriers = [];
    let carriersStale = true;
    let chosen = null; // the path of the device or port whose user is being chosen
    let carrierIndex = new Map();
    const assignOrigin = (control, label) => ({ slot: $("assign-error"), control, label });
    const carrierLabel = (carrier) => {
        if (carrier.port) return `${carrier.name} (port ${carrier.port.number} of ${carrier.port.of})`;
        return carrier.on ? `${carrier.name} (on ${carrier.on})` : carrier.name;
    };

    function assignUser(carrier, user, where) {
        return request(carrierEdit(carrier.path, user), where);
    }

    const carrierList = new VirtualList({
        table: $("carriers-table"),
        createRow: (path) => {
            const name = el("span", { role: "cell" });
            const type = el("span", { role: "cell" });
            const user = el("span", { role: "cell" });
            const choose = el("button", { type: "button", dataset: { col: "choose" }, "aria-label": `Choose the user of ${path}`, text: "User…" });
            choose.addEventListener("click", () => chooseCarrier(path));
            const clear = el("button", { type: "button", dataset: { col: "clear" }, "aria-label": `Clear the user of ${path}`, text: "Clear" });
            clear.addEventListener("click", () => {
                const carrier = carrierIndex.get(path);
                if (carrier) assignUser(carrier, 0, assignOrigin(clear, `User of ${carrierLabel(carrier)}`));
            });
            const row = el("div", {}, name, type, user, el("span", { role: "cell", class: "actions" }, choose, clear));
            row.fill = (carrier) => {
                const label = carrierLabel(carrier) + (carrier.present ? "" : ", not heard");
                if (name.textContent !== label) name.textContent = name.title = label;
                type.textContent = carrier.type;
                const text = carrier.user ? userText(model.root, carrier.user) : "no user";
                if (user.textContent !== text) user.textContent = text;
                user.className = carrier.user ? "" : "tone-text-bad";
                clear.disabled = !carrier.user;
            };
            return row;
        },
        updateRow: (row, path) => {
            const carrier = carrierIndex.get(path);
            if (carrier) row.fill(carrier);
            row.classList.toggle("selected", path === chosen);
        },
    });

    const lonelyList = new VirtualList({
        table: $("lonely-table"),
        createRow: (key) => {
            const name = el("span", { role: "cell" });
            const give = el("button", { type: "button", dataset: { col: "give" }, "aria-label": `Give user ${key} to the chosen device`, text: "Give to chosen" });
            give.addEventListener("click", () => {
                const carrier = chosen && carrierIndex.get(chosen);
                if (!carrier) {
                    showError(assignOrigin(give, `User ${key}`), 'Choose a device first ("User…" in its row)');
                    return;
                }
                assignUser(carrier, key, { slot: $("assign-detail-error"), control: give, label: `User of ${carrierLabel(carrier)}` });
            });
            const row = el("div", {}, el("span", { role: "cell", text: key }), name, el("span", { role: "cell", class: "actions" }, give));
            row.fill = () => (name.textContent = String(model.get(`Users/${key}/Name`) ?? ""));
            return row;
        },
        updateRow: (row) => row.fill(),
    });

    function carrierKeys() {
        const text = $("assign-filter").value.trim().toLowerCase();
        const onlyFree = $("assign-show").value === "free";
        return carriers
            .filter((carrier) => !onlyFree || !carrier.user)
            .filter((carrier) => !text || carrierLabel(carrier).toLowerCase().includes(text) || carrier.path.toLowerCase().includes(text) ||
                (carrier.user && userText(model.root, carrier.user).toLowerCase().includes(text)))
            .map((carrier) => carrier.path);
    }

    function renderAssign() {
        if ($("panel-assign").hidden) return;
        if (carriersStale) {
            carriersStale = false;
            carriers = userCarriers(model.root);
            carrierIndex = new Map(carriers.map((carrier) => [carrier.path, carrier]));
            const lonely = usersWithoutDevice(model.root, carriers);
            const free = carriers.filter((carrier) => !carrier.user).length;
            $("assign-summary").textContent =
                `${carriers.length} devices and ports, ${free} without a user; ${lonely.length} users without a device`;
            carrierList.setKeys(carrierKeys());
            carrierList.refreshAll();
            lonelyList.setKeys(lonely);
            $("lonely-none").hidden = lonely.length > 0;
            lonelyList.refreshAll();
            renderChosen();
            markAssigned();
        }
        carrierList.render();
        lonelyList.render();
    }

    function chooseCarrier(path) {
        const previous = chosen;
        chosen = path;
        carrierList.refresh(previous);
        carrierList.refresh(path);
        $("assign-detail-error").textContent = "";
        renderChosen();
        renderMatches();
        $("assign-search").focus();
    }

    function renderChosen() {
        const carrier = chosen && carrierIndex.get(chosen);
        $("assign-body").hidden = !carrier;
        $("assign-hint").hidden = Boolean(carrier);
        if (!carrier) {
            $("assign-title").textContent = "No device chosen";
            return;
        }
        $("assign-title").textContent = `User of ${carrierLabel(carrier)}`;
        $("assign-current").textContent = carrier.user ? `Now: ${userText(model.root, carrier.user)}` : "Now: no user";
        $("assign-clear").disabled = !carrier.user;
    }

    function renderMatches() {
        const carrier = chosen && carrierIndex.get(chosen);
        if (!carrier) return;
        const { matches, more } = findUsers(model.root, $("assign-search").value, kMatchLimit);
        const items = matches.map(({ key, name }) => {
            const button = el("button", {
                type: "button",
                "aria-label": `Assign user ${key} to ${carrier.path}`,
                dataset: { user: key, name: `${name} (${key})` },
            });
            button.addEventListener("click", () =>
                assignUser(carrier, key, { slot: $("assign-detail-error"), control: button, label: `User of ${carrierLabel(carrier)}` }),
            );
            return el("li", {}, button);
        });
        if (more) items.push(el("li", { class: "hint", text: `and ${more} more: type more of the name` }));
        if (!matches.length) items.push(el("li", { class: "hint", text: "No user matches" }));
        $("assign-matches").replaceChildren(...items);
        markAssigned();
    }

    // Marks the user the chosen device has now, in place: the list keeps its focus and scroll.
    function markAssigned() {
        const carrier = chosen && carrierIndex.get(chosen);
        for (const button of $("assign-matches").querySelectorAll("button[data-user]")) {
            const text = button.dataset.name + (carrier && button.dataset.user === String(carrier.user) ? ", assigned" : "");
            if (button.textContent !== text) button.textContent = text;
        }
    }

    $("assign-search").addEventListener("input", renderMatches);
    $("assign-clear").addEventListener("click", () => {
        const carrier = chosen && carrierIndex.get(chosen);
        if (carrier) assignUser(carrier, 0, { slot: $("assign-detail-error"), control: $("assign-clear"), label: `User of ${carrierLabel(carrier)}` });
    });
    for (const id of ["assign-filter", "assign-show"]) $(id).addEventListener("input", () => carrierList.setKeys(carrierKeys()));

    // ---- members of groups and rooms ----

    function createMembersView(collection, word) {
        const prefix = collection.toLowerCase();
        const section = $(`${prefix}-members`);
        const id = (part) => `${prefix}-members-${part}`;
        const title = el("h2", { id: id("title"), text: `No ${word} chosen` });
        const hint = el("p", { class: "hint", text: `Choose "Members" in a ${word}'s row to see who is in it and to add or remove users.` });
        const table = el(
            "div",
            { role: "table", class: "table group-members", id: id("table"), "aria-label": `Members of the ${word}` },
            el(
                "div",
                { role: "row", class: "row head", "aria-rowindex": "1" },
                el("span", { role: "columnheader", text: "User" }),
                el("span", { role: "columnheader", text: "Ch." }),
                el("span", { role: "columnheader", text: "Part" }),
                el("span", { role: "columnheader", text: "Actions" }),
            ),
            el("div", { class: "body", role: "rowgroup" }),
        );
        const empty = el("p", { class: "hint", text: `Nobody: no channel or user setting names this ${word}.` });
        const error = el("output", { class: "error", role: "alert", id: id("error") });
        const status = el("output", { role: "status", id: id("status") });
        const search = el("input", { type: "search", id: id("search"), autocomplete: "off" });
        const matches = el("ul", { class: "matches", id: id("matches") });
        const add = el("button", { type: "button", id: id("add"), text: "Add the chosen users" });
        const body = el(
            "div",
            { hidden: "" },
            table,
            empty,
            error,
            status,
            el(
                "fieldset",
                { class: "add-members" },
                el("legend", { text: `Add users to the ${word}` }),
                el("label", { for: id("search"), text: "Find users by name or number" }),
                search,
                matches,
                add,
            ),
        );
        section.replaceChildren(title, hint, body);
        section.setAttribute("aria-labelledby", id("title"));

        let open = null; // the key of the group or room shown
        let members = new Map();
        let stale = true;
        const picked = new Set();
        const where = (control, label) => ({ slot: error, control, label });

        const list = new VirtualList({
            table,
            createRow: (rowKey) => {
                const member = members.get(rowKey);
                const user = el("span", { role: "cell" });
                const channel = el("span", { role: "cell", text: member && member.channel ? String(member.channel) : "–" });
                const part = el("span", { role: "cell" });
                const who = member && member.device ? `device ${member.device}` : `user ${member && member.user}`;
                const label = member && member.channel ? `Remove ${who} channel ${member.channel} from ${word} ${open}` : `Remove ${who} from ${word} ${open}`;
                const remove = el("button", { type: "button", dataset: { col: "remove" }, "aria-label": label, text: "Remove" });
                remove.addEventListener("click", () => {
                    const current = members.get(rowKey);
                    if (current) request(removeMember(collection, open, current), where(remove, `Removing ${memberName(current)}`));
                });
                const row = el("div", {}, user, channel, part, el("span", { role: "cell", class: "actions" }, remove));
                row.fill = (current) => {
                    user.textContent = user.title = memberName(current);
                    part.textContent = part.title = memberRole(current, model.root);
                };
                return row;
            },
            updateRow: (row, rowKey) => {
                const member = members.get(rowKey);
                if (member) row.fill(member);
            },
        });

        function renderMatchList() {
            const { matches: found, more } = findUsers(model.root, search.value, kMatchLimit);
            const items = found.map(({ key, name }) => {
                const box = el("input", { type: "checkbox", id: id(`pick-${key}`), "aria-label": `Choose user ${key} (${name})` });
                box.checked = picked.has(key);
                box.addEventListener("change", () => (box.checked ? picked.add(key) : picked.delete(key)));
                return el("li", {}, box, el("label", { for: box.id, text: `${name} (${key})` }));
            });
            if (more) items.push(el("li", { class: "hint", text: `and ${more} more: type more of the name` }));
            if (!found.length) items.push(el("li", { class: "hint", text: "No user matches" }));
            matches.replaceChildren(...items);
            add.textContent = picked.size ? `Add the chosen users (${picked.size})` : "Add the chosen users";
        }
        matches.addEventListener("change", () => (add.textContent = picked.size ? `Add the chosen users (${picked.size})` : "Add the chosen users"));
        search.addEventListener("input", renderMatchList);

        add.addEventListener("click", () => {
            status.textContent = "";
            if (!picked.size) {
                showError(where(add, `Adding to ${word} ${open}`), "Choose users first (tick them in the list)");
                return;
            }
            const { changes, added, skipped } = addMembers(model.root, collection, open, [...picked]);
            const names = (keys) => keys.map((key) => userText(model.root, key)).join(", ");
            const skippedText = skipped.length ? `; not added: ${skipped.map(({ user, why }) => `${userText(model.root, user)} (${why})`).join(", ")}` : "";
            if (!changes) {
                showError(where(add, `Adding to ${word} ${open}`), `Nobody to add${skippedText}`);
                return;
            }
            if (request(changes, where(add, `Adding to ${word} ${open}`))) {
                status.textContent = `Asked to add ${names(added)}${skippedText}`;
                picked.clear();
                renderMatchList();
            }
        });

        function render() {
            if (!open || section.closest("[hidden]")) return;
            const node = model.get(`${collection}/${open}`);
            if (!node) {
                close();
                return;
            }
            title.textContent = `Members of ${word} ${open}: ${node.Name ?? ""}`;
            if (stale) {
                stale = false;
                const found = membersOf(model.root, collection, open);
                members = new Map(found.map((member) => [member.key, member]));
                list.setKeys([...members.keys()]);
                list.refreshAll();
                empty.hidden = members.size > 0;
            }
            list.render();
        }

        function close() {
            open = null;
            body.hidden = true;
            hint.hidden = false;
            title.textContent = `No ${word} chosen`;
        }

        return {
            open(key) {
                open = String(key);
                stale = true;
                // Rows name the group they were made for.
                list.setKeys([]);
                picked.clear();
                error.textContent = "";
                status.textContent = "";
                search.value = "";
                body.hidden = false;
                hint.hidden = true;
                renderMatchList();
                render();
            },
            onChanges(changes) {
                if (!open) return;
                // Group names show in the parts of members that listen elsewhere.
                const groupNames = changes.membership("Groups") || [...changes.paths].some((path) => path.startsWith("Groups/") && path.endsWith("/Name"));
                if (membershipTouched(changes) || groupNames) stale = true;
                if (changes.membership("Users") || changes.full) renderMatchList();
                render();
            },
            render,
        };
    }

    const members = { Groups: createMembersView("Groups", "group"), Rooms: createMembersView("Rooms", "room") };

    return {
        render() {
            renderAssign();
            members.Groups.render();
            members.Rooms.render();
        },
        openMembers(collection, key) {
            members[collection].open(key);
        },
        onChanges(changes) {
            if (changes.touches("Devices") || changes.membership("Users") || namesChanged(changes)) carriersStale = true;
            renderAssign();
            if (chosen && (changes.membership("Users") || namesChanged(changes)) && !$("panel-assign").hidden) renderMatches();
            members.Groups.onChanges(changes);
            members.Rooms.onChanges(changes);
        },
    };
}

function namesChanged(changes) {
    for (const path of changes.paths) if (path.startsWith("Users/") && path.endsWith("/Name")) return true;
    return changes.full;
}
