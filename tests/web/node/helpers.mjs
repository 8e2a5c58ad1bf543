// What the Node tests share: the native kivot they compare with, the
// benchmark pairs, scratch folders, and a QVF file's header patched in place.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const native = process.env.KIVOT_NATIVE;
export const pairsFolder = process.env.KIVOT_PAIRS;
if (!native || !pairsFolder) throw new Error("KIVOT_NATIVE and KIVOT_PAIRS are set by tools/web");

export function pairNames() {
  return readFileSync(join(pairsFolder, "names"), "utf8").split("\n").filter(Boolean);
}

export function readPair(name) {
  return {
    old: new Uint8Array(readFileSync(join(pairsFolder, `${name}.old`))),
    fresh: new Uint8Array(readFileSync(join(pairsFolder, `${name}.new`))),
  };
}

// A folder that the test's end removes.
export function scratch(t) {
  const folder = mkdtempSync(join(tmpdir(), "kivot-web-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// kivot with these arguments in `cwd`: its exit code (no terminal, so any
// question is answered no).
export function kivot(cwd, ...args) {
  const run = spawnSync(native, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });
  if (run.error) throw run.error;
  return run.status;
}

// A local time that a DOS date and time holds exactly (even seconds).
export const fileTime = new Date(2024, 4, 6, 7, 8, 10);

export function writeFile(path, bytes, time = fileTime) {
  writeFileSync(path, bytes);
  utimesSync(path, time, time);
}

export const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

// The header's sum made right again after a change of its bytes.
export function fixHeaderSum(qvf) {
  const length = qvf[0];
  let sum = 0;
  for (let i = 2; i < length + 2; ++i) sum = (sum + qvf[i]) & 0xff;
  qvf[1] = sum;
  return qvf;
}
