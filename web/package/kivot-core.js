// Kivot for JavaScript: make a QVF file from an old and a new file, read its
// header, and apply it to the old file, through the WebAssembly module of
// the C interface (createKivotCore, put in front of this by the build).
//
// The build wraps this file twice: as the ES module kivot.mjs of the npm
// package (loadKivot awaited at its top, so every call is ready on import)
// and as a plain script for the page and its Worker (self.Kivot, with
// Kivot.ready). Every call is synchronous and works on what it is given
// alone; the files' bytes stream through the module in pieces, so a run
// holds in the module's memory no more than the old file's dictionary.

/** The bytes of the old file that copies reach: its first 256 KB. */
const DICTIONARY_SIZE = 262144;
/** The longest name a QVF header takes, in bytes. */
const MAX_NAME = 255;

const STATUS = Object.freeze({
  OK: 0,
  UNPACK_FAILED: 22,
  TOO_LARGE: 24,
  READ_FAILED: 31,
  BAD_ARGUMENT: 32,
  NO_MEMORY: 33,
  CANCELLED: 34,
  OTHER_METHOD: 36,
  WRITE_FAILED: 37,
  NOT_QVF_FILE: 40,
  BAD_OLD_SIZE: 41,
  BAD_OLD_CRC: 42,
});

// The most bytes a QVF header takes: its length byte, its sum and 254 more.
const MAX_HEADER = 256;

let core = null;
let infoLayout = null;
let version = "";

async function loadKivot() {
  if (core !== null) return;
  const module = await createKivotCore();
  const at = module._kivot_web_info_layout() >>> 2;
  const words = module.HEAPU32;
  infoLayout = {
    size: words[at],
    newName: words[at + 1],
    newTime: words[at + 2],
    newAttributes: words[at + 3],
    newSize: words[at + 4],
    newCrc: words[at + 5],
    oldName: words[at + 6],
    oldSize: words[at + 7],
    oldCrc: words[at + 8],
    packedSize: words[at + 9],
    headerSize: words[at + 10],
  };
  version = module.UTF8ToString(module._kivot_version());
  core = module;
}

/** The text the program shows for a status (its message number). */
function statusText(status) {
  return core.UTF8ToString(core._kivot_status_text(status | 0));
}

/**
 * A failure of a call: `status` is the number of the message, and the exit
 * code, that `kivot` has for the same case; `message` its text.
 */
class KivotError extends Error {
  constructor(status, message) {
    super(message === undefined ? statusText(status) : message);
    this.name = "KivotError";
    this.status = status;
  }
}

// ---- Names -------------------------------------------------------------
//
// A QVF header stores names as bytes: Shift-JIS (code page 932) as Japanese
// DOS wrote them, or UTF-8 where a character has no Shift-JIS form. A name
// given as a string is taken as the program takes a name typed to it: in
// Shift-JIS when every character of it has a form there (one that reads back
// as the same character), else in UTF-8. A Uint8Array is stored as it is.
// A stored name reads as UTF-8 when it is valid UTF-8, else as Shift-JIS.

let shiftJisForms = null;

// Each character that Shift-JIS has, to its bytes: every pair the decoder
// reads as one character, the first pair of a character found twice, and
// not the pairs of the NEC-selected IBM extensions (as the WHATWG encoder).
function ShiftJisForms() {
  if (shiftJisForms !== null) return shiftJisForms;
  const forms = new Map();
  for (let b = 0; b < 0x80; ++b) forms.set(String.fromCharCode(b), [b]);
  for (let b = 0xa1; b <= 0xdf; ++b) forms.set(String.fromCharCode(0xff61 + b - 0xa1), [b]);
  const pairs = [];
  const bytes = [];
  for (let lead = 0x81; lead <= 0xfc; ++lead) {
    if (lead >= 0xa0 && lead <= 0xdf) continue;
    for (let trail = 0x40; trail <= 0xfc; ++trail) {
      if (trail === 0x7f) continue;
      const pointer = (lead - (lead < 0xa0 ? 0x81 : 0xc1)) * 188 + trail - (trail < 0x7f ? 0x40 : 0x41);
      if (pointer >= 8272 && pointer <= 8835) continue;
      pairs.push([lead, trail]);
      bytes.push(lead, trail, 0x0a);
    }
  }
  const read = new TextDecoder("shift_jis").decode(new Uint8Array(bytes)).split("\n");
  for (let i = 0; i < pairs.length; ++i) {
    const character = read[i];
    if (character.length === 1 && character !== "\ufffd" && !forms.has(character)) {
      forms.set(character, pairs[i]);
    }
  }
  shiftJisForms = forms;
  return forms;
}

/** A name as the header stores it (see above): Shift-JIS or UTF-8 bytes. */
function encodeName(name) {
  if (name === undefined || name === null) return new Uint8Array(0);
  if (name instanceof Uint8Array) return name;
  if (typeof name !== "string") throw new KivotError(STATUS.BAD_ARGUMENT);
  const forms = ShiftJisForms();
  const out = [];
  for (const character of name) {
    const form = forms.get(character);
    if (form === undefined) return new TextEncoder().encode(name);
    out.push(...form);
  }
  return new Uint8Array(out);
}

function isValidUtf8(bytes) {
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

/** A stored name for the screen: UTF-8 when it is that, else Shift-JIS. */
function decodeName(bytes) {
  return new TextDecoder(isValidUtf8(bytes) ? "utf-8" : "shift_jis").decode(bytes);
}

// ---- Dates ---------------------------------------------------------------

/**
 * A JS Date as the DOS date and time (date high, time low) a QVF header
 * records, in local time: seconds rounded down to even, a time before 1980
 * as 1 January 1980 00:00:00, one after 2107 as its last second.
 */
function dosTimeFromDate(date) {
  const year = date.getFullYear();
  if (year < 1980) return ((1 << 21) | (1 << 16)) >>> 0;
  if (year > 2107) return ((127 << 25) | (12 << 21) | (31 << 16) | (23 << 11) | (59 << 5) | 29) >>> 0;
  const day = ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  return ((day << 16) | time) >>> 0;
}

/** The fields of a DOS date and time, as stored (month and day from 1). */
function dosTimeFields(dosTime) {
  const day = dosTime >>> 16;
  const time = dosTime & 0xffff;
  return {
    year: 1980 + (day >>> 9),
    month: (day >>> 5) & 0x0f,
    day: day & 0x1f,
    hour: time >>> 11,
    minute: (time >>> 5) & 0x3f,
    second: (time & 0x1f) * 2,
  };
}

/** A DOS date and time as a JS Date in local time; month or day 0 count as 1. */
function dateFromDosTime(dosTime) {
  const f = dosTimeFields(dosTime);
  return new Date(f.year, Math.max(1, f.month) - 1, Math.max(1, f.day), f.hour, f.minute, f.second);
}

// ---- Runs ----------------------------------------------------------------

function asBytes(value, what) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError(`kivot: ${what} must be a Uint8Array, an ArrayBuffer or a view of one`);
}

// Bytes the module may read: a block of its memory holding `bytes`, with a
// NUL after them for a name.
function Place(bytes, nul) {
  const size = bytes.length + (nul ? 1 : 0);
  const at = core._malloc(Math.max(1, size)) >>> 0;
  if (at === 0) throw new KivotError(STATUS.NO_MEMORY);
  core.HEAPU8.set(bytes, at);
  if (nul) core.HEAPU8[at + bytes.length] = 0;
  return at;
}

// What a run writes: a buffer that grows, and takes writes over what it
// holds already.
class Output {
  constructor(capacity) {
    this.bytes = new Uint8Array(Math.max(capacity, 4096));
    this.size = 0;
  }
  room(end) {
    if (end <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(end, this.bytes.length * 2));
    grown.set(this.bytes.subarray(0, this.size));
    this.bytes = grown;
  }
  put(offset, from, count) {
    this.room(offset + count);
    this.bytes.set(core.HEAPU8.subarray(from, from + count), offset);
    this.size = Math.max(this.size, offset + count);
  }
  result() {
    return this.size === this.bytes.length ? this.bytes : this.bytes.slice(0, this.size);
  }
}

// One run's streams, as web/glue/kivot_web.cpp calls them: stream 0 read from
// `input`, stream 1 written to `output`, the progress told to `onProgress`.
// A throw inside a callback stops the run and is thrown again after it.
function Run(core, input, output, onProgress, signal) {
  let position = 0;
  const run = {
    failure: undefined,
    read(into, count, done) {
      const n = Math.min(count >>> 0, input.length - position);
      core.HEAPU8.set(input.subarray(position, position + n), into >>> 0);
      core.HEAPU32[(done >>> 0) >>> 2] = n;
      position += n;
      return 0;
    },
    write(from, count) {
      output.put(output.size, from >>> 0, count >>> 0);
      return 0;
    },
    writeAt(offset, from, count) {
      output.put(offset, from >>> 0, count >>> 0);
      return 0;
    },
    progress(done, total, literals, copies, last) {
      try {
        if (signal && signal.aborted) return 1;
        if (onProgress && onProgress({ done, total, literals, copies, last: last !== 0 }) === false) return 1;
        return 0;
      } catch (error) {
        run.failure = error;
        return 1;
      }
    },
  };
  return run;
}

function Call(run, body) {
  core.kivotRun = run;
  const blocks = [];
  const place = (bytes, nul) => {
    const at = Place(bytes, nul);
    blocks.push(at);
    return at;
  };
  try {
    return body(place);
  } catch (error) {
    // The module gives up a run only by a status; anything else is the
    // memory it could not have, or a fault of its own.
    if (error instanceof KivotError) throw error;
    if (error instanceof RangeError) throw new KivotError(STATUS.NO_MEMORY);
    throw error;
  } finally {
    for (const at of blocks) core._free(at);
    core.kivotRun = null;
  }
}

function ReadInfo(at) {
  const memory = core.HEAPU8;
  const view = new DataView(memory.buffer);
  const L = infoLayout;
  const name = (offset) => {
    let end = at + offset;
    while (memory[end] !== 0) ++end;
    return memory.slice(at + offset, end);
  };
  const newNameBytes = name(L.newName);
  const oldNameBytes = name(L.oldName);
  const newTime = view.getUint32(at + L.newTime, true);
  return {
    newName: decodeName(newNameBytes),
    newNameBytes,
    newTime,
    newDate: dateFromDosTime(newTime),
    newTimeFields: dosTimeFields(newTime),
    newAttributes: view.getUint16(at + L.newAttributes, true),
    newSize: view.getUint32(at + L.newSize, true),
    newCrc: view.getUint16(at + L.newCrc, true),
    oldName: decodeName(oldNameBytes),
    oldNameBytes,
    oldSize: view.getUint32(at + L.oldSize, true),
    oldCrc: view.getUint16(at + L.oldCrc, true),
    packedSize: view.getUint32(at + L.packedSize, true),
    headerSize: view.getUint32(at + L.headerSize, true),
  };
}

function Check(status, run) {
  if (run && run.failure !== undefined) throw run.failure;
  if (status !== 0) throw new KivotError(status);
}

/**
 * The QVF file that rebuilds `newBytes` from `oldBytes`: the bytes `kivot c`
 * writes for the same files, names, date and time, and attributes.
 */
function makeQvf(oldBytes, newBytes, options = {}) {
  const old = asBytes(oldBytes, "the old file");
  const fresh = asBytes(newBytes, "the new file");
  const { newName, oldName, time, attributes = 0x20, smallest = false, onProgress, signal } = options;
  let dosTime = -1;
  if (time instanceof Date) dosTime = dosTimeFromDate(time);
  else if (typeof time === "number") dosTime = time >>> 0;
  else if (time !== undefined) throw new KivotError(STATUS.BAD_ARGUMENT);
  const newNameBytes = encodeName(newName);
  const oldNameBytes = encodeName(oldName);
  if (newNameBytes.includes(0) || oldNameBytes.includes(0)) throw new KivotError(STATUS.BAD_ARGUMENT);
  const output = new Output(Math.min(fresh.length, 1 << 20) + MAX_HEADER + 1);
  const run = Run(core, fresh, output, onProgress, signal);
  return Call(run, (place) => {
    const start = place(old.subarray(0, DICTIONARY_SIZE), false);
    const newNameAt = place(newNameBytes, true);
    const oldNameAt = place(oldNameBytes, true);
    const info = place(new Uint8Array(infoLayout.size), false);
    const status = core._kivot_web_make(start, Math.min(old.length, DICTIONARY_SIZE), old.length,
      fresh.length, newNameAt, oldNameAt, dosTime, attributes & 0xffff, smallest ? 1 : 0,
      onProgress || signal ? 1 : 0, info);
    Check(status, run);
    return output.result();
  });
}

/** What a QVF file's header records; `qvfBytes` may be the header alone. */
function readQvfInfo(qvfBytes) {
  const qvf = asBytes(qvfBytes, "the QVF file");
  return Call(null, (place) => {
    const at = place(qvf.subarray(0, MAX_HEADER), false);
    const info = place(new Uint8Array(infoLayout.size), false);
    Check(core._kivot_read_info(at, Math.min(qvf.length, MAX_HEADER), info));
    return ReadInfo(info);
  });
}

/** The CRC-16/ARC of `bytes`, continued from `crc`. */
function crc16(bytes, crc = 0) {
  const data = asBytes(bytes, "the bytes");
  let value = crc & 0xffff;
  const piece = 1 << 20;
  for (let from = 0; from < data.length; from += piece) {
    const part = data.subarray(from, from + piece);
    value = Call(null, (place) => core._kivot_crc16(place(part, false), part.length, value));
  }
  return value;
}

/**
 * Whether `oldBytes` is the old file a QVF file's header (from readQvfInfo)
 * names: its size and the CRC-16 of its first 256 KB, with the status that
 * applying would end with (0, 41 or 42).
 */
function checkOldFile(info, oldBytes) {
  const old = asBytes(oldBytes, "the old file");
  const crc = crc16(old.subarray(0, DICTIONARY_SIZE));
  const sizeMatches = old.length === info.oldSize;
  const crcMatches = crc === info.oldCrc;
  const status = !sizeMatches ? STATUS.BAD_OLD_SIZE : !crcMatches ? STATUS.BAD_OLD_CRC : STATUS.OK;
  return { size: old.length, crc, sizeMatches, crcMatches, status, message: statusText(status) };
}

/**
 * The new file rebuilt from a QVF file and its old file, checked as `kivot
 * x` checks it (41 or 42 for another old file, 22 for a stream that fails).
 */
function applyQvf(qvfBytes, oldBytes, options = {}) {
  const qvf = asBytes(qvfBytes, "the QVF file");
  const old = asBytes(oldBytes, "the old file");
  const { onProgress, signal } = options;
  let expected = 0;
  try {
    expected = readQvfInfo(qvf).newSize;
  } catch (error) {
    if (!(error instanceof KivotError)) throw error;
  }
  const output = new Output(expected);
  const run = Run(core, qvf, output, onProgress, signal);
  return Call(run, (place) => {
    const start = place(old.subarray(0, DICTIONARY_SIZE), false);
    const infoAt = place(new Uint8Array(infoLayout.size), false);
    const status = core._kivot_web_apply(start, Math.min(old.length, DICTIONARY_SIZE), old.length,
      onProgress || signal ? 1 : 0, infoAt);
    Check(status, run);
    const info = ReadInfo(infoAt);
    return {
      bytes: output.result(),
      name: info.newName,
      nameBytes: info.newNameBytes,
      time: info.newTime,
      date: info.newDate,
      attributes: info.newAttributes,
      info,
    };
  });
}
