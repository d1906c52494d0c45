// Drives the page of `owl ui` in Debian's chromium through puppeteer-core:
// two fake-host sessions listed with their states, a message from `owl send`
// appearing without a reload, hostile bodies shown as text, a send from the
// form landing in the target's spool, a receipt appearing, and the server
// refusing requests without the token, with a foreign Host, or a POST
// without the header token. Saves a screenshot of the page.
//
// usage: node page_browser_test.cjs OWL_BINARY DRIVER_DIR SCREENSHOT_FILE
// Exits 77 (skipped) only when no chromium can be found: on PATH as
// chromium or chromium-browser, or named by KIV_CHROMIUM.
'use strict';

const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const {createRequire} = require('node:module');

const [owl, driverDir, screenshotFile] = process.argv.slice(2);
if (!owl || !driverDir || !screenshotFile) {
  console.error('usage: node page_browser_test.cjs OWL_BINARY DRIVER_DIR SCREENSHOT_FILE');
  process.exit(2);
}

// How long a new message may take to appear on the page: the page polls
// every 500 ms, so this proves it appears without a reload, not how fast.
const kAppearsWithin = 5000;

function findChromium() {
  if (process.env.KIV_CHROMIUM) return process.env.KIV_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

const chromium = findChromium();
if (!chromium) {
  console.log('page_browser_test skipped: chromium not found (scripts/install-deps installs it, or set KIV_CHROMIUM)');
  process.exit(77);
}
let puppeteer;
try {
  puppeteer = createRequire(path.join(path.resolve(driverDir), 'package.json'))('puppeteer-core');
} catch (e) {
  console.error(`puppeteer-core is not installed in ${driverDir}; run scripts/install-deps (${e.message})`);
  process.exit(1);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-ui-'));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-ui-profile-'));
const children = [];

function environment() {
  const env = {...process.env, KIV_HOME: home, USER: 'person'};
  for (const name of ['OWL', 'LIVE', 'LOCALAPPDATA', 'USERPROFILE']) delete env[name];
  return env;
}

function runOwl(args, input) {
  const run = spawnSync(owl, args, {env: environment(), input: input || '', encoding: 'utf8', timeout: 60000});
  if (run.status !== 0) throw new Error(`owl ${args.join(' ')} failed: ${run.status} ${run.stderr}`);
  return run.stdout;
}

// A fake host: a process that lives as long as the test, whose pid the
// session-start hook records as the session's, as the host's own would be.
function startSession(id) {
  const host = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {stdio: 'ignore'});
  children.push(host);
  const dir = path.join(home, 'projects', id);
  fs.mkdirSync(dir, {recursive: true});
  runOwl(['hook', 'session-start', '--pid', String(host.pid), '--id', id],
         JSON.stringify({session_id: `session-${id}`, cwd: dir, hook_event_name: 'SessionStart', source: 'startup'}));
  return dir;
}

// Starts `owl ui` and resolves with its printed address.
function startUi() {
  const ui = spawn(owl, ['ui', '--address', '127.0.0.1:0'], {env: environment(), stdio: ['ignore', 'pipe', 'pipe']});
  children.push(ui);
  return new Promise((resolve, reject) => {
    let out = '';
    ui.stdout.on('data', (data) => {
      out += data;
      const found = /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/.exec(out);
      if (found) resolve(found[0]);
    });
    ui.on('exit', (code) => reject(new Error(`owl ui ended (${code}) before printing its address: ${out}`)));
  });
}

// One request from outside the browser; resolves with status and body.
function request(url, {method = 'GET', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const asked = http.request(url, {method, headers}, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (data) => { text += data; });
      response.on('end', () => resolve({status: response.statusCode, headers: response.headers, body: text}));
    });
    asked.on('error', reject);
    if (body) asked.write(body);
    asked.end();
  });
}

async function messageTexts(page) {
  return page.$$eval('#messages li', (items) => items.map((item) => ({
    meta: item.querySelector('.meta').textContent,
    body: item.querySelector('.body').textContent,
  })));
}

async function waitForBody(page, body) {
  await page.waitForFunction(
      (text) => [...document.querySelectorAll('#messages li .body')].some((node) => node.textContent === text),
      {timeout: kAppearsWithin, polling: 100}, body);
}

async function main() {
  const aliceDir = startSession('alice');
  startSession('bob');
  // Bob's session waits for mail, as the idle waiter marks it.
  fs.writeFileSync(path.join(home, 'owlery', 'bob', '.idle-ready'), '');

  const address = await startUi();
  const origin = new URL(address).origin;
  const token = new URL(address).searchParams.get('token');

  // The locks, from outside the browser.
  const noToken = await request(`${origin}/api/messages`);
  assert.equal(noToken.status, 403);
  assert.equal(noToken.body, 'forbidden\n');
  const foreignHost = await request(`${origin}/api/owls`, {headers: {Host: 'rebound.example:80', Cookie: `owl_ui_token=${token}`}});
  assert.equal(foreignHost.status, 403);
  assert.equal(foreignHost.body, 'forbidden\n');
  const postWithoutHeader = await request(`${origin}/api/send`, {
    method: 'POST', headers: {Cookie: `owl_ui_token=${token}`, 'Content-Type': 'application/json'},
    body: JSON.stringify({to: 'alice', from: 'eve', body: 'forged'})});
  assert.equal(postWithoutHeader.status, 403);
  assert.equal(postWithoutHeader.headers['access-control-allow-origin'], undefined);

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({executablePath: chromium, args, headless: true, defaultViewport: {width: 1280, height: 900}});
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('dialog', async (dialog) => { problems.push(`dialog: ${dialog.message()}`); await dialog.dismiss(); });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(address, {waitUntil: 'load'});
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');

    // Two owls with their states.
    await page.waitForFunction(() => document.querySelectorAll('#owls tbody tr').length === 2, {timeout: kAppearsWithin});
    const owls = await page.$$eval('#owls tbody tr', (rows) => rows.map((row) => [...row.cells].map((c) => c.textContent)));
    const byId = Object.fromEntries(owls.map((row) => [row[0], row]));
    assert.equal(byId.alice[1], 'live');
    assert.equal(byId.bob[1], 'idle');
    assert.equal(byId.alice[3], aliceDir);

    // A message from the command line appears without a reload.
    const reloads = [];
    page.on('framenavigated', () => reloads.push(page.url()));
    runOwl(['send', 'bob', 'are the tests green?', '--from', 'alice']);
    await waitForBody(page, 'are the tests green?');

    // Hostile bodies are text and run nothing.
    const hostile = ['<img src=x onerror="window.__owned = 1">', '<script>window.__owned = 2</script>',
                     '<b onmouseover="window.__owned = 3">bold?</b>'];
    for (const body of hostile) runOwl(['send', 'alice', body, '--from', 'bob']);
    for (const body of hostile) await waitForBody(page, body);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await page.$$eval('#messages img, #messages script, #messages b', (nodes) => nodes.length), 0);

    // A send from the form, as a person with a chosen sender.
    await page.$eval('#send-from', (input) => { input.value = ''; });
    await page.type('#send-from', 'lead');
    await page.select('#send-to', 'alice');
    await page.type('#send-body', 'from the page');
    await page.click('#send button');
    await page.waitForFunction(() => document.getElementById('send-result').textContent.startsWith('Sent to alice'), {timeout: kAppearsWithin});
    const logged = runOwl(['log', 'alice', '--json', '--grep', 'from the page']).trim().split('\n').map((line) => JSON.parse(line));
    assert.equal(logged.length, 1);
    assert.equal(logged[0].from, 'lead');
    assert.equal(logged[0].body, 'from the page');
    await waitForBody(page, 'from the page');

    // Alice's next prompt shows her mail; the page shows the receipt.
    runOwl(['hook', 'prompt'], JSON.stringify({session_id: 'session-alice', cwd: aliceDir, hook_event_name: 'UserPromptSubmit', prompt: 'go on'}));
    await page.waitForFunction(
        () => [...document.querySelectorAll('#messages li')].some((item) =>
            item.querySelector('.body').textContent === 'from the page' &&
            / by prompt\]$/.test(item.querySelector('.receipt').textContent)),
        {timeout: kAppearsWithin, polling: 100});

    // The doctor's rows are there.
    await page.waitForFunction(() => document.querySelectorAll('#doctor tbody tr').length > 0, {timeout: kAppearsWithin});

    assert.deepEqual(reloads, [], 'the page was never reloaded');
    assert.deepEqual(problems, []);
    const texts = await messageTexts(page);
    assert.ok(texts.some((m) => m.meta.includes('alice \u2192 bob')), JSON.stringify(texts));
    fs.mkdirSync(path.dirname(screenshotFile), {recursive: true});
    await page.screenshot({path: screenshotFile, fullPage: true});
  } finally {
    await browser.close();
  }
  console.log(`page_browser_test passed; screenshot: ${screenshotFile}`);
}

main().then(() => 0, (error) => {
  console.error(error);
  return 1;
}).then((status) => {
  for (const child of children) child.kill();
  fs.rmSync(home, {recursive: true, force: true});
  fs.rmSync(profile, {recursive: true, force: true});
  process.exit(status);
});
