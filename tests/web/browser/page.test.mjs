// The page in Debian's Chromium, headless: Apply and Make on the benchmark
// pairs, each saved file compared byte for byte with what kivot x and kivot c
// write; the messages of a damaged QVF file and of the wrong old file; the
// page from file:// too. Every request the page makes is recorded, and each
// must be to the page's own origin. A screenshot of each tab is kept in
// build-web/artifacts/.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, test } from "node:test";

import puppeteer from "puppeteer-core";

const { KIVOT_NATIVE: native, KIVOT_PAIRS: pairs, KIVOT_SITE: site, KIVOT_ARTIFACTS: artifacts } = process.env;
if (!native || !pairs || !site || !artifacts) throw new Error("tools/web sets KIVOT_NATIVE, KIVOT_PAIRS, KIVOT_SITE, KIVOT_ARTIFACTS");

const pairNames = readFileSync(join(pairs, "names"), "utf8").split("\n").filter(Boolean);
const fileTime = new Date(2024, 4, 6, 7, 8, 10);
const work = mkdtempSync(join(tmpdir(), "kivot-page-"));

function kivot(cwd, ...args) {
  const run = spawnSync(native, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });
  if (run.error) throw run.error;
  return run.status;
}

// The QVF file kivot c writes for a new file of this (ASCII) name: its base
// name cut to 8, as typed.
const qvfOf = (name) => `${name.slice(0, 8)}.QVF`;

function put(name, bytes) {
  const path = join(work, name);
  writeFileSync(path, bytes);
  utimesSync(path, fileTime, fileTime);
  return path;
}

// The static server of the page, on the loopback address; it hears every
// request that reaches it.
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const served = [];
const server = createServer((request, response) => {
  served.push(request.url);
  const path = normalize(join(site, decodeURIComponent(new URL(request.url, "http://x").pathname)));
  const file = path.endsWith("/") ? join(path, "index.html") : path;
  if (!file.startsWith(site) || !existsSync(file)) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { "content-type": types[extname(file)] || "application/octet-stream" });
  response.end(readFileSync(file));
});

let browser;
let origin;
const requests = [];
const pageErrors = [];

before(async () => {
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  origin = `http://127.0.0.1:${server.address().port}`;
  const asRoot = process.getuid && process.getuid() === 0;
  browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...(asRoot ? ["--no-sandbox"] : []), "--no-first-run", "--no-default-browser-check"],
  });
  mkdirSync(artifacts, { recursive: true });
  for (const name of pairNames) {
    put(`${name}.old`, readFileSync(join(pairs, `${name}.old`)));
    put(`${name}.new`, readFileSync(join(pairs, `${name}.new`)));
    assert.equal(kivot(work, "c", `${name}.old`, `${name}.new`), 0);
  }
});

after(async () => {
  await browser?.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
});

// A page of the site whose requests are recorded and whose downloads land
// in a folder of their own.
async function openPage(url = `${origin}/index.html`, { noWorker = false } = {}) {
  const page = await browser.newPage();
  if (noWorker) {
    await page.evaluateOnNewDocument(() => {
      window.Worker = function Worker() {
        throw new Error("no Worker here");
      };
    });
  }
  await page.setViewport({ width: 1000, height: 1100 });
  page.on("request", (request) => requests.push({ page: url, url: request.url() }));
  page.on("pageerror", (error) => pageErrors.push(`${url}: ${error}`));
  await page.goto(url);
  await page.waitForSelector("body[data-ready='true']", { timeout: 30000 });
  return page;
}

async function download(page, linkSelector) {
  const folder = mkdtempSync(join(work, "download-"));
  const session = await page.createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: folder, eventsEnabled: true });
  let name;
  const done = new Promise((resolve, reject) => {
    session.on("Browser.downloadWillBegin", (event) => (name = event.suggestedFilename));
    session.on("Browser.downloadProgress", (event) => {
      if (event.state === "completed") resolve();
      if (event.state === "canceled") reject(new Error("the download was cancelled"));
    });
  });
  await page.click(linkSelector);
  await done;
  await session.detach();
  return { name, bytes: readFileSync(join(folder, name)) };
}

async function upload(page, selector, path) {
  const input = await page.$(selector);
  await input.uploadFile(path);
}

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);
const visible = (selector) => `${selector}:not([hidden])`;

async function applyOnPage(page, qvfPath, oldPath) {
  await upload(page, "#apply-qvf", qvfPath);
  await upload(page, "#apply-old", oldPath);
  await page.waitForSelector("#panel-apply[data-state='checked']");
  await page.waitForSelector("#apply-run:not([disabled])");
  await page.click("#apply-run");
  await page.waitForSelector(`${visible("#apply-download")}, ${visible("#apply-error")}`, { timeout: 120000 });
}

describe("Apply", () => {
  let page;
  before(async () => (page = await openPage()));
  after(async () => page.close());

  for (const name of pairNames) {
    test(`${name}: the saved file is the one kivot x rebuilds`, async () => {
      await applyOnPage(page, join(work, qvfOf(name)), join(work, `${name}.old`));
      const saved = await download(page, "#apply-download");
      const folder = mkdtempSync(join(work, "x-"));
      assert.equal(kivot(work, "x", qvfOf(name), `${name}.old`, join(folder, "rebuilt")), 0);
      assert.ok(saved.bytes.equals(readFileSync(join(folder, "rebuilt"))), "the same bytes as kivot x");
      assert.equal(saved.name, `${name.slice(0, 8).toUpperCase()}.NEW`);
      assert.match(await text(page, "#check-size"), /as recorded/);
      assert.match(await text(page, "#check-crc"), /as recorded/);
      assert.equal(await text(page, "#info-new-date"), "2024-05-06 07:08:10");
      assert.equal(await text(page, "#info-new-attributes"), "20h (archive)");
    });
  }

  test("the header as recorded, and a screenshot", async () => {
    await applyOnPage(page, join(work, qvfOf("text-edits")), join(work, "text-edits.old"));
    assert.equal(await text(page, "#info-new-name"), "TEXT-EDI.NEW");
    assert.equal(await text(page, "#info-old-name"), "TEXT-EDI.OLD");
    assert.equal(await text(page, "#info-old-size"), "262,144 bytes");
    await page.screenshot({ path: join(artifacts, "apply.png"), fullPage: true });
  });

  const old = readFileSync(join(pairs, "text-edits.old"));
  const otherOld = Buffer.from(old);
  otherOld[100] ^= 0x20;
  const qvf = () => readFileSync(join(work, qvfOf("text-edits")));
  const damaged = () => {
    const bytes = qvf();
    bytes[bytes[0] + 2 + 40] ^= 0x08;
    return bytes;
  };
  const cases = [
    { what: "a damaged QVF file", qvf: damaged, old, check: null, error: "CASE22.QVF error in unpacking (22)" },
    { what: "an old file of another size", qvf, old: old.subarray(1), check: "#check-size", error: "CASE41.OLD Bad Old File Size (41)" },
    { what: "an old file of another CRC-16", qvf, old: otherOld, check: "#check-crc", error: "CASE42.OLD Bad Old File CRC (42)" },
  ];
  for (const { what, qvf: qvfBytes, old: oldBytes, check, error } of cases) {
    test(`${what}: ${error}`, async () => {
      // Files of names of their own: the same name chosen again is no change.
      const number = error.match(/\((\d+)\)$/)[1];
      const qvfPath = put(`CASE${number}.QVF`, qvfBytes());
      const oldPath = put(`CASE${number}.OLD`, oldBytes);
      await applyOnPage(page, qvfPath, oldPath);
      if (check) assert.match(await text(page, check), new RegExp(`^${error.replace(/ \(\d+\)$/, "")}: `));
      await page.waitForSelector(visible("#apply-error"));
      assert.equal(await text(page, "#apply-error"), error);
      assert.equal(await page.$(visible("#apply-download")), null, "nothing offered");
    });
  }

  test("a file that is no QVF file: is not QVF file ?", async () => {
    await upload(page, "#apply-qvf", put("NOTE.QVF", "just some text, no QVF file\n"));
    await page.waitForSelector(visible("#apply-error"));
    assert.equal(await text(page, "#apply-error"), "NOTE.QVF is not QVF file ? (40)");
    assert.equal(await page.$eval("#apply-run", (b) => b.disabled), true);
  });

  test("the page stays responsive while a large file is rebuilt", async () => {
    assert.equal(await page.evaluate(() => document.body.dataset.engine), "worker");
    await upload(page, "#apply-qvf", join(work, qvfOf("literal-heavy")));
    await upload(page, "#apply-old", join(work, "literal-heavy.old"));
    await page.waitForSelector("#apply-run:not([disabled])");
    await page.click("#apply-run");
    // The page answers while the Worker works.
    let answered = 0;
    while (!(await page.$(visible("#apply-download")))) {
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      ++answered;
    }
    assert.ok(answered > 1, "the page drew frames during the run");
  });
});

describe("Make", () => {
  let page;
  before(async () => {
    page = await openPage();
    await page.click("#tab-make");
  });
  after(async () => page.close());

  const runs = pairNames.flatMap((name) => [{ name, smallest: false }, ...(name === "literal-heavy" ? [] : [{ name, smallest: true }])]);
  for (const { name, smallest } of runs) {
    test(`${name}${smallest ? ", smallest" : ""}: the saved file is the one kivot c writes`, async () => {
      await upload(page, "#make-old", join(work, `${name}.old`));
      await upload(page, "#make-new", join(work, `${name}.new`));
      await page.$eval("#make-smallest", (box, on) => (box.checked = on), smallest);
      await page.waitForSelector("#make-run:not([disabled])");
      await page.click("#make-run");
      await page.waitForSelector(`${visible("#make-download")}, ${visible("#make-error")}`, { timeout: 120000 });
      const saved = await download(page, "#make-download");
      // kivot c OLD.EXT NEW names the QVF file after NEW, in the folder it runs in.
      const folder = mkdtempSync(join(work, "c-"));
      const flags = smallest ? ["--smallest"] : [];
      assert.equal(kivot(folder, ...flags, "c", join(work, `${name}.old`), join(work, `${name}.new`)), 0);
      assert.equal(saved.name, qvfOf(name));
      assert.ok(saved.bytes.equals(readFileSync(join(folder, qvfOf(name)))), "the same bytes as kivot c");
    });
  }

  test("names as edited, and a screenshot", async () => {
    await upload(page, "#make-old", join(work, "text-edits.old"));
    await upload(page, "#make-new", join(work, "text-edits.new"));
    await page.$eval("#make-smallest", (box) => (box.checked = false));
    // As typed: the QVF file's name follows the new name.
    for (const [selector, value] of [["#make-new-name", "新しい版の説明.txt"], ["#make-old-name", "テスト.txt"]]) {
      await page.$eval(selector, (input, v) => {
        input.value = v;
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }, value);
    }
    assert.equal(await page.$eval("#make-qvf-name", (input) => input.value), "新しい版.QVF");
    await page.click("#make-run");
    await page.waitForSelector(visible("#make-download"));
    const saved = await download(page, "#make-download");
    assert.equal(saved.name, "新しい版.QVF");
    const folder = mkdtempSync(join(work, "names-"));
    writeFileSync(join(folder, "テスト.txt"), readFileSync(join(work, "text-edits.old")));
    writeFileSync(join(folder, "新しい版の説明.txt"), readFileSync(join(work, "text-edits.new")));
    utimesSync(join(folder, "新しい版の説明.txt"), fileTime, fileTime);
    assert.equal(kivot(folder, "c", "テスト.txt", "新しい版の説明.txt"), 0);
    assert.ok(saved.bytes.equals(readFileSync(join(folder, "新しい版.QVF"))), "the same bytes as kivot c");
    await page.screenshot({ path: join(artifacts, "make.png"), fullPage: true });
  });
});

test("from file://, with no server", async () => {
  const page = await openPage(pathToFileURL(join(site, "index.html")).href);
  await applyOnPage(page, join(work, qvfOf("near-identical")), join(work, "near-identical.old"));
  const saved = await download(page, "#apply-download");
  assert.ok(saved.bytes.equals(readFileSync(join(pairs, "near-identical.new"))));
  const engine = await page.evaluate(() => document.body.dataset.engine);
  writeFileSync(join(artifacts, "file-url-engine.txt"), `${engine}\n`);
  await page.close();
});

test("with no Worker to be had, the runs go on in the page", async () => {
  const page = await openPage(`${origin}/index.html`, { noWorker: true });
  assert.equal(await page.evaluate(() => document.body.dataset.engine), "page");
  await applyOnPage(page, join(work, qvfOf("zero-runs")), join(work, "zero-runs.old"));
  const saved = await download(page, "#apply-download");
  assert.ok(saved.bytes.equals(readFileSync(join(pairs, "zero-runs.new"))));
  await page.close();
});

test("every request was to the page's own origin, and no script failed", () => {
  assert.ok(requests.length > 0);
  // A data: URL (the module's WebAssembly, inlined) is read in the page: no request goes out.
  const shown = (url) => (url.startsWith("data:") ? `${url.slice(0, 48)}...` : url);
  writeFileSync(join(artifacts, "requests.txt"), requests.map((r) => `${r.page} ${shown(r.url)}`).join("\n") + "\n");
  for (const { page, url } of requests) {
    // A page from file:// has an opaque origin: its blobs are blob:null/.
    const own = page.startsWith("file:") ? ["file:", "blob:null/"] : [`${origin}/`, `blob:${origin}/`];
    assert.ok([...own, "data:"].some((start) => url.startsWith(start)), `${url} (from ${page}) leaves the page's origin`);
  }
  assert.deepEqual(pageErrors, []);
});
