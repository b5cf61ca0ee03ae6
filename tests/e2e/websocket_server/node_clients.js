// Checks the client server with Node's ws client (run by run_client.py).
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const PORT = process.env.VESK_PORT;
const CA = fs.readFileSync(process.env.VESK_CA);
const URI = `wss://localhost:${PORT}`;

function open(path = '/', options = {}, protocols = undefined) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(URI + path, protocols, { ca: CA, maxPayload: 0, ...options });
    keepMessages(ws);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
}

// Every message a client receives, in order. One read from the socket can hold several
// messages, and the client emits them all before any awaiting code runs again: a
// listener added per awaited event would miss those after the first.
function keepMessages(ws) {
  ws.received = [];
  ws.onReceived = null;
  ws.on('message', (data, isBinary) => {
    ws.received.push([Buffer.from(data), isBinary]);
    if (ws.onReceived) ws.onReceived();
  });
}

// The next event of the given type: [raw bytes, decoded JSON]; skips the others.
function nextEvent(ws, type, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { ws.onReceived = null; reject(new Error(`no ${type} event`)); }, timeoutMs);
    function take() {
      while (ws.received.length > 0) {
        const [data, isBinary] = ws.received.shift();
        if (!isBinary) { finish(); reject(new Error('events are binary messages')); return; }
        const event = JSON.parse(data.toString('utf8'));
        if (event.Ok && event.Ok.type === type) { finish(); resolve([data, event.Ok]); return; }
      }
    }
    function finish() { clearTimeout(timer); ws.onReceived = null; }
    ws.onReceived = take;
    take();
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code) => resolve(code)));
}

async function served() {
  const ws = await open();
  const version = nextEvent(ws, 'VeskVersion');
  ws.send('{"type":"VeskVersion"}');
  const [, event] = await version;
  if (!event.version) throw new Error('no version');
  ws.close();
  await closed(ws);
}

const checks = {
  async tls13AnyPath() {
    const ws = await open('/some/path?x=1');
    if (ws._socket.getProtocol() !== 'TLSv1.3') throw new Error(ws._socket.getProtocol());
    ws.close();
  },
  async subprotocolAnsweredWithNone() {
    // This client refuses an answer that names no sub-protocol when it asked for one.
    try {
      (await open('/', {}, ['vesk.v1'])).close();
    } catch (error) {
      if (error.message !== 'Server sent no subprotocol') throw error;
      return;
    }
    throw new Error('the server selected a sub-protocol');
  },
  async identicalBytesToTwoClients() {
    const first = await open();
    const second = await open();
    await new Promise((r) => setTimeout(r, 200));
    const a = nextEvent(first, 'VeskVersion');
    const b = nextEvent(second, 'VeskVersion');
    first.send(Buffer.from('{"type":"VeskVersion"}'));  // a binary command counts as text
    const [[bytesA], [bytesB]] = await Promise.all([a, b]);
    if (!bytesA.equals(bytesB)) throw new Error('different bytes');
    first.close();
    second.close();
  },
  async parseErrorsArriveAsLogEvents() {
    const ws = await open();
    ws.send('{"type":');
    for (;;) {
      const [, log] = await nextEvent(ws, 'Log');
      if (log.message.startsWith('Unable to parse command')) break;
    }
    ws.close();
  },
  async eventsSentTogetherArriveOneByOne() {
    // The answers come close together, so the server writes several in one go.
    const ws = await open();
    for (let i = 0; i < 20; i += 1) ws.send('{"type":"VeskVersion"}');
    for (let i = 0; i < 20; i += 1) await nextEvent(ws, 'VeskVersion');
    ws.close();
  },
  async pingIsAnswered() {
    const ws = await open();
    const pong = new Promise((resolve) => ws.once('pong', resolve));
    ws.ping('vesk');
    await pong;
    ws.close();
  },
  async oversizeMessageIsRefused() {
    const ws = await open();
    const code = closed(ws);
    ws.on('error', () => {});
    ws.send(Buffer.alloc(64 * 1024 * 1024 + 1, 120));
    const got = await code;
    if (got !== 1009 && got !== 1006) throw new Error(`close code ${got}`);
  },
  async origins() {
    (await open('/', { origin: 'https://localhost:3000' })).close();
    (await open('/', { origin: 'http://[::1]:8080' })).close();
    try {
      await open('/', { origin: 'https://evil.example' });
    } catch (error) {
      if (error.message !== 'HTTP 403') throw error;
      return;
    }
    throw new Error('a foreign origin was accepted');
  },
};

(async () => {
  let failed = 0;
  for (const [name, check] of Object.entries(checks)) {
    try {
      await check();
      await served();
      console.log(`ok   ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAIL ${name}: ${error && error.stack}`);
    }
  }
  process.exit(failed ? 1 : 0);
})();
