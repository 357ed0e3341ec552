// The programs as a person meets them in a real browser (Chromium, driven by playwright-core):
//   node browser_test.mjs pairing|webapp|reconnect|cluster
// Environment: TUNNEL_AGENT_BIN, TUNNEL_SERVER_BIN, BROWSER_ARTIFACTS (screenshots go there),
// CHROMIUM (default /usr/bin/chromium), PLAYWRIGHT_CORE (the module's folder).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startSite } from './site.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE || 'playwright-core');

const agentBin = process.env.TUNNEL_AGENT_BIN;
const serverBin = process.env.TUNNEL_SERVER_BIN;
const artifacts = process.env.BROWSER_ARTIFACTS || tmpdir();
const scenario = process.argv[2];
const kToken = 'browser-test-token-0123456789abcdef';

// Proxies of the machine must not come between the test and its loopback peers.
const env = { ...process.env };
for (const v of ['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy']) delete env[v];

const children = [];
function start(bin, args) {
  const p = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  p.out = '';
  p.err = '';
  p.stdout.on('data', (d) => { p.out += d; });
  p.stderr.on('data', (d) => { p.err += d; });
  p.done = new Promise((resolve) => p.on('exit', resolve));
  children.push(p);
  return p;
}
async function stop(p) {
  if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  await p.done;
}

async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startServer(dir, control = 0, visitors = 0, extra = []) {
  const s = start(serverBin, ['-listen', '127.0.0.1:' + control, '-public', '127.0.0.1:' + visitors,
                              '-domain', 'localhost', '-tokens-file', join(dir, 'tokens'),
                              ...extra]);
  const ports = await until('the server to listen', () => {
    const a = /Agents: listening on [\d.]+:(\d+)/.exec(s.err);
    const v = /Visitors: listening on [\d.]+:(\d+)/.exec(s.err);
    return a && v ? [Number(a[1]), Number(v[1])] : null;
  });
  s.control = ports[0];
  s.visitors = ports[1];
  return s;
}

async function freePort() {
  const srv = createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

// A real etcd of one member on loopback, its data in dir; resolves to its client address.
async function startEtcd(dir) {
  const client = 'http://127.0.0.1:' + await freePort();
  const peer = 'http://127.0.0.1:' + await freePort();
  start('/usr/bin/etcd', ['--name', 'browser', '--data-dir', join(dir, 'etcd'),
                          '--listen-client-urls', client, '--advertise-client-urls', client,
                          '--listen-peer-urls', peer, '--initial-advertise-peer-urls', peer,
                          '--initial-cluster', 'browser=' + peer]);
  const end = Date.now() + 30000;
  for (;;) {
    try {
      const r = await fetch(client + '/health');
      if (r.ok) return client;
    } catch {}
    if (Date.now() > end) throw new Error('etcd did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Three nodes of one cluster on that etcd.
async function startCluster(dir, etcd) {
  const nodes = [];
  for (const name of ['n1', 'n2', 'n3']) {
    const node = await startServer(dir, 0, 0, ['-cluster', 'etcd=' + etcd, '-node', name,
                                               '-peer-listen', '127.0.0.1:0',
                                               '-cluster-lease', '3s', '-approve-remote']);
    await until('node ' + name + ' to join', () => /joined/.test(node.err));
    nodes.push(node);
  }
  return nodes;
}

function established(agent, count) {
  return (agent.err.match(/Tunnel established!/g) || []).length >= count;
}

// The page checks everything itself and writes its verdict into #result.
async function verdict(page) {
  await page.waitForFunction(() => document.getElementById('result').textContent !== 'running',
                             null, { timeout: 60000 });
  const text = await page.locator('#result').textContent();
  if (!text.startsWith('PASS')) throw new Error('the page says: ' + text);
  return text;
}

async function loadApp(page, url) {
  await page.goto(url);
  return verdict(page);
}

// A person on the verification page: types the code, checks where and when the device asked
// (between the times given, from this machine), then clicks Approve or Deny.
async function decide(page, url, code, button, asked, shot) {
  await page.goto(url);
  await page.locator('input[name="user_code"]').fill(code);
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('button', { name: button, exact: true }).waitFor({ timeout: 30000 });
  const names = await page.locator('dt').allTextContents();
  const values = await page.locator('dd').allTextContents();
  const details = Object.fromEntries(names.map((n, i) => [n, values[i]]));
  if (details['Asked from'] !== '127.0.0.1' || details.Code !== code) {
    throw new Error('the details page shows ' + JSON.stringify(details));
  }
  // The time in RFC 3339 form, in whole seconds, then how long ago.
  const at = await page.locator('dd time').getAttribute('datetime');
  const t = Date.parse(at);
  const inTime = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(at) &&
                 t >= Math.floor(asked[0] / 1000) * 1000 && t <= asked[1];
  const ago = / \((just now|\d+ (second|minute)s? ago)\)$/;
  if (!inTime || !details['Asked at'].startsWith(at + ' (') || !ago.test(details['Asked at'])) {
    throw new Error('asked at ' + details['Asked at'] + ', between ' +
                    new Date(asked[0]).toISOString() + ' and ' + new Date(asked[1]).toISOString());
  }
  await page.screenshot({ path: join(artifacts, shot) });
  await page.getByRole('button', { name: button, exact: true }).click();
}

async function pollOnce(base, deviceCode) {
  const r = await fetch(base + '/api/auth/device/poll', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ device_code: deviceCode }),
  });
  return { status: r.status, body: await r.text() };
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'tunnel-browser-'));
  writeFileSync(join(dir, 'tokens'), kToken + '\n', { mode: 0o600 });
  mkdirSync(artifacts, { recursive: true });
  const site = await startSite();
  const local = '127.0.0.1:' + site.address().port;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--no-proxy-server'],
  });
  try {
    const page = await browser.newPage();
    let server = await startServer(dir);
    if (scenario === 'pairing') {
      // Started without a token: it prints where to go and the code to type.
      const base = 'http://127.0.0.1:' + server.control;
      const started = Date.now();
      const agent = start(agentBin, ['-server', base, '-local', local, '-subdomain', 'paired']);
      const [, url, code] = await until('the pairing banner', () =>
        /Go to: (\S+)\s+2\. Enter this code: (\S+)/.exec(agent.out));
      await decide(page, url, code, 'Approve', [started, Date.now()], 'pairing-details.png');
      await page.getByText('Device approved').waitFor({ timeout: 30000 });
      await page.screenshot({ path: join(artifacts, 'pairing-approved.png') });
      await until('the tunnel after pairing', () => established(agent, 1));
      await loadApp(page, 'http://paired.localhost:' + server.visitors + '/');

      // Another device asks (this test plays it, with the API the agent uses); the person does
      // not recognise it and denies it. Its next poll is refused, and so is the code typed again.
      const asked = Date.now();
      const r = await fetch(base + '/api/auth/device/init', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
      });
      const other = await r.json();
      if (r.status !== 200) throw new Error('init answered ' + r.status);
      await decide(page, other.verification_uri, other.user_code, 'Deny', [asked, Date.now()],
                   'pairing-deny-details.png');
      await page.getByRole('heading', { name: 'Device denied' }).waitFor({ timeout: 30000 });
      await page.screenshot({ path: join(artifacts, 'pairing-denied.png') });
      const poll = await pollOnce(base, other.device_code);
      if (poll.status !== 400 || poll.body !== '{"error":"access_denied"}') {
        throw new Error('the denied code\'s poll answered ' + poll.status + ' ' + poll.body);
      }
      await page.goto(other.verification_uri);
      await page.locator('input[name="user_code"]').fill(other.user_code);
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('This code was denied').waitFor({ timeout: 30000 });
      const again = await pollOnce(base, other.device_code);
      if (again.body !== '{"error":"access_denied"}') {
        throw new Error('then the poll answered ' + again.body);
      }
    } else if (scenario === 'cluster') {
      // Three nodes: a device asks for a code at the first, a person approves it in the
      // browser on the second's page, the device's polls go to the third, and the agent with
      // the token it got serves through the first; the browser reaches the site through the
      // second, which passes the visitor on.
      await stop(server);
      const nodes = await startCluster(dir, await startEtcd(dir));
      const api = (node) => 'http://127.0.0.1:' + node.control;
      const asked = Date.now();
      const r = await fetch(api(nodes[0]) + '/api/auth/device/init', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
      });
      const device = await r.json();
      if (r.status !== 200) throw new Error('init answered ' + r.status);
      const pending = await pollOnce(api(nodes[2]), device.device_code);
      if (pending.status !== 400 || JSON.parse(pending.body).error !== 'authorization_pending') {
        throw new Error('the poll before approval answered ' + pending.status + ' ' + pending.body);
      }
      await decide(page, api(nodes[1]) + '/device', device.user_code, 'Approve',
                   [asked, Date.now()], 'cluster-pairing-details.png');
      await page.getByText('Device approved').waitFor({ timeout: 30000 });
      await page.screenshot({ path: join(artifacts, 'cluster-pairing-approved.png') });
      const poll = await pollOnce(api(nodes[2]), device.device_code);
      const token = poll.status === 200 ? JSON.parse(poll.body).token : '';
      if (!token) throw new Error('the poll after approval answered ' + poll.status + ' ' + poll.body);
      const again = await pollOnce(api(nodes[1]), device.device_code);
      if (again.status === 200) throw new Error('a second poll got another token');
      const agent = start(agentBin, ['-server', api(nodes[0]), '-local', local,
                                     '-subdomain', 'paired', '-token', token]);
      await until('the tunnel with the paired token', () => established(agent, 1));
      await loadApp(page, 'http://paired.localhost:' + nodes[1].visitors + '/');
      await page.screenshot({ path: join(artifacts, 'cluster-webapp.png') });
    } else if (scenario === 'webapp' || scenario === 'reconnect') {
      const agent = start(agentBin, ['-server', '127.0.0.1:' + server.control, '-local', local,
                                     '-subdomain', 'app', '-token', kToken]);
      await until('the tunnel', () => established(agent, 1));
      const url = 'http://app.localhost:' + server.visitors + '/';
      await loadApp(page, url);
      await page.screenshot({ path: join(artifacts, 'webapp.png') });
      if (scenario === 'reconnect') {
        // The server goes away and comes back on the same ports; the agent finds it again by
        // itself, and a reload is all the person in front of the browser does.
        const { control, visitors } = server;
        await stop(server);
        server = await startServer(dir, control, visitors);
        await until('the agent to reconnect', () => established(agent, 2), 60000);
        await page.reload();
        await verdict(page);
        await page.screenshot({ path: join(artifacts, 'reconnect.png') });
      }
    } else {
      throw new Error('unknown scenario ' + scenario);
    }
    console.log('browser ' + scenario + ': ok');
  } finally {
    await browser.close();
    for (const c of children) await stop(c);
    site.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error('browser ' + scenario + ': ' + err.message);
  for (const c of children) {
    console.error('--- ' + c.spawnargs.slice(0, 2).join(' ') + ' stderr:\n' + c.err + '\n--- stdout:\n' + c.out);
  }
  for (const c of children) c.kill('SIGKILL');
  process.exit(1);
});
