// The page: two tabs, Apply and Make, over the calls of kivot.js. The runs
// go to a Worker made from a blob of kivot.js's own source (KivotScript) and
// WorkerMain below, so that no file is fetched for it: that works from
// file:// as from any host. Where no Worker can be had, the runs go on in the
// page itself, and the page waits for each.
"use strict";

// ---- The Worker's side ----------------------------------------------------

function WorkerMain() {
  const K = self.Kivot;
  // At most one progress message per this many milliseconds, and the last.
  const kProgressStep = 50;
  K.ready.then(() => self.postMessage({ type: "ready" }));
  self.onmessage = async (event) => {
    await K.ready;
    const { id, op } = event.data;
    let sent = 0;
    const onProgress = (p) => {
      const now = Date.now();
      if (p.last || now - sent >= kProgressStep) {
        sent = now;
        self.postMessage({ id, type: "progress", done: p.done, total: p.total });
      }
    };
    try {
      if (op === "apply") {
        const { qvf, old } = event.data;
        const applied = K.applyQvf(new Uint8Array(qvf), new Uint8Array(old), { onProgress });
        const crc = K.crc16(applied.bytes);
        const bytes = applied.bytes.buffer;
        self.postMessage({ id, type: "done", bytes, name: applied.name, crc, info: applied.info }, [bytes]);
      } else if (op === "make") {
        const { old, fresh, options } = event.data;
        const qvf = K.makeQvf(new Uint8Array(old), new Uint8Array(fresh), { ...options, onProgress });
        const info = K.readQvfInfo(qvf);
        const bytes = qvf.buffer;
        self.postMessage({ id, type: "done", bytes, info }, [bytes]);
      }
    } catch (error) {
      self.postMessage({ id, type: "error", status: error.status || 0, message: String(error.message || error) });
    }
  };
}

// ---- Runs ----------------------------------------------------------------

const Runner = (() => {
  let worker = null;
  let where = "page";
  const waiting = new Map();
  let next = 1;

  function startWorker() {
    return new Promise((resolve) => {
      let made;
      try {
        const source = `(${KivotScript.toString()})();\n(${WorkerMain.toString()})();\n`;
        const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
        made = new Worker(url);
      } catch {
        resolve(null);
        return;
      }
      const timer = setTimeout(() => resolve(null), 15000);
      made.onerror = () => {
        clearTimeout(timer);
        made.terminate();
        resolve(null);
      };
      made.onmessage = (event) => {
        if (event.data.type !== "ready") return;
        clearTimeout(timer);
        made.onerror = null;
        made.onmessage = (message) => {
          const run = waiting.get(message.data.id);
          if (!run) return;
          if (message.data.type === "progress") {
            run.onProgress(message.data);
          } else {
            waiting.delete(message.data.id);
            run.resolve(message.data);
          }
        };
        resolve(made);
      };
    });
  }

  const ready = (async () => {
    await Kivot.ready;
    worker = await startWorker();
    where = worker ? "worker" : "page";
    document.getElementById("engine").textContent =
      `Kivot ${Kivot.VERSION}, running ${worker ? "in a Web Worker" : "in the page (no Web Worker here)"}.`;
    document.body.dataset.engine = where;
  })();

  // The same messages as the Worker's, the run done here.
  function runHere(message, onProgress) {
    const K = Kivot;
    const progress = (p) => void onProgress(p);
    try {
      if (message.op === "apply") {
        const applied = K.applyQvf(new Uint8Array(message.qvf), new Uint8Array(message.old), { onProgress: progress });
        return { type: "done", bytes: applied.bytes, name: applied.name, crc: K.crc16(applied.bytes), info: applied.info };
      }
      const qvf = K.makeQvf(new Uint8Array(message.old), new Uint8Array(message.fresh), {
        ...message.options,
        onProgress: progress,
      });
      return { type: "done", bytes: qvf, info: K.readQvfInfo(qvf) };
    } catch (error) {
      return { type: "error", status: error.status || 0, message: String(error.message || error) };
    }
  }

  async function run(message, transfer, onProgress) {
    await ready;
    if (!worker) {
      // Let the page paint its progress bar before the run holds it.
      await new Promise((resolve) => setTimeout(resolve, 30));
      return runHere(message, onProgress);
    }
    const id = next++;
    return new Promise((resolve) => {
      waiting.set(id, { resolve, onProgress });
      worker.postMessage({ ...message, id }, transfer);
    });
  }

  return { run, ready };
})();

// ---- Showing things --------------------------------------------------------

const $ = (id) => document.getElementById(id);
const hex4 = (n) => n.toString(16).toUpperCase().padStart(4, "0") + "h";
const bytes = (n) => `${n.toLocaleString("en-US")} bytes`;
const two = (n) => String(n).padStart(2, "0");

function dosDate(fields) {
  return `${fields.year}-${two(fields.month)}-${two(fields.day)} ${two(fields.hour)}:${two(fields.minute)}:${two(fields.second)}`;
}

function attributeText(a) {
  const names = [[0x01, "read-only"], [0x02, "hidden"], [0x04, "system"], [0x20, "archive"]]
    .filter(([bit]) => a & bit)
    .map(([, name]) => name);
  return `${a.toString(16).toUpperCase().padStart(2, "0")}h${names.length ? ` (${names.join(", ")})` : ""}`;
}

function show(id, text, className) {
  const element = $(id);
  element.textContent = text;
  element.hidden = text === "";
  if (className !== undefined) element.className = className;
}

function offer(id, data, name) {
  const link = $(id);
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([data], { type: "application/octet-stream" }));
  link.download = name;
  link.textContent = `Save ${name}`;
  link.hidden = false;
}

function withdraw(id) {
  const link = $(id);
  if (link.href) URL.revokeObjectURL(link.href);
  link.removeAttribute("href");
  link.hidden = true;
}

function progressTo(id) {
  const bar = $(id);
  bar.hidden = false;
  bar.value = 0;
  return (p) => {
    bar.max = Math.max(1, p.total);
    bar.value = p.done;
  };
}

// An error as the program words it: the file's name, the message and its
// number.
function errorText(result, fileName) {
  const text = result.status ? `${fileName} ${result.message}` : result.message;
  return result.status ? `${text} (${result.status})` : text;
}

// ---- Tabs and files ----------------------------------------------------------

for (const [tab, panel] of [["tab-apply", "panel-apply"], ["tab-make", "panel-make"]]) {
  $(tab).addEventListener("click", () => {
    for (const [other, otherPanel] of [["tab-apply", "panel-apply"], ["tab-make", "panel-make"]]) {
      $(other).setAttribute("aria-selected", String(other === tab));
      $(otherPanel).hidden = otherPanel !== panel;
    }
  });
}

const chosen = {};

// A file input inside its drop zone; `then` hears of each file chosen.
function fileInput(inputId, zoneId, labelId, then) {
  const input = $(inputId);
  const zone = $(zoneId);
  const take = (file) => {
    chosen[inputId] = file;
    $(labelId).textContent = file ? `${file.name}, ${bytes(file.size)}` : "choose or drop a file";
    then(file);
  };
  input.addEventListener("change", () => take(input.files[0]));
  zone.addEventListener("dragover", (event) => {
    event.preventDefault();
    zone.classList.add("over");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("over"));
  zone.addEventListener("drop", (event) => {
    event.preventDefault();
    zone.classList.remove("over");
    if (event.dataTransfer.files.length > 0) take(event.dataTransfer.files[0]);
  });
}

// A drop elsewhere on the page does not open the file in its place.
window.addEventListener("dragover", (event) => event.preventDefault());
window.addEventListener("drop", (event) => event.preventDefault());

// ---- Apply -------------------------------------------------------------------

let applyInfo = null;
// Each choice of a file starts a new look at the two; one that an earlier
// look has not finished yet ends that one.
let applyLook = 0;

// A file's name as the program shows it: upper-cased.
const shown = (file) => file.name.toUpperCase();

async function showApply() {
  const look = ++applyLook;
  const panel = $("panel-apply");
  panel.dataset.state = "checking";
  await Kivot.ready;
  if (look !== applyLook) return;
  const qvfFile = chosen["apply-qvf"];
  const oldFile = chosen["apply-old"];
  applyInfo = null;
  show("apply-error", "");
  show("apply-result", "");
  withdraw("apply-download");
  $("apply-progress").hidden = true;
  $("apply-header").hidden = true;
  $("apply-check").hidden = true;
  let info = null;
  if (qvfFile) {
    const header = new Uint8Array(await qvfFile.slice(0, 256).arrayBuffer());
    if (look !== applyLook) return;
    try {
      info = Kivot.readQvfInfo(header);
    } catch (error) {
      show("apply-error", errorText(error, shown(qvfFile)), "error");
    }
  }
  const start = info && oldFile ? new Uint8Array(await oldFile.slice(0, Kivot.DICTIONARY_SIZE).arrayBuffer()) : null;
  if (look !== applyLook) return;
  applyInfo = info;
  if (applyInfo) {
    const i = applyInfo;
    $("info-new-name").textContent = i.newName;
    $("info-new-size").textContent = bytes(i.newSize);
    $("info-new-crc").textContent = hex4(i.newCrc);
    $("info-new-date").textContent = dosDate(i.newTimeFields);
    $("info-new-attributes").textContent = attributeText(i.newAttributes);
    $("info-old-name").textContent = i.oldName;
    $("info-old-size").textContent = bytes(i.oldSize);
    $("info-old-crc").textContent = hex4(i.oldCrc);
    $("info-packed-size").textContent = bytes(i.packedSize);
    $("apply-header").hidden = false;
  }
  if (applyInfo && oldFile) {
    const crc = Kivot.crc16(start);
    const name = shown(oldFile);
    const sizeOk = oldFile.size === applyInfo.oldSize;
    const crcOk = crc === applyInfo.oldCrc;
    show("check-size", sizeOk ? `Old file size: ${bytes(oldFile.size)}, as recorded.`
      : `${name} ${Kivot.statusText(41)}: ${bytes(oldFile.size)}, not ${bytes(applyInfo.oldSize)}.`,
    sizeOk ? "ok" : "bad");
    show("check-crc", crcOk ? `Old file CRC-16: ${hex4(crc)}, as recorded.`
      : `${name} ${Kivot.statusText(42)}: ${hex4(crc)}, not ${hex4(applyInfo.oldCrc)}.`,
    crcOk ? "ok" : "bad");
    $("apply-check").hidden = false;
  }
  $("apply-run").disabled = !(applyInfo && oldFile);
  panel.dataset.state = "checked";
}

fileInput("apply-qvf", "drop-apply-qvf", "apply-qvf-name", showApply);
fileInput("apply-old", "drop-apply-old", "apply-old-name", showApply);

$("apply-run").addEventListener("click", async () => {
  const qvfFile = chosen["apply-qvf"];
  const oldFile = chosen["apply-old"];
  $("apply-run").disabled = true;
  show("apply-error", "");
  show("apply-result", "");
  withdraw("apply-download");
  const qvf = await qvfFile.arrayBuffer();
  const old = await oldFile.arrayBuffer();
  const result = await Runner.run({ op: "apply", qvf, old }, [qvf, old], progressTo("apply-progress"));
  $("apply-run").disabled = false;
  if (result.type === "error") {
    // The program names the old file in 41 and 42, the QVF file otherwise.
    const name = [41, 42].includes(result.status) ? shown(oldFile) : shown(qvfFile);
    show("apply-error", errorText(result, name), "error");
    return;
  }
  const size = result.bytes.byteLength;
  if (size !== result.info.newSize || result.crc !== result.info.newCrc) {
    show("apply-error", errorText({ status: 22, message: Kivot.statusText(22) }, shown(qvfFile)), "error");
    return;
  }
  show("apply-result", `Rebuilt ${result.name}: ${bytes(size)}, CRC-16 ${hex4(result.crc)}, ` +
    `as the QVF file records. Dated ${dosDate(result.info.newTimeFields)}, attributes ${attributeText(result.info.newAttributes)}.`,
  "result");
  offer("apply-download", result.bytes, result.name);
});

// ---- Make --------------------------------------------------------------------

// The QVF file's name as kivot c makes it from the new file's: its base name
// without folder or extension, cut to the 8 bytes a DOS name has before any
// character that would not fit whole, and .QVF.
function qvfNameFor(newName) {
  const file = newName.split(/[\\/]/).pop();
  const dot = file.lastIndexOf(".");
  const base = dot > 0 ? file.slice(0, dot) : file;
  const stored = Kivot.encodeName(base);
  const utf8 = new TextEncoder().encode(base);
  const shiftJis = stored.length !== utf8.length || stored.some((byte, i) => byte !== utf8[i]);
  let cut = "";
  let size = 0;
  for (const character of base) {
    const length = shiftJis ? Kivot.encodeName(character).length : new TextEncoder().encode(character).length;
    if (size + length > 8) break;
    cut += character;
    size += length;
  }
  return `${cut || "NONAME"}.QVF`;
}

let qvfNameEdited = false;
$("make-qvf-name").addEventListener("input", () => (qvfNameEdited = true));
$("make-new-name").addEventListener("input", () => {
  if (!qvfNameEdited) $("make-qvf-name").value = qvfNameFor($("make-new-name").value);
});

function showMake() {
  const oldFile = chosen["make-old"];
  const newFile = chosen["make-new"];
  show("make-error", "");
  show("make-result", "");
  withdraw("make-download");
  $("make-progress").hidden = true;
  if (newFile) {
    $("make-date").textContent = `Date and time to store: ${dosDate(Kivot.dosTimeFields(Kivot.dosTimeFromDate(new Date(newFile.lastModified))))}, the new file's.`;
  }
  $("make-run").disabled = !(oldFile && newFile);
}

fileInput("make-old", "drop-make-old", "make-old-name-chosen", (file) => {
  if (file) $("make-old-name").value = file.name;
  showMake();
});
fileInput("make-new", "drop-make-new", "make-new-name-chosen", (file) => {
  if (file) {
    $("make-new-name").value = file.name;
    if (!qvfNameEdited) $("make-qvf-name").value = qvfNameFor(file.name);
  }
  showMake();
});

$("make-run").addEventListener("click", async () => {
  const oldFile = chosen["make-old"];
  const newFile = chosen["make-new"];
  $("make-run").disabled = true;
  show("make-error", "");
  show("make-result", "");
  withdraw("make-download");
  const old = await oldFile.arrayBuffer();
  const fresh = await newFile.arrayBuffer();
  const options = {
    newName: $("make-new-name").value,
    oldName: $("make-old-name").value,
    time: Kivot.dosTimeFromDate(new Date(newFile.lastModified)),
    attributes: $("make-read-only").checked ? 0x21 : 0x20,
    smallest: $("make-smallest").checked,
  };
  const result = await Runner.run({ op: "make", old, fresh, options }, [old, fresh], progressTo("make-progress"));
  $("make-run").disabled = false;
  if (result.type === "error") {
    show("make-error", errorText(result, newFile.name), "error");
    return;
  }
  const qvfName = $("make-qvf-name").value.trim() || qvfNameFor(newFile.name);
  const size = result.bytes.byteLength;
  const share = newFile.size ? Math.round((100 * result.info.packedSize) / newFile.size) : 0;
  show("make-result", `Made ${qvfName}: ${bytes(size)}, storing ${result.info.newName} against ` +
    `${result.info.oldName} (the stream ${share}% of the new file).`, "result");
  offer("make-download", result.bytes, qvfName);
});

Runner.ready.then(() => {
  document.body.dataset.ready = "true";
});
