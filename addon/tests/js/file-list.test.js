'use strict';
// A target that takes the drag as a list of files: every file is downloaded into the drag's own
// folder while the target waits, the target copies them, and they are removed afterwards. Over
// one of the product's own windows the list is never downloaded, and so never given.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { loadDropwell, useDropTarget, frame } = require('./support/drop');
const { peersFor } = require('./support/peers');

const dropwell = loadDropwell();
const files = { 0: 'alpha', 1: 'beta beta', 2: 'gamma gamma gamma' };
const options = (port) => ({
  files: [
    { fileName: 'a.txt', fileSize: files[0].length, date: 0 },
    { fileName: 'a.txt', fileSize: files[1].length, date: 0 },
    { fileName: '../readme', fileSize: files[2].length, date: 0 },
  ],
  hostname: '127.0.0.1',
  port,
  cuid: 'abc',
  type: 'file',
});

test('the file list is downloaded into the drag\'s folder, copied by the target and removed', async (t) => {
  const { peers, folder } = await peersFor(t, { files });
  const target = useDropTarget(folder, { windows: [{ parentTitle: 'Downloads' }], onDrop: ['fileDrop'], async: false });
  assert.strictEqual(dropwell.startDrag(options(peers.port), folder), true);
  const report = await target.waitForReport();
  const list = report.fileDrop;
  assert.strictEqual(list.result, '0x00000000');
  assert.strictEqual(list.pFiles, 20);
  assert.deepStrictEqual(list.pt, [300, 300]);
  assert.strictEqual(list.fWide, 0);
  // One folder of the drag's own, a taken name with "1" before its extension, no way out of it.
  const names = list.paths.map((p) => path.basename(p));
  assert.deepStrictEqual(names, ['a.txt', 'a1.txt', 'readme']);
  const dragFolder = path.dirname(list.paths[0]);
  for (const p of list.paths) assert.strictEqual(path.dirname(p), dragFolder);
  assert.match(path.basename(dragFolder), /^dropwell-/);
  assert.strictEqual(list.bytes, 20 + list.paths.reduce((n, p) => n + Buffer.byteLength(p) + 1, 0) + 1);
  // The target copied each file whole while the drop waited for the downloads.
  assert.deepStrictEqual(list.copies.map((c) => [c.copied, c.bytes]), [[true, 5], [true, 9], [true, 17]]);
  assert.strictEqual(fs.readFileSync(path.join(target.saveTo, 'a1.txt'), 'utf8'), files[1]);
  assert.strictEqual(fs.readFileSync(path.join(target.saveTo, 'readme'), 'utf8'), files[2]);
  // Afterwards nothing of the drag is left in the temporary folder.
  for (const p of list.paths) assert.strictEqual(fs.existsSync(p), false, p);
  assert.strictEqual(fs.existsSync(dragFolder), false);
  // Without a drag image the drag runs without one, and says why in the log.
  assert.strictEqual(report.dragImage, null);
  const log = fs.readdirSync(folder).find((f) => /^mirror_\d{8}\.log$/.test(f));
  assert.match(fs.readFileSync(path.join(folder, log), 'latin1'), /ERROR \[\d+:SdkDropSource\.cpp:\d+\] load bitmap error 2 /);
  const gets = (await peers.requests()).filter((r) => r.method === 'GET').map((r) => r.url);
  assert.deepStrictEqual(gets, [0, 1, 2].map((i) => `/pc_file_manager/download?id=abc&pos=${i}`));
  assert.ok(await peers.waitForClientsClosed());
  assert.ok((await peers.events()).endsWith(frame('{"args":[{"id":"abc","state":0}],"event":"drag_transfer_end"}')));
});

test('over a window whose title is one of the product\'s, the list is not downloaded', async (t) => {
  const { peers, folder } = await peersFor(t, { files });
  for (const title of ['Ferrin', '手机屏幕']) {
    const target = useDropTarget(folder, {
      windows: [{ parentTitle: 'Downloads' }, { parentTitle: title, actions: ['fileDrop'] }],
      onDrop: ['fileDrop'],
      async: false,
    });
    assert.strictEqual(dropwell.startDrag(options(peers.port), folder), true);
    const report = await target.waitForReport();
    // Nothing was fetched, so there is no list to give: the target gets no empty files.
    assert.strictEqual(report.fileDrop.result, '0x80004005', title);  // E_FAIL
    assert.deepStrictEqual(report.fileDrop.copies, [], title);
    assert.deepStrictEqual(fs.readdirSync(target.saveTo), [], title);
  }
  assert.deepStrictEqual(await peers.requests(), []);
  assert.ok(await peers.waitForClientsClosed());
  assert.strictEqual(await peers.events(), '');
});

test('a target that asked for virtual files first downloads nothing as a list', async (t) => {
  const { peers, folder } = await peersFor(t, { files });
  const target = useDropTarget(folder, {
    windows: [{ parentTitle: 'Downloads' }], onDrop: ['fileGroupDescriptorW', 'fileDrop'], async: false,
  });
  assert.strictEqual(dropwell.startDrag(options(peers.port), folder), true);
  const report = await target.waitForReport();
  assert.strictEqual(report.fileGroupDescriptorW, '0x00000000');
  assert.strictEqual(report.fileDrop.result, '0x80004005');  // E_FAIL: no list of empty files
  assert.deepStrictEqual(report.fileDrop.copies, []);
  assert.deepStrictEqual(await peers.requests(), []);
});
