// A table body that keeps only the rows in view (plus a few) in the page, so
// that thousands of users cost no more than a screenful. Rows have one fixed
// height; a row that holds the focus stays while it is being edited.

const kOverscanRows = 6;
// The height of a table row in the stylesheet (--row).
const kRowHeight = 40;

export class VirtualList {
    // table: the element with role="table"; body: the scrolling element
    // inside it (its ".body"); createRow(key) builds a row element;
    // updateRow(row, key) fills it from the model.
    constructor({ table, body = table.querySelector(".body"), rowHeight = kRowHeight, createRow, updateRow }) {
        this.table = table;
        this.body = body;
        this.rowHeight = rowHeight;
        this.createRow = createRow;
        this.updateRow = updateRow;
        this.keys = [];
        this.index = new Map();
        this.rows = new Map();
        this.spacer = document.createElement("div");
        this.spacer.className = "spacer";
        this.body.append(this.spacer);
        this.frame = 0;
        this.body.addEventListener("scroll", () => this.schedule(), { passive: true });
        this.body.addEventListener("keydown", (event) => this.onKeyDown(event));
        if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => this.schedule()).observe(this.body);
    }

    setKeys(keys) {
        this.keys = keys;
        this.index = new Map(keys.map((key, i) => [key, i]));
        this.spacer.style.height = `${keys.length * this.rowHeight}px`;
        this.table.setAttribute("aria-rowcount", String(keys.length + 1));
        for (const [key, row] of this.rows) {
            if (!this.index.has(key)) {
                row.remove();
                this.rows.delete(key);
            }
        }
        this.render();
    }

    // Refills one row when it is in the page; a row out of view is filled
    // when it scrolls in.
    refresh(key) {
        const row = this.rows.get(key);
        if (row) this.updateRow(row, key);
    }

    refreshAll() {
        for (const [key, row] of this.rows) this.updateRow(row, key);
    }

    schedule() {
        if (this.frame) return;
        this.frame = requestAnimationFrame(() => {
            this.frame = 0;
            this.render();
        });
    }

    visibleRange() {
        const height = this.body.clientHeight || this.rowHeight * 20;
        const first = Math.max(0, Math.floor(this.body.scrollTop / this.rowHeight) - kOverscanRows);
        const last = Math.min(this.keys.length, Math.ceil((this.body.scrollTop + height) / this.rowHeight) + kOverscanRows);
        return [first, last];
    }

    render() {
        // A table on a hidden tab gets its rows when the tab shows (which
        // renders it, and so does the resize): filling it now only costs
        // rows and forced layouts nobody sees.
        if (this.table.closest("[hidden]")) return;
        const [first, last] = this.visibleRange();
        const focused = document.activeElement;
        for (const [key, row] of this.rows) {
            const i = this.index.get(key);
            if ((i < first || i >= last) && !row.contains(focused)) {
                row.remove();
                this.rows.delete(key);
            }
        }
        for (let i = first; i < last; ++i) {
            const key = this.keys[i];
            let row = this.rows.get(key);
            if (!row) {
                row = this.createRow(key);
                row.setAttribute("role", "row");
                row.classList.add("row");
                row.dataset.key = key;
                this.updateRow(row, key);
                this.rows.set(key, row);
                this.spacer.append(row);
            }
            row.style.transform = `translateY(${i * this.rowHeight}px)`;
            row.setAttribute("aria-rowindex", String(i + 2));
        }
        for (const [key, row] of this.rows) row.style.transform = `translateY(${this.index.get(key) * this.rowHeight}px)`;
    }

    // Brings a row into the page and view; returns it.
    reveal(key) {
        const i = this.index.get(key);
        if (i === undefined) return null;
        const top = i * this.rowHeight;
        if (top < this.body.scrollTop) this.body.scrollTop = top;
        else if (top + this.rowHeight > this.body.scrollTop + this.body.clientHeight)
            this.body.scrollTop = top + this.rowHeight - this.body.clientHeight;
        this.render();
        return this.rows.get(key) || null;
    }

    // Up and down arrows move between rows in the same column; Home and End
    // (with Ctrl) jump to the first and last row.
    onKeyDown(event) {
        const control = event.target.closest("[data-col]");
        const row = event.target.closest(".row");
        if (!control || !row) return;
        if (control.tagName === "SELECT" && !event.ctrlKey) return;
        let i = this.index.get(row.dataset.key);
        if (event.key === "ArrowDown") i += 1;
        else if (event.key === "ArrowUp") i -= 1;
        else if (event.key === "Home" && event.ctrlKey) i = 0;
        else if (event.key === "End" && event.ctrlKey) i = this.keys.length - 1;
        else return;
        if (i < 0 || i >= this.keys.length) return;
        event.preventDefault();
        const target = this.reveal(this.keys[i]);
        const next = target && target.querySelector(`[data-col="${control.dataset.col}"]`);
        if (next) next.focus();
    }
}
