// The server console's embedded page: markup, script and style sheet,
// served from memory. No inline script or style anywhere, so the content
// security policy sent with every answer holds for them; the script builds
// the interface with DOM calls and sets every name as text.

#include "view/setup_page.h"

namespace kestrin_view::setup {

// The page: the frame only; everything in it is built by the script.
const std::string_view kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrin Server</title>
<link rel="stylesheet" href="/setup.css">
<script src="/setup.js" defer></script>
</head>
<body>
<header class="bar">
  <h1 class="brand"><span>Kestrin</span><span class="dot" aria-hidden="true">·</span><span id="name" class="name">Server</span><span id="version" class="version"></span></h1>
  <nav id="nav" class="nav" hidden>
    <a href="#overview" data-page="overview">Overview</a>
    <a href="#folders" data-page="folders">Folders</a>
    <a href="#devices" data-page="devices">Devices</a>
    <a href="#settings" data-page="settings">Settings</a>
    <button id="signout" type="button">Sign out</button>
  </nav>
</header>
<div id="banners" class="banners">
  <p id="others" class="banner warn" role="alert" hidden>Other users of this machine can open the server's data folder. Whoever can read it can read the vault: make it private to the user the server runs as (chmod 700).</p>
  <section id="pair" class="banner pair" aria-live="polite" hidden></section>
  <p id="error" class="banner warn" role="alert" hidden></p>
</div>
<main>
  <p id="loading" class="loading" role="status">Connecting to the server…</p>
  <section id="gate" class="gate" hidden></section>
  <section id="view" class="view" hidden></section>
</main>
<noscript><p class="loading">The console needs JavaScript.</p></noscript>
</body>
</html>
)page";

// The literal ends at the first )script", so that sequence cannot appear inside the script.
// refreshState polls the state and picks the screen: a signed-out answer calls showGate, which
// stops the page timers but keeps a gate of the same mode, so typed text survives; the first
// signed-in answer calls route(true). A page function builds its fixed parts once and returns an
// async refresh, which route runs through act at once and then every PAGE_MS; a 401 there clears
// state and polls again. Settings gets no timer, because its refresh rebuilds the form and would
// drop unsaved edits.
const std::string_view kScript = R"script('use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const STATE_MS = 2000;   // how often the frame asks for the state
  const PAGE_MS = 5000;    // how often the open page refreshes itself
  const SPEED_MS = 1500;   // how often a running speed test is asked about
  const SEARCH_MS = 350;   // the browse search waits for typing to pause this long
  const MIN_PASSWORD = 10;

  let state = null;        // the last answer of /api/state
  let gateMode = '';       // 'setup' or 'login' while the gate is shown
  let shown = '';          // the page on screen, by its address fragment
  let pageTimer = 0;
  let speedTimer = 0;
  let searchTimer = 0;
  let busy = false;        // a page refresh is under way

  // ---- small helpers ---------------------------------------------------------------

  // Every name the server sends is set as text, never as markup.
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function add(parent, ...children) {
    for (const c of children) if (c) parent.appendChild(c);
    return parent;
  }
  function button(label, cls, onClick) {
    const b = el('button', cls, label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }
  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  const numbers = new Intl.NumberFormat();
  const count = (n) => numbers.format(Number(n || 0));
  function size(n) {
    if (n === null || n === undefined) return '—';
    n = Number(n);
    if (n < 1024) return n + ' B';
    const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
    let v = n / 1024;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return (v < 10 ? v.toFixed(1) : Math.round(v)) + ' ' + units[i];
  }
  const rate = (n) => (n === null || n === undefined ? '—' : size(n) + '/s');
  function ago(secs) {
    if (secs === null || secs === undefined) return 'never';
    const s = Date.now() / 1000 - Number(secs);
    if (s < 60) return 'just now';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' days ago';
  }
  const agoNs = (ns) => (ns === null || ns === undefined ? 'never' : ago(Number(ns) / 1e9));
  function when(secs) {
    return new Date(Number(secs) * 1000).toLocaleString();
  }

  // ---- calls ----------------------------------------------------------------------------

  class CallError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  async function call(path, body) {
    const init = { credentials: 'same-origin', cache: 'no-store' };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/json', 'X-Kestrin': '1' };
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const text = data && typeof data.error === 'string' ? data.error : 'error ' + res.status;
      throw new CallError(text, res.status);
    }
    return data;
  }
  const get = (path) => call(path);
  const post = (path, body) => call(path, body || {});

  // A page action: its failure is shown, and a lapsed session goes back to
  // the sign-in gate.
  async function act(work) {
    try {
      hideError();
      return await work();
    } catch (e) {
      if (e instanceof CallError && e.status === 401) {
        state = null;
        await refreshState();
      } else {
        showError(e.message);
      }
      return undefined;
    }
  }
  function showError(text) {
    const p = $('error');
    p.textContent = text;
    p.hidden = false;
  }
  function hideError() {
    $('error').hidden = true;
  }

  // ---- the state and the gate -------------------------------------------------------------

  async function refreshState() {
    let next;
    try {
      next = await get('/api/state');
    } catch (e) {
      $('loading').textContent = 'The server does not answer (' + e.message + '). Retrying…';
      $('loading').hidden = false;
      return;
    }
    $('loading').hidden = true;
    const was = state && state.signed_in;
    state = next;
    if (!state.signed_in) {
      showGate(state.setup_needed ? 'setup' : 'login');
      return;
    }
    frame();
    if (!was) {
      $('gate').hidden = true;
      gateMode = '';
      $('view').hidden = false;
      $('nav').hidden = false;
      route(true);
    }
  }

  function field(label, type, id, extra) {
    const wrap = el('label', 'field');
    add(wrap, el('span', '', label));
    const input = el('input');
    input.type = type;
    input.id = id;
    if (extra) Object.assign(input, extra);
    add(wrap, input);
    return wrap;
  }

  function showGate(mode) {
    $('name').textContent = 'Server';
    $('version').textContent = '';
    document.title = 'Kestrin Server';
    $('nav').hidden = true;
    $('view').hidden = true;
    $('others').hidden = true;
    $('pair').hidden = true;
    stopTimers();
    shown = '';
    const gate = $('gate');
    gate.hidden = false;
    if (gateMode === mode) return;  // keep what is typed
    gateMode = mode;
    clear(gate);
    // A form, so that Enter in any of its fields sends it as its button does.
    const card = el('form', 'card gate-card');
    card.noValidate = true;
    const message = el('p', 'gate-error');
    message.setAttribute('role', 'alert');
    message.hidden = true;
    const fail = (text) => {
      message.textContent = text;
      message.hidden = false;
    };
    function sendsWith(label, id, work) {
      const go = el('button', 'primary', label);
      go.type = 'submit';
      go.id = id;
      let sending = false;
      card.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        if (sending) return;
        sending = true;
        try {
          await work();
        } finally {
          sending = false;
        }
      });
      add(card, go);
    }
    if (mode === 'setup') {
      add(card, el('h2', '', 'Set up this server'),
          el('p', 'muted', 'Enter the setup code from the server\'s output (the line that starts with "setup page:") and choose the password for this console.'),
          field('Setup code', 'text', 'code', { autocomplete: 'off', spellcheck: false }),
          field('New password (at least ' + MIN_PASSWORD + ' characters)', 'password', 'password',
                { autocomplete: 'new-password' }),
          message);
      sendsWith('Set up', 'setup-go', async () => {
        const password = $('password').value;
        if ([...password].length < MIN_PASSWORD) {
          fail('The password needs at least ' + MIN_PASSWORD + ' characters.');
          return;
        }
        let refused = null;
        try {
          await post('/api/setup', { code: $('code').value.trim(), password });
        } catch (e) {
          refused = e.message;
        }
        await refreshState();
        // Shown once the form takes a new try: Enter pressed as soon as the
        // message is read is not lost.
        if (refused !== null) fail(refused);
      });
    } else {
      add(card, el('h2', '', 'Sign in'),
          el('p', 'muted', 'Sign in with the password of this server\'s console.'),
          field('Password', 'password', 'password', { autocomplete: 'current-password' }),
          message);
      sendsWith('Sign in', 'login-go', async () => {
        let refused = null;
        try {
          await post('/api/login', { password: $('password').value });
          $('password').value = '';
        } catch (e) {
          refused = e.message;
        }
        await refreshState();
        if (refused !== null) fail(refused);
      });
    }
    add(gate, card);
    const first = gate.querySelector('input');
    if (first) first.focus();
  }

  // ---- the frame: name, warnings, pairing ------------------------------------------------------

  const PAIR_WORDS = {
    confirm: 'Check that the other device shows the same number, then confirm.',
    waiting: 'Waiting for the other device…',
    done: 'Paired.',
    refused: 'The pairing was refused.',
    failed: 'The pairing failed.',
  };

  // The server goes on reporting the last pairing after it ended; its
  // outcome is shown until it is dismissed or another page is opened, and
  // stays away for this tab after that (a reload included).
  const PAIR_AWAY = 'kestrin-pairing-seen';
  let pairEnded = '';      // the ended pairing on screen, by its key
  let pairAway = '';       // the ended pairing put away, when storage is refused
  const pairKey = (p) => JSON.stringify([p.name || '', p.check || '', p.state, p.why || '']);
  function pairPutAway(key) {
    pairAway = key;
    try {
      sessionStorage.setItem(PAIR_AWAY, key);
    } catch (e) {
      // the variable above remembers it for as long as the page lives
    }
  }
  function pairIsAway(key) {
    try {
      if (sessionStorage.getItem(PAIR_AWAY) === key) return true;
    } catch (e) {
      // only the variable then
    }
    return pairAway === key;
  }
  function putEndedPairingAway() {
    if (!pairEnded) return;
    pairPutAway(pairEnded);
    frame();
  }

  function frame() {
    $('name').textContent = state.name || 'Server';
    $('version').textContent = state.version ? ' ' + state.version : '';
    document.title = (state.name || 'Kestrin Server') + ' · Kestrin';
    $('others').hidden = !state.others_can_read;
    const banner = $('pair');
    const p = state.pairing;
    const ended = !!p && (p.state === 'done' || p.state === 'refused' || p.state === 'failed');
    pairEnded = '';
    if (!p || (ended && pairIsAway(pairKey(p)))) {
      banner.hidden = true;
      clear(banner);
      return;
    }
    clear(banner);
    banner.hidden = false;
    const words = PAIR_WORDS[p.state] || p.state;
    add(banner, el('strong', '', 'Pairing with ' + (p.name || 'a device')),
        el('span', 'check', p.check),
        el('span', '', p.state === 'failed' && p.why ? words + ' ' + p.why : words));
    if (ended) {
      pairEnded = pairKey(p);
      const away = button('Dismiss', '', putEndedPairingAway);
      away.id = 'pair-dismiss';
      add(banner, away);
    }
    if (p.state === 'confirm') {
      const yes = button('Confirm', 'primary', () => act(async () => {
        await post('/api/pair/answer', { allow: true });
        await refreshState();
      }));
      yes.id = 'pair-confirm';
      const no = button('Refuse', 'danger', () => act(async () => {
        await post('/api/pair/answer', { allow: false });
        await refreshState();
      }));
      add(banner, yes, no);
    }
  }

  // ---- pages -----------------------------------------------------------------------------

  const PAGES = { overview: overviewPage, folders: foldersPage, browse: browsePage,
                  devices: devicesPage, settings: settingsPage };

  function fragment() {
    const h = location.hash.replace(/^#/, '');
    const q = h.indexOf('?');
    const name = q < 0 ? h : h.slice(0, q);
    const params = new URLSearchParams(q < 0 ? '' : h.slice(q + 1));
    return { name: PAGES[name] ? name : 'overview', params };
  }

  function stopTimers() {
    clearInterval(pageTimer);
    clearTimeout(speedTimer);
    clearTimeout(searchTimer);
    pageTimer = 0;
  }

  function route(force) {
    if (!state || !state.signed_in) return;
    const f = fragment();
    const key = location.hash || '#overview';
    if (!force && key === shown) return;
    // Another page: an ended pairing's outcome has been seen.
    if (shown && key !== shown) putEndedPairingAway();
    shown = key;
    stopTimers();
    for (const a of document.querySelectorAll('#nav a')) {
      const page = a.dataset.page;
      a.classList.toggle('on', page === f.name || (page === 'folders' && f.name === 'browse'));
    }
    const view = $('view');
    clear(view);
    hideError();
    const page = PAGES[f.name](view, f.params);
    const refresh = async () => {
      if (busy || document.visibilityState !== 'visible') return;
      busy = true;
      try {
        await act(page);
      } finally {
        busy = false;
      }
    };
    refresh();
    if (f.name !== 'settings') pageTimer = setInterval(refresh, PAGE_MS);
  }

  function card(title, ...children) {
    const c = el('section', 'card');
    if (title) add(c, el('h2', '', title));
    return add(c, ...children);
  }
  function tile(label, value, note) {
    return add(el('div', 'tile'), el('div', 'tile-label', label), el('div', 'tile-value', value),
               note ? el('div', 'tile-note', note) : null);
  }
  function table(headers, rows, cls) {
    const t = el('table', cls || 'grid');
    const head = el('tr');
    for (const h of headers) add(head, el('th', '', h));
    add(t, add(el('thead'), head));
    const body = el('tbody');
    for (const r of rows) add(body, r);
    return add(t, body);
  }
  function row(...cells) {
    const tr = el('tr');
    for (const c of cells) {
      if (c instanceof Node) add(tr, add(el('td'), c));
      else add(tr, el('td', '', c));
    }
    return tr;
  }

  // Overview: the vault's figures, the folders, the devices, recent events.
  function overviewPage(view) {
    const box = el('div');
    add(view, box);
    return async () => {
      const o = await get('/api/overview');
      const tiles = el('div', 'tiles');
      const st = o.storage || {};
      add(tiles,
          tile('Folders', count(o.folders.count), count(o.folders.files) + ' files'),
          tile('Devices', count(o.devices.paired), count(o.devices.online) + ' online'),
          tile('Kept here', size(st.files_bytes),
               st.free === null || st.free === undefined ? '' : size(st.free) + ' free of ' + size(st.total)),
          tile('Last sync', o.last_sync === null ? 'never' : ago(o.last_sync),
               o.failures ? count(o.failures) + ' failing' : 'no failures'));
      if (o.vault) {
        add(tiles, tile('Saved versions', count(o.vault.versions),
                        size(o.vault.stored_bytes) + ' stored for ' + size(o.vault.raw_bytes)));
      }
      const largest = table(['Folder', 'Size'], o.largest.map((f) => row(f.name, size(f.bytes))));
      const recent = el('ul', 'events');
      for (const e of o.recent) add(recent, eventItem(e, true));
      if (!o.recent.length) add(recent, el('li', 'muted', 'Nothing has happened yet.'));
      const net = el('p', 'muted', (o.listening ? 'Listening for devices on port ' + o.port : 'Not listening for devices')
        + (o.discovery ? ' · visible on the local network' : ' · hidden from the local network'));
      clear(box);
      add(box, tiles, net,
          add(el('div', 'columns'), card('Largest folders', o.largest.length ? largest : el('p', 'muted', 'No folders yet.')),
              card('Recent activity', recent)));
    };
  }

  const EVENT_WORDS = {
    received: 'received', sent: 'sent', deleted: 'deleted', recycled: 'moved to the Recycle Bin',
    conflict: 'conflict', kept_copy: 'kept a copy', joined: 'joined', added: 'added',
    revoked: 'access removed', error: 'error',
  };
  function eventItem(e, withFolder) {
    const li = el('li');
    const what = EVENT_WORDS[e.k] || e.k;
    let text = what;
    if (e.n) text += ' ' + count(e.n) + ' file(s)';
    if (e.p) text += ' · ' + e.p;
    if (e.d) text += ' · ' + e.d;
    if (e.m) text += ' · ' + e.m;
    add(li, el('span', 'when', ago(e.t)),
        withFolder && e.folder ? el('strong', '', e.folder) : null,
        el('span', e.k === 'error' ? 'bad' : '', text));
    return li;
  }

  const STATUS_WORDS = { deleting: 'being removed', ended: 'ended', paused: 'paused', error: 'error',
                         syncing: 'syncing', synced: 'in sync', waiting: 'waiting for devices' };

  // Folders: every kept folder with its state, and the NAS folders dialog.
  function foldersPage(view) {
    const tools = el('div', 'tools');
    const nasBox = el('div');
    const list = el('div');
    const detail = el('div');
    add(tools, button('NAS folders…', '', () => act(() => nasDialog(nasBox))));
    add(view, tools, nasBox, list, detail);
    return async () => {
      const f = await get('/api/folders');
      const nas = new Set(f.nas);
      const rows = f.folders.map((x) => {
        const name = el('a', '', x.name);
        name.href = '#browse?share=' + encodeURIComponent(x.id);
        const actions = el('div', 'actions');
        add(actions,
            button('Activity', '', () => act(() => activity(detail, x))),
            button('Speed', '', () => act(() => speed(detail, x))));
        // Only a folder no device uses any more can go.
        if (!nas.has(x.id) && !x.owned_here && !x.devices.length) {
          add(actions, button('Remove', 'danger', () => act(async () => {
            if (!window.confirm('Move "' + x.name + '" to the Recycle Bin folder?')) return;
            await post('/api/remove-folder', { id: x.id });
          })));
        }
        const status = el('span', 'status s-' + x.status, STATUS_WORDS[x.status] || x.status);
        const devices = x.devices.map((d) => d.name).join(', ') || '—';
        return row(name, status, x.owner, size(x.size), count(x.files), count(x.versions),
                   devices, ago(x.last_sync), actions);
      });
      clear(list);
      add(list, card('Folders kept on this server',
                     rows.length ? table(['Folder', 'State', 'Owner', 'Size', 'Files', 'Versions', 'Devices', 'Last sync', ''], rows)
                                 : el('p', 'muted', 'No folders yet: a paired computer can keep a folder here, or share a NAS folder.')));
    };
  }

  async function nasDialog(box) {
    const n = await get('/api/nas');
    clear(box);
    const c = card('NAS folders');
    add(c, button('Close', 'close', () => clear(box)));
    if (!n.mounted) {
      add(c, el('p', 'muted', 'No NAS folder is mounted. Start the server with --nas <folder> (or KESTRIN_NAS), for example in a compose file:'),
          el('pre', 'code', n.compose));
    } else if (!n.folders.length) {
      add(c, el('p', 'muted', 'The NAS folder holds no folders.'));
    } else {
      const REFUSED = { inside_data: 'part of the server\'s own data', overlaps: 'overlaps a shared folder',
                        outside: 'leads outside the NAS folders' };
      add(c, table(['Folder', 'State', ''], n.folders.map((x) => {
        let state = x.share ? 'shared' : 'not shared';
        if (x.refused) state = REFUSED[x.refused] || x.refused;
        const b = x.share
          ? button('Stop sharing', '', () => act(async () => {
            const r = await post('/api/nas-remove', { id: x.share });
            if (!r.versions_stopped) showError('Sharing stopped, but the vault still keeps versions of "' + x.name + '".');
            await nasDialog(box);
          }))
          : button('Share', 'primary', () => act(async () => {
            await post('/api/nas-add', { id: x.id });
            await nasDialog(box);
          }));
        if (x.refused) b.disabled = true;
        return row(x.name, state, b);
      })));
    }
    add(box, c);
  }

  async function activity(box, folder) {
    const a = await get('/api/activity?share=' + encodeURIComponent(folder.id));
    clear(box);
    const list = el('ul', 'events');
    for (const e of a.events) add(list, eventItem(e, false));
    if (!a.events.length) add(list, el('li', 'muted', 'Nothing has happened yet.'));
    add(box, add(card('Activity of ' + folder.name, list), button('Close', 'close', () => clear(box))));
  }

  function speedCard(folder, v) {
    const c = card('Speed of ' + folder.name);
    const net = v.network && v.network[0];
    const disk = v.disk && v.disk[0];
    add(c, add(el('div', 'tiles'),
               tile('Network up', net ? rate(net.up) : '—', net ? when(net.at) : 'never tested'),
               tile('Network down', net ? rate(net.down) : '—', ''),
               tile('Disk write', disk ? rate(disk.up) : '—', disk ? when(disk.at) : 'never tested'),
               tile('Disk read', disk ? rate(disk.down) : '—', disk && disk.cached ? 'from the cache' : '')));
    if (v.running) add(c, el('p', 'muted', 'A ' + v.running + ' test is running…'));
    for (const e of v.errors || []) add(c, el('p', 'bad', e.kind + ' test: ' + e.error));
    return c;
  }

  async function speed(box, folder) {
    clearTimeout(speedTimer);
    const id = encodeURIComponent(folder.id);
    const show = (v) => {
      clear(box);
      const c = speedCard(folder, v);
      add(c, button('Run a test', 'primary', () => act(async () => {
        const started = await post('/api/benchmark', { id: folder.id });
        show(started);
        poll();
      })), button('Close', 'close', () => {
        clearTimeout(speedTimer);
        clear(box);
      }));
      add(box, c);
    };
    const poll = () => {
      clearTimeout(speedTimer);
      speedTimer = setTimeout(() => act(async () => {
        if (document.visibilityState !== 'visible') return poll();
        const v = await get('/api/speed?share=' + id);
        show(v);
        if (v.running) poll();
      }), SPEED_MS);
    };
    const v = await get('/api/speed?share=' + id);
    show(v);
    if (v.running) poll();
  }

  // Browse: the files of one kept folder, and the saved versions of a file.
  function browsePage(view, params) {
    const share = params.get('share') || '';
    const head = el('div', 'tools');
    const back = el('a', '', '← Folders');
    back.href = '#folders';
    const search = el('input', 'search');
    search.type = 'search';
    search.placeholder = 'Search by name';
    search.setAttribute('aria-label', 'Search by name');
    const list = el('div');
    const versions = el('div');
    let offset = 0;
    add(head, back, search);
    add(view, head, list, versions);
    const load = async () => {
      const q = '/api/browse?share=' + encodeURIComponent(share) + '&filter=' +
        encodeURIComponent(search.value) + '&offset=' + offset;
      const b = await get(q);
      const rows = b.files.map((f) => {
        const name = el('a', '', f.path);
        name.href = '#';
        name.addEventListener('click', (ev) => {
          ev.preventDefault();
          act(() => history(versions, share, f.path));
        });
        return row(name, size(f.size), count(f.versions), agoNs(f.last_saved_ns),
                   el('span', f.healthy ? 'good' : 'bad', f.healthy ? 'healthy' : 'damaged'));
      });
      const pager = el('div', 'tools');
      add(pager, el('span', 'muted', b.total ? (b.offset + 1) + '–' + (b.offset + b.files.length) + ' of ' + count(b.total) : 'No files'));
      if (offset > 0) add(pager, button('Previous', '', () => { offset = Math.max(0, offset - b.page); act(load); }));
      if (b.offset + b.files.length < b.total) add(pager, button('Next', '', () => { offset += b.page; act(load); }));
      clear(list);
      add(list, card('Files', rows.length ? table(['File', 'Size', 'Versions', 'Last saved', 'State'], rows) : null, pager));
    };
    search.addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => { offset = 0; act(load); }, SEARCH_MS);
    });
    return load;
  }

  async function history(box, share, path) {
    const h = await get('/api/history?share=' + encodeURIComponent(share) + '&path=' + encodeURIComponent(path));
    clear(box);
    const rows = h.versions.map((v) => row(agoNs(v.captured_ns), new Date(Number(v.captured_ns) / 1e6).toLocaleString(),
                                           size(v.size), size(v.stored_size), v.healthy ? 'healthy' : 'damaged'));
    add(box, add(card('Versions of ' + path,
                      rows.length ? table(['Saved', 'At', 'Size', 'Stored', 'State'], rows) : el('p', 'muted', 'No versions.')),
                 button('Close', 'close', () => clear(box))));
  }

  // Devices: the trusted devices and who may add folders.
  function devicesPage(view) {
    const tools = el('div', 'tools');
    const addButton = button('Add a device', 'primary', () => act(async () => {
      await post('/api/pair/open');
      await refreshState();
      hint.textContent = 'This server can be paired now for five minutes: on the other computer, open Devices and pick this server.';
    }));
    addButton.id = 'add-device';
    const hint = el('p', 'muted');
    const list = el('div');
    add(tools, addButton);
    add(view, tools, hint, list);
    return async () => {
      const d = await get('/api/devices');
      clear(list);
      if (!d.devices.length) {
        add(list, card('Devices', el('p', 'muted', 'No device is paired with this server yet.')));
        return;
      }
      const cards = el('div', 'devices');
      for (const x of d.devices) {
        const c = el('section', 'card device');
        const title = add(el('h2'), el('span', '', x.name), el('span', x.online ? 'status s-synced' : 'status s-waiting', x.online ? 'online' : 'offline'));
        const admin = el('label', 'check-line');
        const box = el('input');
        box.type = 'checkbox';
        box.checked = !!x.admin;
        box.addEventListener('change', () => act(async () => {
          await post('/api/device/admin', { device: x.id, admin: box.checked });
        }));
        add(admin, box, el('span', '', 'May add folders on this server'));
        add(c, title,
            el('p', 'muted', x.folders.length ? 'Folders: ' + x.folders.join(', ') : 'No folders kept here'),
            el('p', 'muted', 'Last sync ' + ago(x.last_sync) + ' · received ' + count(x.received) + ' (' + size(x.bytes_received) + '), sent ' + count(x.sent) + ' (' + size(x.bytes_sent) + ')'),
            admin);
        for (const e of x.errors) add(c, el('p', 'bad', e.folder + ': ' + e.error));
        add(cards, c);
      }
      add(list, cards);
    };
  }

  // Settings: pairing, the vault's version settings, discovery, password.
  function settingsPage(view) {
    const pairing = card('Pairing');
    const pairText = el('p', 'muted');
    add(pairing, pairText, button('Open the pairing window', 'primary', () => act(async () => {
      await post('/api/pair/open');
      await refreshState();
      showPairing();
    })));
    const showPairing = () => {
      const left = state && state.window_secs_left;
      pairText.textContent = left === null || left === undefined
        ? 'The pairing window is closed.'
        : 'The pairing window is open for ' + Math.max(1, Math.ceil(left / 60)) + ' more minute(s).';
    };
    showPairing();

    const vault = card('Saved versions');
    const net = card('Local network');
    const password = card('Password');
    const about = card('This server');
    add(view, add(el('div', 'columns'), pairing, net), vault, add(el('div', 'columns'), password, about));

    // Password change: the two new passwords must agree before anything is sent.
    const pwMessage = el('p', 'muted');
    add(password,
        field('Current password', 'password', 'pw-current', { autocomplete: 'current-password' }),
        field('New password', 'password', 'pw-new', { autocomplete: 'new-password' }),
        field('New password again', 'password', 'pw-again', { autocomplete: 'new-password' }),
        pwMessage,
        button('Change the password', 'primary', () => act(async () => {
          const next = $('pw-new').value;
          if (next !== $('pw-again').value) {
            pwMessage.textContent = 'The two new passwords differ.';
            return;
          }
          if ([...next].length < MIN_PASSWORD) {
            pwMessage.textContent = 'The password needs at least ' + MIN_PASSWORD + ' characters.';
            return;
          }
          await post('/api/password', { current: $('pw-current').value, password: next });
          for (const id of ['pw-current', 'pw-new', 'pw-again']) $(id).value = '';
          pwMessage.textContent = 'The password was changed.';
        })));

    return async () => {
      showPairing();
      clear(about);
      add(about, el('h2', '', 'This server'),
          table(['', ''], [row('Name', state.name), row('Version', state.version),
                           row('Sync port', String(state.port) + (state.listening ? '' : ' (not listening)')),
                           row('Free space', size(state.free_bytes)), row('Disk size', size(state.total_bytes))], 'grid plain'));
      const s = await get('/api/settings');
      clear(net);
      const disc = el('label', 'check-line');
      const box = el('input');
      box.type = 'checkbox';
      box.checked = !!s.discovery;
      box.addEventListener('change', () => act(async () => {
        await post('/api/discovery', { on: box.checked });
      }));
      add(disc, box, el('span', '', 'Visible to devices on the local network'));
      add(net, el('h2', '', 'Local network'), disc);

      clear(vault);
      const v = s.vault;
      const form = el('div', 'form');
      add(form,
          field('Versions kept of each file', 'number', 'set-revisions', { value: v.max_revisions, min: 0 }),
          field('Days a version is kept', 'number', 'set-days', { value: v.max_age_days, min: 0 }),
          field('Largest share of the disk (%)', 'number', 'set-cap', { value: v.cap_percent, min: 0, max: 100 }),
          field('Compression level', 'number', 'set-level', { value: v.level, min: 0 }),
          field('Left out (patterns, separated by commas)', 'text', 'set-exclusions', { value: (v.exclusions || []).join(', ') }));
      const saved = el('p', 'muted');
      add(vault, el('h2', '', 'Saved versions'), form, saved, button('Save', 'primary', () => act(async () => {
        const next = {
          max_revisions: Number($('set-revisions').value),
          max_age_days: Number($('set-days').value),
          cap_percent: Number($('set-cap').value),
          level: Number($('set-level').value),
          exclusions: $('set-exclusions').value.split(',').map((x) => x.trim()).filter((x) => x),
          method: v.method,
        };
        await post('/api/settings', { vault: next });
        saved.textContent = 'Saved.';
      })));
    };
  }

  // ---- start --------------------------------------------------------------------------------

  $('signout').addEventListener('click', () => act(async () => {
    await post('/api/logout');
    state = null;
    await refreshState();
  }));
  window.addEventListener('hashchange', () => route(false));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshState();
  });
  setInterval(() => {
    if (document.visibilityState === 'visible') refreshState();
  }, STATE_MS);
  refreshState();
})();
)script";

// The script shows and hides parts through the hidden property, so [hidden] needs !important: the
// display: flex of .nav and .banner.pair would otherwise keep them visible. Folder states are
// styled by a class the script joins from 's-' and the status, so a renamed status needs its rule
// renamed too; one without a rule, such as waiting, keeps the plain .status look. The second dark
// block must stay after the light .s- rules, since equal specificity lets the later rule win. Up
// to 640px wide, cells from the fourth on vanish: a nine-column folder row keeps name, state and
// owner.
const std::string_view kStyle = R"style(:root {
  --bg: #f4f5f7;
  --card: #ffffff;
  --text: #1c232d;
  --muted: #5f6b7a;
  --line: #e1e4ea;
  --accent: #1f6feb;
  --accent-text: #ffffff;
  --accent-soft: #e8f0fe;
  --good: #1a7f37;
  --warn: #b42318;
  --warn-soft: #fdecea;
  --note-soft: #fff6dd;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #13161b;
    --card: #1c2027;
    --text: #e5e8ec;
    --muted: #98a2b0;
    --line: #2d333c;
    --accent: #6ea8fe;
    --accent-text: #0d1117;
    --accent-soft: #1d2b42;
    --good: #56d364;
    --warn: #ff8a80;
    --warn-soft: #3a1f1f;
    --note-soft: #3a3320;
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
[hidden] { display: none !important; }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
.bar {
  display: flex;
  flex-wrap: wrap;
  align-items: center;
  justify-content: space-between;
  gap: 8px 16px;
  padding: 12px 20px;
  background: var(--card);
  border-bottom: 1px solid var(--line);
}
.brand { margin: 0; font-size: 20px; font-weight: 650; min-width: 0; overflow-wrap: anywhere; }
.dot { margin: 0 8px; color: var(--muted); }
.name { font-weight: 500; }
.version { margin-left: 8px; font-size: 13px; font-weight: 400; color: var(--muted); }
.nav { display: flex; flex-wrap: wrap; align-items: center; gap: 4px; }
.nav a { padding: 6px 12px; border-radius: 8px; color: var(--text); }
.nav a:hover { background: var(--accent-soft); text-decoration: none; }
.nav a.on { background: var(--accent-soft); color: var(--accent); font-weight: 600; }
.nav button { margin-left: 8px; }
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
button:disabled { opacity: 0.5; cursor: default; }
button.primary { background: var(--accent); border-color: var(--accent); color: var(--accent-text); }
button.primary:hover { filter: brightness(1.08); color: var(--accent-text); }
button.danger { color: var(--warn); }
button.danger:hover { border-color: var(--warn); }
button.close { margin-top: 12px; }
button:focus-visible, input:focus-visible, a:focus-visible { outline: 2px solid var(--accent); outline-offset: 1px; }
main { max-width: 1140px; margin: 0 auto; padding: 20px; }
.loading { color: var(--muted); text-align: center; padding: 40px 0; }
.banners { max-width: 1140px; margin: 0 auto; padding: 0 20px; }
.banner { margin: 16px 0 0; padding: 12px 16px; border-radius: 10px; border: 1px solid var(--line); }
.banner.warn { background: var(--warn-soft); color: var(--warn); border-color: transparent; }
.banner.pair {
  display: flex;
  flex-wrap: wrap;
  align-items: center;
  gap: 8px 16px;
  background: var(--note-soft);
}
.banner.pair .check {
  font: 600 22px/1.2 ui-monospace, "DejaVu Sans Mono", monospace;
  letter-spacing: 0.08em;
  padding: 2px 10px;
  border-radius: 6px;
  background: var(--card);
}
.card {
  background: var(--card);
  border: 1px solid var(--line);
  border-radius: 12px;
  padding: 16px 20px;
  margin-bottom: 16px;
  min-width: 0;
}
.card h2 { margin: 0 0 12px; font-size: 16px; font-weight: 650; }
.gate-card { max-width: 440px; margin: 40px auto; }
.gate-card h2 { font-size: 20px; }
.gate-error { color: var(--warn); }
.muted { color: var(--muted); }
.good { color: var(--good); }
.bad { color: var(--warn); }
.field { display: block; margin: 0 0 14px; }
.field span { display: block; font-size: 13px; color: var(--muted); margin-bottom: 4px; }
.field input {
  width: 100%;
  font: inherit;
  padding: 8px 10px;
  border: 1px solid var(--line);
  border-radius: 8px;
  background: var(--bg);
  color: var(--text);
}
.form { display: grid; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); gap: 0 16px; }
.check-line { display: flex; align-items: center; gap: 8px; margin: 8px 0; cursor: pointer; }
.check-line input { width: 18px; height: 18px; }
.tools { display: flex; flex-wrap: wrap; align-items: center; gap: 12px; margin-bottom: 16px; }
.search {
  flex: 1;
  min-width: 200px;
  font: inherit;
  padding: 7px 10px;
  border: 1px solid var(--line);
  border-radius: 8px;
  background: var(--card);
  color: var(--text);
}
.tiles { display: grid; grid-template-columns: repeat(auto-fit, minmax(180px, 1fr)); gap: 12px; margin-bottom: 16px; }
.tile { background: var(--card); border: 1px solid var(--line); border-radius: 12px; padding: 14px 16px; }
.card .tile { background: var(--bg); }
.tile-label { font-size: 13px; color: var(--muted); }
.tile-value { font-size: 24px; font-weight: 650; margin: 2px 0; overflow-wrap: anywhere; }
.tile-note { font-size: 13px; color: var(--muted); }
.columns { display: grid; grid-template-columns: repeat(auto-fit, minmax(320px, 1fr)); gap: 0 16px; }
table { width: 100%; border-collapse: collapse; }
th { text-align: left; font-size: 12px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.04em; color: var(--muted); }
th, td { padding: 8px 10px; border-bottom: 1px solid var(--line); vertical-align: middle; }
td { overflow-wrap: anywhere; }
tbody tr:last-child td { border-bottom: 0; }
table.plain thead { display: none; }
table.plain td:first-child { color: var(--muted); width: 40%; }
.actions { display: flex; flex-wrap: wrap; gap: 6px; justify-content: flex-end; }
.status {
  display: inline-block;
  font-size: 12px;
  font-weight: 600;
  padding: 2px 8px;
  border-radius: 999px;
  background: var(--bg);
  color: var(--muted);
  white-space: nowrap;
}
.s-synced { background: #dcf5e3; color: #14632c; }
.s-syncing { background: var(--accent-soft); color: var(--accent); }
.s-error, .s-deleting { background: var(--warn-soft); color: var(--warn); }
.s-paused, .s-ended { background: var(--note-soft); color: #7a5b00; }
@media (prefers-color-scheme: dark) {
  .s-synced { background: #163322; color: #7ee2a0; }
  .s-paused, .s-ended { color: #e3c36b; }
}
.events { list-style: none; margin: 0; padding: 0; }
.events li { display: flex; flex-wrap: wrap; gap: 4px 10px; padding: 6px 0; border-bottom: 1px solid var(--line); }
.events li:last-child { border-bottom: 0; }
.events .when { color: var(--muted); min-width: 90px; font-size: 13px; }
.devices { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 16px; }
.device h2 { display: flex; justify-content: space-between; align-items: center; gap: 8px; }
.device p { margin: 4px 0; }
pre.code {
  background: var(--bg);
  border: 1px solid var(--line);
  border-radius: 8px;
  padding: 10px 12px;
  overflow-x: auto;
  font: 13px/1.4 ui-monospace, "DejaVu Sans Mono", monospace;
}
@media (max-width: 640px) {
  main { padding: 12px; }
  .bar { padding: 10px 12px; }
  th:nth-child(n+4), td:nth-child(n+4) { display: none; }
}
)style";

}  // namespace kestrin_view::setup
