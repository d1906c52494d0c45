// Drives `owl mcp` with the official MCP TypeScript SDK's Client over its
// stdio transport: the lifecycle, every tool with good and bad input, two
// owls talking through two servers, and orderly shutdown.
//
// usage: node sdk_client_test.cjs OWL_BINARY SDK_DIR [TRANSCRIPT_FILE]
'use strict';

const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {createRequire} = require('node:module');

const [owl, sdkDir, transcriptFile] = process.argv.slice(2);
if (!owl || !sdkDir) {
  console.error('usage: node sdk_client_test.cjs OWL_BINARY SDK_DIR [TRANSCRIPT_FILE]');
  process.exit(2);
}
const sdkRequire = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
let sdk;
try {
  sdk = {
    ...sdkRequire('@modelcontextprotocol/sdk/client/index.js'),
    ...sdkRequire('@modelcontextprotocol/sdk/client/stdio.js'),
    ...sdkRequire('@modelcontextprotocol/sdk/types.js'),
  };
} catch (e) {
  console.error(`the MCP SDK is not installed in ${sdkDir}; run scripts/install-deps (${e.message})`);
  process.exit(1);
}

// A home of our own, removed at the end.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-mcp-'));
const transcript = [];
const children = [];

function environment(extra = {}) {
  const env = {...sdk.getDefaultEnvironment(), KIV_HOME: home, ...extra};
  for (const name of ['OWL', 'LIVE', 'LOCALAPPDATA', 'USERPROFILE']) delete env[name];
  return env;
}

// A client connected to a fresh `owl mcp ARGS`, every message it sends and
// receives recorded under `label`.
async function connect(label, args) {
  const transport = new sdk.StdioClientTransport({command: owl, args: ['mcp', ...args], env: environment(), stderr: 'pipe'});
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    transcript.push(`${label} -> ${JSON.stringify(message)}`);
    return send(message, options);
  };
  let onmessage;
  Object.defineProperty(transport, 'onmessage', {
    get: () => onmessage,
    set: (handler) => {
      onmessage = (message, extra) => {
        transcript.push(`${label} <- ${JSON.stringify(message)}`);
        handler(message, extra);
      };
    },
  });
  const client = new sdk.Client({name: 'kiv-sdk-test', version: '1.0.0'});
  await client.connect(transport);
  return {client, transport};
}

// Closes the client and checks that the server ended by itself, status 0,
// once its standard input closed.
async function shut(connection) {
  const child = connection.transport._process;
  assert.ok(child, 'the transport holds its child process');
  const ended = new Promise((resolve) => child.once('close', (code, signal) => resolve({code, signal})));
  await connection.client.close();
  assert.deepEqual(await ended, {code: 0, signal: null}, 'the server exits 0 when its input closes');
}

// Makes the perch of `id` by listening as it, then ending the listener: the
// perch and its spool stay, the owl is not live.
async function make_perch(id) {
  const listener = spawn(owl, ['listen', id, '--json'], {env: environment(), stdio: ['ignore', 'pipe', 'pipe']});
  children.push(listener);
  await new Promise((resolve, reject) => {
    listener.stdout.once('data', resolve);
    listener.once('exit', () => reject(new Error(`owl listen ${id} ended before it listened`)));
  });
  const ended = new Promise((resolve) => listener.once('exit', resolve));
  listener.kill('SIGTERM');
  await ended;
}

function owl_json(args) {
  const run = spawnSync(owl, [...args, '--json'], {env: environment(), encoding: 'utf8'});
  assert.equal(run.status, 0, `owl ${args.join(' ')} --json: ${run.stderr}`);
  return run.stdout.replace(/\n$/, '');
}

// The record of a good call: not an error, its text the record's JSON, and
// its structured content that same JSON (the SDK has already checked it
// against the tool's output schema).
function record_of(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function notices(result) {
  return result.content.slice(1).map((item) => item.text);
}

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n     ${e.stack.split('\n').join('\n     ')}`);
  }
}

async function main() {
  await make_perch('alice');
  await make_perch('bob');
  const alice = await connect('alice', ['--id', 'alice']);
  const bob = await connect('bob', ['--id', 'bob']);

  await check('initialize negotiates the newest revision and offers tools', async () => {
    assert.equal(alice.client.getServerVersion().name, 'owl');
    assert.deepEqual(alice.client.getServerCapabilities(), {tools: {listChanged: false}});
    assert.match(alice.client.getInstructions(), /inbox/);
    assert.equal(alice.transport._protocolVersion ?? sdk.LATEST_PROTOCOL_VERSION, sdk.LATEST_PROTOCOL_VERSION);
  });

  await check('ping', async () => {
    assert.deepEqual(await alice.client.ping(), {});
  });

  await check('tools/list names the tools with schemas, and no stop by default', async () => {
    const {tools} = await alice.client.listTools();
    const names = tools.map((tool) => tool.name).sort();
    assert.deepEqual(names, ['doctor', 'inbox', 'list', 'ring', 'send', 'whoami']);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.equal(tool.outputSchema.type, 'object', tool.name);
      assert.ok(tool.description.length > 40, tool.name);
    }
    await bob.client.listTools();
  });

  await check('send: a message to an owl that is not live is queued', async () => {
    const sent = record_of(await alice.client.callTool({name: 'send', arguments: {target: 'bob', body: 'hello bob, «ça va?»'}}));
    assert.deepEqual(sent, {target: 'bob', status: 'queued', queued: true});
  });

  await check('send: no perch and an empty body are outcomes, not errors', async () => {
    assert.equal(record_of(await alice.client.callTool({name: 'send', arguments: {target: 'nobody', body: 'x'}})).status, 'no_perch');
    assert.equal(record_of(await alice.client.callTool({name: 'send', arguments: {target: 'bob', body: ' \n '}})).status, 'empty_message');
  });

  await check('every result of the addressee tells of its mail', async () => {
    const listed = await bob.client.callTool({name: 'list', arguments: {}});
    assert.deepEqual(notices(listed), ['1 message waiting; call inbox to read it']);
    assert.deepEqual(notices(await alice.client.callTool({name: 'list', arguments: {}})), []);
  });

  await check('inbox: reading leaves the message, take marks it read', async () => {
    const seen = record_of(await bob.client.callTool({name: 'inbox', arguments: {}}));
    assert.equal(seen.messages.length, 1);
    assert.equal(seen.messages[0].from, 'alice');
    assert.equal(seen.messages[0].body, 'hello bob, «ça va?»');
    const taken = await bob.client.callTool({name: 'inbox', arguments: {take: true}});
    assert.deepEqual(record_of(taken).messages, seen.messages);
    assert.deepEqual(notices(taken), []);
    assert.deepEqual(record_of(await bob.client.callTool({name: 'inbox', arguments: {}})).messages, []);
  });

  await check('two owls talk through two servers: the reply comes back', async () => {
    record_of(await bob.client.callTool({name: 'send', arguments: {target: 'alice', body: 'fine, thanks'}}));
    const listed = await alice.client.callTool({name: 'list', arguments: {online_only: false}});
    assert.deepEqual(notices(listed), ['1 message waiting; call inbox to read it']);
    const inbox = record_of(await alice.client.callTool({name: 'inbox', arguments: {take: true, limit: 5}}));
    assert.deepEqual(inbox.messages.map((m) => [m.from, m.body]), [['bob', 'fine, thanks']]);
  });

  await check('inbox: limit returns the oldest and counts the rest as waiting', async () => {
    for (const body of ['one', 'two', 'three']) {
      await bob.client.callTool({name: 'send', arguments: {target: 'alice', body}});
    }
    const first = await alice.client.callTool({name: 'inbox', arguments: {take: true, limit: 2}});
    assert.deepEqual(record_of(first).messages.map((m) => m.body), ['one', 'two']);
    assert.deepEqual(notices(first), ['1 message waiting; call inbox to read it']);
    const rest = await alice.client.callTool({name: 'inbox', arguments: {take: true}});
    assert.deepEqual(record_of(rest).messages.map((m) => m.body), ['three']);
  });

  await check('whoami: the caller and whether it is live', async () => {
    const me = await alice.client.callTool({name: 'whoami', arguments: {}});
    assert.deepEqual(record_of(me), {owl_id: 'alice', is_live: false});
  });

  await check('ring: an owl that is not live gets the message queued, no wait', async () => {
    const rang = record_of(await alice.client.callTool({name: 'ring', arguments: {target: 'bob', body: 'are you there?'}}));
    assert.deepEqual(rang, {target: 'bob', status: 'queued', reply: null});
    record_of(await bob.client.callTool({name: 'inbox', arguments: {take: true}}));
  });

  await check('ring: a live owl answers through its own server', async () => {
    const listener = spawn(owl, ['listen', 'bob', '--json'], {env: environment(), stdio: ['ignore', 'pipe', 'pipe']});
    children.push(listener);
    const lines = [];
    let waiting = null;
    listener.stdout.setEncoding('utf8');
    let buffered = '';
    listener.stdout.on('data', (chunk) => {
      buffered += chunk;
      for (let at; (at = buffered.indexOf('\n')) >= 0;) {
        lines.push(buffered.slice(0, at));
        buffered = buffered.slice(at + 1);
      }
      if (waiting && lines.length >= waiting.count) waiting.resolve();
    });
    const line = (count) => lines.length >= count ? Promise.resolve() : new Promise((resolve) => { waiting = {count, resolve}; });
    await line(1);
    const ringing = alice.client.callTool({name: 'ring', arguments: {target: 'bob', body: 'ping?', timeout_seconds: 60}}, undefined, {timeout: 120000});
    await line(2);
    assert.equal(JSON.parse(lines[1]).body, 'ping?');
    record_of(await bob.client.callTool({name: 'send', arguments: {target: 'alice', body: 'pong'}}));
    assert.deepEqual(record_of(await ringing), {target: 'bob', status: 'sent_and_replied', reply: 'pong'});
    const ended = new Promise((resolve) => listener.once('exit', resolve));
    listener.kill('SIGTERM');
    await ended;
  });

  await check('list and doctor: the records are those of owl --json', async () => {
    const list = await alice.client.callTool({name: 'list', arguments: {}});
    record_of(list);
    assert.equal(list.content[0].text, owl_json(['list']));
    assert.deepEqual(list.structuredContent.offline.map((e) => e.id), ['alice', 'bob']);
    const doctor = record_of(await alice.client.callTool({name: 'doctor', arguments: {}}));
    assert.equal(doctor.checks.length, doctor.pass_count + doctor.warn_count + doctor.fail_count);
  });

  const bad = [
    ['send without a body', 'send', {target: 'bob'}, /"body" is missing/],
    ['send with a number for a body', 'send', {target: 'bob', body: 7}, /"body" must be a string/],
    ['send with a body over 16 MiB', 'send', {target: 'bob', body: 'x'.repeat(16 * 1024 * 1024 + 1)}, /longer than the 16777216 bytes/],
    ['send with an unknown argument', 'send', {target: 'bob', body: 'x', from: 'eve'}, /no argument "from"/],
    ['inbox with a limit of 0', 'inbox', {limit: 0}, /at least 1/],
    ['inbox with take as text', 'inbox', {take: 'yes'}, /"take" must be a boolean/],
    ['list with online_only as a number', 'list', {online_only: 1}, /must be a boolean/],
    ['doctor asked to repair', 'doctor', {repair: true}, /no argument "repair"/],
    ['ring without a body', 'ring', {target: 'bob'}, /"body" is missing/],
    ['ring with a timeout of 0', 'ring', {target: 'bob', body: 'x', timeout_seconds: 0}, /at least 1/],
    ['whoami with an argument', 'whoami', {id: 'bob'}, /no argument "id"/],
  ];
  for (const [name, tool, args, text] of bad) {
    await check(`bad input: ${name} is a tool error`, async () => {
      // The 16 MiB body takes a while to cross a pipe on a loaded machine.
      const result = await alice.client.callTool({name: tool, arguments: args}, undefined, {timeout: 240000});
      assert.equal(result.isError, true);
      assert.match(result.content[0].text, text);
      assert.equal(result.structuredContent, undefined);
    });
  }

  await check('stop is unknown without --allow-stop', async () => {
    await assert.rejects(alice.client.callTool({name: 'stop', arguments: {id: 'bob'}}),
                         (e) => e instanceof sdk.McpError && e.code === sdk.ErrorCode.InvalidParams && /--allow-stop/.test(e.message));
  });

  await check('a server without an identity says so where one is needed', async () => {
    const anonymous = await connect('anonymous', []);
    const result = await anonymous.client.callTool({name: 'inbox', arguments: {}});
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /without --id and OWL is not set/);
    const who = await anonymous.client.callTool({name: 'whoami', arguments: {}});
    assert.equal(who.isError, true);
    const rang = await anonymous.client.callTool({name: 'ring', arguments: {target: 'bob', body: 'x'}});
    assert.match(rang.content[0].text, /ring needs the caller's owl id/);
    assert.equal(record_of(await anonymous.client.callTool({name: 'send', arguments: {target: 'bob', body: 'from no one'}})).status, 'queued');
    await shut(anonymous);
  });

  await check('with --allow-stop, stop ends an owl', async () => {
    const stopper = await connect('stopper', ['--id', 'alice', '--allow-stop']);
    const {tools} = await stopper.client.listTools();
    assert.ok(tools.some((tool) => tool.name === 'stop'));
    const stopped = record_of(await stopper.client.callTool({name: 'stop', arguments: {id: 'bob'}}));
    assert.deepEqual(stopped, {stopped: ['bob'], mode: 'single'});
    await shut(stopper);
  });

  await check('the servers end when their input closes', async () => {
    await shut(alice);
    await shut(bob);
  });
}

main()
  .catch((e) => {
    failed++;
    console.log(`FAIL ${e.stack}`);
  })
  .finally(() => {
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(home, {recursive: true, force: true});
    if (transcriptFile) fs.writeFileSync(transcriptFile, transcript.join('\n') + '\n');
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed === 0 ? 0 : 1;
  });
