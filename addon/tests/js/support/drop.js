'use strict';
// The built module and the scripted drop target of the simulated desktop.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');

// The package folder the build made (package.json beside dropwell.node).
function loadDropwell() {
  const pkg = process.env.DROPWELL_PACKAGE;
  if (!pkg) throw new Error('DROPWELL_PACKAGE names the built package folder (build/<flavour>/addon)');
  return require(pkg);
}

// A folder for one test, removed by the caller.
function tempFolder(prefix = 'dropwell-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Scripts the drop target of the next drags: the windows the pointer enters, what the target
// takes at the drop, where it saves what it read and writes its report.
function useDropTarget(folder, script) {
  const saveTo = path.join(folder, 'saved');
  fs.mkdirSync(saveTo, { recursive: true });
  const report = path.join(folder, `report-${Date.now()}-${Math.random().toString(16).slice(2)}.json`);
  const file = path.join(folder, 'drop-target.json');
  fs.writeFileSync(file, JSON.stringify({ saveTo, report, ...script }));
  process.env.HARBO_DROP_TARGET = file;
  return {
    saveTo,
    report,
    // The target's report, once the drag (and the target's operation) is over; bounded wait.
    async waitForReport(ms = 60000) {
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        if (fs.existsSync(report)) return JSON.parse(fs.readFileSync(report, 'utf8'));
        await sleep(50);
      }
      throw new Error(`no drop target report within ${ms} ms`);
    },
  };
}

// The framed event the front end receives: "<byte length>#<json>".
function frame(json) {
  return `${Buffer.byteLength(json)}#${json}`;
}

module.exports = { loadDropwell, tempFolder, useDropTarget, frame };
