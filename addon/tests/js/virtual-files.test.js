'use strict';
// A drag of the phone's files as virtual files: the simulated file manager takes them after the
// drop and reads both streams on its own threads, each downloaded from the phone when first read.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { loadDropwell, useDropTarget, frame } = require('./support/drop');
const { peersFor } = require('./support/peers');

const dropwell = loadDropwell();

// A 24-bit Windows bitmap of w x h pixels.
function bitmap(w, h) {
  const row = Math.ceil((w * 3) / 4) * 4;
  const b = Buffer.alloc(54 + row * h);
  b.write('BM', 0, 'latin1');
  b.writeUInt32LE(b.length, 2);
  b.writeUInt32LE(54, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(w, 18);
  b.writeInt32LE(h, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(24, 28);
  return b;
}

const start = (total, firstFileName, fileCount = 2) =>
  frame(JSON.stringify({ args: [{ fileCount, firstFileName: Buffer.from(firstFileName).toString('base64'), id: 'abc', total, type: 'photo' }], event: 'drag_transfer_start' }));
const end = (state) => frame(`{"args":[{"id":"abc","state":${state}}],"event":"drag_transfer_end"}`);

test('two virtual files are read from the phone after the drop, with the transfer on the pipe', async (t) => {
  const files = { 0: 'first file', 1: 'the second file, a little longer' };
  const { peers, folder } = await peersFor(t, { files });
  const logDir = path.join(folder, 'logs');
  fs.mkdirSync(logDir);
  const target = useDropTarget(folder, {
    windows: [{ parentTitle: 'Ferrin', actions: ['formats'] }, { parentTitle: 'Downloads' }],
    onDrop: ['virtualFiles'],
    async: true,
    readers: 2,
  });
  // The drag image comes from the temporary folder and is deleted once loaded.
  const image = path.join(os.tmpdir(), `dropwell-image-${process.pid}.bmp`);
  fs.writeFileSync(image, bitmap(4, 3));
  const total = files[0].length + files[1].length;
  const returned = dropwell.startDrag({
    files: [
      { fileName: 'ไทย.txt', fileSize: files[0].length, date: 0 },
      { fileName: 'b.txt', fileSize: files[1].length, date: 1700000000123 },
    ],
    dragImage: image,
    tempRoot: folder,
    hostname: '127.0.0.1',
    port: peers.port,
    postBody: '{"device":"phone"}',
    cuid: 'abc',
    type: 'photo',
  }, logDir);
  assert.strictEqual(returned, true);
  assert.strictEqual(fs.existsSync(image), false);

  const report = await target.waitForReport();
  assert.strictEqual(report.result, '0x00040100');  // DRAGDROP_S_DROP
  assert.strictEqual(report.effect, 1);  // DROPEFFECT_COPY
  assert.strictEqual(report.asyncStarted, true);
  assert.strictEqual(report.endOperation, '0x00000000');
  assert.deepStrictEqual(report.entered.map((e) => e.parentTitle), ['Ferrin', 'Downloads']);
  assert.deepStrictEqual(report.formats.map((f) => [f.format, f.lindex, f.tymed]), [
    ['FileGroupDescriptor', -1, 1], ['FileGroupDescriptorW', -1, 1], ['FileContents', 0, 4], ['FileContents', 1, 4],
    ['CF_HDROP', -1, 1]]);
  assert.deepStrictEqual(report.dragImage, { width: 90, height: 90, offset: [35, 60], colorKey: 4294967295 });
  // The ANSI descriptors (what this target reads) have what the code page has: the rest is "?".
  assert.deepStrictEqual(report.descriptors.map((d) => [d.name, d.size, d.flags]), [
    ['???.txt', files[0].length, 0x68], ['b.txt', files[1].length, 0x68]]);
  assert.strictEqual(report.descriptors[0].writeTime, 116444736000000000);
  assert.strictEqual(report.descriptorBytes, 4 + 2 * 332);
  for (const f of report.files) {
    assert.strictEqual(f.result, '0x00000001');  // S_FALSE: read to the end
    assert.strictEqual(f.onDragThread, false);
  }
  assert.strictEqual(fs.readFileSync(path.join(target.saveTo, '???.txt'), 'utf8'), files[0]);
  assert.strictEqual(fs.readFileSync(path.join(target.saveTo, 'b.txt'), 'utf8'), files[1]);

  // The phone was told once, then asked for each file.
  const requests = await peers.requests();
  assert.deepStrictEqual(requests.map((r) => `${r.method} ${r.url}`).sort(), [
    'GET /pc_file_manager/download?id=abc&pos=0',
    'GET /pc_file_manager/download?id=abc&pos=1',
    'POST /pc_file_manager/download_info?id=abc']);
  const post = requests.find((r) => r.method === 'POST');
  assert.strictEqual(post.body, '{"device":"phone"}');
  assert.strictEqual(post.contentType, 'application/json;charset=UTF-8');

  // The front end heard the start (the first name in UTF-8), progress up to the total, the end.
  assert.ok(await peers.waitForClientsClosed());
  const events = await peers.events();
  assert.ok(events.startsWith(start(total, 'ไทย.txt')), events);
  assert.ok(events.includes(`"current":${total},"id":"abc","total":${total}}],"event":"drag_transfer_progress"`), events);
  assert.ok(events.endsWith(end(0)), events);

  // The log went to the folder the front end named.
  const logs = fs.readdirSync(logDir);
  assert.strictEqual(logs.length, 1);
  assert.match(logs[0], /^mirror_\d{8}\.log$/);
  assert.match(fs.readFileSync(path.join(logDir, logs[0]), 'latin1'), /INFO \[\d+:SdkDataObject\.cpp:\d+\] Drag files count is: 2 /);
});

test('a pinned key lets only the phone with that key serve the drag', async (t) => {
  const files = { 0: 'pinned' };
  const { peers, folder } = await peersFor(t, { files });
  for (const [pin, expected] of [[peers.pin, 'pinned'], ['sha256//' + Buffer.alloc(32, 7).toString('base64'), null]]) {
    const target = useDropTarget(folder, { windows: [{ parentTitle: 'Desktop' }], onDrop: ['virtualFiles'] });
    fs.rmSync(target.saveTo, { recursive: true, force: true });
    fs.mkdirSync(target.saveTo);
    assert.strictEqual(dropwell.startDrag({
      files: [{ fileName: 'p.txt', fileSize: 6, date: 0 }],
      hostname: '127.0.0.1', port: peers.port, cuid: 'abc', pinnedPublicKey: pin,
    }, folder), true);
    const report = await target.waitForReport();
    if (expected) {
      assert.strictEqual(fs.readFileSync(path.join(target.saveTo, 'p.txt'), 'utf8'), expected);
    } else {
      assert.strictEqual(report.files[0].result, '0x80004004');  // E_ABORT: the other key is refused
      assert.strictEqual(report.files[0].bytes, 0);
      await peers.waitForEvents(end(-2));
    }
  }
  // The phone with the wrong pin never saw a request: the key is checked before anything is sent.
  const gets = (await peers.requests()).filter((r) => r.method === 'GET');
  assert.strictEqual(gets.length, 1);
});

test('Esc ends the drag without a drop and without a download', async (t) => {
  const { peers, folder } = await peersFor(t, { files: { 0: 'x' } });
  const target = useDropTarget(folder, { windows: [{ parentTitle: 'Downloads' }], escape: true, onDrop: ['virtualFiles'] });
  assert.strictEqual(dropwell.startDrag({
    files: [{ fileName: 'x.txt', fileSize: 1, date: 0 }], hostname: '127.0.0.1', port: peers.port, cuid: 'abc',
  }, folder), true);
  const report = await target.waitForReport();
  assert.strictEqual(report.result, '0x00040101');  // DRAGDROP_S_CANCEL
  assert.strictEqual(report.effect, 0);
  assert.deepStrictEqual(await peers.requests(), []);
  assert.ok(await peers.waitForClientsClosed());
  assert.strictEqual(await peers.events(), '');
});
