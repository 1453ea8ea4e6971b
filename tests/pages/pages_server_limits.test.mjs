// `vostrel-devtool serve-pages` at the edge of its resources: out of descriptors it turns new
// connections away with 503 and serves again once descriptors are free (no busy loop on a queue it
// cannot take); when no worker thread can start, the connection gets 503 and the server lives on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';

const devtool = process.env.VOSTREL_DEVTOOL;

// The server under `prlimit` with the given limits; resolves once it names its port.
function startLimited(limits) {
  const server = spawn('prlimit', [...limits, '--', devtool, 'serve-pages', '--port', '0', '--store', 'fixture'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  const port = new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const m = /serving http:\/\/vostr\.localhost:(\d+)\//.exec(text);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Error(`serve-pages ended with ${code}`)));
  });
  return { server, port, exited };
}

// One request; the answer's status line, or '' when the server closed without one.
function statusOf(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () =>
      socket.end(`GET /wizard.html HTTP/1.1\r\nHost: vostr.localhost:${port}\r\n\r\n`));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => resolve(Buffer.concat(chunks).toString('latin1').split('\r\n')[0]));
    socket.on('error', reject);
  });
}

// A connection that sends nothing: the server keeps a descriptor (and a worker) for it.
function idle(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.on('error', reject);
  });
}

// Asks until the answer is `want`; each answer is the signal for the next try.
async function until(port, want, tries = 200) {
  let last = '';
  for (let i = 0; i < tries; i++) {
    last = await statusOf(port);
    if (last === want) return last;
  }
  return last;
}

// CPU time (user + system, clock ticks) the process has used so far.
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

test('out of descriptors, new connections get 503 and service comes back', async () => {
  const { server, port: portPromise, exited } = startLimited(['--nofile=32']);
  const port = await portPromise;
  assert.equal(await statusOf(port), 'HTTP/1.1 200 OK');
  const held = [];
  try {
    // More idle connections than the server has descriptors: the later ones are turned away.
    for (let i = 0; i < 40; i++) held.push(await idle(port));
    const before = cpuTicks(server.pid);
    const busy = [];
    for (let i = 0; i < 20; i++) busy.push(await statusOf(port));
    assert.deepEqual(new Set(busy), new Set(['HTTP/1.1 503 Service Unavailable']));
    // Twenty refusals cost next to no processor time: nothing spins on the full queue.
    assert.ok(cpuTicks(server.pid) - before < 50, `the server used ${cpuTicks(server.pid) - before} ticks`);
  } finally {
    for (const socket of held) socket.destroy();
  }
  assert.equal(await until(port, 'HTTP/1.1 200 OK'), 'HTTP/1.1 200 OK');
  server.kill('SIGTERM');
  assert.deepEqual(await exited, { code: null, signal: 'SIGTERM' });
});

test('when no worker thread can start, the connection gets 503 and the server lives on', async () => {
  // The address space of a started server plus room for about one worker stack.
  const probe = startLimited([]);
  await probe.port;
  const size = /VmSize:\s+(\d+) kB/.exec(readFileSync(`/proc/${probe.server.pid}/status`, 'utf8'))[1];
  probe.server.kill('SIGTERM');
  await probe.exited;
  const limit = (Number(size) + 12 * 1024) * 1024;

  const { server, port: portPromise, exited } = startLimited([`--as=${limit}`]);
  const port = await portPromise;
  const held = [];
  try {
    const answers = [];
    // Idle connections take the workers there is room for; the next request finds none.
    for (let i = 0; i < 8; i++) held.push(await idle(port));
    for (let i = 0; i < 3; i++) answers.push(await statusOf(port));
    assert.deepEqual(new Set(answers), new Set(['HTTP/1.1 503 Service Unavailable']));
  } finally {
    for (const socket of held) socket.destroy();
  }
  assert.equal(await until(port, 'HTTP/1.1 200 OK'), 'HTTP/1.1 200 OK');
  server.kill('SIGTERM');
  assert.deepEqual(await exited, { code: null, signal: 'SIGTERM' }, 'the server ended on its own');
});
