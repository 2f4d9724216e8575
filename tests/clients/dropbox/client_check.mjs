// The fake Dropbox API checked by the official JavaScript client: the client's custom domain points at
// the fake ("fake.test:PORT", its hosts resolved to 127.0.0.1), the fake's test CA is trusted through
// NODE_EXTRA_CA_CERTS, and every call a drive relies on is made and its result checked.
//
// Usage: node client_check.mjs <dropbox_fake_server binary>
import https from 'node:https';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { main } from '../with_fake.mjs';

const require = createRequire(import.meta.url);

async function checks(hello) {
  const { Dropbox } = require('dropbox');
  const nodeFetch = require('node-fetch');
  // Every host of the custom domain is this machine's loopback address.
  const agent = new https.Agent({
    keepAlive: true,
    lookup: (host, options, callback) =>
      options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4),
  });
  const fetch = (url, init) => nodeFetch(url, { ...init, agent });
  const domain = `fake.test:${hello.port}`;
  const dbx = new Dropbox({ accessToken: hello.token, domain, fetch });

  const up = await dbx.filesUpload({ path: '/client/hello.txt', contents: 'hello', mode: { '.tag': 'overwrite' } });
  assert.equal(up.result.name, 'hello.txt');
  assert.equal(up.result.size, 5);

  // Non-ASCII names travel \u-escaped in the argument header.
  const snow = await dbx.filesUpload({ path: '/client/naïve ☃.txt', contents: Buffer.from('snow') });
  assert.equal(snow.result.name, 'naïve ☃.txt');

  // An upload session: start, append, an append at a wrong offset refused with the right one, finish.
  const piece = (n, c) => Buffer.alloc(n, c);
  const start = await dbx.filesUploadSessionStart({ contents: piece(3_000_000, 'a') });
  const session_id = start.result.session_id;
  assert.ok(session_id);
  await dbx.filesUploadSessionAppendV2({ cursor: { session_id, offset: 3_000_000 }, contents: piece(2_000_000, 'b') });
  await assert.rejects(
    dbx.filesUploadSessionAppendV2({ cursor: { session_id, offset: 1 }, contents: piece(10, 'x') }),
    (e) => e.status === 409 && e.error.error['.tag'] === 'incorrect_offset' && e.error.error.correct_offset === 5_000_000,
  );
  const done = await dbx.filesUploadSessionFinish({
    cursor: { session_id, offset: 5_000_000 },
    commit: { path: '/client/big.bin', mode: { '.tag': 'overwrite' } },
    contents: piece(1_000, 'c'),
  });
  assert.equal(done.result.size, 5_001_000);

  const folder = await dbx.filesCreateFolderV2({ path: '/client/sub' });
  assert.equal(folder.result.metadata.name, 'sub');

  const listed = await dbx.filesListFolder({ path: '/client' });
  const names = listed.result.entries.map((e) => `${e['.tag']}:${e.name}`).sort();
  assert.deepEqual(names, ['file:big.bin', 'file:hello.txt', 'file:naïve ☃.txt', 'folder:sub']);
  assert.equal(listed.result.has_more, false);
  const more = await dbx.filesListFolderContinue({ cursor: listed.result.cursor });
  assert.equal(more.result.entries.length, 0);

  const down = await dbx.filesDownload({ path: '/client/hello.txt' });
  assert.equal(Buffer.from(down.result.fileBinary).toString(), 'hello');
  const big = await dbx.filesDownload({ path: '/client/big.bin' });
  const bytes = Buffer.from(big.result.fileBinary);
  assert.equal(bytes.length, 5_001_000);
  assert.equal(bytes[2_999_999], 'a'.charCodeAt(0));
  assert.equal(bytes[3_000_000], 'b'.charCodeAt(0));
  assert.equal(bytes[5_000_000], 'c'.charCodeAt(0));

  const moved = await dbx.filesMoveV2({ from_path: '/client/hello.txt', to_path: '/client/sub/moved.txt' });
  assert.equal(moved.result.metadata.path_display, '/client/sub/moved.txt');
  await assert.rejects(dbx.filesDownload({ path: '/client/hello.txt' }), (e) => e.status === 409);

  await dbx.filesDeleteV2({ path: '/client/sub' });
  const after = await dbx.filesListFolder({ path: '/client' });
  assert.deepEqual(after.result.entries.map((e) => e.name).sort(), ['big.bin', 'naïve ☃.txt']);

  const space = await dbx.usersGetSpaceUsage();
  assert.ok(space.result.used >= 5_001_000);
  assert.ok(space.result.allocation.allocated > space.result.used);

  const wrong = new Dropbox({ accessToken: 'not-the-token', domain, fetch });
  await assert.rejects(wrong.filesListFolder({ path: '' }), (e) => e.status === 401);
  agent.destroy();
  console.log('dropbox client: every check passed');
}

main(import.meta.url, checks);
