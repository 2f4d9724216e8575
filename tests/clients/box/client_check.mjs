// The fake Box API checked by the official Box Node.js client: the client's API and upload roots point
// at the fake ("https://127.0.0.1:PORT"), the fake's test CA is trusted through NODE_EXTRA_CA_CERTS, and
// every call a drive relies on is made and its result checked.
//
// Usage: node client_check.mjs <box_fake_server binary>
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { main } from '../with_fake.mjs';

const require = createRequire(import.meta.url);

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const parts = [];
    stream.on('data', (d) => parts.push(d));
    stream.on('end', () => resolve(Buffer.concat(parts)));
    stream.on('error', reject);
  });
}

async function checks(hello) {
  const BoxSDK = require('box-node-sdk');
  const root = `https://127.0.0.1:${hello.port}`;
  const sdk = new BoxSDK({
    clientID: 'qormclientcheck00000000000000000',
    clientSecret: 'not-used-with-a-developer-token',
    apiRootURL: root,
    uploadAPIRootURL: `${root}/api`,
    numMaxRetries: 1,
  });
  const client = sdk.getBasicClient(hello.token);

  const folder = await client.folders.create('0', 'client');
  assert.equal(folder.type, 'folder');
  assert.equal(folder.name, 'client');
  await assert.rejects(client.folders.create('0', 'client'), (e) => e.statusCode === 409);

  const uploaded = await client.files.uploadFile(folder.id, 'hello.txt', Buffer.from('hello'));
  assert.equal(uploaded.total_count, 1);
  const file = uploaded.entries[0];
  assert.equal(file.name, 'hello.txt');
  assert.equal(file.size, 5);

  const big = Buffer.alloc(3_000_000, 'q');
  const bigFile = (await client.files.uploadFile(folder.id, 'big.bin', big)).entries[0];

  // A chunked upload session: parts of the size the session names, each with its digest, then the commit.
  const chunked = Buffer.alloc(2_500_000, 'c');
  const uploader = await client.files.getChunkedUploader(folder.id, chunked.length, 'chunked.bin', chunked);
  const committed = await uploader.start();
  assert.equal(committed.entries[0].name, 'chunked.bin');
  assert.equal(committed.entries[0].size, chunked.length);
  assert.equal((await readAll(await client.files.getReadStream(committed.entries[0].id))).length, chunked.length);
  await client.files.delete(committed.entries[0].id);

  // Marker paging, as for folders beyond the offset limit.
  const first = await client.folders.getItems(folder.id, { usemarker: true, limit: 1 });
  assert.equal(first.entries.length, 1);
  assert.ok(first.next_marker);
  const second = await client.folders.getItems(folder.id, { usemarker: true, limit: 1, marker: first.next_marker });
  assert.equal(second.entries.length, 1);
  assert.ok(!second.next_marker);
  await assert.rejects(client.folders.getItems(folder.id, { limit: 1, offset: 10_001 }), (e) => e.statusCode === 400);

  const items = await client.folders.getItems(folder.id, { fields: 'name,size,type,modified_at', limit: 1, offset: 0 });
  assert.equal(items.total_count, 2);
  assert.equal(items.entries.length, 1);
  const next = await client.folders.getItems(folder.id, { limit: 1, offset: 1 });
  assert.deepEqual([...items.entries, ...next.entries].map((e) => e.name).sort(), ['big.bin', 'hello.txt']);

  assert.equal((await readAll(await client.files.getReadStream(file.id))).toString(), 'hello');
  const slice = await readAll(await client.files.getReadStream(bigFile.id, { byteRange: [10, 19] }));
  assert.equal(slice.length, 10);

  const version = await client.files.uploadNewFileVersion(file.id, Buffer.from('hello again'));
  assert.equal(version.entries[0].id, file.id);
  const versions = await client.files.getVersions(file.id);
  assert.equal(versions.entries.length, 1);
  assert.equal(versions.entries[0].size, 5);

  const renamed = await client.files.update(file.id, { name: 'renamed.txt' });
  assert.equal(renamed.name, 'renamed.txt');
  const moved = await client.files.move(file.id, '0');
  assert.equal(moved.parent.id, '0');
  const info = await client.files.get(file.id);
  assert.equal(info.name, 'renamed.txt');
  assert.equal(info.size, 11);

  const me = await client.users.get(client.CURRENT_USER_ID);
  assert.ok(me.space_amount > me.space_used);

  await client.files.delete(file.id);
  await assert.rejects(client.files.get(file.id), (e) => e.statusCode === 404);
  await client.folders.delete(folder.id, { recursive: true });
  const left = await client.folders.getItems('0');
  assert.equal(left.total_count, 0);

  const refused = sdk.getBasicClient('not-a-token');
  await assert.rejects(refused.folders.getItems('0'), (e) => e.statusCode === 401);
  console.log('box client checks passed');
}

main(import.meta.url, checks);
