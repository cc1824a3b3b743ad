// Checks Kubernetes manifests against Kubernetes' own API types, in three ways, and prints one
// line per problem as FILE:LINE: FIELD: WHAT.
//
// - Typed: each document becomes a TypeScript object literal of its kind's interface
//   (kubernetes-models), compiled by tsc in strict mode, so that a field unknown to the type,
//   misspelt, or of the wrong type fails wherever it stands.
// - The models' own validate(), the API's JSON schemas: enums, required fields, and the format of
//   quantities ("96MiB" is no quantity), which the types leave as any string.
// - The rules that tie one field to another, or that name what a field may hold, which the API
//   server enforces and neither the types nor the schemas express (jobRules and claimRules below).
//
// A file past the limits below (its size, its aliases, its fields and depth) is reported as such,
// as is one that cannot be read, and the other files are still checked.
//
// YAML is read as YAML 1.1, as Kubernetes reads it (yes and on are booleans there, 0755 is 493),
// less two of its forms that Kubernetes' reader leaves as strings: timestamps (2024-01-01) and
// base-60 numbers (10:30, which YAML 1.1 reads as 630).
//
//   node lint.cjs MANIFEST...    (scripts/kubernetes-lint.sh installs what it needs and runs it)
"use strict";
const fs = require("fs");
const path = require("path");
const YAML = require("yaml");
const ts = require("typescript");

const problems = [];

// FIELD as Kubernetes' messages write it, its keys joined by dots and its indices in brackets:
// template, containers, 0 and name give template.containers[0].name.
function fieldName(fieldPath) {
  return fieldPath.map((part, i) => (typeof part === "number" ? `[${part}]` : (i ? "." : "") + part)).join("") || "(document)";
}

// The line of FIELD in the YAML document: its key's line for a mapping's field, else the value's.
function lineOf(entry, fieldPath) {
  let node = entry.document.contents;
  let position = node && node.range ? node.range[0] : 0;
  for (const part of fieldPath) {
    if (YAML.isMap(node)) {
      const pair = node.items.find((item) => item.key && String(item.key.value ?? item.key) === String(part));
      if (!pair) break;
      position = pair.key && pair.key.range ? pair.key.range[0] : position;
      node = pair.value;
    } else if (YAML.isSeq(node) && typeof part === "number" && node.items[part]) {
      node = node.items[part];
      position = node.range ? node.range[0] : position;
    } else {
      break;
    }
  }
  return entry.lines.linePos(position).line;
}

function report(entry, fieldPath, message) {
  problems.push({ file: entry.file, line: lineOf(entry, fieldPath), field: fieldName(fieldPath), message });
}

const YAML_OPTIONS = {
  version: "1.1",
  customTags: (tags) => tags.filter((tag) => tag.tag !== "tag:yaml.org,2002:timestamp" && tag.format !== "TIME"),
};

// What one manifest may hold. A file built to exhaust the lint (a YAML bomb: aliases of aliases,
// each expanding the one before; or megabytes of fields, which the compiler below holds many
// times over) is refused, with its line, before it takes the machine's memory, and the other files
// are still checked. Kubernetes stores no object above 1.5 MiB (etcd's limit for a request), and
// its deepest types nest a dozen levels; a manifest of ours is a few kilobytes.
const LIMITS = {
  bytes: 1.5 * 2 ** 20,
  aliases: 100,      // each alias's expansions counted, as the YAML parser counts them
  fields: 50000,     // the fields and items of a file's documents, every alias expanded where it stands
  depth: 64,         // the compiler's recursion gives out some hundreds of levels down
  documents: 1000,   // each costs the parser and the compiler far more than its bytes
};

// The file's text, or undefined with its problem reported. Read up to the limit and no further,
// so that a FIFO or a device given as a manifest ends too.
function readManifest(file) {
  let fd;
  try {
    fd = fs.openSync(file, "r");
    if (!fs.fstatSync(fd).isFile()) throw new Error("not a regular file");
    const buffer = Buffer.alloc(LIMITS.bytes + 1);
    let length = 0, read;
    while (length < buffer.length && (read = fs.readSync(fd, buffer, length, buffer.length - length, null)) > 0) {
      length += read;
    }
    if (length > LIMITS.bytes) throw new Error(`larger than ${LIMITS.bytes / 2 ** 20} MiB, more than Kubernetes stores`);
    return buffer.toString("utf8", 0, length);
  } catch (error) {
    problems.push({ file, line: 0, field: "(file)", message: error.code ? `cannot be read: ${error.message.split(",")[0]}` : error.message });
    return undefined;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// The first limit a document's value goes past, walking it as the checks below will (an alias
// read as many times as it is used), or undefined; its fields are counted in counted.fields, with
// those of the documents before it in the file (an anchor serves one document only, so a file of
// many documents could otherwise grow without end). Stops at the limit, however large the value.
function pastLimits(value, counted) {
  const stack = [[value, 0]];
  while (stack.length) {
    const [node, depth] = stack.pop();
    if (++counted.fields > LIMITS.fields) return `more than ${LIMITS.fields} fields and items in the file, aliases expanded`;
    if (depth > LIMITS.depth) return `nested more than ${LIMITS.depth} levels deep`;
    if (node !== null && typeof node === "object") {
      for (const item of Object.values(node)) stack.push([item, depth + 1]);
    }
  }
  return undefined;
}

// Reads every document of every file, each with the model of its apiVersion and kind. A file that
// cannot be read, or a document that cannot, is reported and left out; the others go on.
const entries = [];
for (const file of process.argv.slice(2)) {
  const text = readManifest(file);
  if (text === undefined) continue;
  const lines = new YAML.LineCounter();
  const counted = { fields: 0 };
  let documents = 0;
  // Document by document, so that a file of more than the limit is not read past it.
  const composer = new YAML.Composer(YAML_OPTIONS);
  try {
    for (const document of composer.compose(new YAML.Parser(lines.addNewLine).parse(text))) {
      const entry = { file, lines, document };
      if (++documents > LIMITS.documents) {
        report(entry, [], `cannot be checked: more than ${LIMITS.documents} documents in the file`);
        break;
      }
      if (document.errors.length) {
        for (const error of document.errors) {
          problems.push({ file, line: lines.linePos(error.pos[0]).line, field: "(YAML)", message: error.message.split("\n")[0].replace(/:$/, "") });
        }
        continue;
      }
      readDocument(entry, counted);
    }
  } catch (error) {
    problems.push({ file, line: 0, field: "(file)", message: error.message });
  }
}

// A document's value, with the model of its apiVersion and kind, among the entries; or its
// problem reported. An empty document, as after a final ---, is none.
function readDocument(entry, counted) {
  let value, past;
  try {
    value = entry.document.toJS({ maxAliasCount: LIMITS.aliases });
    if (value === null || value === undefined) return;
    past = pastLimits(value, counted);
  } catch (error) {
    past = error.message;  // an alias past the limit, or one that names no anchor
  }
  if (past !== undefined) {
    report(entry, [], `cannot be checked: ${past}`);
    return;
  }
  entry.value = value;
  const { apiVersion, kind } = value;
  if (typeof apiVersion !== "string" || !/^([a-z][a-z0-9.-]*\/)?v[0-9][0-9a-z]*$/.test(apiVersion) ||
      typeof kind !== "string" || !/^[A-Z][A-Za-z0-9]*$/.test(kind)) {
    report(entry, [], "needs an apiVersion and a kind");
    return;
  }
  try {
    entry.module = `kubernetes-models/${apiVersion}/${kind}`;
    entry.model = require(entry.module)[kind];
  } catch {
    entry.model = undefined;
  }
  if (typeof entry.model !== "function") {
    report(entry, ["kind"], `${apiVersion} has no kind ${kind}`);
    return;
  }
  entries.push(entry);
}

// The schemas: ajv's errors, one line each; a quantity's failed oneOf (number, or a string of the
// quantity format) is said once, as the format it misses.
for (const entry of entries) {
  let errors = [];
  try {
    new entry.model(entry.value).validate();
  } catch (error) {
    errors = error.errors || [{ instancePath: "", message: error.message }];
  }
  const byField = new Map();
  for (const error of errors) {
    const key = error.instancePath;
    if (!byField.has(key)) byField.set(key, []);
    byField.get(key).push(error);
  }
  for (const [instancePath, fieldErrors] of byField) {
    const fieldPath = instancePath.split("/").slice(1)
      .map((part) => part.replace(/~1/g, "/").replace(/~0/g, "~"))
      .map((part) => (/^[0-9]+$/.test(part) ? Number(part) : part));
    const format = fieldErrors.find((error) => error.keyword === "format");
    const said = format ? [format] : fieldErrors.filter((error) => error.keyword !== "oneOf");
    for (const error of said.length ? said : fieldErrors) {
      let message = error.message;
      if (error.keyword === "enum") message = `must be one of ${error.params.allowedValues.join(", ")}`;
      if (error.keyword === "format") message = `${JSON.stringify(fieldPath.reduce((v, p) => v?.[p], entry.value))} ${message}`;
      report(entry, fieldPath, message);
    }
  }
}

// The types: each document written as a literal of its interface, one field a line, each line's
// field noted so that the compiler's line leads back to the field and its line in the YAML.
function literal(value, fieldPath, prefix, suffix, depth, out) {
  const indent = "  ".repeat(depth);
  if (Array.isArray(value)) {
    out.push({ text: `${indent}${prefix}[`, fieldPath });
    value.forEach((item, i) => literal(item, [...fieldPath, i], "", ",", depth + 1, out));
    out.push({ text: `${indent}]${suffix}`, fieldPath });
  } else if (value !== null && typeof value === "object") {
    out.push({ text: `${indent}${prefix}{`, fieldPath });
    for (const [key, item] of Object.entries(value)) {
      literal(item, [...fieldPath, key], `${JSON.stringify(key)}: `, ",", depth + 1, out);
    }
    out.push({ text: `${indent}}${suffix}`, fieldPath });
  } else {
    out.push({ text: `${indent}${prefix}${JSON.stringify(value) ?? "null"}${suffix}`, fieldPath });
  }
}

// Reports each field of an object literal that the type it stands for does not have (a type with
// an index signature, such as labels, takes any), with the field it most likely means.
function unknownFields(checker, literal, source) {
  const type = checker.getContextualType(literal);
  if (!type) return;
  const types = (type.isUnion() ? type.types : [type]).filter((t) => t.flags & ts.TypeFlags.Object);
  if (!types.length || types.some((t) => checker.getIndexInfosOfType(t).length)) return;
  for (const property of literal.properties) {
    const name = property.name && ts.isStringLiteral(property.name) ? property.name.text : undefined;
    if (name === undefined || types.some((t) => t.getProperty(name))) continue;
    const known = types.flatMap((t) => t.getProperties().map((p) => p.name));
    const near = known.find((k) => k.toLowerCase() === name.toLowerCase()) ?? nearest(name, known);
    const { line } = source.file.getLineAndCharacterOfPosition(property.getStart());
    report(source.entry, source.out[line].fieldPath,
      `${checker.typeToString(types[0])} has no field ${name}${near ? ` (${near}?)` : ""}`);
  }
}

// The known name at the smallest edit distance from NAME, when that is at most 2.
function nearest(name, known) {
  const distance = (a, b) => {
    let row = Array.from({ length: b.length + 1 }, (_, j) => j);
    for (let i = 1; i <= a.length; i++) {
      const next = [i];
      for (let j = 1; j <= b.length; j++) {
        next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
      }
      row = next;
    }
    return row[b.length];
  };
  let best;
  for (const candidate of known) {
    const d = distance(name, candidate);
    if (d <= 2 && (!best || d < best.d)) best = { candidate, d };
  }
  return best && best.candidate;
}

// Beside the installed packages, so that the compiler finds kubernetes-models as a program would.
const modules = path.resolve(path.dirname(require.resolve("kubernetes-models/package.json")), "..");
const scratch = fs.mkdtempSync(path.join(path.dirname(modules), "typed-"));
try {
  const sources = new Map();
  entries.forEach((entry, i) => {
    const name = path.join(scratch, `document${i}.ts`);
    const out = [{ text: `import type { I${entry.value.kind} } from ${JSON.stringify(entry.module)};`, fieldPath: [] }];
    literal(entry.value, [], `export const document: I${entry.value.kind} = `, ";", 0, out);
    fs.writeFileSync(name, out.map((line) => line.text).join("\n") + "\n");
    sources.set(name, { entry, out });
  });
  const program = ts.createProgram([...sources.keys()], {
    strict: true, noEmit: true, skipLibCheck: true, types: [], target: ts.ScriptTarget.ES2020,
    lib: ["lib.es2020.d.ts"], module: ts.ModuleKind.CommonJS, moduleResolution: ts.ModuleResolutionKind.Node10,
  });
  // The compiler names a field its type does not have only in an object that has no other fault,
  // so every object literal is also asked, field by field, for what its type knows: a misspelt
  // field beside a wrong value is named at once, not on the next run. The compiler's own message
  // for such a field is then left out.
  const checker = program.getTypeChecker();
  const EXCESS = new Set([2353, 2561]);  // "Object literal may only specify known properties"
  for (const [name, source] of sources) {
    const visit = (node) => {
      if (ts.isObjectLiteralExpression(node)) unknownFields(checker, node, source);
      ts.forEachChild(node, visit);
    };
    source.file = program.getSourceFile(name);
    visit(source.file);
  }
  for (const diagnostic of ts.getPreEmitDiagnostics(program)) {
    if (EXCESS.has(diagnostic.code)) continue;
    const message = ts.flattenDiagnosticMessageText(diagnostic.messageText, " ");
    const source = diagnostic.file && sources.get(path.resolve(diagnostic.file.fileName));
    if (!source) {
      problems.push({ file: "(types)", line: 0, field: "(compiler)", message });
      continue;
    }
    const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
    report(source.entry, source.out[line].fieldPath, message);
  }
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}

// A quantity's value, for comparing a request with its limit: 96Mi, 1.5, 500m, 2e3.
const SUFFIXES = { "": 1, n: 1e-9, u: 1e-6, m: 1e-3, k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18,
  Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, Ei: 2 ** 60 };
function quantity(text) {
  const match = /^([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+))([numkMGTPE]|[KMGTPE]i|[eE][+-]?[0-9]+)?$/.exec(String(text));
  if (!match) return undefined;
  const suffix = match[2] || "";
  return Number(match[1]) * (/^[eE]/.test(suffix) ? 10 ** Number(suffix.slice(1)) : SUFFIXES[suffix]);
}

// What the API server refuses in a Job that the types and schemas let through.
function jobRules(entry) {
  const job = entry.value.spec || {};
  const pod = (job.template && job.template.spec) || {};
  const at = (...fieldPath) => ["spec", ...fieldPath];
  const rules = (job.podFailurePolicy && job.podFailurePolicy.rules) || [];
  if (job.podFailurePolicy && pod.restartPolicy !== "Never") {
    report(entry, at("template", "spec", "restartPolicy"),
      `a podFailurePolicy needs restartPolicy Never, not ${pod.restartPolicy ?? "the default (Always)"}`);
  }
  if (job.backoffLimitPerIndex !== undefined && job.completionMode !== "Indexed") {
    report(entry, at("backoffLimitPerIndex"), "backoffLimitPerIndex needs completionMode Indexed");
  }
  const names = [...(pod.containers || []), ...(pod.initContainers || [])].map((container) => container.name);
  rules.forEach((rule, i) => {
    const here = (...rest) => at("podFailurePolicy", "rules", i, ...rest);
    if (rule.action === "FailIndex" && job.backoffLimitPerIndex === undefined) {
      report(entry, here("action"), "the action FailIndex needs backoffLimitPerIndex");
    }
    if ((rule.onExitCodes === undefined) === (rule.onPodConditions === undefined)) {
      report(entry, here(), "a rule needs exactly one of onExitCodes and onPodConditions");
    }
    const codes = rule.onExitCodes;
    if (codes) {
      if (codes.containerName !== undefined && !names.includes(codes.containerName)) {
        report(entry, here("onExitCodes", "containerName"), `names no container of the pod template: ${codes.containerName}`);
      }
      const values = codes.values || [];
      if (codes.operator === "In" && values.includes(0)) {
        report(entry, here("onExitCodes", "values"), "the operator In may not list 0");
      }
      if (values.some((value, j) => j > 0 && !(value > values[j - 1]))) {
        report(entry, here("onExitCodes", "values"), "the exit codes must be listed once each, in ascending order");
      }
    }
    (rule.onPodConditions || []).forEach((condition, j) => {
      // Newer types let the status out, taken as True; older API servers refuse the Job then.
      if (condition.status === undefined) {
        report(entry, here("onPodConditions", j), 'a pod condition needs its status ("True"), which older API servers require');
      } else if (!["True", "False", "Unknown"].includes(condition.status)) {
        report(entry, here("onPodConditions", j, "status"), 'the status must be "True", "False" or "Unknown"');
      }
    });
  });
  for (const list of ["containers", "initContainers"]) {
    (pod[list] || []).forEach((container, i) => {
      const resources = container.resources || {};
      const here = (...rest) => at("template", "spec", list, i, "resources", ...rest);
      // The types and schemas take any name, so that a misspelt memory is a resource no node has.
      for (const kind of ["requests", "limits"]) {
        for (const name of Object.keys(resources[kind] || {})) {
          if (CONTAINER_RESOURCES.includes(name) || name.startsWith("hugepages-") || name.includes("/")) continue;
          const near = nearest(name, CONTAINER_RESOURCES);
          report(entry, here(kind, name), `a container has no resource ${name}${near ? ` (${near}?)` : ""}: ` +
            "cpu, memory, ephemeral-storage, hugepages-SIZE, or an extended resource's DOMAIN/NAME");
        }
      }
      for (const [name, limit] of Object.entries(resources.limits || {})) {
        const request = (resources.requests || {})[name];
        if (request !== undefined && quantity(request) > quantity(limit)) {
          report(entry, here("requests", name), `the request ${request} is above the limit ${limit}`);
        }
      }
    });
  }
}
const CONTAINER_RESOURCES = ["cpu", "memory", "ephemeral-storage"];

// What the API server refuses in a PersistentVolumeClaim that the types and schemas let through.
function claimRules(entry) {
  const claim = entry.value.spec || {};
  const requests = (claim.resources && claim.resources.requests) || {};
  if (requests.storage === undefined) {
    const near = nearest("storage", Object.keys(requests));
    report(entry, ["spec", "resources", "requests"],
      `a claim's requests need storage, the size of its volume${near ? ` (${near} misspelt?)` : ""}`);
  }
}

// A document of the wrong shape (rules that are no list) is named by the schemas above; the rules
// between its fields then cannot be read, and the other documents are still checked.
for (const entry of entries) {
  try {
    if (entry.value.apiVersion === "batch/v1" && entry.value.kind === "Job") jobRules(entry);
    if (entry.value.apiVersion === "v1" && entry.value.kind === "PersistentVolumeClaim") claimRules(entry);
  } catch (error) {
    report(entry, [], `the rules between its fields cannot be checked: ${error.message}`);
  }
}

problems.sort((a, b) => a.file.localeCompare(b.file) || a.line - b.line);
for (const problem of problems) console.log(`${problem.file}:${problem.line}: ${problem.field}: ${problem.message}`);
const kinds = entries.map((entry) => entry.value.kind).join(", ");
// "1 document", "2 documents".
const counted = (count, word) => `${count} ${word}${count === 1 ? "" : "s"}`;
console.log(`kubernetes lint: ${counted(entries.length, "document")} (${kinds}), ${counted(problems.length, "problem")}`);
process.exit(problems.length ? 1 : 0);
