// Runs a client check against a fake service started as a process of its own: the fake prints one JSON
// line (its "hello": port, test CA and whatever the check needs) and serves until its standard input
// closes. NODE_EXTRA_CA_CERTS is read when node starts, so the checks run in a child node that has it,
// with the hello in FAKE_HELLO; the exit code is the child's.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export async function runWithFake(serverBinary, checkUrl) {
  const server = spawn(serverBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const hello = await new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve(JSON.parse(l)));
    server.once('exit', (code) => reject(new Error(`fake server ended with ${code}`)));
  });
  const child = spawn(process.execPath, [fileURLToPath(checkUrl)], {
    stdio: 'inherit',
    env: { ...process.env, NODE_EXTRA_CA_CERTS: hello.ca, FAKE_HELLO: JSON.stringify(hello) },
  });
  const code = await new Promise((resolve) => child.once('exit', (c, signal) => resolve(signal ? 1 : c)));
  server.stdin.end();
  await new Promise((resolve) => server.once('exit', resolve));
  return code;
}

// The entry of a check script: in the child (FAKE_HELLO set) runs `checks` with the hello, otherwise
// starts the fake named by the first argument and the child.
export function main(checkUrl, checks) {
  const run = process.env.FAKE_HELLO
    ? checks(JSON.parse(process.env.FAKE_HELLO)).then(() => 0)
    : runWithFake(process.argv[2], checkUrl);
  run.then(
    (code) => process.exit(code),
    (e) => {
      console.error(e);
      process.exit(1);
    },
  );
}
