'use strict';
// The add-on's peers for the Node tests: the phone's HTTPS file server (certificate made here) and
// the front end's event pipe (a Unix socket server). Both run on a worker thread, because a drag
// blocks the test's own thread while the target downloads; the test talks to them by messages.
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

if (isMainThread) {
  // Starts the peers. files: { position: content }; stall: { position: bytes sent before the
  // answer stops }, for the first request of that position only. The front end listens where the add-on finds "\\.\pipe\harbo_win_renderer":
  // <XDG_RUNTIME_DIR>/harbo/pipe/harbo_win_renderer, with XDG_RUNTIME_DIR set to a new folder.
  async function startPeers({ files = {}, stall = {} } = {}) {
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwell-run-'));
    process.env.XDG_RUNTIME_DIR = runtime;
    const socket = path.join(runtime, 'harbo', 'pipe', 'harbo_win_renderer');
    const worker = new Worker(__filename, { workerData: { files, stall, socket } });
    let nextId = 0;
    const waiting = new Map();
    worker.on('message', (m) => {
      const w = waiting.get(m.id);
      if (!w) return;
      waiting.delete(m.id);
      if (m.error) w.reject(new Error(m.error));
      else w.resolve(m.value);
    });
    const ask = (op, arg) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        waiting.set(id, { resolve, reject });
        worker.postMessage({ id, op, arg });
      });
    const { port, pin } = await ask('ready');
    return {
      port,
      pin, // the certificate's key as libcurl pins it: "sha256//<base64>"
      runtime,
      // Everything the front end received so far.
      events: () => ask('events'),
      // Waits (bounded) until the front end received text.
      waitForEvents: (text, ms = 30000) => ask('waitForEvents', { text, ms }),
      requests: () => ask('requests'),
      // Waits (bounded) until a stalled answer holds its connection.
      waitForStall: (ms = 30000) => ask('waitForStall', { ms }),
      releaseStalled: () => ask('releaseStalled'),
      // Waits (bounded) until every pipe client has closed its end.
      waitForClientsClosed: (ms = 30000) => ask('waitForClientsClosed', { ms }),
      async close() {
        await ask('close');
        await worker.terminate();
        fs.rmSync(runtime, { recursive: true, force: true });
      },
    };
  }
  // The peers and a folder for one test, both gone when the test ends.
  async function peersFor(t, options) {
    const peers = await startPeers(options);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwell-test-'));
    t.after(async () => {
      await peers.close();
      fs.rmSync(folder, { recursive: true, force: true });
    });
    return { peers, folder };
  }
  module.exports = { startPeers, peersFor };
} else {
  const https = require('node:https');
  const net = require('node:net');
  const { files, stall, socket } = workerData;

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwell-cert-'));
  const keyFile = path.join(dir, 'key.pem');
  const certFile = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', '/CN=phone', '-days', '1', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
  const key = fs.readFileSync(keyFile);
  const cert = fs.readFileSync(certFile);
  fs.rmSync(dir, { recursive: true, force: true });
  const spki = crypto.createPublicKey(cert).export({ type: 'spki', format: 'der' });
  const pin = 'sha256//' + crypto.createHash('sha256').update(spki).digest('base64');

  const requests = [];
  let received = '';
  let clientsOpen = 0;
  const stalled = new Set();
  const waiters = [];
  const changed = () => {
    for (const w of waiters.splice(0)) w();
  };
  // Resolves once test() holds, or with false after ms.
  const until = (test, ms) =>
    new Promise((resolve) => {
      const deadline = Date.now() + ms;
      const check = () => {
        if (test()) return resolve(true);
        if (Date.now() >= deadline) return resolve(false);
        waiters.push(check);
        setTimeout(changed, Math.min(200, Math.max(1, deadline - Date.now())));
      };
      check();
    });

  const phone = https.createServer({ key, cert }, (req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body, contentType: req.headers['content-type'] || '' });
      changed();
      const info = req.url.startsWith('/pc_file_manager/download_info?id=');
      const m = /^\/pc_file_manager\/download\?id=[^&]*&pos=(\d+)$/.exec(req.url);
      if (info && req.method === 'POST') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end('{}');
      }
      if (!m || files[m[1]] === undefined) {
        res.writeHead(404);
        return res.end('not found');
      }
      const content = Buffer.from(files[m[1]]);
      res.writeHead(200, { 'Content-Length': content.length });
      if (stall[m[1]] !== undefined) {
        // Part of the file, then nothing until released: a phone that stops sending.
        res.write(content.subarray(0, stall[m[1]]));
        delete stall[m[1]];
        stalled.add(res);
        changed();
        res.on('close', () => stalled.delete(res));
        return;
      }
      res.end(content);
    });
  });

  fs.mkdirSync(path.dirname(socket), { recursive: true, mode: 0o700 });
  const frontEnd = net.createServer((c) => {
    clientsOpen++;
    changed();
    c.on('data', (d) => {
      received += d.toString('utf8');
      changed();
    });
    c.on('close', () => {
      clientsOpen--;
      changed();
    });
    c.on('error', () => {});
  });

  const ready = Promise.all([
    new Promise((r) => phone.listen(0, '127.0.0.1', r)),
    new Promise((r) => frontEnd.listen(socket, r)),
  ]);

  const ops = {
    ready: async () => {
      await ready;
      return { port: phone.address().port, pin };
    },
    events: async () => received,
    waitForEvents: async ({ text, ms }) => {
      await until(() => received.includes(text), ms);
      return received;
    },
    requests: async () => requests,
    waitForStall: ({ ms }) => until(() => stalled.size > 0, ms),
    releaseStalled: async () => {
      for (const res of stalled) res.destroy();
      return true;
    },
    waitForClientsClosed: ({ ms }) => until(() => clientsOpen === 0, ms),
    close: async () => {
      for (const res of stalled) res.destroy();
      phone.closeAllConnections();
      await Promise.all([new Promise((r) => phone.close(r)), new Promise((r) => frontEnd.close(r))]);
      return true;
    },
  };
  parentPort.on('message', async ({ id, op, arg }) => {
    try {
      parentPort.postMessage({ id, value: await ops[op](arg) });
    } catch (e) {
      parentPort.postMessage({ id, error: String(e && e.stack ? e.stack : e) });
    }
  });
}
