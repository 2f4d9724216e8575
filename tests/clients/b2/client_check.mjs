// The fake B2 service checked by the official JavaScript client: the client authorizes at the fake
// (the one URL it fixes is overridden per call; every later URL comes from the fake's reply), the
// fake's test CA is trusted through NODE_EXTRA_CA_CERTS, and every call a drive relies on is made and
// its result checked.
//
// Usage: node client_check.mjs <b2_fake_server binary>
import { createHash } from 'node:crypto';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { main } from '../with_fake.mjs';

const require = createRequire(import.meta.url);

const sha1 = (data) => createHash('sha1').update(data).digest('hex');

async function checks(hello) {
  const B2 = require('backblaze-b2');
  const base = `https://127.0.0.1:${hello.port}`;
  const authorizeAt = { axiosOverride: { url: `${base}/b2api/v2/b2_authorize_account` } };

  // A wrong key is refused.
  const wrong = new B2({ applicationKeyId: hello.accountId, applicationKey: 'wrong', retry: { retries: 0 } });
  await assert.rejects(wrong.authorize(authorizeAt), (e) => e.response && e.response.status === 401);

  const b2 = new B2({ applicationKeyId: hello.accountId, applicationKey: hello.applicationKey, retry: { retries: 0 } });
  const auth = await b2.authorize(authorizeAt);
  assert.equal(auth.data.accountId, hello.accountId);
  assert.equal(auth.data.apiUrl, base);

  const created = await b2.createBucket({ bucketName: 'client-bucket', bucketType: 'allPrivate' });
  const bucketId = created.data.bucketId;
  const buckets = await b2.listBuckets();
  assert.deepEqual(buckets.data.buckets.map((b) => b.bucketName), ['client-bucket']);

  // Uploads: the client sends each body with its SHA-1; a wrong SHA-1 is refused.
  const upload = async (fileName, data, hash) => {
    const url = await b2.getUploadUrl({ bucketId });
    return b2.uploadFile({ uploadUrl: url.data.uploadUrl, uploadAuthToken: url.data.authorizationToken, fileName, data, hash });
  };
  const hello_txt = await upload('docs/hello world.txt', Buffer.from('hello'));
  assert.equal(hello_txt.data.fileName, 'docs/hello world.txt');
  assert.equal(hello_txt.data.contentSha1, sha1('hello'));
  await upload('docs/sub/deep.txt', Buffer.from('deep'));
  await upload('top.bin', Buffer.alloc(70000, 7));
  await assert.rejects(upload('bad.txt', Buffer.from('x'), sha1('y')), (e) => e.response && e.response.status === 400);

  // Listings with a delimiter and paging on nextFileName.
  const top = await b2.listFileNames({ bucketId, startFileName: '', maxFileCount: 1, delimiter: '/', prefix: '' });
  assert.equal(top.data.files.length, 1);
  assert.equal(top.data.files[0].fileName, 'docs/');
  assert.equal(top.data.nextFileName, 'top.bin');
  const rest = await b2.listFileNames({ bucketId, startFileName: top.data.nextFileName, maxFileCount: 10, delimiter: '/', prefix: '' });
  assert.deepEqual(rest.data.files.map((f) => f.fileName), ['top.bin']);
  assert.equal(rest.data.nextFileName, null);
  const docs = await b2.listFileNames({ bucketId, startFileName: '', maxFileCount: 10, delimiter: '/', prefix: 'docs/' });
  assert.deepEqual(docs.data.files.map((f) => f.fileName), ['docs/hello world.txt', 'docs/sub/']);

  // Downloads by id and by name.
  const byId = await b2.downloadFileById({ fileId: hello_txt.data.fileId, responseType: 'arraybuffer' });
  assert.equal(Buffer.from(byId.data).toString(), 'hello');
  const byName = await b2.downloadFileByName({ bucketName: 'client-bucket', fileName: 'docs/hello world.txt', responseType: 'arraybuffer' });
  assert.equal(Buffer.from(byName.data).toString(), 'hello');

  // A large file in two parts, then one started and cancelled.
  const partA = Buffer.alloc(5_000_000, 'a');
  const partB = Buffer.from('tail');
  const large = await b2.startLargeFile({ bucketId, fileName: 'large.bin' });
  const largeId = large.data.fileId;
  for (const [n, part] of [[1, partA], [2, partB]]) {
    const url = await b2.getUploadPartUrl({ fileId: largeId });
    // The client sends parts without a content type, which axios fills with a form type; the fake's HTTP
    // library caps form bodies, so the part says what it is.
    await b2.uploadPart({ partNumber: n, uploadUrl: url.data.uploadUrl, uploadAuthToken: url.data.authorizationToken, data: part,
      axiosOverride: { headers: { 'Content-Type': 'application/octet-stream' } } });
  }
  await b2.finishLargeFile({ fileId: largeId, partSha1Array: [sha1(partA), sha1(partB)] });
  const largeBack = await b2.downloadFileById({ fileId: largeId, responseType: 'arraybuffer' });
  assert.equal(Buffer.from(largeBack.data).length, 5_000_004);
  const dropped = await b2.startLargeFile({ bucketId, fileName: 'dropped.bin' });
  await b2.cancelLargeFile({ fileId: dropped.data.fileId });

  // "Rename" as B2 clients do it: upload under the new name, delete the old version.
  await upload('docs/renamed.txt', Buffer.from('hello'));
  await b2.deleteFileVersion({ fileId: hello_txt.data.fileId, fileName: 'docs/hello world.txt' });
  const after = await b2.listFileNames({ bucketId, startFileName: '', maxFileCount: 100, prefix: '' });
  assert.deepEqual(after.data.files.map((f) => f.fileName), ['docs/renamed.txt', 'docs/sub/deep.txt', 'large.bin', 'top.bin']);
  await assert.rejects(b2.deleteFileVersion({ fileId: hello_txt.data.fileId, fileName: 'docs/hello world.txt' }),
    (e) => e.response && e.response.status === 400);
  console.log('B2 client checks passed');
}

main(import.meta.url, checks);
