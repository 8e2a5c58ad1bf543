// makeQvf and applyQvf in Node against kivot c and kivot x on the benchmark
// pairs: the best of several runs each, the QVF file made the same way, and
// the package's size. Run by tools/web --bench, in the scratch project that
// has the package installed.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { applyQvf, makeQvf } from "kivot";

const native = process.env.KIVOT_NATIVE;
const pairs = process.env.KIVOT_PAIRS;
const runs = Number(process.env.KIVOT_BENCH_RUNS || 5);
const folder = mkdtempSync(join(tmpdir(), "kivot-bench-"));
const when = new Date(2024, 4, 6, 7, 8, 10);

function best(run) {
  let fastest = Infinity;
  for (let i = 0; i < runs; ++i) {
    const start = performance.now();
    run();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return fastest;
}

function kivot(...args) {
  const run = spawnSync(native, args, { cwd: folder, stdio: "ignore" });
  if (run.status !== 0) throw new Error(`kivot ${args.join(" ")}: ${run.status}`);
}

const rows = [];
for (const name of readFileSync(join(pairs, "names"), "utf8").split("\n").filter(Boolean)) {
  const old = readFileSync(join(pairs, `${name}.old`));
  const fresh = readFileSync(join(pairs, `${name}.new`));
  writeFileSync(join(folder, "p.old"), old);
  writeFileSync(join(folder, "p.new"), fresh);
  utimesSync(join(folder, "p.new"), when, when);
  for (const smallest of [false, true]) {
    const flags = smallest ? ["--smallest"] : [];
    const options = { newName: "p.new", oldName: "p.old", time: when, smallest };
    const qvf = makeQvf(old, fresh, options);
    const make = best(() => makeQvf(old, fresh, options));
    const c = best(() => {
      rmSync(join(folder, "p.QVF"), { force: true });
      kivot(...flags, "c", "p.QVF", "p.old", "p.new");
    });
    if (!readFileSync(join(folder, "p.QVF")).equals(Buffer.from(qvf))) throw new Error(`${name}: other QVF bytes`);
    const apply = best(() => applyQvf(qvf, old));
    const x = best(() => {
      rmSync(join(folder, "r.new"), { force: true });
      kivot("x", "p.QVF", "p.old", "r.new");
    });
    rows.push({ name: name + (smallest ? " --smallest" : ""), size: fresh.length, qvf: qvf.length, make, c, apply, x });
  }
}
rmSync(folder, { recursive: true, force: true });

const ms = (t) => t.toFixed(1).padStart(8);
const ratio = (a, b) => (a / b).toFixed(2).padStart(6);
console.log(`best of ${runs} runs, ms; ratio = Node / native (the native time includes starting the process)`);
console.log("pair".padEnd(28) + "new bytes".padStart(11) + "  makeQvf  kivot c  ratio  applyQvf  kivot x  ratio");
for (const r of rows) {
  console.log(r.name.padEnd(28) + String(r.size).padStart(11) + ms(r.make) + " " + ms(r.c) + ratio(r.make, r.c) +
    "  " + ms(r.apply) + " " + ms(r.x) + ratio(r.apply, r.x));
}
const installed = new URL("./node_modules/kivot/", import.meta.url);
const files = readdirSync(installed);
const total = files.reduce((sum, file) => sum + statSync(new URL(file, installed)).size, 0);
console.log(`package installed: ${total} bytes in ${files.length} files (kivot.mjs ${statSync(new URL("kivot.mjs", installed)).size})`);
