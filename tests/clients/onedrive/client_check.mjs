// The fake OneDrive API checked by the official Microsoft Graph JavaScript client: the client's base URL
// points at the fake (localhost, a custom host so the test token is sent), the fake's test CA is trusted
// through NODE_EXTRA_CA_CERTS, and the calls a drive relies on are made and their results checked:
// folders, a small upload, an upload session, paged listings, downloads, renames, moves, deletions and
// the change feed.
//
// Usage: node client_check.mjs <onedrive_fake_server binary>
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { main } from '../with_fake.mjs';

const require = createRequire(import.meta.url);

async function checks(hello) {
  const { Client, ResponseType, PageIterator, OneDriveLargeFileUploadTask, FileUpload } =
    require('@microsoft/microsoft-graph-client');
  const make = (token) =>
    Client.initWithMiddleware({
      baseUrl: `https://localhost:${hello.port}/`,
      defaultVersion: 'v1.0',
      customHosts: new Set(['localhost']),
      authProvider: { getAccessToken: async () => token },
    });
  const client = make(hello.token);

  const drive = await client.api('/me/drive').get();
  assert.ok(drive.id);
  assert.ok(drive.quota.total > 0);

  const folder = await client.api('/me/drive/root/children').post({ name: 'client', folder: {} });
  assert.equal(folder.name, 'client');
  assert.ok(folder.folder);

  const small = await client.api('/me/drive/root:/client/hello.txt:/content').put(Buffer.from('hello'));
  assert.equal(small.name, 'hello.txt');
  assert.equal(small.size, 5);

  // An upload session in pieces of 327,680 bytes (the multiple the service asks for).
  const bytes = Buffer.alloc(1_000_000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 0xff;
  const task = await OneDriveLargeFileUploadTask.createTaskWithFileObject(client, new FileUpload(bytes, "big.bin", bytes.length), {
    fileName: 'big.bin',
    path: '/client',
    rangeSize: 327_680,
    conflictBehavior: 'replace',
  });
  const uploaded = await task.upload();
  assert.equal(uploaded.responseBody.name, 'big.bin');
  assert.equal(uploaded.responseBody.size, 1_000_000);

  for (let i = 0; i < 3; i++) {
    await client.api(`/drives/${drive.id}/items/${folder.id}/children`).post({ name: `sub${i}`, folder: {} });
  }
  // Pages of two, followed by "@odata.nextLink".
  const names = [];
  const first = await client.api(`/drives/${drive.id}/items/${folder.id}/children`).top(2).get();
  assert.ok(first['@odata.nextLink']);
  const pages = new PageIterator(client, first, (item) => {
    names.push(item.name);
    return true;
  });
  await pages.iterate();
  assert.deepEqual(names, ['big.bin', 'hello.txt', 'sub0', 'sub1', 'sub2']);

  const content = await client
    .api(`/drives/${drive.id}/items/${uploaded.responseBody.id}/content`)
    .responseType(ResponseType.ARRAYBUFFER)
    .get();
  assert.ok(Buffer.from(content).equals(bytes));

  const renamed = await client.api(`/me/drive/items/${small.id}`).patch({ name: 'renamed.txt' });
  assert.equal(renamed.name, 'renamed.txt');
  const sub0 = await client.api('/me/drive/root:/client/sub0').get();
  const moved = await client
    .api(`/me/drive/items/${small.id}`)
    .patch({ name: 'moved.txt', parentReference: { id: sub0.id } });
  assert.equal(moved.parentReference.id, sub0.id);
  const movedText = await client
    .api('/me/drive/root:/client/sub0/moved.txt:/content')
    .responseType(ResponseType.TEXT)
    .get();
  assert.equal(movedText, 'hello');

  await client.api(`/me/drive/items/${sub0.id}`).delete();
  await assert.rejects(client.api('/me/drive/root:/client/sub0/moved.txt').get(), (e) => e.statusCode === 404);
  await assert.rejects(client.api(`/me/drive/items/${sub0.id}`).delete(), (e) => e.statusCode === 404);

  // A name in use is refused; a refused token is a 401.
  await assert.rejects(
    client.api('/me/drive/root/children').post({ name: 'client', folder: {}, '@microsoft.graph.conflictBehavior': 'fail' }),
    (e) => e.statusCode === 409,
  );
  await assert.rejects(make('wrong').api('/me/drive').get(), (e) => e.statusCode === 401);

  // The change feed: every item from the start (removed ones holding "deleted"), ending in a delta link
  // that then gives only what changed since.
  const seen = [];
  const feed = new PageIterator(client, await client.api('/me/drive/root/delta').get(), (item) => {
    seen.push(item);
    return true;
  });
  await feed.iterate();
  const since = feed.getDeltaLink();
  assert.ok(since);
  assert.ok(seen.some((i) => i.name === 'big.bin' && !i.deleted));
  assert.ok(seen.some((i) => i.id === sub0.id && i.deleted));
  await client.api('/me/drive/root/children').post({ name: 'later', folder: {} });
  const later = await client.api(since).get();
  assert.deepEqual(later.value.map((i) => i.name), ['later']);
  assert.ok(later['@odata.deltaLink']);
  console.log('onedrive client checks passed');
}

main(import.meta.url, checks);
