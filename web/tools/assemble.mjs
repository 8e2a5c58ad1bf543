// Puts the npm package and the page together around the module that
// emscripten made (createKivotCore, its WebAssembly inlined):
//
//   OUT/package/  kivot.mjs (the ES module), kivot.d.ts, package.json with
//                 the project's version, README.md, LICENSE
//   OUT/site/     index.html, style.css, app.js and kivot.js, the same calls
//                 as a plain script (self.Kivot), which the page also hands
//                 to its Worker as a blob: no file is fetched, so the page
//                 works from file:// as from any static host
//
// node assemble.mjs --core kivot-core.js --version X.Y.Z --source ROOT --out BUILD
import { mkdirSync, readFileSync, writeFileSync, copyFileSync } from "node:fs";
import { join } from "node:path";

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
for (const name of ["core", "version", "source", "out"]) {
  if (!args[name]) throw new Error(`assemble.mjs: --${name} is missing`);
}

const web = join(args.source, "web");
const read = (path) => readFileSync(path, "utf8");

// The factory alone, without the lines that export it for CommonJS or AMD.
let factory = read(args.core);
const tail = factory.indexOf("if (typeof exports === 'object' && typeof module === 'object')");
if (tail < 0) throw new Error("assemble.mjs: the module's script does not end as expected");
factory = factory.slice(0, tail).trimEnd() + "\n";

const api = read(join(web, "package", "kivot-core.js"));
const names = [
  "makeQvf", "readQvfInfo", "applyQvf", "checkOldFile", "crc16", "statusText", "encodeName",
  "decodeName", "dosTimeFromDate", "dateFromDosTime", "dosTimeFields", "KivotError", "STATUS",
  "DICTIONARY_SIZE", "MAX_NAME",
];
const banner = `// Kivot ${args.version}: make and apply QVF difference files. MIT licence.\n`;

const packageDir = join(args.out, "package");
mkdirSync(packageDir, { recursive: true });
writeFileSync(
  join(packageDir, "kivot.mjs"),
  banner + factory + "\n" + api +
    "\nawait loadKivot();\nconst VERSION = version;\n" +
    `export { ${names.join(", ")}, VERSION };\n`,
);
copyFileSync(join(web, "package", "kivot.d.ts"), join(packageDir, "kivot.d.ts"));
copyFileSync(join(web, "package", "README.md"), join(packageDir, "README.md"));
copyFileSync(join(args.source, "LICENSE"), join(packageDir, "LICENSE"));
const manifest = JSON.parse(read(join(web, "package", "package.json")));
manifest.version = args.version;
writeFileSync(join(packageDir, "package.json"), JSON.stringify(manifest, null, 2) + "\n");

// The plain script: one function, so that the page can hand its own source
// to a Worker (KivotScript.toString()).
const siteDir = join(args.out, "site");
mkdirSync(siteDir, { recursive: true });
writeFileSync(
  join(siteDir, "kivot.js"),
  banner + "function KivotScript() {\n" + factory + "\n" + api +
    `\nself.Kivot = { ${names.join(", ")}, ready: loadKivot().then(() => {` +
    " self.Kivot.VERSION = version; return self.Kivot; }) };\n}\nKivotScript();\n",
);
for (const file of ["index.html", "style.css", "app.js"]) {
  let text = read(join(web, "site", file));
  if (file === "index.html") text = text.replaceAll("@VERSION@", args.version);
  writeFileSync(join(siteDir, file), text);
}
