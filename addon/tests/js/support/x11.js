'use strict';
// A real X11 desktop for the Node tests: an X server of the test's own (Xvfb on the first free
// display number), GTK drop targets (tests/x11/drop_target.py) and the pointer driven through
// XTEST (xdotool). A drag blocks the test's own thread, so the hand that moves the pointer during
// it runs on a worker thread. Everything started is stopped, by its pid, when the test ends.
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const dropTargetScript = path.join(__dirname, '..', '..', 'x11', 'drop_target.py');

// The environment of the programs started here: the sanitizer runtime that a sanitizer build
// preloads into node is not theirs.
function childEnv(extra) {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
}

function readReport(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return { windows: {} };
  }
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Waits (bounded) until check holds for the target's report.
function waitForReportSync(file, check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (check(readReport(file))) return true;
    sleepSync(20);
  }
  return check(readReport(file));
}

function xdotool(display, args) {
  execFileSync('/usr/bin/xdotool', args, { env: childEnv({ DISPLAY: display }), timeout: 10000, stdio: 'ignore' });
}

// Ends a child process: SIGTERM, then SIGKILL after 5 s.
function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// Resolves with the first line the stream gives; rejects when the stream ends without one, or
// none came within the bound (far beyond a start on a busy machine).
function firstLine(stream, what, ms = 60000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms (${text})`)), ms);
    stream.on('data', (d) => {
      text += d.toString();
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, nl));
      }
    });
    stream.on('end', () => {
      clearTimeout(timer);
      reject(new Error(`${what}: ended without a line (${text})`));
    });
  });
}

if (isMainThread) {
  // Starts Xvfb for the test; resolves with its display (":N").
  async function startXvfb(t) {
    const xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1024x768x24'], {
      env: childEnv({}),
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let err = '';
    xvfb.stderr.on('data', (d) => (err += d));
    t.after(() => stop(xvfb));
    const number = await firstLine(xvfb.stdio[3], 'Xvfb').catch((e) => {
      throw new Error(`${e.message}: ${err}`);
    });
    return `:${number}`;
  }

  // Starts the GTK windows ({title, x, y, width, height, mode}) and waits until they are shown.
  async function startTarget(t, display, windows, folder) {
    const saveTo = path.join(folder, 'target-saved');
    const report = path.join(folder, 'target-report.json');
    fs.mkdirSync(saveTo, { recursive: true });
    const target = spawn('/usr/bin/python3', [dropTargetScript, '--windows', JSON.stringify(windows), '--save-to', saveTo,
      '--report', report], {
      env: childEnv({ DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let err = '';
    target.stderr.on('data', (d) => (err += d));
    t.after(() => stop(target));
    const line = await firstLine(target.stdout, 'the drop target');
    if (line !== 'ready') throw new Error(`the drop target did not come up: ${line} ${err}`);
    return {
      saveTo,
      report: () => readReport(report),
      window: (title) => readReport(report).windows[title] || {},
      output: () => err,
      reportFile: report,
    };
  }

  // The hand on the mouse during a drag, on a worker thread: steps of
  //   { move: window }            moves onto the window and waits until it saw the drag there
  //   { moveTo: [x, y] }
  //   { key: 'Escape' } / { up: true }
  //   { waitLeaves: title }       waits until the window heard the drag leave
  // It ends with the button up (and Esc first when a step failed), so a drag always ends.
  // Resolves with the failed step's text, or null.
  function hand(display, target, steps) {
    const worker = new Worker(__filename, { workerData: { display, report: target.reportFile, steps } });
    return new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
  }

  // Moves the pointer and presses the button (before a drag starts).
  function press(display, x, y) {
    xdotool(display, ['mousemove', String(x), String(y), 'mousedown', '1']);
  }

  module.exports = { startXvfb, startTarget, hand, press };
} else {
  const { display, report, steps } = workerData;
  const motions = (title) => (readReport(report).windows[title] || {}).motions || 0;
  let failed = null;
  try {
    for (const step of steps) {
      if (step.move) {
        const w = step.move;
        const before = motions(w.title);
        for (let i = 1; i <= 4; i++) {
          xdotool(display, ['mousemove', String(w.x + w.width / 2 - 40 + 10 * i), String(w.y + w.height / 2)]);
        }
        if (!waitForReportSync(report, () => motions(w.title) > before)) throw new Error(`${w.title} never saw the drag`);
      } else if (step.moveTo) {
        xdotool(display, ['mousemove', String(step.moveTo[0]), String(step.moveTo[1])]);
      } else if (step.key) {
        xdotool(display, ['key', step.key]);
      } else if (step.waitLeaves) {
        const ok = waitForReportSync(report, (r) => ((r.windows[step.waitLeaves] || {}).leaves || 0) > 0);
        if (!ok) throw new Error(`${step.waitLeaves} never heard the drag leave`);
      }
    }
  } catch (e) {
    failed = String(e.message || e);
    try {
      xdotool(display, ['key', 'Escape']);
    } catch {
      // the button still goes up below
    }
  }
  xdotool(display, ['mouseup', '1']);
  parentPort.postMessage(failed);
}
