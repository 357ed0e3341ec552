/*
 * Holds a complete request-inspector page as one constant string and hands out a view of it. In
 * the browser, its script asks /api/me who is signed in, and apply() turns the answer into the
 * sign-in form, the waiting note or the inspector. Choosing a subdomain opens its event stream
 * before the list is fetched and holds early events until the list has been handled; add() skips
 * ids it already has, so the overlap does no harm. Answers that arrive after a change of subdomain
 * are recognised by the generation counter and dropped. Details, replays and sign-out go through
 * the same call() helper.
 */
#include "internal/server/inspect/page_html.hpp"

namespace tunnel::server {

namespace {

// Everything the page shows of a request (paths, heads, bodies) comes from the visitors, so the
// script only ever puts it into the document as text (textContent, option values, dataset), never
// as markup. The page has no inline event-handler attributes and loads nothing from elsewhere, so
// it runs under a strict Content-Security-Policy: inline script and style only, fetches to its
// own origin only.
constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Request inspector</title>
<link rel="icon" href="data:,">
<style>
:root {
  --bg: #fff; --fg: #1d1f21; --dim: #6a737d; --line: #e1e4e8; --head: #f6f8fa; --sel: #dbeafe;
  --ok: #1a7f37; --redirect: #0550ae; --client: #9a6700; --server: #cf222e; --accent: #0969da;
  --mono: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #0d1117; --fg: #c9d1d9; --dim: #8b949e; --line: #30363d; --head: #161b22;
    --sel: #1f3a5f; --ok: #3fb950; --redirect: #58a6ff; --client: #d29922; --server: #f85149;
    --accent: #58a6ff;
  }
}
* { box-sizing: border-box; }
html, body { height: 100%; margin: 0; }
body { background: var(--bg); color: var(--fg); font: 13px/1.4 system-ui, sans-serif;
       display: flex; flex-direction: column; }
header { display: flex; align-items: center; gap: 12px; padding: 6px 12px;
         border-bottom: 1px solid var(--line); background: var(--head); }
header h1 { font-size: 14px; margin: 0; font-weight: 600; }
#who { display: flex; align-items: center; gap: 8px; margin-left: auto; }
#live { font-size: 12px; color: var(--dim); min-width: 7em; }
#live.on { color: var(--ok); }
button, select, input, textarea { font: inherit; color: inherit; }
button { background: var(--bg); border: 1px solid var(--line); border-radius: 4px;
         padding: 2px 10px; cursor: pointer; }
button:hover { border-color: var(--accent); }
button:disabled { opacity: .5; cursor: default; }
select, input { background: var(--bg); border: 1px solid var(--line); border-radius: 4px;
                padding: 2px 6px; }
main { flex: 1; min-height: 0; display: flex; flex-direction: column; }
[hidden] { display: none !important; }
.panel { max-width: 32em; margin: 2em auto; padding: 0 12px; }
.panel form { display: flex; gap: 8px; align-items: center; }
.panel input { flex: 1; }
.error { color: var(--server); white-space: pre-wrap; }
.dim { color: var(--dim); }
#inspector { flex: 1; min-height: 0; display: grid; grid-template-columns: minmax(0, 11fr)
             minmax(0, 9fr); }
#list-pane { overflow: auto; border-right: 1px solid var(--line); }
#detail-pane { overflow: auto; padding: 8px 12px; }
table { border-collapse: collapse; width: 100%; }
#requests { font-family: var(--mono); font-size: 12px; }
#requests th { position: sticky; top: 0; background: var(--head); text-align: left;
               font: 600 12px system-ui, sans-serif; border-bottom: 1px solid var(--line); }
#requests th, #requests td { padding: 2px 6px; white-space: nowrap; }
#requests td.path { max-width: 28em; overflow: hidden; text-overflow: ellipsis; }
#requests td.num { text-align: right; }
#rows tr { cursor: pointer; border-bottom: 1px solid var(--line); }
#rows tr:hover { background: var(--head); }
#rows tr[aria-selected="true"] { background: var(--sel); }
#rows tr:focus { outline: 1px solid var(--accent); outline-offset: -1px; }
.s2 { color: var(--ok); } .s3 { color: var(--redirect); } .s4 { color: var(--client); }
.s5, .s0 { color: var(--server); }
.end-complete { color: var(--dim); }
.badge { display: inline-block; font: 11px system-ui, sans-serif; padding: 0 4px;
         margin-right: 4px; border-radius: 3px; background: var(--accent); color: var(--bg); }
#empty { padding: 8px 12px; }
.bar { display: flex; align-items: center; gap: 8px; flex-wrap: wrap; }
.bar h2 { font: 600 13px var(--mono); margin: 0; flex: 1; min-width: 10em;
          overflow-wrap: anywhere; }
h3 { font-size: 12px; text-transform: uppercase; letter-spacing: .04em; color: var(--dim);
     margin: 14px 0 4px; }
pre, textarea { font: 12px/1.4 var(--mono); }
pre { margin: 0; padding: 6px 8px; background: var(--head); border: 1px solid var(--line);
      border-radius: 4px; white-space: pre-wrap; overflow-wrap: anywhere; }
pre.hex { white-space: pre; overflow-x: auto; overflow-wrap: normal; }
.body { margin-top: 4px; }
.body .note { font-size: 12px; color: var(--dim); margin: 2px 0; }
table.form { font: 12px var(--mono); border: 1px solid var(--line); }
table.form th, table.form td { border: 1px solid var(--line); padding: 2px 6px; text-align: left;
                               vertical-align: top; overflow-wrap: anywhere; }
table.form th { background: var(--head); font: 600 12px system-ui, sans-serif; }
#detail-meta { margin: 4px 0; color: var(--dim); overflow-wrap: anywhere; }
#replay-status { margin: 4px 0; }
#replay-status:empty { display: none; }
#edit-form { display: flex; flex-direction: column; gap: 4px; margin: 8px 0;
             padding: 8px; border: 1px solid var(--line); border-radius: 4px; }
#edit-form label { font-weight: 600; font-size: 12px; }
#edit-form textarea { width: 100%; background: var(--bg); border: 1px solid var(--line);
                      border-radius: 4px; padding: 4px 6px; resize: vertical; }
#edit-head { height: 10em; }
#edit-body { height: 8em; }
#edit-form .bar { margin-top: 4px; }
</style>
</head>
<body>
<header>
  <h1>Request inspector</h1>
  <div id="who" hidden>
    <label for="sub">Subdomain</label>
    <select id="sub"></select>
    <span id="live" role="status"></span>
    <button id="signout" type="button">Sign out</button>
  </div>
</header>
<main>
  <section id="signin" class="panel" hidden>
    <h2>Sign in</h2>
    <p>Sign in with the token your agent uses to see the requests of the subdomains it
      serves.</p>
    <form id="signin-form">
      <label for="token">Token</label>
      <input id="token" name="token" type="password" autocomplete="current-password" required>
      <button type="submit">Sign in</button>
    </form>
    <p id="signin-error" class="error" role="alert"></p>
  </section>
  <section id="waiting" class="panel" hidden>
    <h2>No subdomain yet</h2>
    <p>Nothing is served with your token right now. Start an agent with it; a device approved a
      moment ago gets its token at its next poll. This page looks again every few seconds.</p>
  </section>
  <section id="inspector" hidden>
    <div id="list-pane">
      <table id="requests" aria-label="Requests">
        <thead><tr>
          <th>Time</th><th>Method</th><th>Path</th><th>Status</th><th>ms</th>
          <th title="Bytes of the request, as sent to the agent">Req bytes</th>
          <th title="Bytes of the response, as sent to the visitor">Resp bytes</th>
          <th>End</th>
        </tr></thead>
        <tbody id="rows"></tbody>
      </table>
      <p id="empty" class="dim">No requests yet. New ones show up here as they arrive.</p>
    </div>
    <div id="detail-pane">
      <p id="detail-hint" class="dim">Click a request to see its heads and bodies.</p>
      <div id="detail" hidden>
        <div class="bar">
          <h2 id="detail-title"></h2>
          <button id="replay" type="button">Replay</button>
          <button id="edit" type="button">Edit and replay</button>
        </div>
        <p id="detail-meta"></p>
        <p id="replay-status" role="status"></p>
        <form id="edit-form" hidden>
          <label for="edit-head">Request head</label>
          <textarea id="edit-head" spellcheck="false" autocomplete="off"></textarea>
          <label for="edit-body">Request body</label>
          <textarea id="edit-body" spellcheck="false" autocomplete="off"></textarea>
          <p id="edit-note" class="dim"></p>
          <div class="bar">
            <button type="submit">Send</button>
            <button id="edit-cancel" type="button">Cancel</button>
          </div>
        </form>
        <h3>Request</h3>
        <pre id="req-head"></pre>
        <div id="req-body" class="body"></div>
        <h3>Response</h3>
        <pre id="resp-head"></pre>
        <div id="resp-body" class="body"></div>
      </div>
    </div>
  </section>
</main>
<script>
'use strict';
(() => {
  // The list keeps the newest requests only, in the document and here alike, so the tab's memory
  // stays the same however long it stays open and however many requests arrive.
  const kMaxRows = 200;
  const kBase = '/_inspect';
  const $ = (id) => document.getElementById(id);
  const enc = encodeURIComponent;

  let me = null;         // The last answer of /api/me (or of the sign-in).
  let sub = '';          // The subdomain shown.
  let events = null;     // The event stream of that subdomain.
  let generation = 0;    // Bumped when the subdomain changes: late answers for another are dropped.
  let selected = 0;      // The id shown in the detail view.
  let detail = null;     // Its answer of /api/request.
  let meTimer = 0;
  const kept = new Map(); // id -> row, the newest kMaxRows.

  async function call(path, form) {
    const init = { credentials: 'same-origin', cache: 'no-store' };
    if (form) {
      init.method = 'POST';
      init.body = new URLSearchParams(form);
    }
    try {
      const r = await fetch(kBase + path, init);
      const text = await r.text();
      let body = null;
      try { body = JSON.parse(text); } catch (e) {}
      return { status: r.status, body, error: (body && body.error) || text || 'HTTP ' + r.status };
    } catch (e) {
      return { status: 0, body: null, error: 'The server cannot be reached (' + e.message + ')' };
    }
  }

  // Signed in or not.

  async function refreshMe() {
    clearTimeout(meTimer);
    const r = await call('/api/me');
    if (r.status === 200 && r.body) {
      apply(r.body);
    } else {
      meTimer = setTimeout(refreshMe, 5000);
    }
  }

  function apply(m) {
    me = m;
    clearTimeout(meTimer);
    if (!m.signed_in) {
      choose('');
      $('who').hidden = true;
      $('waiting').hidden = true;
      $('inspector').hidden = true;
      $('signin').hidden = false;
      $('token').focus();
      return;
    }
    $('signin').hidden = true;
    $('who').hidden = false;
    const subs = Array.isArray(m.subdomains) ? m.subdomains.map(String) : [];
    const select = $('sub');
    const have = [...select.options].map((o) => o.value);
    if (have.join('\n') !== subs.join('\n')) {
      select.replaceChildren(...subs.map((s) => {
        const o = document.createElement('option');
        o.value = s;
        o.textContent = s;
        return o;
      }));
    }
    $('waiting').hidden = subs.length > 0;
    $('inspector').hidden = subs.length === 0;
    if (!subs.includes(sub)) {
      const wanted = new URLSearchParams(location.hash.slice(1)).get('sub');
      choose(subs.includes(wanted) ? wanted : subs[0] || '');
    }
    select.value = sub;
    // A paired device gets its token at its next poll: look often while there is nothing to show,
    // and now and then after, for subdomains that come and go.
    meTimer = setTimeout(refreshMe, subs.length ? 30000 : 3000);
  }

  $('signin-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const button = e.submitter || $('signin-form').querySelector('button');
    button.disabled = true;
    const r = await call('/signin', { token: $('token').value, form: (me && me.form) || '' });
    button.disabled = false;
    if (r.status === 200 && r.body && r.body.signed_in) {
      $('token').value = '';
      $('signin-error').textContent = '';
      apply(r.body);
      return;
    }
    $('signin-error').textContent = r.error;
    // The form value was used up: fetch a fresh one for the next try.
    await refreshMe();
  });

  $('signout').addEventListener('click', async () => {
    await call('/signout', { csrf: (me && me.csrf) || '' });
    $('signin-error').textContent = '';
    await refreshMe();
  });

  $('sub').addEventListener('change', () => choose($('sub').value));

  // The list of one subdomain.

  function setLive(text, on) {
    $('live').textContent = text;
    $('live').className = on ? 'on' : '';
  }

  function choose(name) {
    generation++;
    if (events) events.close();
    events = null;
    kept.clear();
    $('rows').replaceChildren();
    $('empty').hidden = false;
    hideDetail();
    sub = name;
    setLive('', false);
    if (!name) return;
    history.replaceState(null, '', '#sub=' + enc(name));
    const g = generation;
    // The stream opens first and its events wait for the list, so none falls in between.
    let held = [];
    let down = false;
    const es = new EventSource(kBase + '/api/events?sub=' + enc(name));
    events = es;
    es.addEventListener('request', (ev) => {
      let s;
      try { s = JSON.parse(ev.data); } catch (e) { return; }
      if (!held) {
        add(s);
      } else {
        held.push(s);
        if (held.length > kMaxRows) held.shift();
      }
    });
    es.addEventListener('signed_out', () => {
      es.close();
      if (events === es) events = null;
      refreshMe();
    });
    es.addEventListener('open', () => {
      setLive('live', true);
      // Back after a break: what came in meanwhile is in the list.
      if (down) {
        down = false;
        loadList(g);
      }
    });
    es.addEventListener('error', () => {
      if (es.readyState === EventSource.CLOSED) {
        if (events === es) events = null;
        setLive('stopped', false);
        refreshMe();
      } else {
        down = true;
        setLive('reconnecting…', false);
      }
    });
    loadList(g).then(() => {
      const waiting = held;
      held = null;
      if (g === generation) waiting.forEach(add);
    });
  }

  async function loadList(g) {
    const r = await call('/api/requests?sub=' + enc(sub));
    if (g !== generation) return;
    if (r.status !== 200 || !r.body || !Array.isArray(r.body.requests)) {
      setLive(r.error, false);
      if (r.status === 403) refreshMe();
      return;
    }
    r.body.requests.forEach(add);
  }

  function pad(n, w) { return String(n).padStart(w, '0'); }

  function clock(iso) {
    const d = new Date(iso);
    if (isNaN(d)) return String(iso);
    return pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) +
           '.' + pad(d.getMilliseconds(), 3);
  }

  function size(n) {
    n = Number(n) || 0;
    if (n < 1024) return String(n);
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB';
    return (n / 1024 / 1024).toFixed(1) + ' MiB';
  }

  function cell(tr, text, cls, title) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    if (title) td.title = title;
    tr.appendChild(td);
    return td;
  }

  function add(s) {
    const id = Number(s.id);
    if (!Number.isSafeInteger(id) || id <= 0 || kept.has(id)) return;
    const rows = $('rows');
    // Older than everything kept while the list is full: it would be dropped at once.
    if (kept.size >= kMaxRows && rows.lastElementChild &&
        id < Number(rows.lastElementChild.dataset.id)) {
      return;
    }
    const tr = document.createElement('tr');
    tr.dataset.id = String(id);
    tr.tabIndex = 0;
    tr.setAttribute('aria-selected', String(id === selected));
    cell(tr, clock(s.started), '', String(s.started));
    cell(tr, String(s.method), 'method');
    const path = cell(tr, '', 'path', String(s.path));
    const replayOf = Number(s.replay_of) || 0;
    if (replayOf) {
      tr.dataset.replayOf = String(replayOf);
      tr.classList.add('replay');
      const b = document.createElement('span');
      b.className = 'badge';
      b.textContent = 'replay';
      b.title = 'Replay of #' + replayOf;
      path.appendChild(b);
    }
    path.appendChild(document.createTextNode(String(s.path)));
    const status = Number(s.status) || 0;
    cell(tr, status ? String(status) : '—', 'num s' + Math.floor(status / 100));
    cell(tr, String(s.ms), 'num');
    cell(tr, size(s.to_agent), 'num', String(s.to_agent) + ' bytes');
    cell(tr, size(s.to_visitor), 'num', String(s.to_visitor) + ' bytes');
    cell(tr, String(s.end), 'end-' + String(s.end).replace(/[^a-z_]/g, ''));
    // Newest first; requests come in order, so the place is almost always the top.
    let before = rows.firstElementChild;
    while (before && Number(before.dataset.id) > id) before = before.nextElementSibling;
    rows.insertBefore(tr, before);
    kept.set(id, tr);
    while (kept.size > kMaxRows) {
      const last = rows.lastElementChild;
      kept.delete(Number(last.dataset.id));
      last.remove();
    }
    $('empty').hidden = true;
  }

  function pick(tr) {
    if (tr && tr.dataset.id) show(Number(tr.dataset.id), '');
  }
  $('rows').addEventListener('click', (e) => pick(e.target.closest('tr')));
  $('rows').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    pick(e.target.closest('tr'));
  });

  // One request in full.

  function hideDetail() {
    selected = 0;
    detail = null;
    $('detail').hidden = true;
    $('detail-hint').hidden = false;
  }

  function mark(id) {
    for (const tr of $('rows').querySelectorAll('tr[aria-selected="true"]')) {
      tr.setAttribute('aria-selected', 'false');
    }
    const tr = kept.get(id);
    if (tr) tr.setAttribute('aria-selected', 'true');
  }

  async function show(id, note) {
    const g = generation;
    selected = id;
    mark(id);
    const r = await call('/api/request?sub=' + enc(sub) + '&id=' + id);
    if (g !== generation || selected !== id) return;
    if (r.status !== 200 || !r.body) {
      detail = null;
      $('detail').hidden = true;
      $('detail-hint').hidden = false;
      $('detail-hint').textContent = r.status === 404 ? 'Request #' + id + ' is no longer kept.'
                                                      : r.error;
      if (r.status === 403) refreshMe();
      return;
    }
    detail = r.body;
    $('detail-hint').hidden = true;
    $('detail').hidden = false;
    $('edit-form').hidden = true;
    const d = r.body;
    $('detail-title').textContent = '#' + d.id + ' ' + d.method + ' ' + d.path;
    const meta = [(Number(d.status) ? 'status ' + d.status : 'no status'), d.ms + ' ms',
                  String(d.started), 'from ' + d.peer, 'end ' + d.end,
                  d.to_agent + ' bytes in', d.to_visitor + ' bytes out'];
    if (Number(d.replay_of)) meta.push('replay of #' + d.replay_of);
    $('detail-meta').textContent = meta.join(' · ');
    // The blank line that ends a head is left out of the view.
    $('req-head').textContent = String(d.request_head || '').trimEnd() || '(none)';
    $('resp-head').textContent = String(d.response_head || '').trimEnd() || '(no response)';
    await body($('req-body'), d.request_body, d.request_body_size, d.request_body_cut,
               d.request_head);
    if (selected !== id) return;
    await body($('resp-body'), d.response_body, d.response_body_size, d.response_body_cut,
               d.response_head);
    if (selected !== id) return;
    $('replay-status').className = '';
    $('replay-status').textContent = note;
  }

  // Bodies: decoded for reading, by their type, or shown as a hex dump.

  function bytesOf(b64) {
    try {
      const s = atob(b64 || '');
      const out = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
      return out;
    } catch (e) {
      return new Uint8Array(0);
    }
  }

  // A header of the final head (interim 1xx heads come first in a response head).
  function header(head, name) {
    const blocks = String(head || '').split(/\r?\n\r?\n/).filter((b) => b.trim());
    const lines = (blocks[blocks.length - 1] || '').split(/\r?\n/).slice(1);
    for (const line of lines) {
      const colon = line.indexOf(':');
      if (colon > 0 && line.slice(0, colon).trim().toLowerCase() === name) {
        return line.slice(colon + 1).trim();
      }
    }
    return '';
  }

  function note(el, text) {
    const p = document.createElement('p');
    p.className = 'note';
    p.textContent = text;
    el.appendChild(p);
  }

  function pre(el, text, cls) {
    const p = document.createElement('pre');
    if (cls) p.className = cls;
    p.textContent = text;
    el.appendChild(p);
  }

  function textOf(bytes, type, charset) {
    const textual =
        /^text\/|[/+](xml|json)$|javascript|ecmascript|x-www-form-urlencoded/.test(type);
    if (textual) {
      let decoder;
      try {
        decoder = new TextDecoder(charset || 'utf-8');
      } catch (e) {
        decoder = new TextDecoder();
      }
      return decoder.decode(bytes, { stream: true });
    }
    let text;
    try {
      // Streaming, so that a character split by the 64 KiB cut is not an error.
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: true });
    } catch (e) {
      return null;
    }
    return /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/.test(text) ? null : text;
  }

  function hexdump(bytes) {
    const lines = [];
    for (let o = 0; o < bytes.length; o += 16) {
      let hex = '';
      let ascii = '';
      for (let i = 0; i < 16; i++) {
        if (i === 8) hex += ' ';
        if (o + i < bytes.length) {
          const b = bytes[o + i];
          hex += pad(b.toString(16), 2) + ' ';
          ascii += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
        } else {
          hex += '   ';
        }
      }
      lines.push(pad(o.toString(16), 8) + '  ' + hex + ' ' + ascii);
    }
    return lines.join('\n');
  }

  async function inflate(bytes, coding) {
    const format = coding === 'deflate' ? 'deflate' : 'gzip';
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream(format));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  async function body(el, b64, total, cut, head) {
    el.replaceChildren();
    // A newer call for the same element wins over one still decompressing.
    const ticket = {};
    el.ticket = ticket;
    let bytes = bytesOf(b64);
    total = Number(total) || bytes.length;
    if (!total) {
      note(el, '(no body)');
      return;
    }
    if (cut) note(el, '(cut at 64 KiB of ' + total + ' bytes)');
    const full = header(head, 'content-type').toLowerCase();
    const type = full.split(';')[0].trim();
    const charset = (/charset\s*=\s*"?([\w.:-]+)/.exec(full) || [])[1];
    const coding = header(head, 'content-encoding').toLowerCase();
    if (coding && coding !== 'identity') {
      const inflatable = /^(x-)?gzip$|^deflate$/.test(coding);
      if (!cut && inflatable && typeof DecompressionStream === 'function') {
        try {
          bytes = await inflate(bytes, coding);
          if (el.ticket !== ticket) return;
          note(el, '(' + coding + ': ' + total + ' bytes, ' + bytes.length + ' decoded)');
        } catch (e) {
          if (el.ticket === ticket) pre(el, hexdump(bytes), 'hex');
          return;
        }
      } else {
        pre(el, hexdump(bytes), 'hex');
        return;
      }
    }
    const text = textOf(bytes, type, charset);
    if (text === null) {
      pre(el, hexdump(bytes), 'hex');
      return;
    }
    if (/[/+]json$/.test(type) || (!type && /^\s*[[{]/.test(text))) {
      try {
        pre(el, JSON.stringify(JSON.parse(text), null, 2), 'json');
        return;
      } catch (e) {
        // Cut, or not JSON after all: shown as it is.
      }
    }
    if (type === 'application/x-www-form-urlencoded') {
      const table = document.createElement('table');
      table.className = 'form';
      const headRow = table.createTHead().insertRow();
      for (const name of ['Name', 'Value']) {
        const th = document.createElement('th');
        th.textContent = name;
        headRow.appendChild(th);
      }
      const rows = table.createTBody();
      for (const [k, v] of new URLSearchParams(text)) {
        const tr = rows.insertRow();
        tr.insertCell().textContent = k;
        tr.insertCell().textContent = v;
      }
      el.appendChild(table);
      return;
    }
    pre(el, text, 'text');
  }

  // Replays: the kept request as it was, or edited.

  function replayBusy(busy) {
    for (const b of [$('replay'), $('edit'), $('edit-form').querySelector('button[type=submit]')]) {
      b.disabled = busy;
    }
  }

  async function replay(edited) {
    if (!detail || !me) return;
    const id = detail.id;
    const g = generation;
    const form = { csrf: me.csrf || '', sub, id: String(id) };
    if (edited) {
      form.head = $('edit-head').value;
      form.body = $('edit-body').value;
    }
    $('replay-status').className = '';
    $('replay-status').textContent = 'Replaying #' + id + '…';
    replayBusy(true);
    const r = await call('/api/replay', form);
    replayBusy(false);
    if (g !== generation) return;
    if (r.status !== 200 || !r.body || !r.body.id) {
      $('replay-status').className = 'error';
      $('replay-status').textContent = 'Replay failed: ' + r.error;
      if (r.status === 403) refreshMe();
      return;
    }
    // The new request also comes through the event stream; it is shown here at once.
    $('edit-form').hidden = true;
    await show(Number(r.body.id), 'Replayed #' + id + ' as #' + r.body.id + '.');
  }

  $('replay').addEventListener('click', () => replay(false));

  $('edit').addEventListener('click', () => {
    if (!detail) return;
    const bytes = bytesOf(detail.request_body);
    let text = textOf(bytes, '', '');
    const notes = [];
    if (text === null) {
      text = new TextDecoder().decode(bytes);
      notes.push('The body is not text: it is sent as the UTF-8 text in the box.');
    }
    if (detail.request_body_cut) {
      notes.push('The body was cut at 64 KiB of ' + detail.request_body_size +
                 ' bytes: what is in the box is what is sent.');
    }
    notes.push('Content-Length is set to the body sent.');
    $('edit-head').value = detail.request_head || '';
    $('edit-body').value = text;
    $('edit-note').textContent = notes.join(' ');
    $('edit-form').hidden = false;
    $('edit-head').focus();
  });

  $('edit-form').addEventListener('submit', (e) => {
    e.preventDefault();
    replay(true);
  });

  $('edit-cancel').addEventListener('click', () => { $('edit-form').hidden = true; });

  refreshMe();
})();
</script>
</body>
</html>
)page";

}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// or send from it without a copy, and concurrent calls need no lock. The bytes are the same for
// every visitor: nothing is filled in here, so whatever differs per session, such as the csrf
// value, the form value or the subdomains, has to reach the script through its fetches.
std::string_view InspectPageHtml() {
  // The text is a raw literal, so backslashes reach the browser as written: the '\n' in the script
  // stays two characters, and the \x00 in its control-character test is four characters, not a NUL
  // that would end the view early, since the length is taken up to the first NUL. The page must
  // not contain a closing parenthesis followed by page and a double quote, because that sequence
  // ends the literal. The doctype follows the opening parenthesis directly, so no blank line
  // precedes it.
  return kPage;
}

}  // namespace tunnel::server
