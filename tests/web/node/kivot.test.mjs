// The npm package, installed from its .tgz, beside the native kivot: the
// same QVF bytes both ways on the benchmark pairs and on names of every kind,
// and the same message numbers for the same faults.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import {
  applyQvf,
  checkOldFile,
  decodeName,
  dosTimeFromDate,
  encodeName,
  KivotError,
  makeQvf,
  readQvfInfo,
  VERSION,
} from "kivot";

import { fileTime, fixHeaderSum, kivot, pairNames, readPair, same, scratch, writeFile } from "./helpers.mjs";

const fileDosTime = dosTimeFromDate(fileTime);

describe("the benchmark pairs, as kivot makes and applies them", () => {
  for (const name of pairNames()) {
    for (const smallest of [false, true]) {
      test(`${name}${smallest ? ", smallest" : ""}`, (t) => {
        const folder = scratch(t);
        const { old, fresh } = readPair(name);
        writeFile(join(folder, `${name}.old`), old);
        writeFile(join(folder, `${name}.new`), fresh);
        const flags = smallest ? ["--smallest"] : [];
        assert.equal(kivot(folder, ...flags, "c", "native", `${name}.old`, `${name}.new`), 0);
        const nativeQvf = readFileSync(join(folder, "native.QVF"));

        const qvf = makeQvf(old, fresh, {
          newName: `${name}.new`,
          oldName: `${name}.old`,
          time: fileDosTime,
          smallest,
        });
        assert.ok(same(qvf, nativeQvf), "makeQvf writes the bytes kivot c writes");

        const applied = applyQvf(nativeQvf, old);
        assert.ok(same(applied.bytes, fresh), "applyQvf rebuilds the new file from kivot c's QVF file");
        assert.equal(applied.time, fileDosTime);
        assert.equal(applied.attributes, 0x20);

        writeFile(join(folder, "web.QVF"), qvf);
        assert.equal(kivot(folder, "x", "web", `${name}.old`, "rebuilt"), 0);
        assert.ok(same(readFileSync(join(folder, "rebuilt")), fresh), "kivot x applies makeQvf's QVF file");
      });
    }
  }
});

// Names as kivot c takes them typed: Shift-JIS where every character has a
// form there, else UTF-8; upper-cased, cut to 8.3, without the folder.
describe("stored names, as kivot c stores them", () => {
  const cases = [
    { newName: "letter.txt", oldName: "letter.old", stored: "LETTER.TXT" },
    { newName: "新しい版の説明.txt", oldName: "テスト.txt", stored: "新しい版.TXT" },
    { newName: "crème.txt", oldName: "old.txt", stored: "CRèME.TXT" },
    { newName: "averyverylongname.text", oldName: "README", stored: "AVERYVER.TEX" },
    { newName: "ﾊﾝｶｸ.dat", oldName: "a.b.c", stored: "ﾊﾝｶｸ.DAT" },
  ];
  for (const { newName, oldName, stored } of cases) {
    test(`${newName} and ${oldName}`, (t) => {
      const folder = scratch(t);
      const old = new TextEncoder().encode(`the old file of ${newName}\n`.repeat(20));
      const fresh = new TextEncoder().encode(`the new file of ${newName}, changed\n`.repeat(21));
      writeFile(join(folder, oldName), old);
      writeFile(join(folder, newName), fresh);
      assert.equal(kivot(folder, "c", "native", oldName, newName), 0);
      const nativeQvf = readFileSync(join(folder, "native.QVF"));
      const qvf = makeQvf(old, fresh, { newName, oldName, time: fileTime });
      assert.ok(same(qvf, nativeQvf), "the same header, names and all");
      assert.equal(readQvfInfo(qvf).newName, stored);
    });
  }

  test("a name given as bytes is stored as it is", () => {
    const bytes = new Uint8Array([0x83, 0x65, 0x83, 0x58, 0x83, 0x67, 0x2e, 0x54, 0x58, 0x54]);
    const info = readQvfInfo(makeQvf(new Uint8Array(4), new Uint8Array(4), { newName: bytes }));
    assert.deepEqual(info.newNameBytes, bytes);
    assert.equal(info.newName, "テスト.TXT");
    assert.equal(decodeName(encodeName("テスト.TXT")), "テスト.TXT");
  });

  test("a name past 255 bytes or with a NUL is refused with 32", () => {
    for (const newName of ["n".repeat(256), "a\0b"]) {
      assert.throws(() => makeQvf(new Uint8Array(1), new Uint8Array(1), { newName }), {
        name: "KivotError",
        status: 32,
      });
    }
  });
});

test("attributes and a Date are recorded as given", () => {
  const when = new Date(1999, 11, 31, 23, 59, 59);
  const info = readQvfInfo(makeQvf(new Uint8Array(8), new Uint8Array(9), { time: when, attributes: 0x21 }));
  assert.equal(info.newAttributes, 0x21);
  assert.deepEqual(info.newTimeFields, { year: 1999, month: 12, day: 31, hour: 23, minute: 59, second: 58 });
  assert.equal(info.newDate.getTime(), new Date(1999, 11, 31, 23, 59, 58).getTime());
});

// Each fault: the status applyQvf throws and the exit code of kivot x on the
// same files are the message number.
describe("faults end with the program's message numbers", () => {
  const { old, fresh } = readPair("text-edits");
  const good = makeQvf(old, fresh, { newName: "t.new", oldName: "t.old", time: fileTime });
  const headerSize = readQvfInfo(good).headerSize;
  const changed = (change) => {
    const bytes = new Uint8Array(good);
    change(bytes);
    return bytes;
  };
  const otherOld = new Uint8Array(old);
  otherOld[1000] ^= 0x55;
  const cases = [
    { what: "a stream cut short", qvf: good.slice(0, headerSize + 100), old, status: 22 },
    { what: "a byte of the stream changed", qvf: changed((q) => (q[headerSize + 5] ^= 0x04)), old, status: 22 },
    { what: "an old file one byte longer", qvf: good, old: new Uint8Array([...old, 0]), status: 41 },
    { what: "an old file with one byte changed", qvf: good, old: otherOld, status: 42 },
    { what: "a header whose sum is wrong", qvf: changed((q) => (q[1] ^= 1)), old, status: 40 },
    { what: "text", qvf: new TextEncoder().encode("no QVF file at all, just some text\n"), old, status: 40 },
    { what: "an empty file", qvf: new Uint8Array(0), old, status: 40 },
    { what: "another method", qvf: fixHeaderSum(changed((q) => (q[5] = 0x37))), old, status: 36 },
  ];
  for (const { what, qvf, old: oldFile, status } of cases) {
    test(`${what}: ${status}`, (t) => {
      assert.throws(
        () => applyQvf(qvf, oldFile),
        (error) => {
          assert.ok(error instanceof KivotError);
          assert.equal(error.status, status);
          assert.ok(error.message.length > 0);
          return true;
        },
      );
      const folder = scratch(t);
      writeFile(join(folder, "d.QVF"), qvf);
      writeFile(join(folder, "t.old"), oldFile);
      assert.equal(kivot(folder, "x", "d", "t.old", "t.new"), status, "kivot x ends alike");
    });
  }

  test("the messages are the program's", () => {
    const message = (qvf, oldFile) => {
      try {
        applyQvf(qvf, oldFile);
      } catch (error) {
        return error.message;
      }
      return null;
    };
    assert.equal(message(good, new Uint8Array(3)), "Bad Old File Size");
    assert.equal(message(good, otherOld), "Bad Old File CRC");
    assert.equal(message(new Uint8Array(3), old), "is not QVF file ?");
    assert.equal(message(good.slice(0, headerSize + 100), old), "error in unpacking");
  });

  test("checkOldFile tells what applying would end with", () => {
    const info = readQvfInfo(good);
    assert.equal(checkOldFile(info, old).status, 0);
    assert.equal(checkOldFile(info, otherOld).status, 42);
    assert.deepEqual(
      [checkOldFile(info, old.slice(1)).status, checkOldFile(info, old.slice(1)).message],
      [41, "Bad Old File Size"],
    );
  });
});

describe("progress", () => {
  const { old, fresh } = readPair("text-edits");
  for (const [what, run] of [
    ["making", (options) => makeQvf(old, fresh, options)],
    ["applying", (options) => applyQvf(makeQvf(old, fresh), old, options)],
  ]) {
    test(`${what} tells its progress to the last byte`, () => {
      const seen = [];
      run({ onProgress: (p) => void seen.push(p) });
      assert.ok(seen.length >= 2);
      const last = seen.at(-1);
      assert.equal(last.last, true);
      assert.equal(last.done, fresh.length);
      assert.equal(last.total, fresh.length);
      for (let i = 1; i < seen.length; ++i) assert.ok(seen[i].done >= seen[i - 1].done);
    });

    test(`${what} stops with 34 when asked, and the next run goes on`, () => {
      assert.throws(() => run({ onProgress: () => false }), { status: 34 });
      const controller = new AbortController();
      controller.abort();
      assert.throws(() => run({ signal: controller.signal }), { status: 34 });
      const failure = new Error("from the callback");
      assert.throws(() => run({ onProgress: () => { throw failure; } }), failure);
      assert.ok(run({}));
    });
  }
});

test("the header alone is enough to read it", () => {
  const qvf = makeQvf(new Uint8Array(10), new Uint8Array(20), { newName: "a.b", oldName: "c.d" });
  const info = readQvfInfo(qvf.slice(0, readQvfInfo(qvf).headerSize));
  assert.equal(info.newSize, 20);
  assert.equal(info.oldSize, 10);
  assert.equal(info.oldName, "C.D");
  assert.equal(VERSION, JSON.parse(readFileSync(new URL("./node_modules/kivot/package.json", import.meta.url))).version);
});
