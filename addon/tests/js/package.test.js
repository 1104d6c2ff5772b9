'use strict';
// The package is what the product client installs: the build's addon folder copied elsewhere
// must load on its own, with nothing looked for in the build tree.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempFolder } = require('./support/drop');

// The package's files: the module, the libraries beside it, package.json.
function packageFiles(folder) {
  return fs.readdirSync(folder).filter((name) => {
    if (!fs.statSync(path.join(folder, name)).isFile()) return false;
    return name === 'package.json' || name.endsWith('.node') || /\.so(\.\d+)*$/.test(name);
  });
}

test('a copy of the package in another folder loads with nothing from the build tree', (t) => {
  const built = process.env.DROPWELL_PACKAGE;
  assert.ok(built, 'DROPWELL_PACKAGE names the built package folder');
  const root = tempFolder('dropwell-package-');
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const copy = path.join(root, 'node_modules', 'dropwell');
  fs.mkdirSync(copy, { recursive: true });
  for (const name of packageFiles(built)) fs.copyFileSync(path.join(built, name), path.join(copy, name));

  // A fresh node loads the copy and tells which files of ours it mapped.
  const script = `
    const fs = require('node:fs');
    const dropwell = require(${JSON.stringify(copy)});
    if (dropwell.cancel() !== true) throw new Error('cancel did not answer true');
    const mapped = new Set();
    for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')) {
      const at = line.indexOf('/');
      if (at >= 0) mapped.add(line.slice(at));
    }
    process.stdout.write(JSON.stringify([...mapped]));
  `;
  const env = { ...process.env };
  delete env.DROPWELL_PACKAGE;
  const mapped = JSON.parse(execFileSync(process.execPath, ['-e', script], { cwd: root, env }).toString());
  const buildTree = path.dirname(path.dirname(built));
  const ours = mapped.filter((p) => path.basename(p) === 'dropwell.node' || path.basename(p).startsWith('libharbo'));
  assert.ok(ours.some((p) => path.basename(p) === 'dropwell.node'), JSON.stringify(ours));
  for (const p of ours) assert.ok(p.startsWith(copy + path.sep), `${p} is not the copy's`);
  for (const p of mapped) assert.ok(!p.startsWith(buildTree + path.sep), `${p} came from the build tree`);
});
