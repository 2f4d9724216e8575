// The fake Cloud Storage JSON API checked by the official Node.js client: the client's apiEndpoint points
// at the fake, its OAuth2 client renews its access token at the fake's token endpoint from a test refresh
// token, the fake's test CA is trusted through NODE_EXTRA_CA_CERTS, and every call a drive relies on is
// made and its result checked (buckets, paged listings with a delimiter, uploads, downloads whole and by
// range with the client's hash checks, copies and moves, deletions, refused requests).
//
// Usage: node client_check.mjs <gcloud_fake_server binary>
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { main } from '../with_fake.mjs';

const require = createRequire(import.meta.url);

async function checks(hello) {
  const { Storage } = require('@google-cloud/storage');
  const { OAuth2Client } = require('google-auth-library');
  const base = `https://127.0.0.1:${hello.port}`;
  const storage = (refreshToken) => {
    const authClient = new OAuth2Client({
      clientId: 'client-id',
      clientSecret: 'client-secret',
      endpoints: { oauth2TokenUrl: `${base}/oauth2/v4/token` },
    });
    authClient.setCredentials({ refresh_token: refreshToken });
    return new Storage({
      apiEndpoint: base,
      projectId: hello.project,
      authClient,
      useAuthWithCustomEndpoint: true,
      retryOptions: { autoRetry: false },
    });
  };

  // A withdrawn refresh token gets no access token, so no listing.
  await assert.rejects(storage('withdrawn').getBuckets(), /invalid_grant/);

  const gcs = storage(hello.refreshToken);
  await gcs.createBucket('client-bucket');
  const [buckets] = await gcs.getBuckets();
  assert.deepEqual(buckets.map((b) => b.name).sort(), ['client-bucket', ...hello.buckets].sort());
  const bucket = gcs.bucket('client-bucket');

  // Uploads in one request (the client checks the hashes the service reports against its own).
  await bucket.file('docs/hello world.txt').save('hello', { resumable: false, contentType: 'text/plain' });
  await bucket.file('docs/sub/deep.txt').save('deep', { resumable: false });
  const big = Buffer.alloc(300_000, 7);
  await bucket.file('top.bin').save(big, { resumable: false });
  const [meta] = await bucket.file('docs/hello world.txt').getMetadata();
  assert.equal(meta.name, 'docs/hello world.txt');
  assert.equal(String(meta.size), '5');
  assert.equal(meta.contentType, 'text/plain');

  // Listings: one level under a delimiter, page by page.
  const level = async (prefix) => {
    const names = [];
    let query = { prefix, delimiter: '/', maxResults: 1, autoPaginate: false };
    let pages = 0;
    while (query) {
      const [files, next, response] = await bucket.getFiles(query);
      names.push(...files.map((f) => f.name), ...(response.prefixes || []));
      query = next;
      ++pages;
    }
    return { names: names.sort(), pages };
  };
  assert.deepEqual(await level(''), { names: ['docs/', 'top.bin'], pages: 2 });
  assert.deepEqual(await level('docs/'), { names: ['docs/hello world.txt', 'docs/sub/'], pages: 2 });
  const [all] = await bucket.getFiles();
  assert.deepEqual(all.map((f) => f.name), ['docs/hello world.txt', 'docs/sub/deep.txt', 'top.bin']);

  // Downloads, whole (hash-checked by the client) and by range.
  const [hello_txt] = await bucket.file('docs/hello world.txt').download();
  assert.equal(hello_txt.toString(), 'hello');
  const [whole] = await bucket.file('top.bin').download();
  assert.ok(whole.equals(big));
  const [part] = await bucket.file('docs/hello world.txt').download({ start: 1, end: 3, validation: false });
  assert.equal(part.toString(), 'ell');

  // Copies and moves on the service; the moved name is gone.
  await bucket.file('docs/sub/deep.txt').copy(bucket.file('copy.txt'));
  await bucket.file('docs/hello world.txt').move('docs/renamed.txt');
  assert.deepEqual((await bucket.file('docs/hello world.txt').exists())[0], false);
  const [renamed] = await bucket.file('docs/renamed.txt').download();
  assert.equal(renamed.toString(), 'hello');

  // Deletions; a second one is refused with 404, as is a missing bucket.
  await bucket.file('copy.txt').delete();
  await assert.rejects(bucket.file('copy.txt').delete(), (e) => e.code === 404);
  await assert.rejects(gcs.bucket('no-such-bucket').getFiles(), (e) => e.code === 404);
  const [left] = await bucket.getFiles();
  assert.deepEqual(left.map((f) => f.name), ['docs/renamed.txt', 'docs/sub/deep.txt', 'top.bin']);
  console.log('Cloud Storage client checks passed');
}

main(import.meta.url, checks);
