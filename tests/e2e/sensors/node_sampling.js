// A Node ws client samples two simulated Qo sensors through the real service (run by
// node_sampling.py, which checks what it printed against the simulators). It lists the
// sensors, starts both, takes text and binary sample events for a few seconds, stops
// them and prints every sample it received, per stream, and the messages of the Warn
// records it was sent, as one JSON line.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const URI = `wss://localhost:${process.env.VESK_PORT}`;
const CA = fs.readFileSync(process.env.VESK_CA);
const SERIALS = JSON.parse(process.env.VESK_SERIALS);
const SECONDS = Number(process.env.VESK_SECONDS);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// (serial, channel, samples) of a binary sample frame.
function binaryFrame(raw) {
  const s = raw.readUInt16LE(1);
  const serial = raw.subarray(3, 3 + s).toString('utf8');
  const d = raw.readUInt16LE(3 + s);
  let at = 5 + s + d;
  const channel = raw[at];
  const n = raw.readUInt32LE(at + 1);
  at += 5;
  at += at % 2;
  if (raw.length !== at + n) throw new Error(`frame of ${raw.length} bytes, ${n} sample bytes at ${at}`);
  const samples = [];
  for (let i = 0; i < n; i += 2) samples.push(raw.readUInt16LE(at + i));
  return [serial, channel, samples];
}

async function main() {
  const ws = new WebSocket(URI, { ca: CA, maxPayload: 0 });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const streams = {};
  const warnings = [];
  const add = (serial, channel, values) => {
    const key = `${serial}/${channel}`;
    (streams[key] = streams[key] || []).push(...values);
  };
  let listed = [];
  let started = false;
  let lastSampleAt = 0;
  ws.on('message', (data, isBinary) => {
    if (!isBinary) throw new Error('events are binary messages');
    if (data[0] === 1) {
      const [serial, channel, values] = binaryFrame(data);
      add(serial, channel, values);
      lastSampleAt = Date.now();
      return;
    }
    const event = JSON.parse(data.toString('utf8')).Ok || {};
    if (event.type === 'DevicesInfo') listed = event.device_instance_id;
    if (event.type === 'StartTimeOffsets') started = true;
    if (event.type === 'Log' && event.level === 'WARN') warnings.push(event.message);
    if (event.type === 'TimeSeriesData') {
      for (const block of event.samples) {
        const text = Buffer.from(block.values).toString('utf8');
        add(event.serial_number, block.channel, text.split(',').filter((w) => w.trim()).map(Number));
      }
      lastSampleAt = Date.now();
    }
  });

  for (let tries = 0; listed.length < SERIALS.length; ++tries) {
    if (tries > 100) throw new Error(`sensors listed: ${listed}`);
    ws.send('{"type":"DevicesInfo"}');
    await sleep(200);
  }
  const sensors = SERIALS.map((serial) => ({ serial_number: serial, sample_period_us: 10000 }));
  ws.send(JSON.stringify({ type: 'StartSampling', sensors }));
  for (let waited = 0; !started; waited += 100) {
    if (waited > 20000) throw new Error('no StartTimeOffsets');
    await sleep(100);
  }
  await sleep(SECONDS * 1000);
  ws.send('{"type":"StopSampling"}');
  // The samples still on their way arrive; then the streams fall silent.
  do { await sleep(1500); } while (Date.now() - lastSampleAt < 1500);
  ws.close();
  await new Promise((resolve) => ws.once('close', resolve));
  console.log(JSON.stringify({ streams, warnings }));
}

main().catch((error) => { console.error(`FAIL ${error.stack || error}`); process.exit(1); });
