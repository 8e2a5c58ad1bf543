// Kivot: make and apply QVF difference files, in Node 18+ and in browsers.
// The module is ready once imported (its WebAssembly loads at the import);
// every call is synchronous.

/** Bytes as a call takes them. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/**
 * A name as a call takes it: a string is stored in Shift-JIS when every
 * character of it has a Shift-JIS form, else in UTF-8 (as the program stores
 * a name typed to it); a Uint8Array is stored as it is. The maker upper-cases
 * 'a' to 'z', drops any folder and cuts the name to 8 bytes of base name and
 * 4 of extension, as `kivot c` does.
 */
export type Name = string | Uint8Array;

/** How far a run has come (bytes of the new file made or rebuilt). */
export interface Progress {
  done: number;
  total: number;
  /** Tokens so far, when making (0 when applying). */
  literals: number;
  copies: number;
  /** True at the run's end. */
  last: boolean;
}

/** Returning false stops the run, which then throws KivotError 34. */
export type ProgressCallback = (progress: Progress) => boolean | void;

export interface MakeOptions {
  newName?: Name;
  oldName?: Name;
  /** The new file's DOS date and time (date << 16 | time), or a Date taken in local time; the current time when left out. */
  time?: number | Date;
  /** DOS attributes: 1 read-only, 2 hidden, 4 system, 0x20 archive (the default). */
  attributes?: number;
  /** The smallest QVF file the format can hold (`kivot --smallest c`), at more time. */
  smallest?: boolean;
  onProgress?: ProgressCallback;
  /** Aborted, the run stops at its next progress step with KivotError 34. */
  signal?: AbortSignal;
}

export interface ApplyOptions {
  onProgress?: ProgressCallback;
  signal?: AbortSignal;
}

export interface DosTimeFields {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

/** What a QVF header records. */
export interface QvfInfo {
  /** The stored new name, read as UTF-8 when it is valid UTF-8, else as Shift-JIS. */
  newName: string;
  newNameBytes: Uint8Array;
  /** DOS date in the high 16 bits, DOS time in the low 16. */
  newTime: number;
  /** newTime as a local Date (month or day 0 taken as 1). */
  newDate: Date;
  newTimeFields: DosTimeFields;
  newAttributes: number;
  newSize: number;
  /** CRC-16/ARC of the new file. */
  newCrc: number;
  oldName: string;
  oldNameBytes: Uint8Array;
  oldSize: number;
  /** CRC-16/ARC of the old file's first 256 KB. */
  oldCrc: number;
  /** Bytes of token stream. */
  packedSize: number;
  /** Bytes of header in front of the stream. */
  headerSize: number;
}

export interface AppliedFile {
  bytes: Uint8Array;
  /** The stored new name (as QvfInfo.newName), to save the file under. */
  name: string;
  nameBytes: Uint8Array;
  time: number;
  date: Date;
  attributes: number;
  info: QvfInfo;
}

export interface OldFileCheck {
  size: number;
  /** CRC-16/ARC of the file's first 256 KB. */
  crc: number;
  sizeMatches: boolean;
  crcMatches: boolean;
  /** 0, 41 (the size differs) or 42 (the CRC-16 differs): what applying would end with. */
  status: number;
  message: string;
}

/**
 * A failure: `status` is the number of the message, and the exit code, that
 * `kivot` has for the same case (22 a damaged stream, 40 not a QVF file,
 * 41 or 42 another old file, 32 a bad argument, 33 no memory, 34 stopped);
 * `message` is its text.
 */
export class KivotError extends Error {
  readonly name: "KivotError";
  readonly status: number;
}

/** The QVF file that rebuilds newBytes from oldBytes: byte for byte what `kivot c` writes for the same files, names, time and attributes. */
export function makeQvf(oldBytes: Bytes, newBytes: Bytes, options?: MakeOptions): Uint8Array;

/** The header of a QVF file (the whole file, or at least its header). */
export function readQvfInfo(qvfBytes: Bytes): QvfInfo;

/** The new file rebuilt from a QVF file and its old file, checked as `kivot x` checks it. */
export function applyQvf(qvfBytes: Bytes, oldBytes: Bytes, options?: ApplyOptions): AppliedFile;

/** Whether oldBytes is the old file that a header (from readQvfInfo) names. */
export function checkOldFile(info: QvfInfo, oldBytes: Bytes): OldFileCheck;

/** CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR), continued from crc. */
export function crc16(bytes: Bytes, crc?: number): number;

/** The text the program shows for a status; "" for none. */
export function statusText(status: number): string;

/** A name as a header stores it (see Name). */
export function encodeName(name: Name | undefined): Uint8Array;
/** Stored name bytes as text: UTF-8 when valid, else Shift-JIS. */
export function decodeName(bytes: Uint8Array): string;

/** A Date as a DOS date and time in local time: seconds down to even, clamped to 1980..2107. */
export function dosTimeFromDate(date: Date): number;
export function dateFromDosTime(dosTime: number): Date;
export function dosTimeFields(dosTime: number): DosTimeFields;

export const STATUS: {
  readonly OK: 0;
  readonly UNPACK_FAILED: 22;
  readonly TOO_LARGE: 24;
  readonly READ_FAILED: 31;
  readonly BAD_ARGUMENT: 32;
  readonly NO_MEMORY: 33;
  readonly CANCELLED: 34;
  readonly OTHER_METHOD: 36;
  readonly WRITE_FAILED: 37;
  readonly NOT_QVF_FILE: 40;
  readonly BAD_OLD_SIZE: 41;
  readonly BAD_OLD_CRC: 42;
};

/** The bytes of the old file that copies reach: 262144. */
export const DICTIONARY_SIZE: number;
/** The longest name a header takes, in bytes: 255. */
export const MAX_NAME: number;
/** The library's version. */
export const VERSION: string;
