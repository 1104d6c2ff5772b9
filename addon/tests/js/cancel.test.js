'use strict';
// cancel() while the target reads after the drop: the running download stops at once, the front
// end hears the cancelled end, and a drag started afterwards runs normally.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { loadDropwell, useDropTarget, frame } = require('./support/drop');
const { peersFor } = require('./support/peers');

const dropwell = loadDropwell();
const end = (state) => frame(`{"args":[{"id":"abc","state":${state}}],"event":"drag_transfer_end"}`);

test('a cancel stops the running transfer; a later drag is not cancelled', async (t) => {
  const big = 'x'.repeat(200000);
  const { peers, folder } = await peersFor(t, { files: { 0: big, 1: 'small' }, stall: { 0: 1000 } });
  const target = useDropTarget(folder, { windows: [{ parentTitle: 'Downloads' }], onDrop: ['virtualFiles'], readers: 1 });
  const drag = {
    files: [{ fileName: 'big.bin', fileSize: big.length, date: 0 }, { fileName: 'small.txt', fileSize: 5, date: 0 }],
    hostname: '127.0.0.1', port: peers.port, cuid: 'abc',
  };
  assert.strictEqual(dropwell.startDrag(drag, folder), true);  // returns at the drop
  assert.ok(await peers.waitForStall(), 'the phone holds the first file');
  assert.strictEqual(dropwell.cancel(), true);
  const report = await target.waitForReport();
  // The stalled read and the one after it both answer E_ABORT; nothing more was fetched.
  assert.deepStrictEqual(report.files.map((f) => f.result), ['0x80004004', '0x80004004']);
  assert.strictEqual(fs.readFileSync(path.join(target.saveTo, 'small.txt'), 'utf8'), '');
  const gets = (await peers.requests()).filter((r) => r.method === 'GET');
  assert.deepStrictEqual(gets.map((g) => g.url), ['/pc_file_manager/download?id=abc&pos=0']);
  await peers.waitForEvents(end(-1));
  assert.ok((await peers.events()).includes(end(-1)));

  // The next drag starts afresh (the phone stalls only the first request).
  await peers.releaseStalled();
  const again = useDropTarget(folder, { windows: [{ parentTitle: 'Downloads' }], onDrop: ['virtualFiles'] });
  fs.rmSync(again.saveTo, { recursive: true, force: true });
  fs.mkdirSync(again.saveTo);
  dropwell.cancel();  // a cancel before a drag starts does not reach it
  assert.strictEqual(dropwell.startDrag({ ...drag, files: [{ fileName: 'again.bin', fileSize: big.length, date: 0 }] }, folder), true);
  const second = await again.waitForReport();
  assert.deepStrictEqual(second.files.map((f) => f.result), ['0x00000001']);
  assert.strictEqual(fs.readFileSync(path.join(again.saveTo, 'again.bin'), 'utf8'), big);
  await peers.waitForEvents(end(0));
});
