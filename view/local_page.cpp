// The embedded page of the read-only web view: markup, script and style
// sheet, served from memory. No inline script or style anywhere, so the
// content security policy sent with every answer holds for them.

#include "view/local.h"

namespace kestrin_view::local {

// The page: markup only; everything in it is built by the script.
const std::string_view kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrin</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js" defer></script>
</head>
<body>
<header class="bar">
  <h1 class="brand"><span>Kestrin</span><span class="dot" aria-hidden="true">·</span><span id="vault-name" class="vault-name"></span></h1>
  <div class="bar-side">
    <span id="updated" class="updated"></span>
    <button id="refresh" type="button">Refresh</button>
  </div>
</header>
<main>
  <p id="loading" class="loading" role="status">Reading the vault…</p>
  <p id="error" class="error" role="alert" hidden></p>
  <section id="tiles" class="tiles" aria-label="Summary"></section>
  <section class="card">
    <h2>Protected folders</h2>
    <ul id="folders" class="folders"></ul>
  </section>
  <section class="card">
    <div class="card-head">
      <h2>Files and versions</h2>
      <input id="filter" type="search" placeholder="Filter by name" aria-label="Filter by name" autocomplete="off" spellcheck="false">
    </div>
    <table class="files">
      <thead><tr><th>File</th><th class="num wide">Versions</th><th class="num">Size</th><th class="num wide">Stored</th><th class="when">Last saved</th></tr></thead>
      <tbody id="files"></tbody>
    </table>
    <p id="empty" class="empty" hidden></p>
    <div id="more" class="more" hidden><span id="more-text"></span> <button id="more-button" type="button">Show more</button></div>
  </section>
</main>
<footer class="note">Read-only view on this computer only. To restore a version, copy its command and run it in a terminal.</footer>
</body>
</html>
)page";

// The script: fetches "/api/vault" and builds the view with DOM calls,
// setting every name from the disk as text, never as markup.
const std::string_view kScript = R"script('use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const PAGE = 50;         // rows added at a time as the list is scrolled
  const SETTLE_MS = 120;   // the filter waits for typing to pause this long
  const open = new Set();  // paths of the files whose versions are open
  // The vault answer lives in a worker, off this thread: it fetches and reads
  // the answer, filters the files and hands over only the rows shown.
  const worker = new Worker('/list.js');
  const waiting = new Map();
  let asked = 0;
  worker.onmessage = (ev) => {
    const done = waiting.get(ev.data.id);
    waiting.delete(ev.data.id);
    if (done) done(ev.data);
  };
  const ask = (message) => new Promise((resolve) => {
    asked += 1;
    waiting.set(asked, resolve);
    worker.postMessage({ ...message, id: asked });
  });

  let vault = null;        // the answer without its files, and their count
  let list = [];           // the files in the table, the top of those the filter keeps
  let total = 0;           // how many files the filter keeps
  let rows = new Map();    // path -> {entry, tr, versions} of the rows in the table
  let turn = 0;            // moves on with each new list, so that older pages are dropped
  let loading = false;
  let adding = false;
  let settle = 0;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  function size(n) {
    if (n < 1024) return n + ' B';
    const units = ['KB', 'MB', 'GB', 'TB'];
    let v = n / 1024;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return (v < 10 ? v.toFixed(1) : Math.round(v)) + ' ' + units[i];
  }

  // Made once: a formatter made per call costs more than the row it fills.
  const numbers = new Intl.NumberFormat();
  const times = new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'numeric', day: 'numeric',
    hour: 'numeric', minute: 'numeric', second: 'numeric',
  });
  const count = (n) => numbers.format(Number(n));
  const when = (ms) => times.format(new Date(ms));

  function ago(ms) {
    const s = (Date.now() - ms) / 1000;
    if (s < 60) return 'just now';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' days ago';
  }

  // One shell word: single quotes keep every character as it is, and a
  // single quote inside is closed, escaped and reopened.
  const quote = (s) => "'" + String(s).split("'").join("'\\''") + "'";

  // The restore target beside the file: " (version N)" before its extension.
  // Only '/' separates folders; '\' is an ordinary character of a name.
  function target(path, seq) {
    const slash = path.lastIndexOf('/');
    const dot = path.lastIndexOf('.');
    const tag = ' (version ' + seq + ')';
    return dot > slash + 1 ? path.slice(0, dot) + tag + path.slice(dot) : path + tag;
  }

  // The command names the key backup folder the view was started with, so
  // that it runs in a terminal that has no KESTRIN_KEY_BACKUP.
  function command(file, rev) {
    const keys = typeof vault.key_backup === 'string' ? ' --key-backup ' + quote(vault.key_backup) : '';
    return quote(vault.cli) + keys + ' restore ' + quote(vault.vault) + ' ' + rev.id + ' ' +
      quote(target(file.path, rev.seq));
  }

  async function copy(text) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch (e) {
        // fall through to the older way
      }
    }
    const area = el('textarea', 'offscreen');
    area.value = text;
    area.readOnly = true;
    document.body.append(area);
    area.select();
    let done = false;
    try {
      done = document.execCommand('copy');
    } catch (e) {
      done = false;
    }
    area.remove();
    return done;
  }

  function tile(label, value, warn, extra) {
    const t = el('div', warn ? 'tile warn' : 'tile');
    const v = el('div', 'tile-value', value);
    if (extra) v.append(el('span', 'tile-extra', extra));
    t.append(v, el('div', 'tile-label', label));
    return t;
  }

  function renderTiles() {
    const s = vault.stats;
    const saving = s.raw_bytes > 0 ? Math.round((1 - s.stored_bytes / s.raw_bytes) * 100) : 0;
    const tiles = [
      tile('Protected folders', count(s.folders)),
      tile('Files saved', count(s.files)),
      tile('Versions', count(s.revisions)),
      tile('Original size', size(s.raw_bytes)),
      tile('Stored size', size(s.stored_bytes), false, saving > 0 ? ' (\u2212' + saving + '%)' : ''),
      tile('Damaged', count(s.unhealthy), s.unhealthy > 0),
    ];
    if (vault.frozen) tiles.push(tile('Deleting old versions', 'frozen', true));
    $('tiles').replaceChildren(...tiles);
  }

  const parts = (p) => p.split('/').filter((x) => x !== '');
  const lastPart = (p) => parts(p).pop() || p;

  // One per file in the table; what its row shows is worked out once.
  const entry = (file) => ({ file, shown: null });

  function view(e) {
    if (e.shown === null) e.shown = rowFacts(e.file);
    return e.shown;
  }

  function rowFacts(file) {
    const newest = file.revisions[file.revisions.length - 1];
    let stored = 0;
    for (const r of file.revisions) stored += r.stored;
    const where = parts(file.relative);
    const name = where.pop() || file.relative;
    if (file.folder !== null && vault.folders[file.folder] !== undefined) {
      where.unshift(lastPart(vault.folders[file.folder]));
    }
    const gone = typeof file.deleted_ms === 'number';
    return {
      file, newest, stored, where, name, gone,
      // Equal for two answers when the row would look the same.
      sig: file.revisions.length + ':' + newest.id + ':' + stored + ':' + (gone ? file.deleted_ms : '') +
        ':' + where.join('/') + ':' + file.revisions.map((r) => r.healthy ? 1 : 0).join(''),
    };
  }

  function nameCell(e) {
    e = view(e);
    const td = el('td', 'name');
    td.title = e.file.path;
    if (e.where.length) td.append(el('span', 'where', e.where.join(' / ') + ' / '));
    td.append(el('span', 'leaf', e.name));
    if (e.gone) {
      const badge = el('span', 'badge bad', 'deleted');
      badge.title = 'Gone from the disk since ' + when(e.file.deleted_ms);
      td.append(' ', badge);
    }
    return td;
  }

  function versionsRow(e) {
    e = view(e);
    const file = e.file;
    const tr = el('tr', 'versions');
    const td = el('td');
    td.colSpan = 5;
    const table = el('table', 'revs');
    const head = el('tr');
    for (const h of ['Version', 'Saved', 'Size', 'Stored', 'Kind', '']) head.append(el('th', null, h));
    const thead = el('thead');
    thead.append(head);
    const body = el('tbody');
    const manual = el('p', 'manual');
    manual.hidden = true;
    const newestFirst = file.revisions.slice().reverse();
    newestFirst.forEach((rev, i) => {
      const row = el('tr');
      const kind = el('td', 'kind');
      kind.append(el('span', rev.delta ? 'badge' : 'badge full', rev.delta ? 'changes only' : 'full copy'));
      if (!rev.healthy) kind.append(el('span', 'badge bad', 'damaged'));
      if (i === 0 && e.gone) {
        const gone = el('span', 'badge bad', 'deleted');
        gone.title = 'The file was deleted from the disk ' + when(file.deleted_ms) + '; this is its last version';
        kind.append(gone);
      }
      const button = el('button', 'copy', 'Copy restore command');
      button.type = 'button';
      button.addEventListener('click', async (ev) => {
        ev.stopPropagation();
        const text = command(file, rev);
        if (await copy(text)) {
          manual.hidden = true;
          button.textContent = 'Copied';
          setTimeout(() => { button.textContent = 'Copy restore command'; }, 1500);
        } else {
          manual.replaceChildren(el('span', null, 'Copy this command: '), el('code', null, text));
          manual.hidden = false;
        }
      });
      const action = el('td', 'action');
      action.append(button);
      row.append(el('td', 'seq', 'Version ' + rev.seq), el('td', null, when(rev.captured_ms)),
                 el('td', 'num', size(rev.size)), el('td', 'num', size(rev.stored)), kind, action);
      body.append(row);
    });
    table.append(thead, body);
    td.append(table, manual);
    tr.append(td);
    return tr;
  }

  function toggle(path) {
    const r = rows.get(path);
    if (!r) return;
    if (open.has(path)) {
      open.delete(path);
      if (r.versions) r.versions.remove();
      r.versions = null;
    } else {
      open.add(path);
      r.versions = versionsRow(r.entry);
      r.tr.after(r.versions);
    }
    r.tr.setAttribute('aria-expanded', String(open.has(path)));
  }

  function fileRow(entryOfFile) {
    const e = view(entryOfFile);
    const tr = el('tr', 'file');
    tr.tabIndex = 0;
    tr.dataset.path = e.file.path;
    tr.setAttribute('aria-expanded', String(open.has(e.file.path)));
    const last = el('td', 'when', ago(e.newest.captured_ms));
    last.title = when(e.newest.captured_ms);
    tr.append(nameCell(entryOfFile), el('td', 'num wide', count(e.file.revisions.length)),
              el('td', 'num', size(e.newest.size)), el('td', 'num wide', size(e.stored)), last);
    return tr;
  }

  // Adds rows for `files`, the next of the list, to the table.
  function addRows(files) {
    const add = [];
    for (const file of files) {
      const e = entry(file);
      const r = { entry: e, tr: fileRow(e), versions: null };
      add.push(r.tr);
      if (open.has(file.path)) {
        r.versions = versionsRow(e);
        add.push(r.versions);
      }
      rows.set(file.path, r);
      list.push(e);
    }
    $('files').append(...add);
    showMore();
  }

  // The next page of the list, from the worker.
  async function more() {
    if (adding || vault === null || list.length >= total) return;
    adding = true;
    const mine = turn;
    try {
      const r = await ask({ op: 'slice', from: list.length, to: list.length + PAGE });
      if (mine === turn && r.files) {
        total = r.total;
        addRows(r.files);
      }
    } finally {
      adding = false;
    }
  }

  let watcher = null;  // adds rows as the end of the table comes near

  function showMore() {
    const more = $('more');
    const left = total - list.length;
    more.hidden = left <= 0;
    if (left > 0) {
      $('more-text').textContent = 'Showing ' + count(list.length) + ' of ' + count(total) + ' files.';
      if (watcher) {
        // Looked at afresh: still near after these rows, more come.
        watcher.unobserve(more);
        watcher.observe(more);
      }
    }
  }

  function showEmpty() {
    const empty = $('empty');
    empty.hidden = total > 0;
    empty.textContent = vault.count ? 'No file matches the filter.' : 'No files saved yet.';
  }

  // The table from scratch, with the files of a reply of the worker.
  function renderFiles(reply) {
    turn += 1;
    list = [];
    rows = new Map();
    total = reply.total;
    $('files').replaceChildren();
    addRows(reply.files);
    showEmpty();
  }

  // Only the ages move on.
  function ages() {
    for (const r of rows.values()) {
      const last = r.tr.lastChild;
      const text = ago(view(r.entry).newest.captured_ms);
      if (last.textContent !== text) last.textContent = text;
    }
  }

  // A new answer: rows that look the same stay as they are, only their age
  // is brought up to date; changed rows are replaced in place; the table is
  // built again only when the rows in it are no longer the same files.
  function updateFiles(reply) {
    const next = reply.files;
    let same = next.length === list.length;
    for (let i = 0; same && i < next.length; i += 1) same = list[i].file.path === next[i].path;
    if (!same) {
      renderFiles(reply);
      return;
    }
    total = reply.total;
    for (let i = 0; i < next.length; i += 1) {
      const e = entry(next[i]);
      const r = rows.get(e.file.path);
      if (view(r.entry).sig !== view(e).sig) {
        const tr = fileRow(e);
        r.tr.replaceWith(tr);
        r.tr = tr;
        if (r.versions) {
          const versions = versionsRow(e);
          r.versions.replaceWith(versions);
          r.versions = versions;
        }
        r.entry = e;
        list[i] = e;
      } else {
        const last = r.tr.lastChild;
        const text = ago(view(r.entry).newest.captured_ms);
        if (last.textContent !== text) last.textContent = text;
      }
    }
    showMore();
    showEmpty();
  }

  async function load() {
    if (loading) return;
    loading = true;
    const error = $('error');
    try {
      const r = await ask({ op: 'load', to: Math.max(PAGE, list.length) });
      if (r.error !== undefined) throw new Error(r.error);
      if (!r.same) {
        const first = vault === null;
        vault = r.head;
        $('vault-name').textContent = vault.name;
        renderTiles();
        $('folders').replaceChildren(...vault.folders.map((f) => el('li', null, f)));
        if (!vault.folders.length) $('folders').append(el('li', 'muted', 'None'));
        if (first) {
          renderFiles(r);
        } else {
          updateFiles(r);
        }
      } else {
        ages();
      }
      error.hidden = true;
      $('updated').textContent = 'Updated ' + new Date().toLocaleTimeString();
    } catch (e) {
      error.textContent = 'Could not read the vault: ' + e.message;
      error.hidden = false;
    } finally {
      $('loading').hidden = true;
      loading = false;
    }
  }

  // One listener for every row: clicks and keys find their row's path.
  function rowOf(ev) {
    const tr = ev.target.closest('tr.file');
    return tr && tr.parentNode === $('files') ? tr : null;
  }
  $('files').addEventListener('click', (ev) => {
    const tr = rowOf(ev);
    if (tr) toggle(tr.dataset.path);
  });
  $('files').addEventListener('keydown', (ev) => {
    const tr = rowOf(ev);
    if (tr && ev.target === tr && (ev.key === 'Enter' || ev.key === ' ')) {
      ev.preventDefault();
      toggle(tr.dataset.path);
    }
  });

  $('refresh').addEventListener('click', load);
  $('filter').addEventListener('input', () => {
    clearTimeout(settle);
    settle = setTimeout(async () => {
      const mine = (turn += 1);
      const r = await ask({ op: 'filter', needle: $('filter').value.toLowerCase(), to: PAGE });
      if (mine === turn && vault !== null && r.files) renderFiles(r);
    }, SETTLE_MS);
  });
  $('more-button').addEventListener('click', more);
  if ('IntersectionObserver' in window) {
    watcher = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting)) more();
    }, { rootMargin: '600px' });
  }
  load();
  setInterval(load, 30000);
})();
)script";

// The worker of the script: the vault answer, its filter and its pages.
const std::string_view kWorker = R"worker(// The page's worker: keeps the vault answer off the page's thread. It
// fetches and reads "/api/vault" (telling the server the tag of the answer it
// holds), keeps the files the filter selects, and answers the page with the
// few it shows. Requests are taken one at a time, in the order sent.
'use strict';
let vault = null;
let tag = null;
let lower = null;   // the paths in lower case, made when a filter first needs them
let needle = '';
let kept = null;    // positions of the files the filter keeps; null until asked
let queue = Promise.resolve();

function head() {
  const h = {};
  for (const key of Object.keys(vault)) if (key !== 'files') h[key] = vault[key];
  h.count = vault.files.length;
  return h;
}

function keep() {
  if (kept !== null) return kept;
  if (lower === null) lower = vault.files.map((f) => f.path.toLowerCase());
  kept = [];
  for (let i = 0; i < lower.length; i += 1) if (lower[i].includes(needle)) kept.push(i);
  return kept;
}

const total = () => (needle ? keep().length : vault.files.length);
const slice = (from, to) =>
  needle ? keep().slice(from, to).map((i) => vault.files[i]) : vault.files.slice(from, to);

async function load() {
  const res = await fetch('/api/vault', {
    cache: 'no-store',
    headers: tag !== null && vault !== null ? { 'If-None-Match': tag } : {},
  });
  if (res.status === 304 && vault !== null) return { same: true };
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;
  }
  if (!res.ok || body === null) {
    const why = body && typeof body.error === 'string' ? body.error : res.statusText;
    return { error: why || 'HTTP ' + res.status };
  }
  vault = body;
  tag = res.headers.get('ETag');
  lower = null;
  kept = null;
  return { same: false };
}

async function answer(m) {
  if (m.op === 'load') {
    let r;
    try {
      r = await load();
    } catch (e) {
      r = { error: e.message };
    }
    if (r.error !== undefined || r.same) return r;
    return { same: false, head: head(), total: total(), files: slice(0, m.to) };
  }
  if (m.op === 'filter') {
    needle = m.needle;
    kept = null;
  }
  if (vault === null) return { total: 0, files: [] };
  return { total: total(), files: slice(m.from || 0, m.to) };
}

onmessage = (ev) => {
  const m = ev.data;
  queue = queue
      .then(() => answer(m))
      .then((r) => postMessage({ ...r, id: m.id }), (e) => postMessage({ error: String(e), id: m.id }));
};
)worker";

// The style sheet: one column from 360 px wide up to a desktop.
const std::string_view kStyle = R"style(:root {
  --bg: #f5f6f8;
  --card: #ffffff;
  --text: #1d2430;
  --muted: #667085;
  --line: #e3e6eb;
  --accent: #1f6feb;
  --accent-soft: #e8f0fe;
  --warn: #b42318;
  --warn-soft: #fdecea;
  --hover: #f0f4fa;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #14171c;
    --card: #1d2128;
    --text: #e6e8eb;
    --muted: #9aa3af;
    --line: #2e343d;
    --accent: #6ea8fe;
    --accent-soft: #1e2c44;
    --warn: #ff8a80;
    --warn-soft: #3a1f1f;
    --hover: #252b34;
  }
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body {
  margin: 0;
  background: var(--bg);
  color: var(--text);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
}
.bar {
  display: flex;
  flex-wrap: wrap;
  align-items: center;
  justify-content: space-between;
  gap: 8px 16px;
  padding: 14px 20px;
  background: var(--card);
  border-bottom: 1px solid var(--line);
}
.brand { margin: 0; font-size: 20px; font-weight: 650; min-width: 0; overflow-wrap: anywhere; }
.dot { margin: 0 8px; color: var(--muted); }
.vault-name { font-weight: 500; }
.bar-side { display: flex; align-items: center; gap: 12px; }
.updated { color: var(--muted); font-size: 13px; }
button {
  font: inherit;
  font-size: 14px;
  padding: 6px 14px;
  border: 1px solid var(--line);
  border-radius: 8px;
  background: var(--card);
  color: var(--text);
  cursor: pointer;
}
button:hover { border-color: var(--accent); color: var(--accent); }
button:focus-visible, input:focus-visible, tr.file:focus-visible { outline: 2px solid var(--accent); outline-offset: 1px; }
main { max-width: 1100px; margin: 0 auto; padding: 20px; }
.error {
  margin: 0 0 16px;
  padding: 10px 14px;
  border-radius: 8px;
  background: var(--warn-soft);
  color: var(--warn);
  overflow-wrap: anywhere;
}
.tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); gap: 12px; margin-bottom: 20px; }
.tile { background: var(--card); border: 1px solid var(--line); border-radius: 10px; padding: 12px 14px; }
.tile-value { font-size: 20px; font-weight: 600; }
.tile-extra { font-size: 14px; font-weight: 500; color: var(--muted); white-space: nowrap; }
.tile-label { color: var(--muted); font-size: 13px; }
.tile.warn { border-color: var(--warn); background: var(--warn-soft); }
.tile.warn .tile-value { color: var(--warn); }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 10px; padding: 16px 18px; margin-bottom: 20px; }
.card h2 { margin: 0 0 10px; font-size: 16px; }
.card-head { display: flex; flex-wrap: wrap; align-items: center; justify-content: space-between; gap: 10px; margin-bottom: 10px; }
.card-head h2 { margin: 0; }
input[type="search"] {
  font: inherit;
  width: 260px;
  max-width: 100%;
  padding: 7px 12px;
  border: 1px solid var(--line);
  border-radius: 8px;
  background: var(--bg);
  color: var(--text);
}
.folders { margin: 0; padding-left: 20px; overflow-wrap: anywhere; }
.muted { color: var(--muted); }
table { width: 100%; border-collapse: collapse; }
th { text-align: left; font-size: 12px; font-weight: 600; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); padding: 6px 8px; border-bottom: 1px solid var(--line); }
td { padding: 9px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
.num { text-align: right; white-space: nowrap; }
.when { white-space: nowrap; color: var(--muted); }
tr.file { cursor: pointer; }
tr.file:hover { background: var(--hover); }
tr.file[aria-expanded="true"] { background: var(--accent-soft); }
.name { overflow-wrap: anywhere; }
.where { color: var(--muted); }
.leaf { font-weight: 600; }
tr.versions > td { padding: 4px 0 14px 16px; background: var(--bg); }
.revs th, .revs td { border-bottom-color: var(--line); font-size: 14px; }
.revs td { padding: 7px 8px; vertical-align: middle; }
.seq { white-space: nowrap; font-weight: 600; }
.badge { display: inline-block; margin: 1px 6px 1px 0; padding: 1px 8px; border-radius: 999px; font-size: 12px; background: var(--accent-soft); color: var(--accent); white-space: nowrap; }
.badge.full { background: var(--hover); color: var(--muted); }
.badge.bad { background: var(--warn-soft); color: var(--warn); }
.action { text-align: right; }
.copy { white-space: nowrap; }
.manual { margin: 8px 8px 0; overflow-wrap: anywhere; }
.manual code { user-select: all; font-size: 13px; }
.empty { color: var(--muted); text-align: center; margin: 18px 0 6px; }
.loading { margin: 0 0 16px; color: var(--muted); }
.more { color: var(--muted); text-align: center; margin: 14px 0 4px; }
.name .badge { margin-left: 6px; }
.offscreen { position: fixed; top: -1000px; left: -1000px; opacity: 0; }
.note { max-width: 1100px; margin: 0 auto; padding: 0 20px 28px; color: var(--muted); font-size: 13px; }
@media (max-width: 640px) {
  body { font-size: 14px; }
  .bar { padding: 12px 14px; }
  main { padding: 14px; }
  .tiles { grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 8px; }
  .tile-value { font-size: 17px; }
  .card { padding: 12px; }
  .card-head input[type="search"] { width: 100%; }
  .wide { display: none; }
  tr.versions > td { padding-left: 0; }
  .revs thead { display: none; }
  .revs tr { display: grid; grid-template-columns: auto 1fr auto; gap: 2px 10px; padding: 8px; border-bottom: 1px solid var(--line); }
  .revs td { padding: 0; border: 0; }
  .revs td:nth-child(2) { grid-column: 2 / 4; color: var(--muted); }
  .revs td:nth-child(4) { display: none; }
  .revs td.num { text-align: left; }
  .revs .kind { grid-column: 2 / 3; }
  .revs .action { grid-column: 1 / 4; text-align: left; padding-top: 4px; }
  .note { padding: 0 14px 20px; }
}
)style";

}  // namespace kestrin_view::local
