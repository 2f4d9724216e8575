// The fake Google Drive API checked by the official Node.js client: the client's rootUrl points at the
// fake, the fake's test CA is trusted through NODE_EXTRA_CA_CERTS, and every call a drive relies on is
// made and its result checked (list with pages, create with multipart uploads, download, update of
// content and metadata, moves, trash, delete, revisions, shared drives, about, refused requests).
//
// Usage: node client_check.mjs <gdrive_fake_server binary>
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { Readable } from 'node:stream';
import { main } from '../with_fake.mjs';

const require = createRequire(import.meta.url);

// The fake's hello (port, token, root folder id), set when the checks start.
let hello;
const rootUrl = () => `https://localhost:${hello.port}/`;

function client(token) {
  const { drive, auth } = require('@googleapis/drive');
  const oauth2 = new auth.OAuth2('client-id', 'client-secret');
  oauth2.setCredentials({ access_token: token, expiry_date: Date.now() + 3600_000 });
  return drive({ version: 'v3', auth: oauth2, rootUrl: rootUrl() });
}

async function listAll(d, q) {
  const names = [];
  let pageToken;
  let pages = 0;
  do {
    const res = await d.files.list({ q, pageSize: 2, fields: '*', supportsAllDrives: true, pageToken });
    for (const f of res.data.files) names.push(f.name);
    pageToken = res.data.nextPageToken;
    ++pages;
  } while (pageToken);
  return { names: names.sort(), pages };
}

async function checks(fakeHello) {
  hello = fakeHello;
  const d = client(hello.token);
  const root = hello.root;

  const rootMeta = await d.files.get({ fileId: 'root', fields: 'id' });
  assert.equal(rootMeta.data.id, root);

  const folder = await d.files.create({
    requestBody: { name: 'client', mimeType: 'application/vnd.google-apps.folder', parents: [root] },
    fields: '*',
  });
  assert.equal(folder.data.mimeType, 'application/vnd.google-apps.folder');
  const other = await d.files.create({
    requestBody: { name: 'other', mimeType: 'application/vnd.google-apps.folder' },
  });

  // Multipart uploads (the client's framing: CRLF line ends, a quoted boundary).
  const ids = [];
  for (const [name, body] of [['a.txt', 'alpha'], ['b.txt', 'bravo'], ['c.bin', Buffer.alloc(70000, 7)]]) {
    const up = await d.files.create({
      requestBody: { name, parents: [folder.data.id], modifiedTime: '2021-03-04T05:06:07.000Z' },
      media: { mimeType: 'application/octet-stream', body: Readable.from([Buffer.from(body)]) },
      fields: '*',
    }, { rootUrl: rootUrl() }); // media uploads take their host from the call's options
    assert.equal(up.data.name, name);
    assert.equal(up.data.parents[0], folder.data.id);
    assert.equal(up.data.modifiedTime, '2021-03-04T05:06:07.000Z');
    assert.equal(up.data.size, String(typeof body === 'string' ? body.length : body.length));
    ids.push(up.data.id);
  }

  const listed = await listAll(d, `'${folder.data.id}' in parents and trashed = false`);
  assert.deepEqual(listed.names, ['a.txt', 'b.txt', 'c.bin']);
  assert.equal(listed.pages, 2);

  const text = await d.files.get({ fileId: ids[0], alt: 'media' }, { responseType: 'text' });
  assert.equal(text.data, 'alpha');
  const big = await d.files.get({ fileId: ids[2], alt: 'media' }, { responseType: 'arraybuffer' });
  assert.equal(Buffer.from(big.data).length, 70000);
  const ranged = await d.files.get(
    { fileId: ids[0], alt: 'media' },
    { responseType: 'text', headers: { Range: 'bytes=1-3' } },
  );
  assert.equal(ranged.status, 206);
  assert.equal(ranged.data, 'lph');

  // New content: a new revision; the old one can still be read.
  await d.files.update({ fileId: ids[0], media: { mimeType: 'text/plain', body: Readable.from([Buffer.from('alpha 2')]) } }, { rootUrl: rootUrl() });
  const again = await d.files.get({ fileId: ids[0], alt: 'media' }, { responseType: 'text' });
  assert.equal(again.data, 'alpha 2');
  const revisions = await d.revisions.list({ fileId: ids[0], fields: 'revisions(id,modifiedTime,originalFilename,size)' });
  assert.equal(revisions.data.revisions.length, 2);
  const first = await d.revisions.get(
    { fileId: ids[0], revisionId: revisions.data.revisions[0].id, alt: 'media' },
    { responseType: 'text' },
  );
  assert.equal(first.data, 'alpha');
  // Revisions page by pageToken.
  const page1 = await d.revisions.list({ fileId: ids[0], pageSize: 1, fields: 'nextPageToken,revisions(id)' });
  assert.equal(page1.data.revisions.length, 1);
  assert.ok(page1.data.nextPageToken);
  const page2 = await d.revisions.list({ fileId: ids[0], pageSize: 1, pageToken: page1.data.nextPageToken, fields: 'nextPageToken,revisions(id)' });
  assert.equal(page2.data.revisions.length, 1);
  assert.equal(page2.data.nextPageToken, undefined);
  assert.notEqual(page2.data.revisions[0].id, page1.data.revisions[0].id);

  // Rename, move, trash, delete.
  const renamed = await d.files.update({ fileId: ids[1], requestBody: { name: 'renamed.txt' }, fields: '*' });
  assert.equal(renamed.data.name, 'renamed.txt');
  const moved = await d.files.update({
    fileId: ids[1],
    addParents: other.data.id,
    removeParents: folder.data.id,
    fields: '*',
  });
  assert.deepEqual(moved.data.parents, [other.data.id]);
  const trashed = await d.files.update({ fileId: ids[0], requestBody: { trashed: true }, fields: '*' });
  assert.equal(trashed.data.trashed, true);
  await d.files.delete({ fileId: ids[2] });
  assert.deepEqual((await listAll(d, `'${folder.data.id}' in parents and trashed = false`)).names, []);
  assert.deepEqual((await listAll(d, `'${other.data.id}' in parents and trashed = false`)).names, ['renamed.txt']);

  const about = await d.about.get({ fields: '*' });
  assert.ok(Number(about.data.storageQuota.limit) > 0);
  assert.ok(Number(about.data.storageQuota.usage) > 0);
  const drives = await d.drives.list({ pageSize: 100 });
  assert.deepEqual(drives.data.drives, []);

  // Refusals in Google's error shape.
  await assert.rejects(d.files.get({ fileId: 'missing' }), (e) => e.code === 404 || e.status === 404);
  await assert.rejects(
    d.files.create({ requestBody: { name: 'x', parents: ['missing'] }, media: { body: Readable.from([Buffer.from('x')]) } }, { rootUrl: rootUrl() }),
    (e) => e.code === 404 || e.status === 404,
  );
  await assert.rejects(client('wrong-token').files.list({ q: 'trashed=false' }), (e) => e.code === 401 || e.status === 401);
  console.log('gdrive client checks passed');
}

main(import.meta.url, checks);
