'use strict';
// Drags from the module on a real X11 display (an Xvfb of the test's own) onto a GTK 3 window,
// with the pointer driven through XTEST, as the front end runs them on a Linux desktop: no
// HARBO_DROP_TARGET, the display named by DISPLAY.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { loadDropwell, frame } = require('./support/drop');
const { peersFor } = require('./support/peers');
const { startXvfb, startTarget, hand, press } = require('./support/x11');

const dropwell = loadDropwell();
const downloads = { title: 'Downloads', x: 500, y: 100, width: 300, height: 300, mode: 'files' };
const end = (state) => frame(`{"args":[{"id":"x-1","state":${state}}],"event":"drag_transfer_end"}`);

// The X11 desktop is the one a drag runs on when no drop target is scripted.
async function onDisplay(t, windows, peerOptions) {
  const { peers, folder } = await peersFor(t, peerOptions);
  const display = await startXvfb(t);
  const target = await startTarget(t, display, windows, folder);
  const saved = { display: process.env.DISPLAY, script: process.env.HARBO_DROP_TARGET };
  process.env.DISPLAY = display;
  delete process.env.HARBO_DROP_TARGET;
  t.after(() => {
    for (const [name, value] of [['DISPLAY', saved.display], ['HARBO_DROP_TARGET', saved.script]]) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  });
  return { peers, folder, display, target };
}

// First in this file: the first drag of the process sets the log up in its folder.
test('without a display the drag fails, and the front end hears it', async (t) => {
  const { peers, folder } = await peersFor(t);
  const saved = { display: process.env.DISPLAY, script: process.env.HARBO_DROP_TARGET };
  delete process.env.DISPLAY;
  delete process.env.HARBO_DROP_TARGET;
  t.after(() => {
    if (saved.display !== undefined) process.env.DISPLAY = saved.display;
    if (saved.script !== undefined) process.env.HARBO_DROP_TARGET = saved.script;
  });
  const drag = { files: [{ fileName: 'a.txt', fileSize: 1, date: 0 }], hostname: '127.0.0.1', port: peers.port, cuid: 'x-1' };
  assert.strictEqual(dropwell.startDrag(drag, folder), true);  // failures never reach JavaScript
  assert.ok(await peers.waitForClientsClosed());
  assert.strictEqual(await peers.events(), end(-2));
  assert.deepStrictEqual(await peers.requests(), []);
  const log = fs.readdirSync(folder).find((f) => /^mirror_\d{8}\.log$/.test(f));
  assert.match(fs.readFileSync(path.join(folder, log), 'utf8'),
    /ERROR \[\d+:DragFlow\.cpp:\d+\] DoDragDrop failed 0x80004005: no desktop to drag on: DISPLAY is not set /);
});

test('two phone files dragged onto a GTK window arrive whole in its folder', async (t) => {
  const files = { 0: 'p'.repeat(200000), 1: 'notes of the phone' };
  const { peers, folder, display, target } = await onDisplay(t, [downloads], { files });
  press(display, 100, 600);
  const done = hand(display, target, [{ move: downloads }]);
  const returned = dropwell.startDrag({
    files: [{ fileName: '照片 1.jpg', fileSize: files[0].length, date: 0 },
      { fileName: 'ไทย.txt', fileSize: files[1].length, date: 0 }],
    hostname: '127.0.0.1',
    port: peers.port,
    cuid: 'x-1',
    type: 'photo',
  }, folder);
  assert.strictEqual(await done, null, `${JSON.stringify(target.report())} ${target.output()}`);
  assert.strictEqual(returned, true);  // at the drop: the target takes the files afterwards
  assert.ok(await peers.waitForClientsClosed(60000));
  const got = target.window('Downloads');
  assert.deepStrictEqual(got.offered, ['text/uri-list']);
  assert.strictEqual(got.received.length, 1, target.output());
  assert.strictEqual(got.received[0].type, 'text/uri-list');
  assert.deepStrictEqual(got.received[0].copied, [{ name: '照片 1.jpg', bytes: 200000 }, { name: 'ไทย.txt', bytes: 18 }]);
  assert.strictEqual(fs.readFileSync(path.join(target.saveTo, '照片 1.jpg'), 'utf8'), files[0]);
  assert.strictEqual(fs.readFileSync(path.join(target.saveTo, 'ไทย.txt'), 'utf8'), files[1]);
  // The front end heard the transfer start and end; a file list reports no progress.
  const start = frame('{"args":[{"fileCount":2,"firstFileName":"54Wn54mHIDEuanBn","id":"x-1","total":200018,'
    + '"type":"photo"}],"event":"drag_transfer_start"}');
  assert.strictEqual(await peers.events(), start + end(0));
});

test('Esc cancels the drag: nothing is dropped or fetched', async (t) => {
  const { peers, folder, display, target } = await onDisplay(t, [downloads], { files: { 0: 'x' } });
  press(display, 100, 600);
  const done = hand(display, target, [{ move: downloads }, { key: 'Escape' }, { waitLeaves: 'Downloads' }]);
  const drag = { files: [{ fileName: 'a.txt', fileSize: 1, date: 0 }], hostname: '127.0.0.1', port: peers.port, cuid: 'x-1' };
  assert.strictEqual(dropwell.startDrag(drag, folder), true);
  assert.strictEqual(await done, null, `${JSON.stringify(target.report())} ${target.output()}`);
  assert.strictEqual(target.window('Downloads').drops, 0);
  assert.deepStrictEqual(fs.readdirSync(target.saveTo), []);
  assert.ok(await peers.waitForClientsClosed());
  assert.deepStrictEqual(await peers.requests(), []);
  assert.strictEqual(await peers.events(), '');
});

test('a text drag arrives as text', async (t) => {
  const notes = { ...downloads, title: 'Notes', mode: 'text' };
  const { folder, display, target } = await onDisplay(t, [notes]);
  const text = 'Grüße, 你好 👋';
  press(display, 100, 600);
  const done = hand(display, target, [{ move: notes }]);
  assert.strictEqual(dropwell.startDragText(text, folder), true);
  assert.strictEqual(await done, null, `${JSON.stringify(target.report())} ${target.output()}`);
  const got = target.window('Notes');
  assert.deepStrictEqual(got.received.map((r) => [r.type, r.text]), [['text/plain;charset=utf-8', text]]);
});
