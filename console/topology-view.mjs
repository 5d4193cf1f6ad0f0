// The Picture view: the installation drawn as a graph (cytoscape.js, loaded
// the first time the view opens so that the other views start without it),
// kept live as the server's pushes change the tree. A node's colour is its
// status's tone and its label carries the status's word; a click on a node
// opens its row and details in the view that holds it, a click on a group
// opens or closes the group.
import { diffElements, topologyElements } from "./topology.mjs";

const kToneColours = { good: "#2e7d32", busy: "#1f6fb8", warn: "#e0a000", bad: "#c62828", idle: "#8a8f98" };
const kShapes = {
    server: "round-rectangle",
    group: "round-rectangle",
    item: "round-rectangle",
    device: "ellipse",
    port: "ellipse",
    user: "round-tag",
    antenna: "triangle",
    pool: "hexagon",
    client: "ellipse",
    usb: "round-diamond",
    other: "rectangle",
};
// The graph library is fetched this long after the whole configuration came in.
const kPrefetchDelayMs = 3000;
// Above this many nodes the layout packs them closer and lets them touch.
const kBusyNodes = 300;

function style() {
    return [
        {
            selector: "node",
            style: {
                label: "data(label)",
                "text-wrap": "wrap",
                "text-max-width": "140px",
                "text-valign": "bottom",
                "text-margin-y": 4,
                "font-size": 11,
                "min-zoomed-font-size": 7,
                color: "#1a1a1a",
                "text-background-color": "#ffffff",
                "text-background-opacity": 0.8,
                "text-background-padding": "1px",
                width: 26,
                height: 26,
                "border-width": 2,
                "border-color": "#ffffff",
            },
        },
        ...Object.entries(kToneColours).map(([tone, colour]) => ({ selector: `node[tone = "${tone}"]`, style: { "background-color": colour } })),
        ...Object.entries(kShapes).map(([kind, shape]) => ({ selector: `node[kind = "${kind}"]`, style: { shape } })),
        { selector: 'node[kind = "server"]', style: { width: 44, height: 34, "font-weight": "bold" } },
        { selector: 'node[kind = "group"]', style: { width: 56, height: 36, "border-color": "#1a1a1a", "border-style": "double", "border-width": 4 } },
        { selector: 'node[kind = "item"]', style: { width: 34, height: 28 } },
        { selector: 'node[kind = "user"], node[kind = "port"]', style: { width: 18, height: 18, "font-size": 10 } },
        { selector: 'node[kind = "other"]', style: { "border-style": "dashed", "border-color": "#4a4a4a" } },
        { selector: "node:selected", style: { "border-color": "#0b5cad", "border-width": 4 } },
        { selector: "node.found", style: { "border-color": "#0b5cad", "border-width": 5, "underlay-color": "#0b5cad", "underlay-opacity": 0.25, "underlay-padding": 6 } },
        { selector: "edge", style: { width: 1.5, "line-color": "#9aa3ad", "curve-style": "straight" } },
        { selector: 'edge[kind = "other"]', style: { "line-style": "dashed" } },
        { selector: 'edge[kind = "usb"]', style: { "line-style": "dotted" } },
        { selector: 'edge[kind = "bridge"]', style: { "line-style": "dashed", "line-color": "#6a5acd" } },
        { selector: 'edge[kind = "user"]', style: { "line-color": "#c3c8cf" } },
    ];
}

export function createTopologyView({ model, $, el, jumpTo }) {
    const panel = $("panel-topology");
    const container = $("topology-canvas");
    const expanded = new Set();
    let cy = null;
    let loading = null;
    let stale = true;
    let frame = 0;
    let drawn = new Map(); // id -> data of what the picture shows
    let lastSummary = "";

    const visible = () => !panel.hidden;

    // The graph library, fetched once: when the view first opens, when the
    // pointer or the focus comes to its tab, or in idle time a while after
    // the configuration has been read (never while the page starts).
    let library = null;
    function fetchLibrary() {
        if (!library) {
            performance.mark("topology-library-requested");
            library = import("./vendor/cytoscape/cytoscape.esm.min.mjs").then(
                (module) => {
                    performance.mark("topology-library-loaded");
                    return module;
                },
                (error) => {
                    // Tried again the next time it is wanted.
                    library = null;
                    throw error;
                },
            );
        }
        return library;
    }
    for (const event of ["pointerenter", "focus"]) $("tab-topology").addEventListener(event, () => fetchLibrary().catch(() => {}));
    let prefetch = 0;
    function prefetchLater() {
        if (library || prefetch) return;
        const idle = window.requestIdleCallback || ((callback) => setTimeout(callback, 0));
        prefetch = setTimeout(() => idle(() => fetchLibrary().catch(() => {}), { timeout: 10000 }), kPrefetchDelayMs);
    }

    function load() {
        if (!loading) {
            $("topology-status").textContent = "Loading the picture…";
            loading = fetchLibrary().then(({ default: cytoscape }) => {
                performance.mark("topology-create");
                cy = cytoscape({
                    container,
                    style: style(),
                    elements: [],
                    minZoom: 0.05,
                    maxZoom: 3,
                    boxSelectionEnabled: false,
                    autoungrabify: true,
                    // Panning and zooming move a snapshot of the picture, not every node.
                    textureOnViewport: true,
                });
                // The page's tests and benchmarks read the picture through this.
                container.cytoscape = cy;
                cy.on("tap", "node", (event) => activate(event.target.data()));
                return cy;
            });
            loading.catch((error) => {
                loading = null;
                $("topology-status").textContent = "";
                $("topology-error").textContent = `The picture could not be loaded: ${error.message}`;
            });
        }
        return loading;
    }

    function activate(data) {
        if (data.kind === "group") {
            if (expanded.has(data.id)) expanded.delete(data.id);
            else expanded.add(data.id);
            stale = true;
            draw();
            return;
        }
        if (data.collection) jumpTo({ collection: data.collection, key: data.key });
    }

    function layout(fit) {
        const big = cy.nodes().length > kBusyNodes;
        cy.layout({
            name: "breadthfirst",
            directed: true,
            roots: cy.getElementById("server"),
            spacingFactor: big ? 0.9 : 1.1,
            avoidOverlap: !big,
            animate: false,
            fit,
            padding: 24,
        }).run();
    }

    function draw() {
        if (!visible()) return;
        if (!cy) {
            load().then(draw, () => {});
            return;
        }
        if (!stale) return;
        stale = false;
        performance.mark("topology-draw");
        $("topology-error").textContent = "";
        const next = topologyElements(model.root, { expanded });
        const { add, remove, update } = diffElements(drawn, next);
        performance.mark("topology-elements");
        const first = drawn.size === 0;
        cy.batch(() => {
            for (const id of remove) cy.getElementById(id).remove();
            for (const element of update) cy.getElementById(element.data.id).data(element.data);
            // Nodes before the edges that join them.
            const nodes = add.filter((element) => !("source" in element.data));
            const edges = add.filter((element) => "source" in element.data);
            if (nodes.length) cy.add(nodes.map((element) => ({ group: "nodes", data: element.data })));
            if (edges.length) cy.add(edges.map((element) => ({ group: "edges", data: element.data })));
        });
        drawn = new Map();
        for (const element of [...next.nodes, ...next.edges]) drawn.set(element.data.id, element.data);
        performance.mark("topology-added");
        if (add.length || remove.length) layout(first || add.length + remove.length > 20);
        const items = next.nodes.filter((node) => node.data.kind === "item").length;
        const groups = next.nodes.filter((node) => node.data.kind === "group").length;
        const summary = next.grouped
            ? `${groups} groups of network items (click a group to open it), ${items} items shown`
            : next.detailed
              ? `${items} network items with their devices and users`
              : `${items} network items (their devices show in their details)`;
        if (summary !== lastSummary) $("topology-status").textContent = lastSummary = summary;
        panel.dataset.drawn = String(cy.nodes().length);
        performance.mark("topology-drawn");
    }

    function schedule() {
        if (frame || !visible()) return;
        frame = requestAnimationFrame(() => {
            frame = 0;
            draw();
        });
    }

    const kSections = ["Network", "Devices", "UsbDevices", "WirelessPools", "WirelessAccessPoints", "WirelessClients", "OtherConfigs", "Settings/Name"];

    function onChanges(changes) {
        if (changes.full) prefetchLater();
        if (!changes.full && !kSections.some((section) => changes.touches(section)) && !namesOfUsers(changes)) return;
        stale = true;
        schedule();
    }

    function namesOfUsers(changes) {
        for (const path of changes.paths) if (path.startsWith("Users/") && path.endsWith("/Name")) return true;
        return false;
    }

    $("topology-fit").addEventListener("click", () => cy && cy.fit(undefined, 24));
    $("topology-relayout").addEventListener("click", () => cy && layout(true));

    return {
        // Called when the view's tab opens.
        render() {
            if (!visible()) return;
            if (cy) cy.resize();
            schedule();
        },
        onChanges,
    };
}
