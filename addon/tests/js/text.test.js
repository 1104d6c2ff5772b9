'use strict';
// A text drag offers the text as CF_UNICODETEXT: UTF-16 with its terminating NUL.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { loadDropwell, tempFolder, useDropTarget } = require('./support/drop');

const dropwell = loadDropwell();

test('a text drag hands the target the text as UTF-16 with its NUL', async (t) => {
  const folder = tempFolder();
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  process.env.XDG_RUNTIME_DIR = folder;  // no front end listens: the drag goes on without events
  for (const text of ['Grüße, 你好 👋', '']) {
    const target = useDropTarget(folder, {
      windows: [{ parentTitle: 'Notes', actions: ['formats'] }], onDrop: ['text', 'virtualFiles'],
    });
    assert.strictEqual(dropwell.startDragText(text, folder), true);
    const report = await target.waitForReport();
    assert.strictEqual(report.result, '0x00040100');
    assert.deepStrictEqual(report.formats.map((f) => f.format), ['CF_UNICODETEXT']);
    assert.strictEqual(report.textResult, '0x00000000');
    assert.strictEqual(report.text, text);
    assert.strictEqual(report.textBytes, Buffer.byteLength(text, 'utf16le') + 2);
    assert.strictEqual(report.asyncStarted, false);  // a text drag is never asynchronous
    assert.strictEqual(report.descriptorResult, '0x80040064');  // and offers no files
    // The drop source of a text drag watches no window.
    assert.strictEqual(report.entered[0].result, '0x00000001');
    assert.strictEqual(report.dragImage, null);
  }
});
