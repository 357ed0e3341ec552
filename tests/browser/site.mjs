// The local web app the browser reaches through the tunnel: a page whose own script fetches 50
// assets in parallel and checks their bytes, talks to a WebSocket echo and reads ten server-sent
// events, then writes its verdict into the page for the test to read. For the inspector, /echo
// answers with what it received and /ping with a few bytes.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';

export const kAssets = 50;

// Asset i: a deterministic byte pattern the page can recompute (a small LCG), sizes from 1 KiB to
// about 200 KiB, so some span many frames of the tunnel.
export function assetBytes(i) {
  const n = 1024 + i * 4093;
  const out = Buffer.alloc(n);
  let x = (i * 2654435761) >>> 0;
  for (let k = 0; k < n; k++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[k] = x >>> 24;
  }
  return out;
}

const kPage = `<!doctype html>
<html><head><meta charset="utf-8"><title>tunnel browser test</title></head>
<body><h1>Through the tunnel</h1><pre id="result">running</pre>
<script>
function expected(i) {
  const n = 1024 + i * 4093, out = new Uint8Array(n);
  let x = Math.imul(i, 2654435761) >>> 0;
  for (let k = 0; k < n; k++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; out[k] = x >>> 24; }
  return out;
}
async function assets() {
  const got = await Promise.all([...Array(${kAssets}).keys()].map(async (i) => {
    const r = await fetch('/asset/' + i, { cache: 'no-store' });
    if (!r.ok) throw new Error('asset ' + i + ': status ' + r.status);
    const b = new Uint8Array(await r.arrayBuffer()), e = expected(i);
    if (b.length !== e.length) throw new Error('asset ' + i + ': ' + b.length + ' bytes, want ' + e.length);
    for (let k = 0; k < b.length; k++) if (b[k] !== e[k]) throw new Error('asset ' + i + ': byte ' + k);
    return b.length;
  }));
  return got.length;
}
function echo() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
    const sent = ['hello', 'x'.repeat(70000), 'bye'];
    const back = [];
    ws.onopen = () => sent.forEach((m) => ws.send(m));
    ws.onmessage = (ev) => {
      back.push(ev.data);
      if (back.length === sent.length) {
        ws.close();
        back.every((m, i) => m === sent[i]) ? resolve(back.length) : reject(new Error('echo differs'));
      }
    };
    ws.onerror = () => reject(new Error('websocket error'));
  });
}
function events() {
  return new Promise((resolve, reject) => {
    const es = new EventSource('/events');
    const seen = [];
    es.onmessage = (ev) => {
      seen.push(ev.data);
      if (seen.length === 10) {
        es.close();
        seen.every((d, i) => d === 'event ' + i) ? resolve(10) : reject(new Error('events: ' + seen));
      }
    };
    es.onerror = () => { if (seen.length < 10) { es.close(); reject(new Error('event stream failed')); } };
  });
}
Promise.all([assets(), echo(), events()]).then(
  ([a, e, s]) => { document.getElementById('result').textContent = 'PASS assets=' + a + ' echo=' + e + ' events=' + s; },
  (err) => { document.getElementById('result').textContent = 'FAIL ' + err.message; });
</script></body></html>
`;

// A text WebSocket echo, enough for the page: unfragmented masked client frames in, unmasked
// frames out.
function serveWebSocket(req, socket) {
  const accept = createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
  let buf = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const op = buf[0] & 0x0f;
      let len = buf[1] & 0x7f, off = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
      if (buf.length < off + 4 + len) return;
      const mask = buf.subarray(off, off + 4);
      const payload = Buffer.from(buf.subarray(off + 4, off + 4 + len));
      for (let k = 0; k < len; k++) payload[k] ^= mask[k & 3];
      buf = buf.subarray(off + 4 + len);
      if (op === 8) { socket.end(Buffer.from([0x88, 0])); return; }
      if (op !== 1 && op !== 2) continue;
      let head;
      if (len < 126) head = Buffer.from([0x80 | op, len]);
      else if (len < 65536) { head = Buffer.from([0x80 | op, 126, 0, 0]); head.writeUInt16BE(len, 2); }
      else { head = Buffer.alloc(10); head[0] = 0x80 | op; head[1] = 127; head.writeBigUInt64BE(BigInt(len), 2); }
      socket.write(Buffer.concat([head, payload]));
    }
  });
  socket.on('error', () => {});
}

// What /echo received, in order: the inspector's test checks that a replay reached the app.
export const echoes = [];

// Answers with what it received and how many it has seen, so each answer differs.
function echo(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    echoes.push({ method: req.method, url: req.url, body, test: req.headers['x-inspect-test'] });
    let got = body;
    try { got = JSON.parse(body); } catch {}
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify({ n: echoes.length, method: req.method, got }));
  });
}

export function startSite() {
  const server = createServer((req, res) => {
    const m = /^\/asset\/(\d+)$/.exec(req.url);
    if (req.url.startsWith('/echo')) {
      echo(req, res);
    } else if (req.url.startsWith('/ping')) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('pong\n');
    } else if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(kPage);
    } else if (m && Number(m[1]) < kAssets) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(assetBytes(Number(m[1])));
    } else if (req.url === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      let i = 0;
      const timer = setInterval(() => {
        res.write('data: event ' + i + '\n\n');
        if (++i === 10) { clearInterval(timer); }
      }, 20);
      req.on('close', () => clearInterval(timer));
    } else {
      res.writeHead(404);
      res.end('not found\n');
    }
  });
  server.on('upgrade', serveWebSocket);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
