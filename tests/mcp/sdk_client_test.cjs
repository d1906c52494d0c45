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

// The environment a client gives its server: the SDK's minimal one, our
// home, no owl of the shell; `extra` adds names, or removes them when
// undefined.
function environment(extra = {}) {
  const env = {...sdk.getDefaultEnvironment(), KIV_HOME: home};
  for (const name of ['OWL', 'LIVE', 'LOCALAPPDATA', 'USERPROFILE', 'CLAUDE_CODE_SESSION_ID']) delete env[name];
  for (const [name, value] of Object.entries(extra)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  return env;
}

// A client connected to a fresh `owl mcp ARGS`, every message it sends and
// receives recorded under `label`.
async function connect(label, args, extraEnv = {}) {
  const transport = new sdk.StdioClientTransport({command: owl, args: ['mcp', ...args], env: environment(extraEnv), stderr: 'pipe'});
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

// Takes the waiting messages as a client that read them does: inbox with
// take, then the ids back in ack. The messages of the first answer.
async function take_all(connection, args = {}) {
  const taken = record_of(await connection.client.callTool({name: 'inbox', arguments: {take: true, ...args}}));
  if (taken.messages.length > 0) {
    const acked = await connection.client.callTool({name: 'inbox', arguments: {ack: taken.messages.map((m) => m.id), limit: 1}});
    assert.match(acked.content[1].text, new RegExp(`^${taken.messages.length} messages? acknowledged`));
  }
  return taken;
}

function perch_file(id, name) {
  return path.join(home, 'owlery', id, name);
}

// Writes a perch that a live session holds for process `pid` (as a session's
// hooks write it).
function live_perch(id, pid, session) {
  fs.mkdirSync(path.join(home, 'owlery', id), {recursive: true});
  fs.writeFileSync(perch_file(id, 'info.json'), JSON.stringify({
    owl_id: id, started: '2027-01-01T00:00:00Z', mode: 'hook', pid, session_id: session, state: 'live',
  }) + '\n');
  fs.writeFileSync(perch_file(id, 'ready'), '');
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
  // The two talkers name themselves through OWL, so that neither holds its
  // perch live and their messages are queued.
  const alice = await connect('alice', [], {OWL: 'alice'});
  const bob = await connect('bob', [], {OWL: 'bob'});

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

  await check('inbox: reading leaves the message, take marks it only once acknowledged', async () => {
    const seen = record_of(await bob.client.callTool({name: 'inbox', arguments: {}}));
    assert.equal(seen.messages.length, 1);
    assert.equal(seen.messages[0].from, 'alice');
    assert.equal(seen.messages[0].body, 'hello bob, «ça va?»');
    const taken = await bob.client.callTool({name: 'inbox', arguments: {take: true}});
    assert.deepEqual(record_of(taken).messages, seen.messages);
    assert.deepEqual(notices(taken), [`To mark these messages read, call inbox with "ack": [${seen.messages[0].id}] (with take to read on at once); until then they stay pending and come again.`]);
    // Not acknowledged yet: still there.
    assert.deepEqual(record_of(await bob.client.callTool({name: 'inbox', arguments: {}})).messages, seen.messages);
    const acked = await bob.client.callTool({name: 'inbox', arguments: {ack: [seen.messages[0].id]}});
    assert.deepEqual(record_of(acked).messages, []);
    assert.deepEqual(notices(acked), ['1 message acknowledged and marked read.']);
  });

  await check('inbox: a client gone before it acknowledged leaves the messages pending', async () => {
    record_of(await alice.client.callTool({name: 'send', arguments: {target: 'bob', body: 'unread'}}));
    const gone = await connect('bob-gone', [], {OWL: 'bob'});
    assert.deepEqual(record_of(await gone.client.callTool({name: 'inbox', arguments: {take: true}})).messages.map((m) => m.body), ['unread']);
    await shut(gone);
    assert.deepEqual((await take_all(bob)).messages.map((m) => m.body), ['unread']);
    assert.deepEqual(record_of(await bob.client.callTool({name: 'inbox', arguments: {}})).messages, []);
  });

  await check('two owls talk through two servers: the reply comes back', async () => {
    record_of(await bob.client.callTool({name: 'send', arguments: {target: 'alice', body: 'fine, thanks'}}));
    const listed = await alice.client.callTool({name: 'list', arguments: {online_only: false}});
    assert.deepEqual(notices(listed), ['1 message waiting; call inbox to read it']);
    const inbox = await take_all(alice, {limit: 5});
    assert.deepEqual(inbox.messages.map((m) => [m.from, m.body]), [['bob', 'fine, thanks']]);
  });

  await check('inbox: limit returns the oldest and counts the rest as waiting', async () => {
    for (const body of ['one', 'two', 'three']) {
      await bob.client.callTool({name: 'send', arguments: {target: 'alice', body}});
    }
    const first = await alice.client.callTool({name: 'inbox', arguments: {take: true, limit: 2}});
    assert.deepEqual(record_of(first).messages.map((m) => m.body), ['one', 'two']);
    assert.deepEqual(notices(first).slice(1), ['1 message waiting; call inbox to read it']);
    const rest = await alice.client.callTool({name: 'inbox', arguments: {take: true, ack: first.structuredContent.messages.map((m) => m.id)}});
    assert.deepEqual(record_of(rest).messages.map((m) => m.body), ['three']);
    await take_all(alice);
  });

  await check('whoami: the caller and whether it is live', async () => {
    const me = await alice.client.callTool({name: 'whoami', arguments: {}});
    assert.deepEqual(record_of(me), {owl_id: 'alice', is_live: false});
  });

  await check('ring: an owl that is not live gets the message queued, no wait', async () => {
    const rang = record_of(await alice.client.callTool({name: 'ring', arguments: {target: 'bob', body: 'are you there?'}}));
    assert.deepEqual(rang, {target: 'bob', status: 'queued', reply: null});
    await take_all(bob);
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
    // The ring waits on a thread of its own: the same server still answers.
    assert.deepEqual(await alice.client.ping(), {});
    assert.equal(record_of(await alice.client.callTool({name: 'whoami', arguments: {}})).owl_id, 'alice');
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
    const nothing = await stopper.client.callTool({name: 'stop', arguments: {id: 'nobody'}});
    assert.equal(nothing.isError, true, 'a stop of no perch fails, as on the command line');
    assert.match(nothing.content[0].text, /no perch named nobody/);
    const hints = Object.fromEntries(tools.map((tool) => [tool.name, tool.annotations]));
    assert.equal(hints.stop.destructiveHint, true);
    for (const name of ['list', 'whoami', 'doctor']) assert.equal(hints[name].readOnlyHint, true, name);
    for (const name of ['send', 'ring', 'inbox']) assert.deepEqual([hints[name].readOnlyHint, hints[name].destructiveHint], [false, false], name);
    await shut(stopper);
  });

  await check('inbox: a message stored in bytes that are not UTF-8 passes the output schema, marked lossy', async () => {
    const spool = perch_file('bob', 'spool.db');
    const sql = "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', CAST(X'61FF62' AS TEXT), 1);";
    let run = spawnSync('sqlite3', [spool, sql], {encoding: 'utf8'});
    if (run.error) {
      run = spawnSync('python3', ['-c', `import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute(sys.argv[2]); c.commit()`, spool, sql], {encoding: 'utf8'});
    }
    if (run.error) {
      console.log('     (skipped: neither sqlite3 nor python3 can write the spool here)');
      return;
    }
    assert.equal(run.status, 0, run.stderr);
    const taken = await take_all(bob);
    assert.deepEqual(taken.messages.filter((m) => 'lossy' in m).map((m) => [m.body, m.lossy]), [['a\ufffdb', true]]);
  });

  await check('--id on a host without hooks holds the perch live while the server runs', async () => {
    const carol = await connect('carol', ['--id', 'carol']);
    const info = JSON.parse(fs.readFileSync(perch_file('carol', 'info.json'), 'utf8'));
    assert.deepEqual([info.owl_id, info.pid, info.state, info.mode], ['carol', process.pid, 'live', 'mcp']);
    assert.ok(fs.existsSync(perch_file('carol', 'ready')));
    assert.deepEqual(record_of(await carol.client.callTool({name: 'whoami', arguments: {}})), {owl_id: 'carol', is_live: true});
    const listed = record_of(await bob.client.callTool({name: 'list', arguments: {online_only: true}}));
    assert.deepEqual(listed.online.map((e) => e.id), ['carol']);
    await shut(carol);
    assert.ok(!fs.existsSync(perch_file('carol', 'ready')), 'ready is lowered when the server ends');
  });

  await check('without --id the caller is the owl whose live perch records the host process', async () => {
    live_perch('dave', process.pid, 'session-of-dave');
    const server = await connect('dave', [], {OWL: 'someone-else'});
    assert.match(server.client.getInstructions(), /You are the owl "dave"/);
    assert.equal(record_of(await server.client.callTool({name: 'whoami', arguments: {}})).owl_id, 'dave');
    record_of(await bob.client.callTool({name: 'send', arguments: {target: 'dave', body: 'for the session'}}));
    assert.deepEqual((await take_all(server)).messages.map((m) => m.body), ['for the session']);
    await shut(server);
    fs.rmSync(perch_file('dave', 'ready'));
  });

  await check('else the owl the session cache names for CLAUDE_CODE_SESSION_ID', async () => {
    fs.mkdirSync(path.join(home, 'owlery', 'erin'), {recursive: true});
    fs.appendFileSync(path.join(home, 'owlery', '.session-cache'), 'sess-erin\terin\n');
    const server = await connect('erin', [], {CLAUDE_CODE_SESSION_ID: 'sess-erin', OWL: 'someone-else'});
    assert.equal(record_of(await server.client.callTool({name: 'whoami', arguments: {}})).owl_id, 'erin');
    await shut(server);
    const other = await connect('erin-other', [], {CLAUDE_CODE_SESSION_ID: 'sess-unknown', OWL: 'frank'});
    assert.equal(record_of(await other.client.callTool({name: 'whoami', arguments: {}})).owl_id, 'frank', 'else OWL');
    await shut(other);
  });

  await check('a server that finds no home says so in its instructions and in every tool error', async () => {
    // A client's minimal environment: no KIV_HOME, so the server looks in the
    // user's default place (here a user directory of our own), where no owl lives.
    const user = path.join(home, 'user-without-owls');
    const homeless = await connect('homeless', [], {KIV_HOME: undefined, HOME: user, OWL: 'bob'});
    assert.match(homeless.client.getInstructions(), /has no owlery yet.*KIV_HOME/);
    for (const [tool, args] of [['inbox', {}], ['inbox', {take: true}]]) {
      const result = await homeless.client.callTool({name: tool, arguments: args});
      assert.equal(result.isError, true, tool);
      assert.match(result.content[0].text, /no perch named bob \(the owls' home .* has no owlery yet.*KIV_HOME/, tool);
    }
    assert.ok(!fs.existsSync(user), 'looking made no home');
    await shut(homeless);
  });

  await check('inbox with wait_seconds answers once mail comes, and ping meanwhile', async () => {
    const began = Date.now();
    const waiting = bob.client.callTool({name: 'inbox', arguments: {take: true, wait_seconds: 120}}, undefined, {timeout: 240000});
    assert.deepEqual(await bob.client.ping(), {});
    await new Promise((resolve) => setTimeout(resolve, 1000));
    record_of(await alice.client.callTool({name: 'send', arguments: {target: 'bob', body: 'wake up'}}));
    const woke = record_of(await waiting);
    assert.deepEqual(woke.messages.map((m) => m.body), ['wake up']);
    assert.ok(Date.now() - began < 100000, 'answered when the mail came, not when the time was up');
    await bob.client.callTool({name: 'inbox', arguments: {ack: woke.messages.map((m) => m.id)}});
    // Nothing pending: the time runs out, and the answer is empty.
    assert.deepEqual(record_of(await bob.client.callTool({name: 'inbox', arguments: {wait_seconds: 1}})).messages, []);
  });

  await check('a cancelled wait ends, and the server goes on', async () => {
    const controller = new AbortController();
    const waiting = bob.client.callTool({name: 'inbox', arguments: {wait_seconds: 600}}, undefined, {signal: controller.signal, timeout: 240000});
    await new Promise((resolve) => setTimeout(resolve, 300));
    controller.abort('no longer needed');
    await assert.rejects(waiting);
    assert.deepEqual(await bob.client.ping(), {});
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
