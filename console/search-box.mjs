// The search box at the top of the page: finds what search.mjs finds as
// the user types, lists it, and jumps to the one chosen (Enter takes the
// first, or the one chosen with the arrow keys).
import { searchInstallation } from "./search.mjs";

const kShown = 12;

export function createSearchBox({ model, $, el, jumpTo }) {
    const input = $("search");
    const list = $("search-results");
    const status = $("search-status");
    let results = [];
    let active = -1;
    let pending = 0;

    function close() {
        list.hidden = true;
        input.setAttribute("aria-expanded", "false");
        input.removeAttribute("aria-activedescendant");
        active = -1;
    }

    function choose(i) {
        const result = results[i];
        if (!result) return;
        close();
        jumpTo({ collection: result.collection, key: result.key });
    }

    function setActive(i) {
        const options = [...list.children];
        if (options.length === 0) return;
        active = (i + options.length) % options.length;
        options.forEach((option, n) => option.setAttribute("aria-selected", String(n === active)));
        input.setAttribute("aria-activedescendant", options[active].id);
        options[active].scrollIntoView({ block: "nearest" });
    }

    function find() {
        pending = 0;
        const query = input.value;
        const found = searchInstallation(model.root, query, kShown);
        results = found.results;
        active = -1;
        list.replaceChildren(
            ...results.map((result, i) => {
                const option = el("li", { role: "option", id: `search-result-${i}`, "aria-selected": "false", dataset: { collection: result.collection, key: result.key } });
                option.append(el("span", { text: result.label }));
                if (result.detail) option.append(el("span", { class: "hint", text: ` (${result.detail})` }));
                // Chosen before the input loses its focus to the click.
                option.addEventListener("mousedown", (event) => {
                    event.preventDefault();
                    choose(i);
                });
                return option;
            }),
        );
        const open = query.trim() !== "" && results.length > 0;
        list.hidden = !open;
        input.setAttribute("aria-expanded", String(open));
        input.removeAttribute("aria-activedescendant");
        if (!query.trim()) status.textContent = "";
        else if (found.total === 0) status.textContent = "Nothing found";
        else status.textContent = found.total > results.length ? `${found.total} found, the first ${results.length} shown` : `${found.total} found`;
    }

    // One search per frame however fast the typing.
    input.addEventListener("input", () => {
        if (!pending) pending = requestAnimationFrame(find);
    });
    input.addEventListener("focus", () => {
        if (input.value.trim() && results.length) {
            list.hidden = false;
            input.setAttribute("aria-expanded", "true");
        }
    });
    input.addEventListener("blur", close);
    input.addEventListener("keydown", (event) => {
        if (event.key === "ArrowDown" || event.key === "ArrowUp") {
            event.preventDefault();
            if (list.hidden) find();
            setActive(active + (event.key === "ArrowDown" ? 1 : -1));
        } else if (event.key === "Enter") {
            event.preventDefault();
            if (pending) {
                cancelAnimationFrame(pending);
                find();
            }
            choose(active >= 0 ? active : 0);
        } else if (event.key === "Escape") {
            close();
        }
    });
    $("search-form").addEventListener("submit", (event) => event.preventDefault());

    return {
        // The list follows the tree while it is open.
        onChanges() {
            if (!list.hidden && !pending) pending = requestAnimationFrame(find);
        },
    };
}
