// The programs as a person meets them in a real browser (Chromium, driven by playwright-core):
//   node browser_test.mjs pairing|webapp|reconnect
// Environment: TUNNEL_AGENT_BIN, TUNNEL_SERVER_BIN, BROWSER_ARTIFACTS (screenshots go there),
// CHROMIUM (default /usr/bin/chromium), PLAYWRIGHT_CORE (the module's folder).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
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

async function startServer(dir, control = 0, visitors = 0) {
  const s = start(serverBin, ['-listen', '127.0.0.1:' + control, '-public', '127.0.0.1:' + visitors,
                              '-domain', 'localhost', '-tokens-file', join(dir, 'tokens')]);
  const ports = await until('the server to listen', () => {
    const a = /Agents: listening on [\d.]+:(\d+)/.exec(s.err);
    const v = /Visitors: listening on [\d.]+:(\d+)/.exec(s.err);
    return a && v ? [Number(a[1]), Number(v[1])] : null;
  });
  s.control = ports[0];
  s.visitors = ports[1];
  return s;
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
      const agent = start(agentBin, ['-server', 'http://127.0.0.1:' + server.control, '-local', local,
                                     '-subdomain', 'paired']);
      const [, url, code] = await until('the pairing banner', () =>
        /Go to: (\S+)\s+2\. Enter this code: (\S+)/.exec(agent.out));
      await page.goto(url);
      await page.locator('input[name="user_code"]').fill(code);
      await page.getByRole('button', { name: 'Approve' }).click();
      await page.getByText('Device approved').waitFor({ timeout: 30000 });
      await page.screenshot({ path: join(artifacts, 'pairing-approved.png') });
      await until('the tunnel after pairing', () => established(agent, 1));
      await loadApp(page, 'http://paired.localhost:' + server.visitors + '/');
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
