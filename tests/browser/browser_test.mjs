// The programs as a person meets them in a real browser (Chromium, driven by playwright-core):
//   node browser_test.mjs pairing|webapp|reconnect|cluster|inspect
// Environment: TUNNEL_AGENT_BIN, TUNNEL_SERVER_BIN, BROWSER_ARTIFACTS (screenshots go there),
// CHROMIUM (default /usr/bin/chromium), PLAYWRIGHT_CORE (the module's folder).
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { echoes, startSite } from './site.mjs';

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

function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--fail', ...args], { env }, (err, stdout, stderr) => {
      if (err) reject(new Error('curl ' + args.join(' ') + ': ' + stderr));
      else resolve(stdout);
    });
  });
}

// Requests to a subdomain from this process, on at most `parallel` kept-alive connections.
async function flood(port, host, paths, parallel = 8) {
  const agent = new Agent({ keepAlive: true, maxSockets: parallel });
  const one = (path) => new Promise((resolve, reject) => {
    request({ host: '127.0.0.1', port, path, agent, headers: { Host: host } }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode === 200) resolve();
        else reject(new Error(path + ': ' + res.statusCode));
      });
    }).on('error', reject).end();
  });
  let next = 0;
  const worker = async () => { while (next < paths.length) await one(paths[next++]); };
  await Promise.all(Array.from({ length: parallel }, worker));
  agent.destroy();
}

// The status of a GET, and its body only when refused: an event stream let through would never
// end. Runs in node and, as it is, in a page.
async function peek(url) {
  const r = await fetch(url);
  if (r.status !== 403) {
    await r.body.cancel();
    return { status: r.status, body: '' };
  }
  return { status: r.status, body: await r.text() };
}

// A person pairs a device, then watches its requests in the inspector, live, replays one as it
// was and edited; someone with another token sees none of them; and a thousand requests leave
// the page with the newest 200 and about the memory it had after the first 200.
async function inspect(browser, page, server, local) {
  const base = 'http://127.0.0.1:' + server.control;
  const host = 'insp.localhost:' + server.visitors;
  const site = ['--resolve', host + ':127.0.0.1'];
  const started = Date.now();
  const agent = start(agentBin, ['-server', base, '-local', local, '-subdomain', 'insp']);
  const [, url, code] = await until('the pairing banner', () =>
    /Go to: (\S+)\s+2\. Enter this code: (\S+)/.exec(agent.out));
  await decide(page, url, code, 'Approve', [started, Date.now()], 'inspect-pairing.png');
  await page.getByText('Device approved').waitFor({ timeout: 30000 });
  await page.locator('a[href="/_inspect"]').click();
  await page.waitForURL(base + '/_inspect*');
  await until('the tunnel after pairing', () => established(agent, 1));
  // The device gets its token at its next poll; the page finds its subdomain by itself.
  await page.locator('#sub option[value="insp"]').waitFor({ state: 'attached', timeout: 30000 });
  await page.locator('#live', { hasText: 'live' }).waitFor({ timeout: 30000 });
  await page.evaluate(() => { window.notReloaded = true; });

  // Requests arrive in the page as they are made.
  const sent = { hello: 'world', list: [1, 2, 3], nested: { tag: '<b>not markup</b>' } };
  await curl([...site, 'http://' + host + '/echo?step=get']);
  const answer = await curl([...site, '-H', 'Content-Type: application/json',
                             '-H', 'X-Inspect-Test: live-42', '--data-binary', JSON.stringify(sent),
                             'http://' + host + '/echo?step=post']);
  const row = page.locator('#rows tr', { hasText: '/echo?step=post' });
  await row.waitFor({ timeout: 30000 });
  await page.locator('#rows tr', { hasText: '/echo?step=get' }).waitFor();
  if (!await page.evaluate(() => window.notReloaded)) throw new Error('the page was reloaded');
  const id = await row.getAttribute('data-id');
  await row.click();
  await page.locator('#req-head', { hasText: 'X-Inspect-Test: live-42' }).waitFor();
  const shown = async (sel) => page.locator(sel + ' pre').first().textContent();
  const pretty = (v) => JSON.stringify(v, null, 2);
  await page.locator('#resp-body pre').waitFor();
  const head = await page.locator('#req-head').textContent();
  if (!head.startsWith('POST /echo?step=post HTTP/1.1') ||
      await shown('#req-body') !== pretty(sent) ||
      await shown('#resp-body') !== pretty(JSON.parse(answer))) {
    throw new Error('the request shows as ' + await page.locator('#detail').textContent());
  }
  await page.screenshot({ path: join(artifacts, 'inspect-live.png') });

  // Replayed as it was: the app gets it again, and the page shows the new answer.
  const hits = echoes.length;
  await page.getByRole('button', { name: 'Replay', exact: true }).click();
  await page.locator('#replay-status', { hasText: 'Replayed' }).waitFor({ timeout: 30000 });
  const again = echoes[hits];
  if (echoes.length !== hits + 1 || again.method !== 'POST' || again.url !== '/echo?step=post' ||
      again.body !== JSON.stringify(sent) || again.test !== 'live-42') {
    throw new Error('the app got ' + JSON.stringify(echoes.slice(hits)));
  }
  await page.locator('#rows tr[data-replay-of="' + id + '"]').waitFor();
  await page.locator('#detail-meta', { hasText: 'replay of #' + id }).waitFor();
  if (await shown('#resp-body') !== pretty({ n: hits + 1, method: 'POST', got: sent })) {
    throw new Error('the replay\'s answer shows as ' + await shown('#resp-body'));
  }
  await page.screenshot({ path: join(artifacts, 'inspect-replay.png') });

  // Edited, then replayed: the app gets the edited body.
  const edited = { hello: 'edited', list: [4] };
  await page.getByRole('button', { name: 'Edit and replay' }).click();
  await page.locator('#edit-body').fill(JSON.stringify(edited));
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('#resp-body', { hasText: '"hello": "edited"' }).waitFor({ timeout: 30000 });
  if (echoes.length !== hits + 2 || echoes[hits + 1].body !== JSON.stringify(edited) ||
      await shown('#resp-body') !== pretty({ n: hits + 2, method: 'POST', got: edited })) {
    throw new Error('after the edit the app got ' + JSON.stringify(echoes.slice(hits)) +
                    ' and the page shows ' + await shown('#resp-body'));
  }
  await page.screenshot({ path: join(artifacts, 'inspect-edited.png') });

  // Someone with another token: signs in with it (after a wrong one), sees only its own
  // subdomain, and is refused insp's requests, as is someone not signed in at all.
  const theirs = start(agentBin, ['-server', base, '-local', local, '-subdomain', 'other',
                                  '-token', kToken]);
  await until('the other tunnel', () => established(theirs, 1));
  const context = await browser.newContext();
  const other = await context.newPage();
  await other.goto(base + '/_inspect');
  await other.locator('#token').fill('not-' + kToken);
  await other.getByRole('button', { name: 'Sign in' }).click();
  await other.locator('#signin-error').filter({ hasText: /./ }).waitFor({ timeout: 30000 });
  await other.locator('#token').fill(kToken);
  await other.getByRole('button', { name: 'Sign in' }).click();
  await other.locator('#sub option[value="other"]').waitFor({ state: 'attached', timeout: 30000 });
  const chooser = await other.locator('#sub option').allTextContents();
  if (chooser.join() !== 'other') throw new Error('the other token\'s chooser lists ' + chooser);
  await other.screenshot({ path: join(artifacts, 'inspect-other.png') });
  for (const path of ['/api/requests?sub=insp', '/api/request?sub=insp&id=' + id,
                      '/api/events?sub=insp']) {
    const asOther = await other.evaluate(peek, '/_inspect' + path);
    const anonymous = await peek(base + '/_inspect' + path);
    for (const [who, r] of [['the other token', asOther], ['no one', anonymous]]) {
      if (r.status !== 403 || /echo|insp/.test(r.body)) {
        throw new Error(path + ' for ' + who + ' answered ' + r.status + ' ' + r.body);
      }
    }
  }
  await context.close();

  // A thousand requests: the page keeps the newest 200, and its heap stays about where it was
  // after the first 200.
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return page.evaluate(() => performance.memory.usedJSHeapSize);
  };
  // The last one is made after all others are answered, so it is the newest.
  const burst = async (from, to) => {
    const paths = Array.from({ length: to - from }, (_, i) => '/ping?n=' + (from + i));
    await flood(server.visitors, host, paths);
    await flood(server.visitors, host, ['/ping?last=' + to], 1);
    await page.waitForFunction((p) => document.querySelector('#rows td.path')?.textContent === p,
                               '/ping?last=' + to, { timeout: 60000 });
  };
  await burst(0, 200);
  const after200 = await heap();
  await burst(200, 1000);
  const after1000 = await heap();
  const rows = await page.locator('#rows tr').count();
  await page.screenshot({ path: join(artifacts, 'inspect-1000.png') });
  if (rows > 200 || after1000 > 2 * after200 + 5 * 1024 * 1024) {
    throw new Error(rows + ' rows; heap ' + after200 + ' bytes after 200 requests, ' + after1000 +
                    ' after 1000');
  }
  console.log('inspect: ' + rows + ' rows; heap ' + after200 + ' bytes after 200 requests, ' +
              after1000 + ' after 1000');
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'tunnel-browser-'));
  writeFileSync(join(dir, 'tokens'), kToken + '\n', { mode: 0o600 });
  mkdirSync(artifacts, { recursive: true });
  const site = await startSite();
  const local = '127.0.0.1:' + site.address().port;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // Precise figures from performance.memory, for the inspector's memory bound.
    args: ['--no-sandbox', '--no-proxy-server', '--enable-precise-memory-info'],
  });
  try {
    const page = await browser.newPage();
    let server = await startServer(dir, 0, 0, scenario === 'inspect' ? ['-inspect'] : []);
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
    } else if (scenario === 'inspect') {
      await inspect(browser, page, server, local);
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
