'use strict';
// startDrag, startDragText and cancel refuse what they cannot use with the host's own errors,
// before any drag starts.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { loadDropwell, tempFolder } = require('./support/drop');
const { peersFor } = require('./support/peers');

const dropwell = loadDropwell();
const file = { fileName: 'a.txt', fileSize: 5, date: 0 };

test('the module offers the three functions', () => {
  assert.deepStrictEqual(Object.keys(dropwell), ['startDrag', 'startDragText', 'cancel']);
  assert.strictEqual(dropwell.cancel(1, 2, 3), true);
});

test('too few arguments or no files answer false and start nothing', async (t) => {
  const { peers, folder: logDir } = await peersFor(t);
  assert.strictEqual(dropwell.startDrag(), false);
  assert.strictEqual(dropwell.startDrag({ files: [file] }), false);
  assert.strictEqual(dropwell.startDragText('text'), false);
  assert.strictEqual(dropwell.startDrag({ files: [], hostname: '127.0.0.1', port: peers.port, cuid: 'abc' }, logDir), false);
  // Neither the phone nor the front end heard of it.
  assert.deepStrictEqual(await peers.requests(), []);
  assert.strictEqual(await peers.events(), '');
});

test('arguments of the wrong type throw the host\'s errors', () => {
  const logDir = tempFolder();
  const cases = [
    { what: 'files as an object', args: [{ files: { 0: file } }, logDir], type: Error, message: 'An array was expected' },
    { what: 'no files', args: [{ hostname: 'h' }, logDir], type: Error, message: 'An array was expected' },
    { what: 'options as a text', args: ['files', logDir], type: Error, message: 'An array was expected' },
    { what: 'options null', args: [null, logDir], type: TypeError, message: 'Cannot convert undefined or null to object' },
    { what: 'port as a text', args: [{ files: [file], port: '8443' }, logDir], type: TypeError, message: 'A number was expected' },
    { what: 'cuid as a number', args: [{ files: [file], cuid: 7 }, logDir], type: TypeError, message: 'A string was expected' },
    { what: 'hostname as a number', args: [{ files: [file], hostname: 1 }, logDir], type: TypeError, message: 'A string was expected' },
    { what: 'dragImage null', args: [{ files: [file], dragImage: null }, logDir], type: TypeError, message: 'A string was expected' },
    { what: 'tempRoot as a boolean', args: [{ files: [file], tempRoot: true }, logDir], type: TypeError, message: 'A string was expected' },
    { what: 'a file without a name', args: [{ files: [{ fileSize: 1, date: 0 }] }, logDir], type: TypeError, message: 'A string was expected' },
    { what: 'a file without a date', args: [{ files: [{ fileName: 'a', fileSize: 1 }] }, logDir], type: TypeError, message: 'A number was expected' },
    { what: 'a size as a text', args: [{ files: [{ fileName: 'a', fileSize: '1', date: 0 }] }, logDir], type: TypeError, message: 'A number was expected' },
    { what: 'a file that is a number', args: [{ files: [5] }, logDir], type: TypeError, message: 'A string was expected' },
    { what: 'logDir as a number', args: [{ files: [file] }, 5], type: TypeError, message: 'A string was expected' },
    { what: 'an unusable host', args: [{ files: [file], hostname: 'evil.com/x?' }, logDir], type: Error, message: 'startDrag: hostname is not an address or a host name' },
    { what: 'no host', args: [{ files: [file] }, logDir], type: Error, message: 'startDrag: hostname is not an address or a host name' },
    { what: 'a port out of range', args: [{ files: [file], hostname: 'h', port: 70000 }, logDir], type: Error, message: 'startDrag: port is outside 1..65535' },
    { what: 'a malformed pin', args: [{ files: [file], hostname: 'h', pinnedPublicKey: 'sha1//x' }, logDir], type: Error, message: 'startDrag: pinnedPublicKey is not "sha256//<base64>" items joined by ";"' },
  ];
  try {
    for (const c of cases) {
      assert.throws(() => dropwell.startDrag(...c.args), (e) => {
        assert.strictEqual(e.constructor, c.type, c.what);
        assert.strictEqual(e.message, c.message, c.what);
        return true;
      }, c.what);
    }
    assert.throws(() => dropwell.startDragText(5, logDir), { name: 'TypeError', message: 'A string was expected' });
    assert.throws(() => dropwell.startDragText('x', null), { name: 'TypeError', message: 'A string was expected' });
    // An exception of a getter passes through as it is.
    class Refused extends Error {}
    const options = { files: [file], get cuid() { throw new Refused('no cuid today'); } };
    assert.throws(() => dropwell.startDrag(options, logDir), (e) => e instanceof Refused && e.message === 'no cuid today');
  } finally {
    fs.rmSync(logDir, { recursive: true, force: true });
  }
});
