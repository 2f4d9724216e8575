// The configuration page in headless Chromium, against the real program:
//   node config_page.mjs <qorm binary> <artifact folder> <sign-in service fake>
// Starts "qorm --bramblesync --config" on a free port with its own folders, then works the page as a user
// would: adds an SFTP drive, sees it listed, edits it and removes it, checking the drive list file after
// each step. A page of another origin cannot read the drive list. Drives of the services that sign in
// through the browser are connected at the fake's sign-in pages (their host names lead the browser and the
// server to it), and the tokens land in their entries. Screenshots go to the artifact folder.
import { spawn, spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import https from "node:https";
import readline from "node:readline";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const [qorm, artifacts, signInFake] = process.argv.slice(2);
if (!qorm || !artifacts || !signInFake) {
  console.error("usage: node config_page.mjs <qorm binary> <artifact folder> <sign-in service fake>");
  process.exit(2);
}

const require = createRequire(import.meta.url);
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  console.error("playwright-core is missing: run scripts/setup (it runs npm ci in tests/browser)");
  process.exit(1);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "qorm-browser-"));
fs.mkdirSync(artifacts, { recursive: true });
let server = null;
let serverEnv = null;
let context = null;
let otherOrigin = null;
let signIn = null;

// The hosts of the services' sign-in pages and token endpoints, all served by the fake.
const SIGN_IN_HOSTS = ["accounts.google.com", "www.googleapis.com", "account.box.com", "app.box.com",
                       "www.dropbox.com", "api.dropboxapi.com", "login.microsoftonline.com", "app.bramblecove.com"];

// Starts the fake; answers {port, ca}.
async function startSignInFake() {
  signIn = spawn(signInFake, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: signIn.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    signIn.once("exit", (code) => reject(new Error("the sign-in fake ended with " + code)));
  });
  return JSON.parse(first);
}

// The requests the fake has seen.
async function signInRequests(port, ca) {
  return new Promise((resolve, reject) => {
    https.get({ host: "127.0.0.1", port, path: "/requests", ca, servername: "accounts.google.com" }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(JSON.parse(body)));
    }).on("error", reject);
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function waitUntilServing(base) {
  for (let i = 0; i < 600; i++) {
    if (server.exitCode !== null) throw new Error("the server ended with " + server.exitCode);
    try {
      const res = await fetch(base + "api/settings");
      if (res.ok) return;
    } catch (e) {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error("the server did not answer");
}

// The drive list file, parsed ([] while it does not exist).
function driveFile() {
  const file = path.join(work, "system", "favorites.json");
  if (!fs.existsSync(file)) return [];
  const mode = fs.statSync(file).mode & 0o777;
  assert.equal(mode, 0o600, "the drive list is private to its owner");
  return JSON.parse(fs.readFileSync(file, "utf8")) || [];
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
}

async function cleanUp() {
  if (context) await context.close().catch(() => {});
  if (otherOrigin) otherOrigin.close();
  if (signIn && signIn.exitCode === null) {
    signIn.stdin.end();
    await new Promise((r) => {
      const t = setTimeout(() => { signIn.kill("SIGKILL"); r(); }, 30000);
      signIn.once("exit", () => { clearTimeout(t); r(); });
    });
  }
  // No drive service outlives the test.
  if (serverEnv) spawnSync(qorm, ["--bramblesync", "--unmount-all"], { env: serverEnv, stdio: "ignore", timeout: 60000 });
  if (server && server.exitCode === null) {
    server.kill("SIGTERM");
    await new Promise((r) => {
      const t = setTimeout(() => { server.kill("SIGKILL"); r(); }, 30000);
      server.once("exit", () => { clearTimeout(t); r(); });
    });
  }
  fs.rmSync(work, { recursive: true, force: true });
}

for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    if (server && server.exitCode === null) server.kill("SIGKILL");
    if (signIn && signIn.exitCode === null) signIn.kill("SIGKILL");
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(1);
  });
}

async function main() {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}/`;
  for (const d of ["system", "home", "local", "roaming"]) fs.mkdirSync(path.join(work, d));
  const fake = await startSignInFake();
  const fakeCa = fs.readFileSync(fake.ca);
  serverEnv = {
    ...process.env,
    // The token requests go to the fake under the services' names, over TLS verified with the test's CA.
    CORVALTINE_CONNECT_TO: SIGN_IN_HOSTS.map((h) => `${h}:443:127.0.0.1:${fake.port}`).join(","),
    CORVALTINE_CA_FILE: fake.ca,
    CORVALTINE_CONFIG_PORT: String(port),
    CORVALTINE_BROWSER: "none",
    CORVALTINE_SYSTEM_DIR: path.join(work, "system"),
    HOME: path.join(work, "home"),
    LOCALAPPDATA: path.join(work, "local"),
    APPDATA: path.join(work, "roaming"),
  };
  server = spawn(qorm, ["--bramblesync", "--config"], { env: serverEnv, stdio: ["ignore", "pipe", "pipe"] });
  let serverOutput = "";
  server.stdout.on("data", (d) => (serverOutput += d));
  server.stderr.on("data", (d) => (serverOutput += d));
  try {
    await waitUntilServing(base);
  } catch (e) {
    console.error(serverOutput);
    throw e;
  }

  context = await chromium.launchPersistentContext(path.join(work, "chromium-profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           // Only loopback: the services' sign-in hosts lead to the fake; any other host name the browser
           // might look up resolves to nothing.
           "--host-resolver-rules=" + SIGN_IN_HOSTS.map((h) => `MAP ${h}:443 127.0.0.1:${fake.port} , `).join("") +
             "MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1"],
    // The fake's certificate comes from the test's CA, which this browser does not know; only the fake is
    // reachable over TLS at all (the server's exchanges verify it against that CA).
    ignoreHTTPSErrors: true,
    viewport: { width: 1100, height: 760 },
  });
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));

  // The empty list.
  await page.goto(base);
  await page.locator("#no-drives").waitFor({ state: "visible" });
  await page.locator("#machine").filter({ hasText: "version 2023.4.1" }).waitFor();
  await shot(page, "01-empty");
  console.log("ok - the page loads with no drives");

  // Add an SFTP drive.
  await page.click("#add-drive");
  const form = page.locator("#drive-form");
  await form.waitFor({ state: "visible" });
  await form.locator('[name="type"]').selectOption("sftp");
  await form.locator('[name="name"]').fill("Work files");
  await form.locator('[name="server"]').fill("sftp.example.org");
  await form.locator('[name="port"]').fill("2222");
  await form.locator('[name="username"]').fill("alice");
  await form.locator('[name="password"]').fill("s3cret");
  await form.locator('[name="remotePath"]').fill("/home/alice");
  await form.locator('[name="mountpoint"]').fill("/home/alice/Work");
  await shot(page, "02-add-form");
  await page.click("#save");
  const row = page.locator("#drives tbody tr");
  await row.first().waitFor();
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator(".name").textContent(), "Work files");
  assert.equal(await row.locator(".type").textContent(), "SFTP");
  assert.equal(await row.locator(".server").textContent(), "sftp.example.org");
  assert.equal(await page.locator("#message").textContent(), "Added Work files.");
  let list = driveFile();
  assert.equal(list.length, 1);
  const id = list[0].id;
  assert.match(id, /^[0-9A-F]{10}$/);
  assert.deepEqual(list[0], {
    id, name: "Work files", type: "sftp", server: "sftp.example.org", port: "2222", username: "alice",
    password: "s3cret", remotePath: "/home/alice", mountpoint: "/home/alice/Work",
  });
  assert.equal(await row.getAttribute("data-drive-id"), id);
  await shot(page, "03-listed");
  console.log("ok - an SFTP drive is added and listed");

  // Edit it: the form holds what was stored; the changes are saved under the same id, and settings the
  // form does not show (set here through the page's own token) survive the edit.
  const patched = await page.evaluate(async ([id, entry]) => {
    const token = document.querySelector('meta[name="corvaltine-token"]').content;
    const res = await fetch("/api/drives/" + id, { method: "PATCH", body: JSON.stringify(entry),
                                                   headers: { "X-Corvaltine-Token": token } });
    return res.status;
  }, [id, { ...list[0], networkRead: true, root: "r1" }]);
  assert.equal(patched, 200);
  await page.reload();
  await row.first().waitFor();
  await row.locator('[data-action="edit"]').click();
  await form.waitFor({ state: "visible" });
  assert.equal(await form.locator('[name="server"]').inputValue(), "sftp.example.org");
  assert.equal(await form.locator('[name="password"]').inputValue(), "s3cret");
  await form.locator('[name="name"]').fill("Work archive");
  await form.locator('[name="server"]').fill("archive.example.org");
  await form.locator('[name="port"]').fill("");
  await shot(page, "04-edit-form");
  await page.click("#save");
  await page.locator("#drives .name", { hasText: "Work archive" }).waitFor();
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator(".server").textContent(), "archive.example.org");
  list = driveFile();
  assert.equal(list.length, 1);
  assert.equal(list[0].id, id);
  assert.equal(list[0].name, "Work archive");
  assert.equal(list[0].server, "archive.example.org");
  assert.equal(list[0].password, "s3cret");
  assert.equal("port" in list[0], false, "an emptied setting is dropped");
  assert.equal(list[0].networkRead, true);
  assert.equal(list[0].root, "r1");
  await shot(page, "05-edited");
  console.log("ok - the drive is edited");

  // A drive of another type beside it, and a name that is taken is made unique.
  await page.click("#add-drive");
  await form.locator('[name="type"]').selectOption("webdav");
  await form.locator('[name="name"]').fill("Work archive");
  await form.locator('[name="server"]').fill("https://dav.example.org");
  await page.click("#save");
  await page.locator("#drives .name", { hasText: "Work archive (1)" }).waitFor();
  assert.equal(await row.count(), 2);
  await shot(page, "06-two-drives");
  console.log("ok - a second drive gets a name of its own");

  // Mounting starts a service of the drive's own, which needs a mount point: the page says so.
  const second = page.locator("#drives tbody tr", { hasText: "Work archive (1)" });
  await second.locator('[data-action="mount"]').click();
  await page.locator("#message.error", { hasText: "needs a mount point" }).waitFor();
  assert.equal(await second.locator(".status").textContent(), "not mounted");
  await shot(page, "06b-mount-refused");
  console.log("ok - a drive without a mount point is not mounted");

  // A drive whose server does not answer: its service says why instead of "starting".
  const mnt = path.join(work, "mnt-failing");
  fs.mkdirSync(mnt);
  await page.click("#add-drive");
  await form.locator('[name="type"]').selectOption("sftp");
  await form.locator('[name="name"]').fill("Failing");
  await form.locator('[name="server"]').fill("127.0.0.1");
  await form.locator('[name="port"]').fill(String(await freePort()));
  await form.locator('[name="mountpoint"]').fill(mnt);
  await page.click("#save");
  const failing = page.locator("#drives tr", { has: page.locator(".name", { hasText: /^Failing$/ }) });
  await failing.locator('[data-action="mount"]').click();
  await page.locator("#message.info", { hasText: "Mounting Failing." }).waitFor();
  let told = "";
  for (let i = 0; i < 120 && !told; i++) {
    await sleep(250);
    await page.reload();
    await failing.waitFor();
    if (await failing.locator(".status.failed").count()) told = await failing.locator(".status.failed").textContent();
  }
  assert.equal(told, "failed to connect (the drive ended with exit code 2)");
  await shot(page, "06c-service-failing");
  await failing.locator('[data-action="unmount"]').click();
  await failing.locator(".status", { hasText: "not mounted" }).waitFor();
  await failing.locator('[data-action="remove"]').click();
  await failing.locator('[data-action="confirm-remove"]').click();
  await failing.waitFor({ state: "detached" });
  console.log("ok - a drive whose service keeps failing says why");

  // Remove the first one: the button asks for a confirmation first.
  const first = page.locator(`#drives tr[data-drive-id="${id}"]`);
  await first.locator('[data-action="remove"]').click();
  assert.equal(driveFile().length, 2, "nothing is removed before the confirmation");
  await shot(page, "07-confirm-removal");
  await first.locator('[data-action="confirm-remove"]').click();
  await first.waitFor({ state: "detached" });
  assert.equal(await row.count(), 1);
  list = driveFile();
  assert.equal(list.length, 1);
  assert.equal(list[0].name, "Work archive (1)");
  assert.equal(list[0].type, "webdav");
  await shot(page, "08-removed");
  console.log("ok - the drive is removed");

  // A drive of every type the form offers can be added, edited and removed.
  const types = await page.evaluate(() => TYPES.map((t) => t.type));
  assert.ok(types.length >= 18, "every backend type is offered");
  for (const type of types) {
    await page.click("#add-drive");
    await form.locator('[name="type"]').selectOption(type);
    await form.locator('[name="name"]').fill("Drive " + type);
    for (const input of await form.locator('input[type="text"], input[type="password"]').all()) {
      const name = await input.getAttribute("name");
      const value = { port: "2222", mountpoint: "/mnt/drive-" + type }[name] || name + "-" + type;
      if (name !== "name") await input.fill(value);
    }
    await page.click("#save");
    const added = page.locator("#drives tr", { has: page.locator(".name", { hasText: new RegExp(`^Drive ${type}$`) }) });
    await added.waitFor();
    await added.locator('[data-action="edit"]').click();
    await form.locator('[name="remotePath"], [name="server"]').first().fill("edited-" + type);
    await page.click("#save");
    await page.locator("#drive-form").waitFor({ state: "hidden" });
    const stored = driveFile().find((d) => d.name === "Drive " + type);
    assert.ok(stored, type);
    assert.equal(stored.type, type);
    assert.ok(Object.values(stored).includes("edited-" + type), type);
    if (["gdrive", "dropbox", "box", "onedrive", "gcloud", "hubic", "clouddrive"].includes(type)) {
      assert.equal(stored.username, "oauth", type);
    }
    await added.locator('[data-action="remove"]').click();
    await added.locator('[data-action="confirm-remove"]').click();
    await added.waitFor({ state: "detached" });
    assert.equal(driveFile().some((d) => d.name === "Drive " + type), false, type);
  }
  assert.equal(driveFile().length, 1);
  console.log("ok - a drive of each of the " + types.length + " types is added, edited and removed");

  // An error of the server is shown to the user.
  await page.click("#add-drive");
  await form.locator('[name="name"]').fill("   ");
  await page.click("#save");
  await page.locator("#message.error").waitFor();
  await shot(page, "09-error");
  await page.click("#cancel");
  console.log("ok - a refused drive is reported");

  // A setting the drive could not start with is refused when it is saved, with the reason at the field;
  // the message goes with the form.
  await page.click("#add-drive");
  await form.locator('[name="type"]').selectOption("sftp");
  await form.locator('[name="name"]').fill("Bad settings");
  for (const [field, value, says] of [["port", "99999", "The port must be a number from 1 to 65535"],
                                       ["mountpoint", "Drive", "The mount point must be an absolute folder"]]) {
    await form.locator('[name="port"]').fill(field === "port" ? value : "22");
    await form.locator('[name="mountpoint"]').fill(field === "mountpoint" ? value : "");
    await page.click("#save");
    const at = form.locator(`.field-error[data-error-for="${field}"]`);
    await at.filter({ hasText: says }).waitFor();
    assert.equal(await form.locator(".field-error:visible").count(), 1, field);
    assert.equal(await form.locator(`[name="${field}"]`).getAttribute("aria-invalid"), "true");
    assert.equal(await form.isVisible(), true);
    assert.equal(driveFile().some((d) => d.name === "Bad settings"), false, field);
    await shot(page, "09b-refused-" + field);
  }
  await page.click("#cancel");
  assert.equal(await page.locator("#message.error").count(), 0, "the error goes with the form");
  // A name that another drive has, given in an edit: said at the name, and gone after Cancel.
  await page.click("#add-drive");
  await form.locator('[name="name"]').fill("Drive sftp");
  await page.click("#save");
  await page.locator("#drives .name", { hasText: /^Drive sftp$/ }).waitFor();
  await page.locator("#drives tr", { hasText: "Work archive (1)" }).locator('[data-action="edit"]').click();
  await form.locator('[name="name"]').fill("Drive sftp");
  await page.click("#save");
  await form.locator('.field-error[data-error-for="name"]', { hasText: "Another drive is named Drive sftp" }).waitFor();
  await page.locator("#message.error", { hasText: "Another drive is named Drive sftp" }).waitFor();
  await page.click("#cancel");
  assert.equal(await page.locator("#message.error").count(), 0, "the banner goes after Cancel");
  const extra = page.locator("#drives tr", { has: page.locator(".name", { hasText: /^Drive sftp$/ }) });
  await extra.locator('[data-action="remove"]').click();
  await extra.locator('[data-action="confirm-remove"]').click();
  await extra.waitFor({ state: "detached" });
  console.log("ok - settings a drive cannot start with are refused at their fields");

  // A narrow window: the table stays in its panel, and paths break at their slashes.
  await page.setViewportSize({ width: 420, height: 760 });
  const long = "/home/alice/a-rather-long-folder-name/and-another-one/Drive";
  const kept = driveFile()[0];
  const patchedNarrow = await page.evaluate(async ([id, entry]) => {
    const token = document.querySelector('meta[name="corvaltine-token"]').content;
    const res = await fetch("/api/drives/" + id, { method: "PATCH", body: JSON.stringify(entry),
                                                   headers: { "X-Corvaltine-Token": token } });
    return res.status;
  }, [kept.id, { ...kept, mountpoint: long }]);
  assert.equal(patchedNarrow, 200);
  await page.reload();
  await row.first().waitFor();
  const widths = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    panel: document.querySelector(".table-box").getBoundingClientRect().right,
  }));
  assert.ok(widths.page <= 420 && widths.panel <= 420, JSON.stringify(widths));
  // Each piece of the path up to a slash stays on one line; the path takes more than one.
  const pieces = await page.evaluate(() => {
    const range = document.createRange();
    return [...document.querySelectorAll("#drives td.mountpoint .piece")]
      .map((n) => {
        range.selectNodeContents(n);
        return { text: n.textContent, lines: range.getClientRects().length, top: range.getBoundingClientRect().top };
      });
  });
  assert.equal(pieces.map((p) => p.text).join(""), long);
  assert.ok(pieces.every((p) => p.lines === 1), JSON.stringify(pieces));
  assert.ok(new Set(pieces.map((p) => Math.round(p.top))).size > 1, JSON.stringify(pieces));
  await shot(page, "09c-narrow");
  await page.setViewportSize({ width: 1100, height: 760 });
  assert.equal((await page.evaluate(async ([id, entry]) => {
    const token = document.querySelector('meta[name="corvaltine-token"]').content;
    return (await fetch("/api/drives/" + id, { method: "PATCH", body: JSON.stringify(entry),
                                               headers: { "X-Corvaltine-Token": token } })).status;
  }, [kept.id, kept])), 200);
  await page.reload();
  console.log("ok - a narrow window keeps the table in its panel");

  // A page of another origin cannot read the drive list, or change it, through the user's browser.
  const otherPort = await freePort();
  otherOrigin = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end("<!DOCTYPE html><title>other</title>");
  });
  await new Promise((r) => otherOrigin.listen(otherPort, "127.0.0.1", r));
  const other = await context.newPage();
  await other.goto(`http://localhost:${otherPort}/`);
  const attempts = await other.evaluate(async (target) => {
    const out = [];
    for (const init of [{}, { method: "POST", headers: { "Content-Type": "application/json" },
                               body: JSON.stringify({ name: "Intruder" }) }]) {
      try {
        const res = await fetch(target + "api/drives", init);
        out.push("read " + res.status + " " + (await res.text()));
      } catch (e) {
        out.push("blocked");
      }
    }
    return out;
  }, base);
  assert.deepEqual(attempts, ["blocked", "blocked"]);
  assert.equal(driveFile().length, 1);
  await other.close();
  console.log("ok - another origin can neither read nor change the drive list");

  await signInTests(page, base, fake, fakeCa);

  assert.deepEqual(pageErrors, []);
}

// Connecting the drives of the six services that sign in through the browser.
async function signInTests(page, base, fake, fakeCa) {
  const form = page.locator("#drive-form");
  const redirect = `http://127.0.0.1:${new URL(base).port}/oauth`;
  // Token requests are the POSTs that carry a grant: the fake answers every POST to the services' hosts,
  // and a browser may post there of its own accord after a visit to a sign-in page.
  const tokenRequests = async () => (await signInRequests(fake.port, fakeCa))
    .filter((r) => r.method === "POST" && new URLSearchParams(r.body).has("grant_type"));
  const services = [
    { type: "gdrive", label: "Google Drive", signInHost: "accounts.google.com", tokenHost: "www.googleapis.com",
      tokenPath: "/oauth2/v4/token", keeps: "refresh" },
    { type: "gcloud", label: "Google Cloud Storage", signInHost: "accounts.google.com",
      tokenHost: "www.googleapis.com", tokenPath: "/oauth2/v4/token", keeps: "refresh" },
    { type: "box", label: "Box", signInHost: "account.box.com", tokenHost: "app.box.com",
      tokenPath: "/api/oauth2/token", keeps: "refresh" },
    { type: "dropbox", label: "Dropbox", signInHost: "www.dropbox.com", tokenHost: "api.dropboxapi.com",
      tokenPath: "/oauth2/token", keeps: "access" },
    { type: "onedrivebusiness", label: "OneDrive for Business", signInHost: "login.microsoftonline.com",
      tokenHost: "login.microsoftonline.com", tokenPath: "/common/oauth2/token", keeps: "refresh",
      fill: { server: "https://contoso-my.sharepoint.com/_api/v2.0/me", username: "https://contoso-my.sharepoint.com/ alice@contoso.com" },
      resource: "https://contoso-my.sharepoint.com/" },
    { type: "bramblecove", label: "Bramblecove", signInHost: "app.bramblecove.com", tokenHost: "app.bramblecove.com",
      tokenPath: "/oauth/token", keeps: "refresh" },
  ];
  const rowOf = (name) => page.locator("#drives tr", { has: page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });
  const entryOf = (name) => driveFile().find((d) => d.name === name);

  // Presses "Connect" and answers the sign-in page with the link `choice`; answers the sign-in window.
  async function connect(name, choice, shotName) {
    const [popup] = await Promise.all([context.waitForEvent("page"), rowOf(name).locator('[data-action="connect"]').click()]);
    try {
      await popup.locator("#" + choice).waitFor();
    } catch (e) {
      throw new Error("no sign-in page at " + popup.url() + ": " + (await popup.content()).slice(0, 400));
    }
    if (shotName) await shot(popup, shotName);
    const signInAddress = new URL(popup.url());
    await popup.click("#" + choice);
    return signInAddress;
  }

  for (const [i, s] of services.entries()) {
    const name = "Signed in " + s.type;
    await page.click("#add-drive");
    await form.locator('[name="type"]').selectOption(s.type);
    await form.locator('[name="name"]').fill(name);
    for (const [field, value] of Object.entries(s.fill || {})) await form.locator(`[name="${field}"]`).fill(value);
    assert.match(await form.locator(".hint").textContent(), /press .Connect. in the list to sign in/);
    if (i === 0) await shot(page, "10-sign-in-hint");
    await page.click("#save");
    await rowOf(name).waitFor();
    assert.equal(await rowOf(name).locator(".signed-in").textContent(), "not signed in");
    const before = (await tokenRequests()).length;

    const signInAddress = await connect(name, "allow", i === 0 ? "11-sign-in-page" : null);
    assert.equal(signInAddress.host, s.signInHost, s.type);
    assert.equal(signInAddress.searchParams.get("redirect_uri"), redirect, s.type);
    assert.equal(signInAddress.searchParams.get("response_type"), "code", s.type);
    assert.ok(signInAddress.searchParams.get("client_id"), s.type);
    assert.ok(signInAddress.searchParams.get("state").length >= 32, s.type);
    await page.locator("#message.info", { hasText: `Connected ${name} to ${s.label}.` }).waitFor();
    await rowOf(name).locator(".signed-in.yes").waitFor();
    assert.equal(await rowOf(name).locator(".signed-in").textContent(), "signed in");
    assert.equal(await rowOf(name).locator('[data-action="connect"]').textContent(), "Reconnect");

    // The token request went through the server to the service's token endpoint, written from the
    // registration the sign-in used, and the drive keeps the token it starts with.
    const requests = await tokenRequests();
    assert.equal(requests.length, before + 1, s.type + ": " + JSON.stringify(requests.slice(before)));
    const sent = requests[requests.length - 1];
    assert.equal(sent.host, s.tokenHost, s.type);
    assert.equal(sent.target, s.tokenPath, s.type);
    assert.equal(sent.content_type, "application/x-www-form-urlencoded", s.type);
    const form_ = new URLSearchParams(sent.body);
    assert.equal(form_.get("grant_type"), "authorization_code", s.type);
    assert.equal(form_.get("redirect_uri"), redirect, s.type);
    assert.equal(form_.get("client_id"), signInAddress.searchParams.get("client_id"), s.type);
    assert.equal(form_.get("resource"), s.resource || null, s.type);
    const code = form_.get("code");
    assert.match(code, /^good-\d+$/, s.type);
    const stored = entryOf(name);
    assert.equal(stored.password, `${s.keeps}-${code}`, s.type);
    assert.equal(stored.username, (s.fill && s.fill.username) || "oauth", s.type);
    if (i === 0) await shot(page, "12-signed-in");
  }
  console.log("ok - a drive of each of the " + services.length + " sign-in services is connected and keeps its token");

  // Editing a signed-in drive keeps its token.
  await rowOf("Signed in gdrive").locator('[data-action="edit"]').click();
  await form.locator('[name="remotePath"]').fill("/Work");
  await page.click("#save");
  await page.locator("#drive-form").waitFor({ state: "hidden" });
  assert.match(entryOf("Signed in gdrive").password, /^refresh-good-\d+$/);
  assert.equal(entryOf("Signed in gdrive").remotePath, "/Work");
  console.log("ok - an edited drive keeps its token");

  // A code the service refuses, and a sign-in the user denies: an error, and nothing is stored.
  const box = "Signed in box";
  const boxToken = entryOf(box).password;
  for (const c of [{ choice: "expired", says: "The authorization code has expired", asks: 1 },
                   { choice: "deny", says: "The user denied access", asks: 0 }]) {
    const before = (await tokenRequests()).length;
    await connect(box, c.choice);
    await page.locator("#message.error", { hasText: c.says }).waitFor();
    assert.equal(entryOf(box).password, boxToken, c.choice);
    assert.equal((await tokenRequests()).length, before + c.asks, c.choice);
    await shot(page, "13-sign-in-" + c.choice);
  }
  const fresh = "Not yet signed in";
  await page.click("#add-drive");
  await form.locator('[name="type"]').selectOption("dropbox");
  await form.locator('[name="name"]').fill(fresh);
  await page.click("#save");
  await rowOf(fresh).waitFor();
  await connect(fresh, "expired");
  await page.locator("#message.error", { hasText: "The authorization code has expired" }).waitFor();
  assert.equal("password" in entryOf(fresh), false);
  assert.equal(await rowOf(fresh).locator(".signed-in").textContent(), "not signed in");
  console.log("ok - a refused code and a denied sign-in are reported and store nothing");

  // The sign-in window closed by the user.
  const [popup] = await Promise.all([context.waitForEvent("page"), rowOf(fresh).locator('[data-action="connect"]').click()]);
  await popup.locator("#allow").waitFor();
  await popup.close();
  await page.locator("#message.error", { hasText: "closed before" }).waitFor();
  assert.equal("password" in entryOf(fresh), false);
  console.log("ok - a sign-in window closed early is reported");
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error("not ok -", e && e.stack ? e.stack : e);
} finally {
  await cleanUp();
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
